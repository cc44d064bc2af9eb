// syslogd: receives the system log on /dev/log and writes it to
// /var/log/messages, to the event log /var/log/sysevent.txt (facility local0,
// with -T) and to a remote log host over UDP (-R).
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "lib/process.h"
#include "lib/sockaddr.h"
#include "lib/xfuncs.h"
#include "syslog/syslog_parse.h"

constexpr const char syslogd_opts[] = "m:nO:l:SR:LT";

enum { PRI_SYSLOG_INFO = 46, PRI_SYSLOG_ERR = 43 };
enum { FACILITY_LOCAL0 = 128 };

struct syslogd_globals {
	const char *log_file_path;
	int log_fd;
	int level_threshold;
	int event_log_enabled;
	const char *event_log_path;
	int event_log_fd;
	time_t event_log_time;
	int to_main_log;
	int to_event_log;
	int remote_fd;
	sock_address *remote;
	time_t log_file_time;
	bool local_logging;
	bool short_lines;
	char hostname[64];
	char recv_buf[SYSLOG_RECV_SIZE];
	char msg_buf[SYSLOG_MSG_SIZE];
	char line_buf[SYSLOG_LINE_SIZE];
};

#define G (*static_cast<syslogd_globals *>(ptr_to_globals))

static const char dev_log[] = "/dev/log";

static volatile sig_atomic_t exit_requested;

// Reopened once a second, so a log file moved away or removed by another
// program is followed.
static int reopen_log(int fd, time_t *opened, const char *path, time_t now)
{
	if (fd >= 0 && now == *opened)
		return fd;
	if (fd >= 0)
		close(fd);
	*opened = now;
	return device_open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY);
}

// Other programs may append to the same files; a lock on the first byte keeps
// the lines whole.
static void locked_write(int fd, const char *line, size_t len)
{
	struct flock lock = {};
	lock.l_type = F_WRLCK;
	lock.l_whence = SEEK_SET;
	lock.l_len = 1;
	fcntl(fd, F_SETLKW, &lock);
	full_write(fd, line, len);
	lock.l_type = F_UNLCK;
	fcntl(fd, F_SETLK, &lock);
}

static void write_log_line(const char *line, size_t len)
{
	time_t now = time(nullptr);
	if (G.event_log_enabled && G.to_event_log) {
		G.event_log_fd = reopen_log(G.event_log_fd, &G.event_log_time, G.event_log_path, now);
		if (G.event_log_fd >= 0)
			locked_write(G.event_log_fd, line, len);
	}
	G.to_event_log = 0;
	if (G.to_main_log) {
		G.to_main_log = 0;
		G.log_fd = reopen_log(G.log_fd, &G.log_file_time, G.log_file_path, now);
		if (G.log_fd >= 0) {
			locked_write(G.log_fd, line, len);
			return;
		}
		int fd = device_open("/dev/console", O_WRONLY | O_NONBLOCK | O_NOCTTY);
		full_write(fd >= 0 ? fd : STDERR_FILENO, line, len);
		if (fd >= 0)
			close(fd);
	}
}

static void log_one_message(int pri, const char *text, size_t len)
{
	G.to_main_log = 0;
	G.to_event_log = 0;
	if (G.local_logging && (pri & 7) < G.level_threshold)
		G.to_main_log = 1;
	if ((pri & ~7) == FACILITY_LOCAL0)
		G.to_event_log = 1;
	if (!G.to_main_log && !G.to_event_log)
		return;

	time_t now = time(nullptr);
	struct tm tm;
	localtime_r(&now, &tm);
	int n = format_log_line(G.line_buf, tm, G.short_lines ? nullptr : G.hostname, pri, text, len);
	if (n >= 0)
		write_log_line(G.line_buf, (size_t)n);
}

static void log_own_message(int pri, const char *text)
{
	log_one_message(pri, text, strlen(text));
}

static void forward_datagram(size_t len)
{
	if (!G.remote)
		return;
	if (G.remote_fd < 0)
		G.remote_fd = socket(G.remote->u.sa.sa_family, SOCK_DGRAM, 0);
	if (G.remote_fd >= 0)
		sendto(G.remote_fd, G.recv_buf, len, MSG_DONTWAIT, &G.remote->u.sa, (socklen_t)G.remote->len);
}

[[noreturn]] static void syslogd_exit()
{
	log_own_message(PRI_SYSLOG_INFO, "syslogd exiting");
	puts("syslogd exiting");
	exit(1);
}

static void exit_signal(int)
{
	exit_requested = 1;
}

static void report_receive_error(int err, int *errors_in_row)
{
	// Any local user can make the socket fail for a moment; the log must
	// outlive that.  One line per run of errors, and no busy loop.
	if ((*errors_in_row)++ == 0) {
		char text[128];
		snprintf(text, sizeof(text), "syslogd: UNIX socket error: %s", strerror(err));
		log_own_message(PRI_SYSLOG_ERR, text);
	} else {
		usleep(100000);
	}
}

[[noreturn]] static void syslogd_loop(int sock)
{
	sigset_t exit_set, open_set;
	sigemptyset(&exit_set);
	sigaddset(&exit_set, SIGINT);
	sigaddset(&exit_set, SIGTERM);
	sigaddset(&exit_set, SIGQUIT);
	sigprocmask(SIG_BLOCK, &exit_set, &open_set);
	sigdelset(&open_set, SIGINT);
	sigdelset(&open_set, SIGTERM);
	sigdelset(&open_set, SIGQUIT);
	int errors_in_row = 0;
	for (;;) {
		fd_set readable;
		FD_ZERO(&readable);
		FD_SET(sock, &readable);
		// The exit signals are let in only while waiting, so the exit never
		// interrupts a line half written.
		if (pselect(sock + 1, &readable, nullptr, nullptr, nullptr, &open_set) < 0) {
			if (errno != EINTR)
				px_perror_msg_and_die("select");
			if (exit_requested)
				syslogd_exit();
			continue;
		}
		ssize_t len = recv(sock, G.recv_buf, SYSLOG_MAX_DATAGRAM, 0);
		if (len < 0) {
			if (errno != EINTR && errno != EAGAIN)
				report_receive_error(errno, &errors_in_row);
			continue;
		}
		errors_in_row = 0;
		if (len == 0)
			continue;
		G.recv_buf[len] = '\0';
		len = rewrite_vendor_prefix(G.recv_buf, len);
		if (len < 0)
			px_perror_msg_and_die("replace node prefix error");
		forward_datagram((size_t)len);
		split_datagram(G.recv_buf, (size_t)len, G.msg_buf, log_one_message);
	}
}

// Binds /dev/log (or the socket a /dev/log link names) for every user.
static int open_log_socket()
{
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	logmode = 0;
	char *target = xmalloc_readlink_or_warn(dev_log);
	logmode = MSG_TO_STDERR;
	if (target) {
		// A relative target is relative to the link's own directory.
		if (target[0] == '/')
			snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", target);
		else
			snprintf(addr.sun_path, sizeof(addr.sun_path), "/dev/%s", target);
		free(target);
	} else {
		strcpy(addr.sun_path, dev_log);
	}
	unlink(addr.sun_path);
	int sock = xsocket(AF_UNIX, SOCK_DGRAM, 0);
	xbind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
	if (chmod(dev_log, 0666) < 0)
		px_perror_msg_and_die("cannot set permission on /dev/log");
	return sock;
}

int syslogd_main(int argc, char **argv)
{
	ptr_to_globals = xzalloc(sizeof(syslogd_globals));
	G.log_file_path = "/var/log/messages";
	G.log_fd = -1;
	G.level_threshold = 8;
	G.event_log_path = "/var/log/sysevent.txt";
	G.event_log_fd = -1;
	G.remote_fd = -1;

	char *opt_mark, *opt_outfile, *opt_level, *opt_remote;
	uint32_t opts = getopt32(argc, argv, syslogd_opts, &opt_mark, &opt_outfile, &opt_level, &opt_remote);
	if (optind < argc)
		px_show_usage();
	if (opts & opt_bit(syslogd_opts, 'O'))
		G.log_file_path = opt_outfile;
	if (opts & opt_bit(syslogd_opts, 'l'))
		G.level_threshold = (int)xatoul_range(opt_level, 1, 8);
	if (opts & opt_bit(syslogd_opts, 'R'))
		G.remote = xhost2sockaddr(opt_remote, htons(514));
	G.event_log_enabled = (opts & opt_bit(syslogd_opts, 'T')) != 0;
	G.local_logging = !(opts & opt_bit(syslogd_opts, 'R')) || (opts & opt_bit(syslogd_opts, 'L'));
	G.short_lines = (opts & opt_bit(syslogd_opts, 'S')) != 0;

	gethostname(G.hostname, sizeof(G.hostname) - 1);
	char *dot = strchr(G.hostname, '.');
	if (dot)
		*dot = '\0';

	umask(0);
	struct sigaction sa = {};
	sa.sa_handler = exit_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGQUIT, &sa, nullptr);
	signal(SIGHUP, SIG_IGN);
	signal(SIGCHLD, SIG_IGN);

	// The socket is ready before the daemon detaches, so a start script sees
	// a failure to bind in the status and the message.
	int sock = open_log_socket();
	if (!(opts & opt_bit(syslogd_opts, 'n')))
		px_daemonize_or_rexec(DETACH_TO_ROOT);

	log_own_message(PRI_SYSLOG_INFO, "syslogd started: Plexora v1.6.1");
	syslogd_loop(sock);
}
