// nohup: runs a command immune to hangups, its terminal output sent to
// nohup.out.
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/xfuncs.h"

int nohup_main(int argc, char **argv)
{
	xfunc_error_retval = 127;
	if (argc < 2)
		px_show_usage();
	// Ignore hangups before touching the terminal: once the descriptors
	// below leave it, the terminal may close and hang up at any moment.
	signal(SIGHUP, SIG_IGN);

	int null_fd = xopen(px_dev_null, O_WRONLY | O_APPEND);
	if (isatty(STDIN_FILENO))
		dup2(null_fd, STDIN_FILENO);

	const char *out_path = px_dev_null;
	if (isatty(STDOUT_FILENO)) {
		const int flags = O_CREAT | O_WRONLY | O_APPEND;
		close(STDOUT_FILENO);
		out_path = "nohup.out";
		int fd = open(out_path, flags, S_IRUSR | S_IWUSR);
		if (fd < 0) {
			// Never leave descriptor 1 closed: the command's first open
			// file would receive its output.  Without HOME this retries
			// the same name and reports why it failed.
			const char *home = getenv("HOME");
			if (home)
				out_path = concat_path_file(home, "nohup.out");
			fd = xopen3(out_path, flags, S_IRUSR | S_IWUSR);
		}
		if (fd != STDOUT_FILENO) {
			dup2(fd, STDOUT_FILENO);
			close(fd);
		}
	} else {
		dup2(null_fd, STDOUT_FILENO);
	}

	if (isatty(STDERR_FILENO)) {
		px_error_msg("appending to %s", out_path);
		dup2(STDOUT_FILENO, STDERR_FILENO);
	} else {
		dup2(null_fd, STDERR_FILENO);
	}
	if (null_fd > STDERR_FILENO)
		close(null_fd);

	execvp(argv[1], argv + 1);
	px_perror_msg_and_die("%s", argv[1]);
}
