// time: run a command and report how long it took and what it used.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <signal.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "procs/time.h"

// Runs one command as a child and reports its times and resource use on standard error. time_main
// notes the clock, starts the command through start_command, collects its status and usage with
// wait3, and has time_summarize expand the chosen format letter by letter. Standard output is
// redirected only after the command has started, so the command keeps its own.
const char time_default_format[] = "real\t%E\nuser\t%u\nsys\t%T";
const char time_posix_format[] = "real %e\nuser %U\nsys %S";
const char time_long_format[] =
	"\tCommand being timed: \"%C\"\n"
	"\tUser time (seconds): %U\n"
	"\tSystem time (seconds): %S\n"
	"\tPercent of CPU this job got: %P\n"
	"\tElapsed (wall clock) time (h:mm:ss or m:ss): %E\n"
	"\tAverage shared text size (kbytes): %X\n"
	"\tAverage unshared data size (kbytes): %D\n"
	"\tAverage stack size (kbytes): %p\n"
	"\tAverage total size (kbytes): %K\n"
	"\tMaximum resident set size (kbytes): %M\n"
	"\tAverage resident set size (kbytes): %t\n"
	"\tMajor (requiring I/O) page faults: %F\n"
	"\tMinor (reclaiming a frame) page faults: %R\n"
	"\tVoluntary context switches: %w\n"
	"\tInvoluntary context switches: %c\n"
	"\tSwaps: %W\n"
	"\tFile system inputs: %I\n"
	"\tFile system outputs: %O\n"
	"\tSocket messages sent: %s\n"
	"\tSocket messages received: %r\n"
	"\tSignals delivered: %k\n"
	"\tPage size (bytes): %Z\n"
	"\tExit status: %x";

// Pages to KiB without overflowing 32 bits.
static unsigned long ptok(unsigned long pages)
{
	unsigned long page_size = getpagesize();
	// Large counts are divided before they are multiplied, at the cost of dropping up to 1023
	// pages. With 4096-byte pages the limit is 524287: 524288 pages give 512 * 4096 = 2097152 KiB.
	if (pages > INT_MAX / page_size)
		return (pages / 1024) * page_size;
	return pages * page_size / 1024;
}

// "Hh Mm SSs" from an hour up, else "Mm S.HHs".
static void print_hms(long seconds, long usec)
{
	// 3725 seconds print as "1h 2m 05s"; 65 seconds and 430000 microseconds print as "1m 5.43s".
	// Hundredths are cut, not rounded.
	if (seconds >= 3600)
		printf("%ldh %ldm %02lds", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
	else
		printf("%ldm %ld.%02lds", seconds / 60, seconds % 60, usec / 10000);
}

static void print_seconds(long seconds, long usec)
{
	printf("%ld.%02ld", seconds, usec / 10000);
}

void time_summarize(const char *fmt, char **command, const time_result *r)
{
	const struct rusage &ru = r->ru;
	unsigned long cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000UL
		+ ru.ru_utime.tv_usec / 1000 + ru.ru_stime.tv_usec / 1000;
	// CPU time in units of 10 ms. A command that used less has 0 ticks, and per_tick then answers
	// 0 instead of dividing by zero.
	unsigned long ticks = cpu_ms / 10;
	unsigned long elapsed_ms = r->elapsed.tv_sec * 1000UL + r->elapsed.tv_usec / 1000;
	auto per_tick = [ticks](unsigned long kib) { return ticks ? kib / ticks : 0; };

	int status = r->waitstatus;
	if (WIFSTOPPED(status))
		printf("Command stopped by signal %d\n", WSTOPSIG(status));
	else if (WIFSIGNALED(status))
		printf("Command terminated by signal %d\n", WTERMSIG(status));
	else if (WIFEXITED(status) && WEXITSTATUS(status))
		printf("Command exited with non-zero status %d\n", WEXITSTATUS(status));

	for (; *fmt; fmt++) {
		// A '%' that ends the format has no letter after it and is printed as it stands; stepping
		// past it would run over the terminator.
		if (*fmt != '%' || !fmt[1]) {
			putchar(*fmt);
			continue;
		}
		switch (*++fmt) {
		case 'C':
			for (char **arg = command; *arg; arg++)
				printf(arg == command ? "%s" : " %s", *arg);
			break;
		case 'E': print_hms(r->elapsed.tv_sec, r->elapsed.tv_usec); break;
		case 'u': print_hms(ru.ru_utime.tv_sec, ru.ru_utime.tv_usec); break;
		case 'T': print_hms(ru.ru_stime.tv_sec, ru.ru_stime.tv_usec); break;
		case 'e': print_seconds(r->elapsed.tv_sec, r->elapsed.tv_usec); break;
		case 'U': print_seconds(ru.ru_utime.tv_sec, ru.ru_utime.tv_usec); break;
		case 'S': print_seconds(ru.ru_stime.tv_sec, ru.ru_stime.tv_usec); break;
		case 'P':
			// CPU time of several threads adds up, so 1500 ms within 1000 ms elapsed gives 150%. A
			// run shorter than a millisecond has no usable divisor.
			if (elapsed_ms)
				printf("%lu%%", cpu_ms * 100 / elapsed_ms);
			else
				fputs("?%", stdout);
			break;
		case 'X': printf("%lu", per_tick(ptok(ru.ru_ixrss))); break;
		case 'D': printf("%lu", per_tick(ptok(ru.ru_idrss + ru.ru_isrss))); break;
		case 'p': printf("%lu", per_tick(ptok(ru.ru_isrss))); break;
		case 'K': printf("%lu", per_tick(ptok(ru.ru_ixrss + ru.ru_idrss + ru.ru_isrss))); break;
		case 't': printf("%lu", per_tick(ptok(ru.ru_idrss))); break;
		case 'M': printf("%ld", static_cast<long>(ru.ru_maxrss)); break;  // already KiB
		case 'F': printf("%ld", static_cast<long>(ru.ru_majflt)); break;
		case 'R': printf("%ld", static_cast<long>(ru.ru_minflt)); break;
		case 'w': printf("%ld", static_cast<long>(ru.ru_nvcsw)); break;
		case 'c': printf("%ld", static_cast<long>(ru.ru_nivcsw)); break;
		case 'W': printf("%ld", static_cast<long>(ru.ru_nswap)); break;
		case 'I': printf("%ld", static_cast<long>(ru.ru_inblock)); break;
		case 'O': printf("%ld", static_cast<long>(ru.ru_oublock)); break;
		case 's': printf("%ld", static_cast<long>(ru.ru_msgsnd)); break;
		case 'r': printf("%ld", static_cast<long>(ru.ru_msgrcv)); break;
		case 'k': printf("%ld", static_cast<long>(ru.ru_nsignals)); break;
		case 'Z': printf("%d", getpagesize()); break;
		case 'x': printf("%d", WEXITSTATUS(status)); break;
		default:
			putchar('%');
			putchar(*fmt);
			break;
		}
	}
	putchar('\n');
}

// The vfork child shares our memory until it execs: it does nothing but
// exec and _exit, and leaves a mark when the exec failed so that the parent
// reports it.  Kept apart so that no caller's variables live across vfork.
static __attribute__((noinline)) pid_t start_command(char **argv, bool *exec_failed)
{
	// The child sets this in memory it shares with the parent. Volatile makes the parent read it
	// again after vfork instead of reusing the false stored just before.
	static volatile bool failed;
	failed = false;
	// The parent stays suspended until the child has called exec or _exit, so the flag is settled
	// by the time it is copied out.
	pid_t pid = vfork();
	if (pid < 0)
		px_perror_msg_and_die("cannot fork");
	if (pid == 0) {
		execvp(argv[0], argv);
		failed = true;
		// _exit leaves the shared stdio buffers and exit handlers to the parent. As in the shell,
		// 127 means the command was not found and 126 that it could not be run.
		_exit(errno == ENOENT ? 127 : 126);
	}
	*exec_failed = failed;
	return pid;
}

int time_main(int, char **argv)
{
	const char *fmt = time_default_format;
	// Only words before the command are taken as options, so the command's own switches reach it
	// untouched. Letters may be joined, and the last one wins: -pv selects the long format.
	while (*++argv && (*argv)[0] == '-') {
		for (const char *p = *argv + 1; *p; p++) {
			if (*p == 'p')
				fmt = time_posix_format;
			else if (*p == 'v')
				fmt = time_long_format;
			else
				px_show_usage();
		}
	}
	if (!*argv)
		px_show_usage();

	time_result r = {};
	gettimeofday(&r.start, nullptr);
	bool exec_failed;
	pid_t pid = start_command(argv, &exec_failed);
	// Ignored only once the child is running, because ignored signals stay ignored across exec.
	// Ctrl-C then ends the command while time survives to print its report.
	void (*old_int)(int) = signal(SIGINT, SIG_IGN);
	void (*old_quit)(int) = signal(SIGQUIT, SIG_IGN);
	if (exec_failed)
		px_error_msg("cannot run %s", argv[0]);
	for (;;) {
		// wait3 returns whichever child ends, so results for another pid are overwritten by the
		// next call. An interrupted wait is simply repeated.
		pid_t got = wait3(&r.waitstatus, 0, &r.ru);
		if (got == pid)
			break;
		if (got < 0 && errno != EINTR) {
			px_error_msg("error waiting for child process");
			break;
		}
	}
	signal(SIGINT, old_int);
	signal(SIGQUIT, old_quit);

	struct timeval now;
	gettimeofday(&now, nullptr);
	timersub(&now, &r.start, &r.elapsed);

	// Text still buffered must leave through the old standard output before the descriptor is
	// replaced.
	fflush(stdout);
	dup2(STDERR_FILENO, STDOUT_FILENO);
	time_summarize(fmt, argv, &r);
	fflush(stdout);

	// A killed command yields the bare signal number, 15 for SIGTERM, without the 128 a shell
	// adds.
	if (WIFSIGNALED(r.waitstatus))
		return WTERMSIG(r.waitstatus);
	return WEXITSTATUS(r.waitstatus);
}
