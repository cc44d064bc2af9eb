// The tar header reader: long listing, and extracting to standard output.
#include <cstdio>
#include <unistd.h>

#include "archive/archive.h"
#include "core/applets.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_support_fd.h"

// The state lives here, outside the jump back from a dying reader, so that
// its destructor releases what one input left behind.
static void read_archive(int fd, void (*header)(const archive_entry *), void (*data)(archive_state *))
{
	archive_state st;
	st.src_fd = fd;
	st.action_header = header;
	st.action_data = data;
	px_fuzz_catch_exit([&] {
		while (get_header_tar(&st) == 0)
			continue;
	});
	fflush(stdout);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > (256 << 10))
		return 0;
	int fd = px_fuzz_memfd(data, size);
	if (fd < 0)
		return 0;
	applet_name = "tar";
	read_archive(fd, header_verbose_list, data_skip);
	lseek(fd, 0, SEEK_SET);
	read_archive(fd, header_skip, data_extract_to_stdout);
	close(fd);
	return 0;
}
