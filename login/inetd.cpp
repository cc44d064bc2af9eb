// inetd: the super-server.  Listens for the services of /etc/inetd.conf and
// starts each one's server per connection (or per datagram burst for wait
// services) under its user and group; serves echo, discard, chargen, time
// and daytime itself.  SIGHUP re-reads the table.
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <syslog.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/process.h"
#include "lib/sockaddr.h"
#include "lib/xfuncs.h"
#include "login/inetd_conf.h"
#include "login/login_support.h"

// Keeps a table of services in G.services and waits with pselect on the sockets of those that are
// free to start. add_entry turns a parsed line into services, merge_service fits them into the
// table, and handle_service runs a short built-in in place or forks for a longer one or for
// run_server. Signal work is done between waits in inetd_main, so it cannot change the table in
// the middle of a step. A wait service lends its socket to one server and is not watched until
// reap_children sees that server end. retry_services reopens closed sockets when the alarm fires.
static constexpr const char inetd_opts[] = "R:f";
enum { LISTEN_BACKLOG = 128, RETRYTIME = 600, CNT_INTERVAL = 60, FD_MARGIN = 8, BUFSIZE = 4096 };

struct inetd_service;
struct builtin_service {
	// Eight bytes just hold the longest names here, such as "discard": seven letters and the
	// terminator.
	char name[8];
	int socktype;
	// True for services that go on as long as the client does. The others make one short exchange
	// inside the main process, where a blocking call would hold up every service.
	bool fork;
	void (*fn)(int fd, inetd_service *sep);
};

// A node of G.services that owns its strings. The key is service, host, proto, socktype and local,
// plus the address for internet services; merge_service replaces the rest when the table is read
// again.
struct inetd_service {
	inetd_service *next;
	// For a local service, `service` is the socket's path, used for both bind and unlink.
	char *host, *service, *proto;
	int socktype;
	bool local;
	pid_t wait_state;  // 0 nowait, 1 idle wait service, else its server's pid
	// Start limit per interval; 0 turns the limit off.
	int max;
	char *user, *group, *server;
	// The extra slot keeps a null after the last argument, which execv and remove_service both
	// need.
	char *argv[INETD_MAXARGV + 1];
	const builtin_service *bi;
	// -1 while closed; retry_services looks for that value.
	int fd;
	union {
		struct sockaddr sa;
		struct sockaddr_in sin;
		struct sockaddr_un sun;
	} addr;
	socklen_t addrlen;
	// Starts counted in the current interval, which began at `start`.
	int count;
	time_t start;
	// Mark for reread_config: services still false after the file is read are removed.
	bool present;
};

static struct {
	inetd_service *services;
	const char *config;
	int global_max;
	uid_t real_uid;
	struct rlimit saved_limit;  // as found at start
	rlim_t fd_limit;
	// Set once the soft limit was raised, so that run_server gives servers the saved one back.
	bool limit_raised;
	// True while an alarm is running for retry_services.
	bool retry_pending;
	struct sigaction saved_pipe;
	char *title_start;          // the argument and environment area
	size_t title_len;
	sigset_t handled;
} G;

// The handlers only note what happened; the main loop does the work with
// these signals blocked everywhere but in its wait.
static volatile sig_atomic_t got_hup, got_chld, got_alrm, got_quit;

static void note_signal(int sig)
{
	if (sig == SIGHUP)
		got_hup = 1;
	else if (sig == SIGCHLD)
		got_chld = 1;
	else if (sig == SIGALRM)
		got_alrm = 1;
	else
		got_quit = 1;
}

// A pid above 1 in wait_state means a server is using the socket. Polling it then would report the
// server's own traffic and start a second one.
static bool watched(const inetd_service *sep)
{
	return sep->fd >= 0 && sep->wait_state <= 1;
}

static bool inet_family(const inetd_service *sep)
{
	return !sep->local;
}

// A new alarm() call replaces the running one, so without the flag a series of failures would keep
// pushing the retry back.
static void arm_retry()
{
	if (!G.retry_pending) {
		G.retry_pending = true;
		alarm(RETRYTIME);
	}
}

// ---- built-in services ----

// Forking built-ins show "-name [peer]" in process listings.
static void set_proc_title(inetd_service *sep, int fd)
{
	// note_title_area found no usable area.
	if (!G.title_start)
		return;
	union {
		struct sockaddr sa;
		struct sockaddr_in sin;
	} peer;
	socklen_t len = sizeof(peer);
	char dotted[INET_ADDRSTRLEN] = "?";
	if (getpeername(fd, &peer.sa, &len) == 0 && peer.sa.sa_family == AF_INET)
		inet_ntop(AF_INET, &peer.sin.sin_addr, dotted, sizeof(dotted));
	// This overwrites the argument and environment strings in place, which G.config may point
	// into. It is done only in a forked child that will not read them again.
	memset(G.title_start, ' ', G.title_len);
	int n = snprintf(G.title_start, G.title_len, "-%s [%s]", sep->service, dotted);
	// Replaces the terminator snprintf wrote with a space, so the title runs on in blanks to the
	// end of the area. A title that was cut short already fills it.
	if (n >= 0 && (size_t)n < G.title_len)
		G.title_start[n] = ' ';
	G.title_start[G.title_len - 1] = '\0';
}

static void echo_stream(int fd, inetd_service *)
{
	char buf[BUFSIZE];
	for (;;) {
		ssize_t n = safe_read(fd, buf, sizeof(buf));
		// End of input, a read error and a short write all end the session; the caller then exits
		// the child.
		if (n <= 0 || full_write(fd, buf, (size_t)n) != n)
			return;
	}
}

static void discard_stream(int fd, inetd_service *)
{
	char buf[BUFSIZE];
	while (safe_read(fd, buf, sizeof(buf)) > 0)
		continue;
}

// From space (32) to tilde (126) there are 95 printable characters.
enum { LINESIZ = 72, RING_CHARS = '~' - ' ' + 1 };

// The line of chargen that starts `first` characters into the ring.
static void chargen_line(char line[LINESIZ + 2], int first)
{
	// The index wraps within the ring: with first = 94 the line opens with '~', and the next
	// character is (94 + 1) % 95 = 0, a space.
	for (int i = 0; i < LINESIZ; i++)
		line[i] = (char)(' ' + (first + i) % RING_CHARS);
	line[LINESIZ] = '\r';
	line[LINESIZ + 1] = '\n';
}

static void chargen_stream(int fd, inetd_service *)
{
	char line[LINESIZ + 2];
	// Each line starts one character later than the last, so the pattern repeats after 95 lines.
	// Only a failed or short write ends the loop.
	for (int first = 0;; first = (first + 1) % RING_CHARS) {
		chargen_line(line, first);
		if (full_write(fd, line, sizeof(line)) != (ssize_t)sizeof(line))
			return;
	}
}

// The Time protocol counts seconds from 1900, so the Unix clock is shifted before it is put in
// network order. The sum is made in 64 bits and cut to 32, so it wraps to 0 on reaching
// 4294967296. If the clock cannot be read, the callers send 0.
static uint32_t machtime()
{
	struct timeval tv;
	if (gettimeofday(&tv, nullptr) < 0) {
		fputs("Unable to get time of day\n", stderr);
		return 0;
	}
	return htonl((uint32_t)((unsigned long long)tv.tv_sec + 2208988800ULL));
}

static void time_stream(int fd, inetd_service *)
{
	uint32_t t = machtime();
	// Runs in the main process. SIGPIPE is ignored there, so a client that has already gone costs
	// a failed write and not the whole daemon.
	ssize_t ignored = write(fd, &t, sizeof(t));
	(void)ignored;
}

static int daytime_text(char buf[32])
{
	time_t now = time(nullptr);
	// ctime ends its 24 characters with a newline; the precision drops that so CR LF can follow.
	// The text is 26 bytes and fits the 32 with its terminator.
	return snprintf(buf, 32, "%.24s\r\n", ctime(&now));
}

static void daytime_stream(int fd, inetd_service *)
{
	char buf[32];
	int n = daytime_text(buf);
	ssize_t ignored = write(fd, buf, (size_t)n);
	(void)ignored;
}

// Receives one datagram; true when its sender may get an answer (not the
// broadcast address, not a port below `min_port`).
static bool dgram_from_peer(int fd, void *buf, size_t size, ssize_t *len, struct sockaddr_in *sin,
	unsigned min_port)
{
	socklen_t slen = sizeof(*sin);
	*len = recvfrom(fd, buf, size, MSG_DONTWAIT, (struct sockaddr *)sin, &slen);
	// The length is tested first because a failed recvfrom leaves `sin` unset.
	if (*len < 0 || sin->sin_family != AF_INET)
		return false;
	// With a minimum of 1024, a datagram sent from port 7 by another echo service gets no answer,
	// so two such services cannot keep each other busy without end.
	return sin->sin_addr.s_addr != htonl(INADDR_BROADCAST) && ntohs(sin->sin_port) >= min_port;
}

static void answer(int fd, const void *buf, size_t len, const struct sockaddr_in *sin)
{
	// MSG_DONTWAIT drops the answer when the send buffer is full, because waiting would stall the
	// main loop.
	sendto(fd, buf, len, MSG_DONTWAIT, (const struct sockaddr *)sin, sizeof(*sin));
}

static void echo_dg(int fd, inetd_service *)
{
	char buf[BUFSIZE];
	struct sockaddr_in sin;
	ssize_t len;
	if (dgram_from_peer(fd, buf, sizeof(buf), &len, &sin, 1024))
		answer(fd, buf, (size_t)len, &sin);
}

static void discard_dg(int fd, inetd_service *)
{
	char buf[BUFSIZE];
	ssize_t ignored = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
	(void)ignored;
}

static void chargen_dg(int fd, inetd_service *)
{
	// Kept between calls, so successive datagrams get successive lines; this works because the
	// service runs without forking.
	static int first;
	char line[LINESIZ + 2];
	struct sockaddr_in sin;
	ssize_t len;
	// The request lands in the same buffer as the reply. Its content does not matter, and bytes
	// beyond the buffer are discarded with the datagram.
	if (!dgram_from_peer(fd, line, sizeof(line), &len, &sin, 1024))
		return;
	chargen_line(line, first);
	first = (first + 1) % RING_CHARS;
	answer(fd, line, sizeof(line), &sin);
}

static void time_dg(int fd, inetd_service *)
{
	uint32_t t;
	struct sockaddr_in sin;
	ssize_t len;
	if (!dgram_from_peer(fd, &t, sizeof(t), &len, &sin, 512))
		return;
	t = machtime();
	answer(fd, &t, sizeof(t), &sin);
}

static void daytime_dg(int fd, inetd_service *)
{
	char buf[32];
	struct sockaddr_in sin;
	ssize_t len;
	if (!dgram_from_peer(fd, buf, sizeof(buf), &len, &sin, 1024))
		return;
	answer(fd, buf, (size_t)daytime_text(buf), &sin);
}

static const builtin_service builtins[] = {
	{"echo", SOCK_STREAM, true, echo_stream},
	{"echo", SOCK_DGRAM, false, echo_dg},
	{"discard", SOCK_STREAM, true, discard_stream},
	{"discard", SOCK_DGRAM, false, discard_dg},
	{"time", SOCK_STREAM, false, time_stream},
	{"time", SOCK_DGRAM, false, time_dg},
	{"daytime", SOCK_STREAM, false, daytime_stream},
	{"daytime", SOCK_DGRAM, false, daytime_dg},
	{"chargen", SOCK_STREAM, true, chargen_stream},
	{"chargen", SOCK_DGRAM, false, chargen_dg},
};

// ---- sockets ----

static void bump_nofile()
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
		px_perror_msg("getrlimit");
		return;
	}
	// With a soft limit of 64 and a hard one of 4096, 4096 is not below 96, so 128 is asked for.
	// From 1000 the sum is 1064, which the next test cuts to 1024.
	rlim_t want = rl.rlim_max < rl.rlim_cur + 32 ? rl.rlim_max + 32 : rl.rlim_cur + 64;
	if (want > 1024)
		want = 1024;
	if (want <= G.fd_limit) {
		px_error_msg("bump_nofile: cannot extend file limit, max = %d", (int)G.fd_limit);
		return;
	}
	rl.rlim_cur = want;
	if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
		px_perror_msg("setrlimit");
		return;
	}
	G.fd_limit = want;
	G.limit_raised = true;
}

static void close_service_socket(inetd_service *sep)
{
	if (sep->fd >= 0) {
		close(sep->fd);
		sep->fd = -1;
	}
}

// Leaves sep->fd at -1 on failure, which keeps the service in the table but out of the wait set. A
// failed bind also arms the retry alarm.
static void open_service_socket(inetd_service *sep)
{
	// Close-on-exec keeps the listening sockets of other services out of the servers started
	// later.
	int fd = socket(sep->addr.sa.sa_family, sep->socktype | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		px_perror_msg("%s/%s: socket", sep->service, sep->proto);
		return;
	}
	// Must come before bind, so that a port with old connections still winding down can be taken
	// again.
	if (setsockopt_reuseaddr(fd) < 0)
		px_perror_msg("setsockopt(SO_REUSEADDR)");
	if (bind(fd, &sep->addr.sa, sep->addrlen) < 0) {
		px_perror_msg("%s/%s (%d): bind", sep->service, sep->proto, sep->addr.sa.sa_family);
		close(fd);
		arm_retry();
		return;
	}
	if (sep->socktype == SOCK_STREAM || sep->socktype == SOCK_SEQPACKET)
		listen(fd, LISTEN_BACKLOG);
	sep->fd = fd;
	// Keeps a few descriptors in hand for accepted connections and log or lookup files. With a
	// limit of 64, descriptor 56 passes (64 > 64 is false) and 57 raises the limit.
	if ((rlim_t)fd + FD_MARGIN > G.fd_limit)
		bump_nofile();
}

// The caller must have taken the service out of G.services first, since the node itself is freed.
// Null group or server strings are fine for free.
static void remove_service(inetd_service *sep)
{
	close_service_socket(sep);
	if (sep->local)
		unlink(sep->service);
	free(sep->host);
	free(sep->service);
	free(sep->proto);
	free(sep->user);
	free(sep->group);
	free(sep->server);
	for (char **a = sep->argv; *a; a++)
		free(*a);
	free(sep);
}

// ---- the configuration ----

static char *read_config(const char *path)
{
	fd_owner fd(open(path, O_RDONLY | O_CLOEXEC));
	if (fd.fd < 0)
		return nullptr;
	size_t size = 0, used = 0;
	char *text = nullptr;
	for (;;) {
		// Makes room for a full read and the terminator. The first pass allocates 8193 bytes; at
		// used = 8192 the need is 12289, so the buffer grows to 16385. An empty file still gets a
		// buffer and comes back as an empty string.
		if (used + BUFSIZE + 1 > size) {
			size = used + 2 * BUFSIZE + 1;
			text = (char *)xrealloc(text, size);
		}
		ssize_t n = safe_read(fd.fd, text + used, BUFSIZE);
		if (n < 0) {
			free(text);
			return nullptr;
		}
		if (n == 0)
			break;
		used += (size_t)n;
	}
	text[used] = '\0';
	return text;
}

// The port is left out on purpose: a service whose port number changed is still the same one, and
// merge_service moves its socket. The address is compared because one host name can give several
// services.
static bool same_service(const inetd_service *a, const inetd_service *b)
{
	if (strcmp(a->service, b->service) != 0 || strcmp(a->host, b->host) != 0 ||
	    strcmp(a->proto, b->proto) != 0 || a->socktype != b->socktype || a->local != b->local)
		return false;
	return a->local || a->addr.sin.sin_addr.s_addr == b->addr.sin.sin_addr.s_addr;
}

template <typename T>
static void swap_values(T &a, T &b)
{
	T t = a;
	a = b;
	b = t;
}

// Takes one service of the file into the running table.
static void merge_service(inetd_service *cp)
{
	inetd_service *sep = G.services;
	while (sep && !same_service(sep, cp))
		sep = sep->next;
	if (!sep) {
		cp->next = G.services;
		G.services = cp;
		cp->present = true;
		// A socket file left from an earlier run would make bind fail with an address in use.
		if (cp->local)
			unlink(cp->service);
		open_service_socket(cp);
		return;
	}
	// A running wait server keeps its state until it ends.
	if (sep->wait_state <= 1 || cp->wait_state == 0)
		sep->wait_state = cp->wait_state;
	// Swapping hands the old strings to `cp`, so they are freed with it and nothing leaks.
	swap_values(sep->user, cp->user);
	swap_values(sep->group, cp->group);
	swap_values(sep->server, cp->server);
	swap_values(sep->max, cp->max);
	swap_values(sep->bi, cp->bi);
	for (int i = 0; i <= INETD_MAXARGV; i++)
		swap_values(sep->argv[i], cp->argv[i]);
	sep->present = true;
	// Closing sets fd to -1, which makes the next test open the socket again on the new port.
	if (!sep->local && sep->addr.sin.sin_port != cp->addr.sin.sin_port) {
		close_service_socket(sep);
		sep->addr.sin.sin_port = cp->addr.sin.sin_port;
	}
	if (sep->fd < 0) {
		if (sep->local)
			unlink(sep->service);
		open_service_socket(sep);
	}
	remove_service(cp);
}

static inetd_service *new_service(const inetd_conf_entry &e, const char *host, const builtin_service *bi)
{
	auto *sep = (inetd_service *)xzalloc(sizeof(inetd_service));
	sep->host = xstrdup(host);
	sep->service = xstrdup(e.service);
	sep->proto = xstrdup(e.protocol);
	sep->socktype = e.socktype;
	sep->local = e.local;
	// Built-ins count as nowait even if the line says wait, since no server process takes over
	// their socket.
	sep->wait_state = e.wait && !bi ? 1 : 0;
	sep->max = e.max >= 0 ? e.max : G.global_max;
	sep->user = xstrdup(e.user);
	sep->group = e.group ? xstrdup(e.group) : nullptr;
	sep->server = e.server ? xstrdup(e.server) : nullptr;
	// The memory came zeroed, so the slot after the last copied argument is already the null that
	// ends the list.
	for (int i = 0; i < e.argc; i++)
		sep->argv[i] = xstrdup(e.argv[i]);
	sep->bi = bi;
	sep->fd = -1;
	return sep;
}

// Gives the port in network order, or -1 if there is none. A port fits in 16 bits, so it cannot be
// mistaken for -1 in the int.
static int service_port(const inetd_conf_entry &e)
{
	const char *s = e.service;
	if (*s && strspn(s, "0123456789") == strlen(s)) {
		// A number too long for a long comes back as LONG_MAX and is refused by the same range
		// test.
		long port = strtol(s, nullptr, 10);
		return port <= 65535 ? htons((uint16_t)port) : -1;
	}
	char proto[16];
	safe_strncpy(proto, e.protocol, sizeof(proto));
	// The services database knows plain protocol names, so a digit at the end is cut: "tcp4" is
	// looked up as "tcp".
	size_t len = strlen(proto);
	if (len && isdigit((unsigned char)proto[len - 1]))
		proto[len - 1] = '\0';
	struct servent *sp = getservbyname(s, proto);
	return sp ? sp->s_port : -1;
}

// One service per host of the entry (per address of a host name).
static void add_entry(const inetd_conf_entry &e)
{
	const builtin_service *bi = nullptr;
	// An entry without a server names a built-in. Name and socket type must both match, since the
	// stream and datagram forms are separate functions.
	if (!e.server) {
		for (const builtin_service &b : builtins)
			if (strcmp(b.name, e.service) == 0 && b.socktype == e.socktype)
				bi = &b;
		if (!bi) {
			px_error_msg("internal service %s unknown", e.service);
			return;
		}
	}
	if (e.local) {
		// sun_path must hold the terminator too, so a path of exactly its size is refused; this is
		// what makes the strcpy below fit.
		if (strlen(e.service) >= sizeof(sockaddr_un::sun_path)) {
			px_error_msg("%s: path too long", e.service);
			return;
		}
		inetd_service *sep = new_service(e, e.hosts, bi);
		sep->addr.sun.sun_family = AF_UNIX;
		strcpy(sep->addr.sun.sun_path, e.service);
		sep->addrlen = sizeof(sep->addr.sun);
		merge_service(sep);
		return;
	}
	int port = service_port(e);
	if (port < 0) {
		px_error_msg("%s/%s: unknown service", e.service, e.protocol);
		return;
	}
	// strtok_r writes into its input, so it works on a copy. It skips empty parts: "a,,b" gives
	// two hosts.
	heap_owner<> hosts(xstrdup(e.hosts));
	for (char *save = nullptr, *host = strtok_r(hosts.p, ",", &save); host;
	     host = strtok_r(nullptr, ",", &save)) {
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = (uint16_t)port;
		if (strcmp(host, "*") == 0) {
			sin.sin_addr.s_addr = htonl(INADDR_ANY);
		} else if (inet_pton(AF_INET, host, &sin.sin_addr) != 1) {
			struct addrinfo hints = {}, *res = nullptr;
			hints.ai_family = AF_INET;
			// Only the addresses are wanted. Without a socket type, getaddrinfo can list the same
			// address once per type.
			hints.ai_socktype = SOCK_STREAM;
			if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
				px_error_msg("%s: unknown host", host);
				continue;
			}
			for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
				if (ai->ai_family != AF_INET) {
					px_error_msg("%s: address isn't an Internet address", host);
					continue;
				}
				inetd_service *sep = new_service(e, host, bi);
				sep->addr.sin = *(struct sockaddr_in *)ai->ai_addr;
				sep->addr.sin.sin_port = (uint16_t)port;
				sep->addrlen = sizeof(sep->addr.sin);
				merge_service(sep);
			}
			freeaddrinfo(res);
			continue;
		}
		inetd_service *sep = new_service(e, host, bi);
		sep->addr.sin = sin;
		sep->addrlen = sizeof(sin);
		merge_service(sep);
	}
}

// Marks the whole table as absent, lets each line that is still there set its mark again, then
// removes what stayed unmarked. If the file cannot be read, the running services go on unchanged.
static void reread_config()
{
	heap_owner<> text(read_config(G.config));
	if (!text.p) {
		px_perror_msg("%s", G.config);
		return;
	}
	for (inetd_service *sep = G.services; sep; sep = sep->next)
		sep->present = false;
	inetd_conf_reader reader;
	inetd_conf_start(reader, std::span<char>(text.p, strlen(text.p) + 1));
	inetd_conf_entry e;
	for (inetd_line kind; (kind = inetd_conf_next(reader, e)) != inetd_line::end;) {
		switch (kind) {
		case inetd_line::entry:
			if (e.ipv6)
				px_error_msg("%s: IPV6 not supported", e.protocol);
			add_entry(e);
			break;
		case inetd_line::rpc:
			px_error_msg("%s: rpc services not supported", reader.line);
			break;
		case inetd_line::bad_socktype:
		case inetd_line::bad_wait:
		case inetd_line::incomplete:
			px_error_msg("bad entry: %s", reader.line);
			break;
		default:
			break;
		}
	}
	// `link` points at the pointer that leads to the current service, so the first one is removed
	// like any other and no previous node is needed.
	for (inetd_service **link = &G.services; *link;) {
		inetd_service *sep = *link;
		if (sep->present) {
			link = &sep->next;
			continue;
		}
		*link = sep->next;
		remove_service(sep);
	}
}

// ---- servers ----

static void drain_datagram(inetd_service *sep, int fd)
{
	if (sep->socktype == SOCK_DGRAM) {
		char buf[50];
		ssize_t ignored = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		(void)ignored;
	}
}

// Becomes the service's user and group; false when any step fails (the
// server must then not run at all, least of all as root).
static bool change_server_identity(const struct passwd *pw, const struct group *gr)
{
	if (pw->pw_uid != 0) {
		gid_t gid = gr ? gr->gr_gid : pw->pw_gid;
		// The order matters: setting groups needs root, so setuid comes last. The group named in
		// the entry, if there is one, replaces the user's own.
		if (setgid(gid) != 0 || initgroups(pw->pw_name, gid) != 0 || setuid(pw->pw_uid) != 0)
			return false;
		// A kernel that refused silently would leave root.
		return getuid() != 0 && geteuid() != 0;
	}
	// A root service with its own group gets that as its only supplementary group; without one it
	// keeps what inetd has.
	if (gr) {
		gid_t gid = gr->gr_gid;
		if (setgid(gid) != 0 || setgroups(1, &gid) != 0)
			return false;
	}
	return true;
}

// Runs in the forked child and leaves by exec or _exit. _exit, unlike exit, does not flush stdio
// buffers copied from the parent.
[[noreturn]] static void run_server(inetd_service *sep, int ctrl)
{
	struct passwd *pw = getpwnam(sep->user);
	if (!pw) {
		px_error_msg("getpwnam: %s: no such user", sep->user);
		drain_datagram(sep, ctrl);
		_exit(1);
	}
	if (setsid() < 0)
		px_perror_msg("%s: setsid", sep->service);
	struct group *gr = nullptr;
	if (sep->group && !(gr = getgrnam(sep->group))) {
		px_error_msg("getgrnam: %s: no such group", sep->group);
		drain_datagram(sep, ctrl);
		_exit(1);
	}
	// Without root no identity can be changed, so only services that name inetd's own user run.
	if (G.real_uid == 0) {
		if (!change_server_identity(pw, gr)) {
			px_perror_msg("%s: cannot change identity", sep->user);
			drain_datagram(sep, ctrl);
			_exit(1);
		}
	} else if (pw->pw_uid != getuid()) {
		_exit(1);
	}
	// The server talks to its client, or to the service's socket, through descriptors 0 to 2.
	// Descriptors made by dup2 do not carry close-on-exec.
	for (int i = 0; i < 3; i++)
		if (ctrl != i)
			dup2(ctrl, i);
	if (ctrl > 2)
		close(ctrl);
	if (G.limit_raised && setrlimit(RLIMIT_NOFILE, &G.saved_limit) < 0)
		px_perror_msg("setrlimit");
	closelog();
	close_descriptors_from(3);
	// An ignored signal stays ignored across exec, so without this the server would inherit
	// inetd's SIGPIPE setting.
	sigaction(SIGPIPE, &G.saved_pipe, nullptr);
	execv(sep->server, sep->argv);
	px_perror_msg("execv %s", sep->server);
	// `ctrl` may be closed by now, but descriptor 0 is the same socket.
	drain_datagram(sep, STDIN_FILENO);
	_exit(1);
}

// The child's signals are as inetd found them.
static void restore_child_signals()
{
	signal(SIGHUP, SIG_DFL);
	signal(SIGCHLD, SIG_DFL);
	signal(SIGALRM, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	signal(SIGINT, SIG_DFL);
	sigprocmask(SIG_UNBLOCK, &G.handled, nullptr);
}

// Counts a start of the service; false when it must not start now.
static bool rate_allows(inetd_service *sep, int ctrl)
{
	if (sep->max <= 0)
		return true;
	time_t now = time(nullptr);
	if (sep->count++ == 0) {
		sep->start = now;
	} else if (now - sep->start >= CNT_INTERVAL + 1) {
		sep->start = now;
		sep->count = 1;
	}
	if (sep->count < sep->max)
		return true;
	// An accepted connection is separate from the service's socket and is closed. Otherwise the
	// request still sits in the service's own socket.
	if (ctrl != sep->fd)
		close(ctrl);
	else
		drain_datagram(sep, ctrl);
	if (inet_family(sep) && ntohs(sep->addr.sin.sin_port) >= 1024) {
		// From port 1024 up the service stays open and just refuses. Taking the start back holds
		// the count at max - 1 until the interval ends.
		sep->count--;
		return false;
	}
	px_error_msg("%s/%s server failing (looping), service terminated", sep->service, sep->proto);
	if (sep->local)
		unlink(sep->service);
	// Closing takes the service out of the wait set; the alarm reopens it after RETRYTIME, 600
	// seconds, with a fresh count.
	close_service_socket(sep);
	sep->count = 0;
	arm_retry();
	return false;
}

static void handle_service(inetd_service *sep)
{
	// For wait and datagram services `ctrl` stays the service's own socket, so later code compares
	// the two before closing.
	int ctrl = sep->fd;
	if (sep->wait_state == 0 && (sep->socktype == SOCK_STREAM || sep->socktype == SOCK_SEQPACKET)) {
		union {
			struct sockaddr sa;
			struct sockaddr_in sin;
			struct sockaddr_un sun;
		} peer;
		socklen_t len = sizeof(peer);
		ctrl = accept4(sep->fd, &peer.sa, &len, SOCK_CLOEXEC);
		if (ctrl < 0) {
			if (errno != EINTR && errno != EAGAIN)
				px_perror_msg("accept (for %s)", sep->service);
			return;
		}
		// A reply from an FTP data port is no client of ours.
		if (inet_family(sep) && peer.sa.sa_family == AF_INET && ntohs(peer.sin.sin_port) == 20) {
			close(ctrl);
			return;
		}
	}
	bool forks = !sep->bi || sep->bi->fork;
	// 0 stands both for the child and for a built-in run without forking, so one branch below
	// serves both; `forks` tells them apart.
	pid_t pid = 0;
	if (forks) {
		if (!rate_allows(sep, ctrl))
			return;
		pid = fork();
		if (pid < 0) {
			px_perror_msg("fork");
			if (ctrl != sep->fd)
				close(ctrl);
			// The request may still be pending, so the pause keeps the main loop from trying again
			// at full speed.
			sleep(1);
			return;
		}
		// Even a server that ends at once is matched, because reaping happens only later in the
		// main loop.
		if (pid > 0 && sep->wait_state)
			sep->wait_state = pid;
	}
	if (pid == 0) {
		if (forks)
			restore_child_signals();
		if (sep->bi) {
			if (forks) {
				set_proc_title(sep, ctrl);
				sep->bi->fn(ctrl, sep);
				_exit(0);
			}
			sep->bi->fn(ctrl, sep);
		} else {
			run_server(sep, ctrl);
		}
	}
	// Reached by the parent and after an in-place built-in. Closing here ends the parent's hold on
	// the connection; the service's own socket stays open.
	if (ctrl != sep->fd)
		close(ctrl);
}

// ---- signals' work ----

static void reap_children()
{
	int saved_errno = errno;
	int status;
	pid_t pid;
	// Several children may end behind one SIGCHLD, so it loops until none is left. Nowait children
	// match no service and are simply reaped.
	while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
		for (inetd_service *sep = G.services; sep; sep = sep->next) {
			if (sep->wait_state != pid)
				continue;
			if (WIFEXITED(status) && WEXITSTATUS(status))
				px_error_msg("%s: exit status 0x%x", sep->server ? sep->server : sep->service,
					WEXITSTATUS(status));
			else if (WIFSIGNALED(status))
				px_error_msg("%s: exit signal 0x%x", sep->server ? sep->server : sep->service,
					WTERMSIG(status));
			// Back to idle wait, which lets watched() put the socket in the wait set again.
			sep->wait_state = 1;
		}
	}
	errno = saved_errno;
}

static void retry_services()
{
	// Cleared first, so that a bind failing again below can arm the next alarm.
	G.retry_pending = false;
	for (inetd_service *sep = G.services; sep; sep = sep->next)
		if (sep->fd < 0)
			open_service_socket(sep);
}

[[noreturn]] static void quit()
{
	for (inetd_service *sep = G.services; sep; sep = sep->next) {
		close_service_socket(sep);
		if (sep->local)
			unlink(sep->service);
	}
	exit(0);
}

// The argument and environment strings as one area, for the process titles.
static void note_title_area(char **argv)
{
	char *end = argv[0];
	for (char **p = argv; *p; p++)
		if (*p == end)
			end = *p + strlen(*p) + 1;
	for (char **p = environ; p && *p; p++)
		if (*p == end)
			end = *p + strlen(*p) + 1;
	G.title_start = argv[0];
	G.title_len = (size_t)(end - argv[0]);
	if (G.title_len < 2)
		G.title_start = nullptr;
}

int inetd_main(int argc, char **argv)
{
	// Must run before argv is moved past the options, as the area starts at argv[0].
	note_title_area(argv);
	G.real_uid = getuid();
	const char *max_text = nullptr;
	uint32_t opts = getopt32(argc, argv, inetd_opts, &max_text);
	argv += optind;
	if (max_text)
		G.global_max = xatoi_u(max_text);
	G.config = argv[0];
	if (!G.config) {
		if (G.real_uid != 0)
			px_error_msg_and_die("non-root must specify a config file");
		G.config = "/etc/inetd.conf";
	}
	if (opts & opt_bit(inetd_opts, 'f'))
		px_sanitize_stdio();
	else
		px_daemonize_or_rexec(0);
	openlog(applet_name, LOG_PID | LOG_NOWAIT, LOG_DAEMON);
	logmode = MSG_TO_SYSLOG;
	if (G.real_uid == 0) {
		gid_t gid = getgid();
		// Servers run as root with no group of their own keep these: a
		// failure (a user namespace that denies it) is said in the log.
		if (setgroups(1, &gid) != 0)
			px_perror_msg("setgroups");
	}
	if (getrlimit(RLIMIT_NOFILE, &G.saved_limit) < 0) {
		px_perror_msg("getrlimit");
		// An unknown or unlimited soft limit is counted as 64.
		G.fd_limit = 64;
	} else {
		G.fd_limit = G.saved_limit.rlim_cur == RLIM_INFINITY ? 64 : G.saved_limit.rlim_cur;
	}

	sigemptyset(&G.handled);
	for (int sig : {SIGHUP, SIGCHLD, SIGALRM, SIGTERM, SIGINT})
		sigaddset(&G.handled, sig);
	// Blocked before the handlers are set and the table is read, so an early signal stays pending
	// until the first wait.
	sigprocmask(SIG_BLOCK, &G.handled, nullptr);
	struct sigaction sa = {};
	sa.sa_handler = note_signal;
	sa.sa_mask = G.handled;
	for (int sig : {SIGHUP, SIGCHLD, SIGALRM, SIGTERM, SIGINT})
		sigaction(sig, &sa, nullptr);
	sa.sa_handler = SIG_IGN;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGPIPE, &sa, &G.saved_pipe);

	reread_config();
	xsetenv("inetd_dummy", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");

	sigset_t wait_mask;
	// The current mask without the handled signals. pselect swaps it in as it begins to wait, so a
	// signal arriving after the flags were checked still ends the wait.
	sigprocmask(SIG_BLOCK, nullptr, &wait_mask);
	for (int sig : {SIGHUP, SIGCHLD, SIGALRM, SIGTERM, SIGINT})
		sigdelset(&wait_mask, sig);
	for (;;) {
		// The flags are cleared before the work, so a signal noted later leads to another round.
		if (got_quit)
			quit();
		if (got_chld) {
			got_chld = 0;
			reap_children();
		}
		if (got_hup) {
			got_hup = 0;
			reread_config();
		}
		if (got_alrm) {
			got_alrm = 0;
			retry_services();
		}
		fd_set ready;
		FD_ZERO(&ready);
		// With nothing to watch this stays -1, and pselect(0, ...) waits for signals alone.
		int maxfd = -1;
		for (inetd_service *sep = G.services; sep; sep = sep->next) {
			// FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
			if (watched(sep) && sep->fd < FD_SETSIZE) {
				FD_SET(sep->fd, &ready);
				if (sep->fd > maxfd)
					maxfd = sep->fd;
			}
		}
		int n = pselect(maxfd + 1, &ready, nullptr, nullptr, nullptr, &wait_mask);
		if (n < 0) {
			if (errno != EINTR) {
				px_perror_msg("select");
				sleep(1);
			}
			// After an error the set's content is undefined, so it is not looked at; EINTR simply
			// leads back to the flags.
			continue;
		}
		// handle_service may close a socket but does not relink or free services, so sep->next
		// stays valid throughout.
		for (inetd_service *sep = G.services; sep; sep = sep->next)
			if (sep->fd >= 0 && FD_ISSET(sep->fd, &ready) && watched(sep))
				handle_service(sep);
		// pselect returns ready sockets without taking the signals that
		// came meanwhile: under a steady stream of clients it never waits,
		// and finished servers would never be reaped.  Take them here.
		sigset_t held;
		sigprocmask(SIG_SETMASK, &wait_mask, &held);
		sigprocmask(SIG_SETMASK, &held, nullptr);
	}
}
