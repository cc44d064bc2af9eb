// env: runs a command in a changed environment, or prints the environment.
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/options.h"
#include "lib/xfuncs.h"

// Applies the options first, then the NAME=VALUE arguments, then replaces this process with the
// command; when no command is left, the resulting environment is printed instead.
constexpr const char env_options[] = "+iu:";
constexpr uint32_t ENV_OPT_i = opt_bit(env_options, 'i');

static const struct option env_long_options[] = {
	{"ignore-environment", no_argument, nullptr, 'i'},
	{"unset", required_argument, nullptr, 'u'},
	{nullptr, 0, nullptr, 0},
};

int env_main(int argc, char **argv)
{
	llist *unset_names = nullptr;
	opt_complementary = "u::";
	applet_long_options = env_long_options;
	uint32_t opts = getopt32(argc, argv, env_options, &unset_names);
	argv += optind;
	if (*argv && strcmp(*argv, "-") == 0) {
		opts |= ENV_OPT_i;
		argv++;
	}

	if (opts & ENV_OPT_i)
		clearenv();
	else
		for (llist *l = unset_names; l; l = l->link)
			unsetenv(l->data);

	// putenv keeps the pointer it is given rather than a copy, which holds here because argv lives
	// as long as the process.
	for (; *argv && strchr(*argv, '='); argv++)
		if (putenv(*argv) != 0)
			px_perror_msg_and_die("putenv");

	if (*argv) {
		execvp(*argv, argv);
		// execvp returns only on failure: ENOENT becomes 127, everything else 126.
		xfunc_error_retval = errno == ENOENT ? 127 : 126;
		px_perror_msg_and_die("%s", *argv);
	}

	for (char **e = environ; e && *e; e++)
		puts(*e);
	fflush_stdout_and_exit(0);
}
