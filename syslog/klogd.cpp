// klogd: copies the kernel's message buffer into the system log, each line
// with the level the kernel gave it.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "init/platform.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "lib/process.h"
#include "lib/xfuncs.h"

// klogctl request types.
enum { KLOG_CLOSE = 0, KLOG_OPEN = 1, KLOG_READ = 2, KLOG_CONSOLE_ON = 7, KLOG_CONSOLE_LEVEL = 8 };

enum { KLOG_READ_MAX = 4095 };
constexpr const char klogd_opts[] = "c:n";

static volatile sig_atomic_t exit_requested;
static volatile sig_atomic_t in_kernel_read;

[[noreturn]] static void klogd_exit()
{
	px_klogctl(KLOG_CONSOLE_ON, nullptr, 0);
	px_klogctl(KLOG_CLOSE, nullptr, 0);
	syslog(LOG_NOTICE, "Kernel log daemon exiting");
	exit(0);
}

// Only while klogd waits for the kernel is it safe to log and exit from
// here; otherwise the main loop does it after the line it is logging.
static void exit_signal(int)
{
	if (in_kernel_read)
		klogd_exit();
	exit_requested = 1;
}

static void log_kernel_lines(char *data, size_t len)
{
	char *end = data + len;
	*end = '\n';
	for (char *line = data; line < end;) {
		char *newline = static_cast<char *>(memchr(line, '\n', (size_t)(end + 1 - line)));
		*newline = '\0';
		int level = LOG_INFO;
		if (*line == '<') {
			level = 0;
			line++;
			while (isdigit((unsigned char)*line))
				level = level * 10 + (*line++ - '0');
			if (*line == '>')
				line++;
		}
		syslog(level, "%s", line);
		line = newline + 1;
	}
}

int klogd_main(int argc, char **argv)
{
	char *opt_level;
	uint32_t opts = getopt32(argc, argv, klogd_opts, &opt_level);
	// Checked before detaching, so that a bad level reaches the caller.
	uint32_t console_level = (opts & opt_bit(klogd_opts, 'c')) ? xatoul_range(opt_level, 1, 8) : 0;
	if (!(opts & opt_bit(klogd_opts, 'n')))
		px_daemonize_or_rexec(DETACH_TO_ROOT);

	openlog("kernel", 0, LOG_KERN);
	struct sigaction sa = {};
	sa.sa_handler = exit_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGKILL, &sa, nullptr);
	signal(SIGHUP, SIG_IGN);

	px_klogctl(KLOG_OPEN, nullptr, 0);
	if (opts & opt_bit(klogd_opts, 'c'))
		px_klogctl(KLOG_CONSOLE_LEVEL, nullptr, (int)console_level);
	syslog(LOG_NOTICE, "klogd started: %s", PX_BANNER);

	char *buf = px_common_bufsiz1;
	for (;;) {
		in_kernel_read = 1;
		if (exit_requested)
			klogd_exit();
		int n = px_klogctl(KLOG_READ, buf, KLOG_READ_MAX);
		in_kernel_read = 0;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			syslog(LOG_ERR, "klogd: error from klogctl(2): %d - %m", errno);
			exit(1);
		}
		if (n > 0)
			log_kernel_lines(buf, (size_t)n);
	}
}
