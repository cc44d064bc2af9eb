// The tar header reader: list and extract to standard output.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/applets.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_support_fd.h"

static void run_tar(const char *opts, int fd)
{
	std::string path = "/dev/fd/" + std::to_string(fd);
	char name[] = "tar";
	std::string o = opts;
	char *argv[] = {name, o.data(), path.data(), nullptr};
	applet_name = "tar";
	current_applet = find_applet_by_name("tar");
	optind = 0;
	px_fuzz_catch_exit([&] { tar_main(3, argv); });
	fflush(stdout);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > (256 << 10))
		return 0;
	int fd = px_fuzz_memfd(data, size);
	if (fd < 0)
		return 0;
	run_tar("-tvf", fd);
	lseek(fd, 0, SEEK_SET);
	run_tar("-xOf", fd);
	close(fd);
	return 0;
}
