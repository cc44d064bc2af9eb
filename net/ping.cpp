// ping: sends ICMP echo requests to one host at a fixed interval, prints
// each reply and a summary.  The signal handlers only set flags: sending
// and the summary run in the main loop, which waits for the socket and the
// signals together.
#include <sys/socket.h>
#include <sys/time.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "lib/sockaddr.h"
#include "lib/xfuncs.h"
#include "net/packets.h"

// Runs one ping session around a single static state block, G. ping_main reads the options, opens
// the raw socket, allocates the buffers and installs the handlers before the first send_ping,
// which also starts the timer. From then on each alarm leads to another request or to the summary,
// and each packet received goes through handle_packet, which updates the counters. Sender and
// receiver share the seen bitmap, through which a repeated reply is told from a first one. The
// loop is left only through summary, which ends the process.
static constexpr const char ping_opts[] = "qvc:s:i:Q:I:4";

static const char *const icmp_type_names[] = {
	"Echo Reply", nullptr, nullptr, "Destination Unreachable", "Source Quench",
	"Redirect (change route)", nullptr, nullptr, "Echo Request", nullptr, nullptr, "Time Exceeded",
	"Parameter Problem", "Timestamp Request", "Timestamp Reply", "Information Request",
	"Information Reply", "Address Mask Request", "Address Mask Reply",
};

struct ping_state {
	int fd;
	struct sockaddr_in target;
	int datalen;
	// received counts first replies only, as repeats move to duplicates; a count of 0 means no
	// limit.
	unsigned long sent, received, duplicates, count;
	uint16_t ident;
	// In tenths of a millisecond. tmin stays at the largest value until a timed reply arrives.
	unsigned long tmin, tmax, tsum;
	// One bit for each sequence number modulo 1024: 1030 uses bit 6 of byte 0. Both 1024 and the
	// 16-bit sequence range are multiples of 8, so sender and receiver reach the same bit even
	// after the sequence wraps.
	uint8_t seen[1024 / 8];
	const char *host;
	struct itimerval timer;
	uint8_t *packet;
};
static ping_state G;
static volatile sig_atomic_t alarm_due, interrupted;

static void on_alarm(int)
{
	alarm_due = 1;
}

static void on_interrupt(int)
{
	interrupted = 1;
}

static int create_icmp_socket()
{
	struct protoent *proto = getprotobyname("icmp");
	int fd = socket(AF_INET, SOCK_RAW, proto ? proto->p_proto : 1);
	if (fd < 0) {
		if (errno == EPERM)
			px_error_msg_and_die("%s", px_msg_perm_denied_are_you_root);
		px_perror_msg_and_die("%s", px_msg_can_not_create_raw_socket);
	}
	// Opening the raw socket needs the extra rights, so they are given up only after it, and
	// before any packet is handled.
	xsetuid(getuid());
	return fd;
}

static void send_ping()
{
	size_t len = 8 + (size_t)G.datalen;
	uint8_t *pkt = G.packet;
	// Clears the old checksum, which must be zero while the new one is computed. The bytes after
	// these 16 are still zero from the allocation.
	memset(pkt, 0, 16);
	pkt[0] = 8;
	put_be16(pkt + 4, G.ident);
	put_be16(pkt + 6, (uint16_t)G.sent);
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	// Host order is enough, since only this process reads the stamp back. With fewer than 8 data
	// bytes part of it lies beyond len and is not sent; the buffer's spare 16 bytes hold it.
	uint32_t stamp[2] = {(uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec};
	memcpy(pkt + 8, stamp, sizeof(stamp));
	put_be16(pkt + 2, inet_cksum({pkt, len}));

	// Forgets the request sent 1024 earlier in this slot; otherwise the first reply to the new one
	// would count as a duplicate. G.sent is still this request's sequence here.
	G.seen[(G.sent % 1024) / 8] &= (uint8_t)~(1u << (G.sent % 8));
	G.sent++;
	ssize_t n = xsendto(G.fd, pkt, len, (struct sockaddr *)&G.target, sizeof(G.target));
	if ((size_t)n < len)
		px_error_msg_and_die("%s", px_msg_write_error);
	// Armed once, with the interval as its period: each alarm is the next
	// request, the one after the last brings the summary, and the pace
	// does not drift by the time each round takes.
	if (G.sent == 1 && setitimer(ITIMER_REAL, &G.timer, nullptr) < 0)
		px_perror_msg_and_die("setitimer");
}

[[noreturn]] static void summary()
{
	signal(SIGINT, SIG_IGN);
	printf("\n--- %s ping statistics ---\n", G.host);
	printf("%lu packets transmitted, ", G.sent);
	printf("%lu packets received, ", G.received);
	if (G.duplicates)
		printf("%lu duplicates, ", G.duplicates);
	// Whole percent, rounded down: 3 sent and 2 received give 100 / 3 = 33.
	unsigned long loss = 0;
	// Replies to another ping of the same identifier can outnumber ours.
	if (G.sent && G.received < G.sent)
		loss = (G.sent - G.received) * 100 / G.sent;
	printf("%lu%% packet loss\n", loss);
	// A changed tmin proves that a timed reply was counted, so the divisor below is not zero.
	// Duplicates belong in it because their times are in tsum.
	if (G.tmin != (unsigned long)-1) {
		unsigned long avg = G.tsum / (G.received + G.duplicates);
		printf("round-trip min/avg/max = %u.%u/%lu.%lu/%u.%u ms\n", (unsigned)(G.tmin / 10),
			(unsigned)(G.tmin % 10), avg / 10, avg % 10, (unsigned)(G.tmax / 10), (unsigned)(G.tmax % 10));
	}
	fflush_stdout_and_exit(G.received ? 0 : 1);
}

static void handle_packet(const uint8_t *buf, size_t len, const struct sockaddr_in &from)
{
	ping_reply r;
	int kind = parse_ping_packet({buf, len}, G.ident, (size_t)G.datalen, &r);
	if (kind == PING_OTHER_TYPE) {
		const char *name = r.type < sizeof(icmp_type_names) / sizeof(icmp_type_names[0]) ? icmp_type_names[r.type] : nullptr;
		px_error_msg("warning: got ICMP %d (%s)", r.type, name ? name : "unknown ICMP type");
		return;
	}
	if (kind != PING_ECHO_REPLY)
		return;
	G.received++;
	unsigned long triptime = 0;
	if (r.has_time) {
		struct timeval now;
		gettimeofday(&now, nullptr);
		// Both seconds are cut to 32 bits so that they compare alike. Sent at 10 s 999000 us and
		// received at 11 s 11345 us gives 1000000 - 987655 = 12345 us, kept as 123 and printed as
		// 12.3 ms.
		long long us = ((long long)(uint32_t)now.tv_sec - r.sec) * 1000000 + ((long long)now.tv_usec - r.usec);
		// A clock stepped back gives no negative time.
		triptime = us > 0 ? (unsigned long)(us / 100) : 0;
		G.tsum += triptime;
		if (triptime < G.tmin)
			G.tmin = triptime;
		if (triptime > G.tmax)
			G.tmax = triptime;
	}
	uint8_t bit = (uint8_t)(1u << (r.seq % 8));
	uint8_t &slot = G.seen[(r.seq % 1024) / 8];
	const char *dup = "";
	if (slot & bit) {
		G.duplicates++;
		// Takes back the increment made above, so repeats neither hide a loss nor use up the -c
		// count.
		G.received--;
		dup = " (DUP!)";
	} else {
		slot |= bit;
	}
	// Quiet mode leaves out only the line; the counters are already updated.
	if (option_mask32 & opt_bit(ping_opts, 'q'))
		return;
	printf("%d bytes from %s: seq=%u ttl=%d", r.icmp_len, inet_ntoa(from.sin_addr), r.seq, r.ttl);
	if (r.has_time)
		printf(" time=%lu.%lu ms", triptime / 10, triptime % 10);
	printf("%s\n", dup);
	fflush(stdout);
}

int ping_main(int argc, char **argv)
{
	char *count_text, *size_text, *interval_text, *tos_text, *source_text;
	opt_complementary = "=1:q--v:v--q";
	uint32_t opts = getopt32(argc, argv, ping_opts, &count_text, &size_text, &interval_text, &tos_text,
		&source_text);
	G.datalen = 56;
	G.tmin = (unsigned long)-1;
	if (opts & opt_bit(ping_opts, 'c'))
		G.count = xatoul(count_text);
	if (opts & opt_bit(ping_opts, 's'))
		G.datalen = xatou16(size_text);
	long interval = 0;
	if (opts & opt_bit(ping_opts, 'i')) {
		interval = strtol(interval_text, nullptr, 10);
		if (interval < 0)
			px_error_msg_and_die("bad interval '%s'", interval_text);
		// ping keeps its set-user-id rights for the raw socket: only root
		// may send faster than five requests a second.
		if (interval && interval < 200 && getuid() != 0)
			px_error_msg_and_die("bad interval '%s': below 200 ms only for root", interval_text);
	}
	// Zero, given or by default, means one second.
	if (!interval)
		interval = 1000;
	// The first delay equals the period. 1500 ms splits into 1 s and 500000 us, as tv_usec must
	// stay below a million.
	G.timer.it_value.tv_sec = G.timer.it_interval.tv_sec = interval / 1000;
	G.timer.it_value.tv_usec = G.timer.it_interval.tv_usec = interval % 1000 * 1000;
	long tos = (opts & opt_bit(ping_opts, 'Q')) ? strtol(tos_text, nullptr, 10) : 0;

	// The low 16 bits of the process id let the parser drop replies meant for other pings, which
	// this raw socket receives as well.
	G.ident = (uint16_t)getpid();
	G.host = argv[optind];
	sock_address *lsa = xhost2sockaddr(G.host, 0);
	char *dotted = xmalloc_sockaddr2dotted_noport(&lsa->u.sa, (socklen_t)lsa->len);
	sock_address *source = nullptr;
	if (opts & opt_bit(ping_opts, 'I')) {
		source = xdotted2sockaddr(source_text, 0);
		// A source of another address family cannot be bound to this socket, so it is dropped and
		// the system picks the address.
		if (source->u.sa.sa_family != lsa->u.sa.sa_family) {
			free(source);
			source = nullptr;
		}
	}
	printf("PING %s (%s)", G.host, dotted ? dotted : "");
	if (source) {
		char *from = xmalloc_sockaddr2dotted_noport(&source->u.sa, (socklen_t)source->len);
		printf(" from %s", from ? from : "");
		free(from);
	}
	printf(": %d data bytes\n", G.datalen);

	G.fd = create_icmp_socket();
	memcpy(&G.target, &lsa->u.sin, sizeof(G.target));
	if (source)
		xbind(G.fd, &source->u.sa, (socklen_t)source->len);
	setsockopt_broadcast(G.fd);
	int rcvbuf = 48 * 1024;
	setsockopt(G.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	if (tos > 0) {
		int value = (int)tos;
		if (setsockopt(G.fd, IPPROTO_IP, IP_TOS, &value, sizeof(value)) < 0)
			px_perror_msg_and_die("set tos\n");
	}

	// An IP header takes at most 60 bytes and the ICMP header 8, so 136 leaves room to spare
	// around the data.
	size_t buflen = (size_t)G.datalen + 136;
	G.packet = (uint8_t *)xzalloc(8 + (size_t)G.datalen + 16);
	auto *buf = (uint8_t *)xmalloc(buflen);

	// The signals arrive only while the loop waits, so a flag set just
	// before the wait is never missed.
	sigset_t both, waiting;
	sigemptyset(&both);
	sigaddset(&both, SIGALRM);
	sigaddset(&both, SIGINT);
	sigprocmask(SIG_BLOCK, &both, &waiting);
	sigdelset(&waiting, SIGALRM);
	sigdelset(&waiting, SIGINT);
	struct sigaction sa = {};
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, nullptr);
	sa.sa_handler = on_interrupt;
	sigaction(SIGINT, &sa, nullptr);

	send_ping();
	for (;;) {
		if (interrupted)
			summary();
		if (alarm_due) {
			alarm_due = 0;
			// The last request gets one full interval for its reply: with a count of 3 and one
			// second, requests leave at 0, 1 and 2 s and the summary comes by 3 s.
			if (G.count && G.sent >= G.count)
				summary();
			send_ping();
		}
		struct pollfd pfd = {G.fd, POLLIN, 0};
		// A signal makes ppoll fail with EINTR; going round again is what gets its flag looked at.
		if (ppoll(&pfd, 1, nullptr, &waiting) <= 0)
			continue;
		struct sockaddr_in from;
		socklen_t fromlen = sizeof(from);
		// Must not block: both signals are held back outside ppoll, so neither an alarm nor an
		// interrupt could end a wait here.
		ssize_t n = recvfrom(G.fd, buf, buflen, MSG_DONTWAIT, (struct sockaddr *)&from, &fromlen);
		if (n < 0) {
			if (errno != EINTR && errno != EAGAIN)
				px_perror_msg("recvfrom");
			continue;
		}
		handle_packet(buf, (size_t)n, from);
		if (G.count && G.received >= G.count)
			summary();
	}
}
