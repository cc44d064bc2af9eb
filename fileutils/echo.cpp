// echo: prints its arguments.  px_echo is shared with the shell's built-in,
// so it returns its status and leaves standard output clean for the next
// command even when a write fails.
#include <stdio_ext.h>
#include <cstdio>

#include "core/applets.h"
#include "fileutils/px_builtins.h"
#include "lib/xfuncs.h"

// A failed flush leaves the unwritten bytes in the stream: drop them, so
// that they do not turn up in whatever the shell writes next.
static int echo_flush()
{
	if (fflush(stdout) == 0)
		return 0;
	__fpurge(stdout);
	clearerr(stdout);
	return 255;
}

int px_echo(char **argv)
{
	if (!*argv)
		return echo_flush();
	for (char **arg = argv + 1; *arg; arg++) {
		if (arg != argv + 1)
			putchar(' ');
		const char *p = *arg;
		while (char c = *p++) {
			if (c == '\\') {
				if (*p == 'c')
					return echo_flush();
				// "\1" to "\7" are not escapes: the digit follows as it is.
				if (*p >= '1' && *p <= '7') {
					putchar('\\');
					continue;
				}
				if (*p == '0' && p[1] >= '0' && p[1] <= '7')
					p++;
				c = px_process_escape_sequence(&p);
			}
			putchar(c);
		}
	}
	putchar('\n');
	return echo_flush();
}

int echo_main(int, char **argv)
{
	return px_echo(argv);
}
