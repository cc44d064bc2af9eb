// The module object loader on arbitrary objects: load, resolve against a
// few kernel symbols, allocate commons, lay out, relocate and build the
// image, as insmod's old path does.  Every reference in the object is
// outside input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "modules/modobj.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_support_fd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > (1 << 20))
		return 0;
	int fd = px_fuzz_memfd(data, size);
	if (fd < 0)
		return 0;
	modobj *f = nullptr;
	px_fuzz_catch_exit([&] { f = modobj_load(fd, true); });
	close(fd);
	if (!f)
		return 0;
	px_fuzz_catch_exit([&] {
		static const char *const names[] = {"printk", "kmalloc", "kfree", "jiffies"};
		uint32_t value = 0xc0010000;
		for (const char *n : names)
			if (modobj_find_symbol(f, n))
				modobj_add_symbol(f, n, -1, STB_GLOBAL_ << 4, MODOBJ_SHN_KERNEL, value += 0x1234, 0);
		if (!modobj_allocate_commons(f))
			return;
		uint32_t len = modobj_load_size(f);
		if (!len)
			return;
		modobj_relocate(f, 0xc0100000);
		unsigned char *image = (unsigned char *)calloc(1, len);
		modobj_create_image(f, image);
		free(image);
	});
	modobj_free(f);
	return 0;
}
