// tty: names the terminal on standard input.
#include <unistd.h>
#include <cstdio>

#include "core/applets.h"
#include "lib/messages.h"

int tty_main(int argc, char **)
{
	xfunc_error_retval = 2;
	px_warn_ignoring_args(argc - 1);
	const char *name = ttyname(STDIN_FILENO);
	puts(name ? name : "not a tty");
	fflush_stdout_and_exit(name ? 0 : 1);
}
