// lsmod shows the kernel's module list; rmmod removes modules.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/process.h"
#include "lib/xfuncs.h"
#include "modules/kernel.h"

namespace {

constexpr const char rmmod_opts[] = "wfa";
// The kernel's limit on a module name, with its NUL.
constexpr size_t MODULE_NAME_MAX = 64;

}  // namespace

int lsmod_main(int, char **)
{
	FILE *modules = xfopen("/proc/modules", "r");
	printf("Module                  Size  Used by");
	long taint = 0;
	if (FILE *t = fopen("/proc/sys/kernel/tainted", "r")) {
		if (fscanf(t, "%ld", &taint) != 1)
			taint = 0;
		fclose(t);
	}
	if (taint)
		printf("    Tainted: %c%c%c\n", (taint & 1) ? 'P' : 'G', (taint & 2) ? 'F' : ' ',
			(taint & 4) ? 'S' : ' ');
	else
		printf("    Not tainted\n");
	fflush(stdout);
	if (px_copyfd_eof(fileno(modules), STDOUT_FILENO) < 0)
		xfunc_die();
	fflush_stdout_and_exit(0);
}

int rmmod_main(int argc, char **argv)
{
	uint32_t opts = getopt32(argc, argv, rmmod_opts);
	unsigned flags = O_EXCL;
	if (!(opts & opt_bit(rmmod_opts, 'w')))
		flags |= O_NONBLOCK;
	if (opts & opt_bit(rmmod_opts, 'f'))
		flags |= O_TRUNC;
	if (opts & opt_bit(rmmod_opts, 'a')) {
		if (px_delete_module(nullptr, flags) != 0 && errno != EFAULT)
			px_perror_msg_and_die("rmmod");
		return 0;
	}
	argv += optind;
	if (!*argv)
		px_show_usage();
	bool dashes_to_underscores = get_linux_version_code() > (2u << 16 | 6u << 8);
	int status = 0;
	for (; *argv; argv++) {
		const char *base = strrchr(*argv, '/');
		base = base ? base + 1 : *argv;
		size_t len = strcspn(base, ".");
		// The name is copied into a buffer of its own size: no argument can
		// overrun it, and the kernel takes no longer name anyway.
		if (len >= MODULE_NAME_MAX) {
			px_error_msg("%s: module name too long", *argv);
			status = 1;
			continue;
		}
		char name[MODULE_NAME_MAX];
		memcpy(name, base, len);
		name[len] = 0;
		if (dashes_to_underscores)
			for (char *p = name; *p; p++)
				if (*p == '-')
					*p = '_';
		if (px_delete_module(name, flags) != 0) {
			px_perror_msg("%s", *argv);
			status = 1;
		}
	}
	return status;
}
