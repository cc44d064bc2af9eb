// The kernel's module calls.  Each is weak so that the test program's
// double replaces exactly these; a kernel without the old calls answers
// ENOSYS.
#include "modules/kernel.h"

#include <sys/syscall.h>
#include <errno.h>
#include <unistd.h>

__attribute__((weak)) int px_query_module(const char *name, int which, void *buf, size_t bufsize,
	size_t *ret)
{
#ifdef __NR_query_module
	return (int)syscall(__NR_query_module, name, which, buf, bufsize, ret);
#else
	(void)name, (void)which, (void)buf, (void)bufsize, (void)ret;
	errno = ENOSYS;
	return -1;
#endif
}

__attribute__((weak)) unsigned long px_create_module(const char *name, size_t size)
{
#ifdef __NR_create_module
	return (unsigned long)syscall(__NR_create_module, name, size);
#else
	(void)name, (void)size;
	errno = ENOSYS;
	return (unsigned long)-1;
#endif
}

__attribute__((weak)) int px_init_module_image(const char *name, const void *image, size_t)
{
	return (int)syscall(__NR_init_module, name, image);
}

__attribute__((weak)) int px_init_module_file(const void *image, unsigned long len, const char *params)
{
	return (int)syscall(__NR_init_module, image, len, params);
}

__attribute__((weak)) int px_delete_module(const char *name, unsigned flags)
{
	return (int)syscall(__NR_delete_module, name, flags);
}

__attribute__((weak)) int px_uname(struct utsname *u)
{
	return uname(u);
}
