// kill and killall: send a signal to processes given by pid or by name.
// The shell's kill built-in calls kill_main inside the shell's own process,
// so the kill paths only ever return their status.
#include <signal.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/process.h"
#include "procs/procps.h"

static const char whom_msg[] = "You need to specify whom to kill";

// "-l" with arguments: numbers to names, names to numbers.
static int list_signals(char **argv)
{
	if (!*argv) {
		for (int signo = 1; signo < 32; signo++) {
			const char *name = get_signame(signo);
			if (!isdigit(static_cast<unsigned char>(name[0])))
				puts(name);
		}
		return EXIT_SUCCESS;
	}
	for (; *argv; argv++) {
		unsigned number = px_strtoul(*argv, nullptr, 10);
		if (errno == 0) {
			puts(get_signame(number & 127));
			continue;
		}
		int signo = get_signum(*argv);
		if (signo < 0) {
			px_error_msg("unknown signal '%s'", *argv);
			return EXIT_FAILURE;
		}
		printf("%d\n", signo);
	}
	return EXIT_SUCCESS;
}

static unsigned kill_pids(char **argv, int signo)
{
	unsigned errors = 0;
	for (; *argv; argv++) {
		const char *arg = *argv;
		if (*arg == ' ')
			arg++;
		pid_t pid = px_strtol(arg, nullptr, 10);
		if (errno) {
			px_error_msg("bad pid '%s'", arg);
			errors++;
			continue;
		}
		if (kill(pid, signo) != 0) {
			px_perror_msg("cannot kill pid %d", static_cast<int>(pid));
			errors++;
		}
	}
	return errors;
}

static unsigned kill_by_name(char **argv, int signo, bool quiet)
{
	unsigned errors = 0;
	pid_t self = getpid();
	for (; *argv; argv++) {
		pid_t *pids = find_pid_by_name(*argv);
		if (pids[0] == 0) {
			errors++;
			if (!quiet)
				px_error_msg("%s: no process killed", *argv);
		}
		for (pid_t *p = pids; *p; p++) {
			if (*p == self)
				continue;
			if (kill(*p, signo) != 0) {
				errors++;
				if (!quiet)
					px_perror_msg("cannot kill pid %u", static_cast<unsigned>(*p));
			}
		}
		free(pids);
	}
	return errors;
}

int kill_main(int argc, char **argv)
{
	size_t len = strlen(argv[0]);
	bool killall = len >= 3 && argv[0][len - 3] == 'a';
	bool quiet = false;
	int signo = SIGTERM;

	if (argc < 2) {
		puts(whom_msg);
		return EXIT_FAILURE;
	}
	argv++;
	if ((*argv)[0] == '-') {
		const char *arg = *argv;
		if (strcmp(arg, "-l") == 0)
			return list_signals(argv + 1);
		if (killall && strcmp(arg, "-q") == 0) {
			quiet = true;
			arg = *++argv;
			if (!arg)
				px_show_usage();
		}
		// "-s NAME" is the portable spelling of "-NAME" ("-s 0" checks
		// that a process exists).
		const char *name = nullptr;
		if (strcmp(arg, "-s") == 0) {
			name = *++argv;
			if (!name) {
				// A message and a status, not the usage text: the
				// shell's kill built-in must return.
				px_error_msg("%s requires an argument", "-s");
				return EXIT_FAILURE;
			}
		} else if (arg[0] == '-') {
			name = arg + 1;
		}
		if (name) {
			signo = get_signum(name);
			if (signo < 0) {
				px_error_msg("bad signal name '%s'", name);
				return EXIT_FAILURE;
			}
			argv++;
		}
	}
	if (!*argv) {
		puts(whom_msg);
		return EXIT_FAILURE;
	}

	unsigned errors = killall ? kill_by_name(argv, signo, quiet) : kill_pids(argv, signo);
	// An exit status holds 8 bits: 256 failures must not read as success.
	return errors > 255 ? 255 : errors;
}
