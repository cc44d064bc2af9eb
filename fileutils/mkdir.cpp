// mkdir, mknod and mkfifo: make directories, device nodes and FIFOs.
#include <cstdlib>
#include <sys/stat.h>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/options.h"

namespace {

// Creates the directories, FIFOs and device nodes named on the command line. The entry points get
// a mode from the options, step past them with optind and work on the operands that are left. The
// directory and FIFO loops carry on after a failure and return it at the end, while node creation
// handles one name and exits on error.
constexpr const char mkdir_options[] = "m:p";

} // namespace

int mkdir_main(int argc, char **argv)
{
	char *mode_text = nullptr;
	uint32_t opts = getopt32(argc, argv, mkdir_options, &mode_text);
	// Stays -1 without -m, so that an explicit mode of 0 remains distinct.
	long mode = -1;
	if (opts & opt_bit(mkdir_options, 'm')) {
		mode_t m = 0777;
		if (!px_parse_mode(mode_text, &m))
			px_error_msg_and_die("invalid mode '%s'", mode_text);
		mode = m;
	}
	int flags = (opts & opt_bit(mkdir_options, 'p')) ? FILEOP_RECURSE : 0;
	argv += optind;
	if (!*argv)
		px_show_usage();
	int status = EXIT_SUCCESS;
	for (; *argv; argv++)
		if (px_make_directory(*argv, mode, flags) != 0)
			status = EXIT_FAILURE;
	return status;
}

int mkfifo_main(int argc, char **argv)
{
	mode_t mode = getopt_mk_fifo_nod(argc, argv);
	argv += optind;
	if (!*argv)
		px_show_usage();
	int status = EXIT_SUCCESS;
	for (; *argv; argv++) {
		if (mkfifo(*argv, mode) != 0) {
			px_perror_msg("%s", *argv);
			status = EXIT_FAILURE;
		}
	}
	return status;
}

int mknod_main(int argc, char **argv)
{
	mode_t mode = getopt_mk_fifo_nod(argc, argv);
	argv += optind;
	argc -= optind;
	if (argc < 2)
		px_show_usage();
	mode_t type;
	switch (argv[1][0]) {
	case 'p':
		type = S_IFIFO;
		break;
	case 'c':
	case 'u':
		type = S_IFCHR;
		break;
	case 'b':
		type = S_IFBLK;
		break;
	default:
		px_show_usage();
	}
	dev_t dev = 0;
	if (type == S_IFIFO) {
		if (argc != 2)
			px_show_usage();
	} else {
		// A device needs both numbers; the limits are the largest 12-bit and 20-bit values, 4095
		// and 1048575.
		if (argc != 4)
			px_show_usage();
		uint32_t major = xatoul_range(argv[2], 0, 4095);
		uint32_t minor = xatoul_range(argv[3], 0, 1048575);
		dev = (dev_t)px_makedev(major, minor);
	}
	if (mknod(argv[0], mode | type, dev) != 0)
		px_perror_msg_and_die("%s", argv[0]);
	return EXIT_SUCCESS;
}
