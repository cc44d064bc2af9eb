// The kernel's module calls, in one place.  The old interface (kernels
// before 2.5: query_module, create_module, init_module with a linked
// image, delete_module) and the new one (init_module with the file) go
// through these functions only, so a test double can stand in for the
// kernel and record what was asked.
#pragma once

#include <sys/utsname.h>
#include <cstddef>
#include <cstdint>

// query_module's requests.
enum { QM_MODULES = 1, QM_DEPS = 2, QM_REFS = 3, QM_SYMBOLS = 4, QM_INFO = 5 };

// 0, or -1 with errno (ENOSPC: *ret is the size needed).
int px_query_module(const char *name, int which, void *buf, size_t bufsize, size_t *ret);
// The module's kernel address, or (unsigned long)-1 with errno.
unsigned long px_create_module(const char *name, size_t size);
// Old interface: the linked image, its record first.
int px_init_module_image(const char *name, const void *image, size_t size);
// New interface: the whole file and the parameter text.
int px_init_module_file(const void *image, unsigned long len, const char *params);
int px_delete_module(const char *name, unsigned flags);
// The running kernel's release, which decides the interface.
int px_uname(struct utsname *u);

// The module interface a kernel release has: "2.X..." gives X (the old
// interface below 5); a release of 3 or more counts as 6 (the new
// interface only); 0 when it cannot be told.
int px_module_kernel_version(const char *release);
