// The gzip header reader and DEFLATE decoder on arbitrary input.
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "archive/inflate.h"
#include "core/applets.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_support_fd.h"

// A corrupt stream ends the applet, and the decoder's state goes with the
// process.  Here the process lives on, so the state allocated during one
// input is released when that input died (it is freed normally otherwise).
static void *dying_state;
extern "C" void *__real__Z7xzallocm(size_t size);
extern "C" void *__wrap__Z7xzallocm(size_t size)
{
	return dying_state = __real__Z7xzallocm(size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > (256 << 10) || data[0] != 0x1f || data[1] != 0x8b)
		return 0;
	static int null_fd = open("/dev/null", O_WRONLY);
	int fd = px_fuzz_memfd(data + 2, size - 2);
	if (fd < 0)
		return 0;
	applet_name = "tar";
	dying_state = nullptr;
	int died = px_fuzz_catch_exit([&] {
		check_header_gzip_or_die(fd);
		inflate_gunzip(fd, null_fd);
	});
	if (died >= 0)
		free(dying_state);
	close(fd);
	return 0;
}
