// The tar header reader: long listing, and extracting to standard output,
// from a file it can seek in and from a stream read through (the read-ahead
// path), which must give the same bytes and the same end.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "archive/archive.h"
#include "core/applets.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_support_fd.h"

// The state lives here, outside the jump back from a dying reader, so that
// its destructor releases what one input left behind.  Returns the exit
// status, or -1 when the reader came to the end.
static int read_archive(int fd, void (*header)(const archive_entry *), void (*data)(archive_state *),
	bool stream = false)
{
	archive_state st;
	st.src_fd = fd;
	if (stream)
		st.seek = seek_by_read;
	st.action_header = header;
	st.action_data = data;
	int status = px_fuzz_catch_exit([&] {
		while (get_header_tar(&st) == 0)
			continue;
	});
	fflush(stdout);
	return status;
}

struct extracted {
	int status;
	std::string out;
};

// Extracting to standard output, caught in a memory file.
static extracted extract(int fd, bool stream)
{
	extracted e = {-1, {}};
	int out = memfd_create("out", 0);
	int saved = dup(STDOUT_FILENO);
	if (saved < 0)
		saved = open("/dev/null", O_WRONLY);
	if (out < 0 || saved < 0)
		abort();
	fflush(stdout);
	dup2(out, STDOUT_FILENO);
	lseek(fd, 0, SEEK_SET);
	e.status = read_archive(fd, header_skip, data_extract_to_stdout, stream);
	dup2(saved, STDOUT_FILENO);
	close(saved);
	off_t size = lseek(out, 0, SEEK_END);
	e.out.resize((size_t)size);
	if (size > 0 && pread(out, e.out.data(), (size_t)size, 0) != size)
		abort();
	close(out);
	return e;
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
	extracted seeking = extract(fd, false), streaming = extract(fd, true);
	if (seeking.status != streaming.status || seeking.out != streaming.out)
		abort();
	close(fd);
	return 0;
}
