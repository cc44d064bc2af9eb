// cat: copies files, "-" being standard input, to standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/xfuncs.h"

int cat_main(int argc, char **argv)
{
	static char dash[] = "-";
	static char *stdin_only[] = {dash, nullptr};

	getopt32(argc, argv, "u"); // unbuffered anyway
	argv += optind;
	if (!*argv)
		argv = stdin_only;

	// A regular file that standard output appends to must not be read into
	// itself: the copy would grow it until the disk is full.
	struct stat out;
	bool appending = fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode)
		&& (fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND);

	int status = 0;
	for (; *argv; argv++) {
		bool is_stdin = strcmp(*argv, "-") == 0;
		fd_owner owned{is_stdin ? -1 : open_or_warn(*argv, O_RDONLY)};
		int fd = is_stdin ? STDIN_FILENO : owned.fd;
		if (fd < 0) {
			status = 1;
			continue;
		}
		struct stat in;
		if (appending && fstat(fd, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
			px_error_msg("%s: input file is output file", *argv);
			status = 1;
			continue;
		}
		if (px_copyfd_eof(fd, STDOUT_FILENO) == -1)
			status = 1;
	}
	return status;
}
