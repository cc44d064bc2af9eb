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
#include "syslog/syslog_names.h"

enum {
	OPT_MARK = 1 << 0,
	OPT_FOREGROUND = 1 << 1,
	OPT_OUTFILE = 1 << 2,
	OPT_LEVEL = 1 << 3,
	OPT_SHORT = 1 << 4,
	OPT_REMOTE = 1 << 5,
	OPT_LOCAL = 1 << 6,
	OPT_EVENTLOG = 1 << 7,
};

enum { MAX_DATAGRAM = 255, PRI_SYSLOG_INFO = 46, PRI_SYSLOG_ERR = 43, PRI_USER_NOTICE = 13 };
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
	char recv_buf[MAX_DATAGRAM + 1];
	char msg_buf[2 * MAX_DATAGRAM + 2];
	char line_buf[640];
};

#define G (*static_cast<syslogd_globals *>(ptr_to_globals))

static const char dev_log[] = "/dev/log";
static const char old_prefix[] = "X_ZENQ-COM";
static const char new_prefix[] = "X_JM-COM";
static const char tail_marker[] = ".X_Z";
static const char tail_replacement[] = ".X_JM-COM";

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
	// The sender's own classic timestamp ("Mmm dd hh:mm:ss ") is replaced by
	// the time of reception.
	if (len >= 16 && text[3] == ' ' && text[6] == ' ' && text[9] == ':' && text[12] == ':' &&
	    text[15] == ' ') {
		text += 16;
		len -= 16;
	}
	if (G.local_logging && (pri & 7) < G.level_threshold)
		G.to_main_log = 1;
	if ((pri & ~7) == FACILITY_LOCAL0)
		G.to_event_log = 1;
	if (!G.to_main_log && !G.to_event_log)
		return;

	time_t now = time(nullptr);
	struct tm tm;
	localtime_r(&now, &tm);
	int n;
	if (G.short_lines) {
		n = snprintf(G.line_buf, sizeof(G.line_buf), "%04d-%02d-%02d %02d:%02d:%02d [%d] %s\r\n",
			tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
			pri & 7, text);
	} else {
		char name[20];
		const char *facility = syslog_code_name(facilitynames, pri & ~7);
		if (facility)
			snprintf(name, sizeof(name), "%s.%s", facility, syslog_code_name(prioritynames, pri & 7));
		else
			snprintf(name, sizeof(name), "<%d>", pri);
		n = snprintf(G.line_buf, sizeof(G.line_buf), "%04d-%02d-%02d %02d:%02d:%02d %s %s [%d] %s\r\n",
			tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
			G.hostname, name, pri & 7, text);
	}
	if (n < 0)
		return;
	if ((size_t)n >= sizeof(G.line_buf))
		n = sizeof(G.line_buf) - 1;
	write_log_line(G.line_buf, (size_t)n);
}

static void log_own_message(int pri, const char *text)
{
	log_one_message(pri, text, strlen(text));
}

// Replaces the first `pattern` in the text by `replacement`, keeping at most
// `limit` bytes with the NUL.  1 if replaced, 0 if absent, -1 without memory.
static int replace_first_occurrence(char *text, size_t limit, const char *pattern, const char *replacement)
{
	char *hit = strstr(text, pattern);
	if (!hit)
		return 0;
	char *work = static_cast<char *>(calloc(MAX_DATAGRAM + 1, 1));
	if (!work)
		return -1;
	strcpy(work, text);
	size_t before = (size_t)(hit - text);
	snprintf(text, limit, "%.*s%s%s", (int)before, work, replacement, work + before + strlen(pattern));
	free(work);
	return 1;
}

// The maker's old parameter-name prefix becomes the new one; a remaining
// ".X_Z" tail ends the text.  Returns the datagram's new length, -1 without
// memory.
static ssize_t rewrite_vendor_prefix(ssize_t len)
{
	char *text = G.recv_buf;
	bool changed = false;
	int r;
	while ((r = replace_first_occurrence(text, (size_t)len, old_prefix, new_prefix)) > 0)
		changed = true;
	if (r < 0)
		return -1;
	char *tail = strstr(text, tail_marker);
	if (tail) {
		// Clipped to the receive buffer: the replacement is longer than the
		// marker, and the marker may sit at the very end of a full datagram.
		size_t room = sizeof(G.recv_buf) - (size_t)(tail - text);
		size_t n = sizeof(tail_replacement) < room ? sizeof(tail_replacement) : room;
		memcpy(tail, tail_replacement, n);
		G.recv_buf[sizeof(G.recv_buf) - 1] = '\0';
		changed = true;
	}
	return changed ? (ssize_t)strlen(text) + 1 : len;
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

// A datagram may hold several messages separated by NUL bytes.
static void split_datagram(size_t len)
{
	// A rewritten datagram already counts its NUL, which may be the
	// buffer's last byte.
	if (len < sizeof(G.recv_buf))
		G.recv_buf[len] = '\0';
	const char *p = G.recv_buf;
	const char *end = G.recv_buf + len;
	while (p < end) {
		int pri = PRI_USER_NOTICE;
		if (*p == '<') {
			char *after;
			uint32_t value = px_strtoul(p + 1, &after, 10);
			if (*after == '>')
				after++;
			p = after;
			pri = value > 1023 ? PRI_USER_NOTICE : (int)value;
		}
		char *q = G.msg_buf;
		for (; *p; p++) {
			unsigned char c = (unsigned char)*p;
			if (c == '\n') {
				*q++ = ' ';
			} else if (c < 32) {
				*q++ = '^';
				*q++ = (char)(c + 64);
			} else {
				*q++ = (char)c;
			}
		}
		*q = '\0';
		log_one_message(pri, G.msg_buf, (size_t)(q - G.msg_buf));
		p++;
	}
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
		ssize_t len = recv(sock, G.recv_buf, MAX_DATAGRAM, 0);
		if (len < 0) {
			if (errno != EINTR && errno != EAGAIN)
				report_receive_error(errno, &errors_in_row);
			continue;
		}
		errors_in_row = 0;
		if (len == 0)
			continue;
		G.recv_buf[len] = '\0';
		len = rewrite_vendor_prefix(len);
		if (len < 0)
			px_perror_msg_and_die("replace node prefix error");
		forward_datagram((size_t)len);
		split_datagram((size_t)len);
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
	uint32_t opts = getopt32(argc, argv, "m:nO:l:SR:LT", &opt_mark, &opt_outfile, &opt_level, &opt_remote);
	if (optind < argc)
		px_show_usage();
	if (opts & OPT_OUTFILE)
		G.log_file_path = opt_outfile;
	if (opts & OPT_LEVEL)
		G.level_threshold = (int)xatoul_range(opt_level, 1, 8);
	if (opts & OPT_REMOTE)
		G.remote = xhost2sockaddr(opt_remote, htons(514));
	G.event_log_enabled = (opts & OPT_EVENTLOG) != 0;
	G.local_logging = !(opts & OPT_REMOTE) || (opts & OPT_LOCAL);
	G.short_lines = (opts & OPT_SHORT) != 0;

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
	if (!(opts & OPT_FOREGROUND))
		px_daemonize_or_rexec(DETACH_TO_ROOT);

	log_own_message(PRI_SYSLOG_INFO, "syslogd started: Plexora v1.6.1");
	syslogd_loop(sock);
}
