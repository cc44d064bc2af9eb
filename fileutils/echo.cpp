// echo: prints its arguments.  px_echo is shared with the shell's built-in,
// so it returns its status and leaves standard output clean for the next
// command even when a write fails.
//
// The text is gathered in a small buffer and written with write(2) once the
// stream has handed on what it holds: one system call for a usual echo, and
// in a shell's forked child (x=$(echo ...)) no stream code that the parent
// has not already run, so nothing to bind and fault in anew in every child.
#include <stdio_ext.h>
#include <unistd.h>
#include <cstdio>

#include "core/applets.h"
#include "fileutils/px_builtins.h"
#include "lib/xfuncs.h"

namespace {

struct echo_out {
	char buf[4096];
	size_t len;
	bool failed;
};

PX_CHILD_CODE void echo_drain(echo_out &out)
{
	if (out.len && !out.failed && full_write(STDOUT_FILENO, out.buf, out.len) != (ssize_t)out.len)
		out.failed = true;
	out.len = 0;
}

PX_CHILD_CODE void echo_put(echo_out &out, char c)
{
	if (out.len == sizeof out.buf)
		echo_drain(out);
	out.buf[out.len++] = c;
}

// Text kept back between calls while px_echo_hold is on.
echo_out held;
bool holding;

PX_CHILD_CODE int echo_done(echo_out &out)
{
	if (&out != &held)
		echo_drain(out);
	return out.failed ? 255 : 0;
}

} // namespace

PX_CHILD_CODE int px_echo_release()
{
	echo_drain(held);
	bool failed = held.failed;
	held.failed = false;
	return failed ? 255 : 0;
}

PX_CHILD_CODE void px_echo_hold(bool on)
{
	if (!on)
		px_echo_release();
	holding = on;
}

PX_CHILD_CODE bool px_echo_holding()
{
	return holding;
}

// A failed flush leaves the unwritten bytes in the stream: drop them, so
// that they do not turn up in whatever the shell writes next.
PX_CHILD_CODE static int echo_flush()
{
	if (flush_pending(stdout) == 0)
		return 0;
	__fpurge(stdout);
	clearerr(stdout);
	return 255;
}

PX_CHILD_CODE int px_echo(char **argv)
{
	if (echo_flush())
		return 255;
	if (!*argv)
		return 0;
	echo_out local;
	local.len = 0;
	local.failed = false;
	echo_out &out = holding ? held : local;
	for (char **arg = argv + 1; *arg; arg++) {
		if (arg != argv + 1)
			echo_put(out, ' ');
		const char *p = *arg;
		while (char c = *p++) {
			if (c == '\\') {
				if (*p == 'c')
					return echo_done(out);
				// "\1" to "\7" are not escapes: the digit follows as it is.
				if (*p >= '1' && *p <= '7') {
					echo_put(out, '\\');
					continue;
				}
				if (*p == '0' && p[1] >= '0' && p[1] <= '7')
					p++;
				c = px_process_escape_sequence(&p);
			}
			echo_put(out, c);
		}
	}
	echo_put(out, '\n');
	return echo_done(out);
}

int echo_main(int, char **argv)
{
	return px_echo(argv);
}
