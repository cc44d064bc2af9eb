// The tar header reader: list and extract to standard output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "archive/archive.h"
#include "core/applets.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_support_fd.h"

// tar leaves its state to the end of the process; here the process lives on,
// so the state of each run is released after it.
static archive_state *last_state;
extern "C" archive_state *__real__Z11init_handlev();
extern "C" archive_state *__wrap__Z11init_handlev()
{
	return last_state = __real__Z11init_handlev();
}

static void release_state()
{
	if (!last_state)
		return;
	free(last_state->entry.name);
	free(last_state->entry.link_target);
	llist_free(last_state->accept);
	llist_free(last_state->reject);
	llist_free(last_state->passed);
	last_state->~archive_state();
	free(last_state);
	last_state = nullptr;
}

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
	release_state();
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
