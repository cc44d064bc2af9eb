// traceroute: prints the path to a host hop by hop, with UDP probes (or
// ICMP echo requests) in IP headers built here, sent over a raw socket,
// and the routers' ICMP answers read from a second one.
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <errno.h>
#include <netdb.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/process.h"
#include "lib/sockaddr.h"
#include "lib/xfuncs.h"
#include "net/interface.h"
#include "net/packets.h"

// Sends probes with rising TTLs and prints, one line per TTL, who answered and after how long.
// traceroute_main resolves the destination, opens the raw sockets, drops to the real user, then
// has build_template lay out one packet and choose_source write the source address into it. For
// each TTL, trace_hop calls send_probe, which patches that same packet, and wait_for_answer, which
// leaves the reply in the shared recv_buf for trace_hop to read its TTL. The probe number runs on
// from hop to hop, so that a late answer to an earlier probe can be told from the current one.
static constexpr const char tr_opts[] = "FIlnrdvxt:i:m:p:q:s:w:z:f:";

// The smallest packet is 38 bytes: 20 of IP header, 8 of UDP or ICMP header and the 10 data bytes
// send_probe always writes.
enum { MIN_PACKET = 20 + 8 + 10, MAX_PACKET = 32768, RECV_SIZE = 512 };

struct tr_globals {
	uint8_t recv_buf[RECV_SIZE];
	struct sockaddr_in dest;
	struct sockaddr_in source;
};

struct host_info {
	char *name;
	int count;
	uint32_t *addrs;
};

struct if_addr {
	uint32_t addr;
	char name[IFNAMSIZ + 1];
};

// Turns a dotted address or a host name into a list of IPv4 addresses in network byte order. The
// name and the list are heap copies, so they outlast the resolver's own storage, which the next
// lookup may overwrite.
static host_info resolve_host(const char *host)
{
	host_info hi = {};
	struct in_addr in;
	if (inet_aton(host, &in)) {
		hi.name = xstrdup(host);
		hi.count = 1;
		hi.addrs = (uint32_t *)xmalloc(4);
		hi.addrs[0] = in.s_addr;
		return hi;
	}
	struct hostent *hp = xgethostbyname(host);
	if (hp->h_addrtype != AF_INET || hp->h_length != 4)
		px_perror_msg_and_die("bad host %s", host);
	hi.name = xstrdup(hp->h_name);
	while (hp->h_addr_list[hi.count])
		hi.count++;
	hi.addrs = (uint32_t *)xmalloc(4 * (size_t)hi.count);
	for (int i = 0; i < hi.count; i++)
		memcpy(&hi.addrs[i], hp->h_addr_list[i], 4);
	return hi;
}

// The text lies in inet_ntoa's static buffer, so it must be used or copied before the next call.
static const char *dotted(uint32_t addr)
{
	struct in_addr in;
	in.s_addr = addr;
	return inet_ntoa(in);
}

// Lists the interfaces that are up with their IPv4 addresses, and returns how many there are; the
// caller gets the heap array through out. It exits the program when there are none, so a return
// value is at least 1.
static int interface_list(int fd, if_addr **out)
{
	enum { CONF_SIZE = 32768 };
	heap_owner<char> conf((char *)xzalloc(CONF_SIZE));
	struct ifconf ifc;
	ifc.ifc_len = CONF_SIZE;
	ifc.ifc_buf = conf.p;
	if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
		if (errno == EINVAL)
			px_error_msg_and_die("SIOCGIFCONF: ifreq struct too small (%d bytes)", CONF_SIZE);
		px_perror_msg_and_die("SIOCGIFCONF");
	}
	int n = ifc.ifc_len / (int)sizeof(struct ifreq);
	// Sized for each record the kernel returned plus one; interfaces skipped below just leave
	// unused zeroed entries at the end.
	auto *list = (if_addr *)xzalloc(sizeof(if_addr) * (size_t)(n + 1));
	int kept = 0;
	for (int i = 0; i < n; i++) {
		struct ifreq ifr = ((struct ifreq *)conf.p)[i];
		if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
			// An interface can vanish between the two requests; that is no reason to give up on
			// the others.
			if (errno == ENXIO)
				continue;
			px_perror_msg_and_die("SIOCGIFFLAGS: %.*s", IFNAMSIZ, ifr.ifr_name);
		}
		if (!(ifr.ifr_flags & IFF_UP))
			continue;
		// Copied before the next ioctl, because SIOCGIFADDR writes its address into the union that
		// also held the flags, and the error message needs the name.
		safe_strncpy(list[kept].name, ifr.ifr_name, IFNAMSIZ);
		if (ioctl(fd, SIOCGIFADDR, &ifr) < 0)
			px_perror_msg_and_die("SIOCGIFADDR: %s", list[kept].name);
		list[kept].addr = ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr.s_addr;
		kept++;
	}
	if (!kept)
		px_error_msg_and_die("can't find any network interfaces");
	*out = list;
	return kept;
}

static const if_addr *find_interface(const if_addr *list, int n, const char *name)
{
	for (int i = 0; i < n; i++)
		if (strcmp(list[i].name, name) == 0)
			return &list[i];
	px_error_msg_and_die("can't find interface %s", name);
}

// The interface of the longest matching route to `to`.
static const if_addr *route_interface(const if_addr *list, int n, uint32_t to)
{
	file_owner fp(xfopen("/proc/net/route", "r"));
	char line[256], best[256] = "", name[256];
	uint32_t best_mask = 0;
	bool found = false;
	for (bool first = true; fgets(line, sizeof(line), fp.fp); first = false) {
		// Only the first line may be the column heading; any other line that does not parse ends
		// the program.
		if (first && strncmp(line, "Iface", 5) == 0)
			continue;
		unsigned dest, mask;
		// Takes columns 1, 2 and 8: interface, destination and mask. The kernel prints these
		// addresses as raw 32-bit words in hex, so they compare directly with `to`, which is in
		// network byte order.
		if (sscanf(line, "%255s %x %*s %*s %*s %*s %*s %x", name, &dest, &mask) != 3)
			px_error_msg_and_die("junk in buffer");
		if ((to & mask) != dest)
			continue;
		if (!found || best_mask == 0 || ntohl(mask) > ntohl(best_mask)) {
			strcpy(best, name);
			best_mask = mask;
			found = true;
		}
	}
	if (!found)
		px_error_msg_and_die("can't find interface");
	return find_interface(list, n, best);
}

// What all probes of a run share. The packet buffer is packlen bytes long and is rewritten in
// place for each probe, so only one probe can be under construction at a time.
struct tr_run {
	int snd_fd, rcv_fd;
	uint8_t *packet;
	int packlen;
	uint16_t ident, port;
	const char *hostname;
	bool icmp, checksums;
	int max_ttl, nprobes, waittime;
	tr_globals *g;
};

// Fills the per-probe fields of the template and sends it. The order matters: each checksum is
// computed last over the bytes it covers, with its own field zeroed first, as the buffer still
// holds the previous probe's value.
static void send_probe(tr_run &r, uint16_t seq, int ttl, const struct timeval &tv)
{
	uint8_t *ip = r.packet;
	ip[8] = (uint8_t)ttl;
	put_be16(ip + 4, (uint16_t)(r.ident + seq));
	put_be16(ip + 10, 0);
	if (r.checksums) {
		uint16_t sum = inet_cksum({ip, 20});
		// In one's complement arithmetic 0xFFFF and 0 are the same value, so the receiver's check
		// still passes.
		put_be16(ip + 10, sum ? sum : 0xFFFF);
	}
	// The data starts at 20 + 8 = 28: one byte of sequence number, one of TTL, then the send time
	// as two 32-bit words, 10 bytes in all.
	uint8_t *data = ip + 28;
	data[0] = (uint8_t)seq;
	data[1] = (uint8_t)ttl;
	uint32_t stamp[2] = {htonl((uint32_t)tv.tv_sec), htonl((uint32_t)tv.tv_usec)};
	memcpy(data + 2, stamp, sizeof(stamp));
	uint8_t *l4 = ip + 20;
	size_t l4_len = (size_t)r.packlen - 20;
	if (r.icmp) {
		// The ICMP checksum is computed whatever -x says; that option only leaves out the IP and
		// UDP ones.
		put_be16(l4 + 6, seq);
		put_be16(l4 + 2, 0);
		uint16_t sum = inet_cksum({l4, l4_len});
		put_be16(l4 + 2, sum ? sum : 0xFFFF);
	} else {
		// Each probe goes to its own port: with the default base 33434 the first, numbered 1, goes
		// to 33435. trace_hop computes the same sum to recognise the answer.
		put_be16(l4 + 2, (uint16_t)(r.port + seq));
		put_be16(l4 + 6, 0);
		if (r.checksums) {
			// The pseudo-header goes just before the UDP header, over the
			// IP header's tail, which is put back afterwards.
			uint8_t saved[12];
			uint8_t *pseudo = l4 - 12;
			memcpy(saved, pseudo, 12);
			// The addresses move from offset 12 to offset 8 of the packet, so the two 8-byte
			// ranges overlap and memcpy would not do.
			memmove(pseudo, ip + 12, 8);
			pseudo[8] = 0;
			pseudo[9] = 17;
			put_be16(pseudo + 10, (uint16_t)l4_len);
			uint16_t sum = inet_cksum({pseudo, l4_len + 12});
			// Restored before sending, since the pseudo-header covered the TTL, the protocol, the
			// IP checksum and both addresses.
			memcpy(pseudo, saved, 12);
			// A zero in this field would tell the receiver that the UDP packet carries no
			// checksum.
			put_be16(l4 + 6, sum ? sum : 0xFFFF);
		}
	}
	ssize_t n = xsendto(r.snd_fd, r.packet, (size_t)r.packlen, (struct sockaddr *)&r.g->dest, sizeof(r.g->dest));
	if (n != r.packlen)
		px_info_msg("wrote %s %d chars, ret=%d", r.hostname, r.packlen, (int)n);
}

static double ms_between(const struct timeval &a, const struct timeval &b)
{
	return (double)(b.tv_sec - a.tv_sec) * 1000.0 + (double)(b.tv_usec - a.tv_usec) / 1000.0;
}

// Waits until the probe's deadline for its answer; returns the answer's
// class (see classify_trace_reply) and fills the sender, the length and the
// time of receipt.
static int wait_for_answer(tr_run &r, const trace_probe &probe, const struct timeval &sent,
	struct sockaddr_in *from, int *len, struct timeval *got, uint16_t *mtu)
{
	// Counted from the sending time, so unrelated ICMP packets, which a raw socket also delivers,
	// cannot prolong the wait.
	struct timeval deadline = sent;
	deadline.tv_sec += r.waittime;
	for (;;) {
		struct timeval now;
		gettimeofday(&now, nullptr);
		// The microsecond part may be negative and the sum still holds. Sent at 10.9 s with a 5 s
		// wait, at 12.2 s this is 3 * 1000000 + 700000, so select gets 3 s and 700000 us.
		long long left = (long long)(deadline.tv_sec - now.tv_sec) * 1000000 + (deadline.tv_usec - now.tv_usec);
		if (left <= 0)
			return TRACE_NOT_OURS;
		struct timeval wait = {(time_t)(left / 1000000), (suseconds_t)(left % 1000000)};
		fd_set fds;
		FD_ZERO(&fds);
		FD_SET(r.rcv_fd, &fds);
		if (select(r.rcv_fd + 1, &fds, nullptr, nullptr, &wait) <= 0)
			return TRACE_NOT_OURS;
		socklen_t fromlen = sizeof(*from);
		ssize_t n = recvfrom(r.rcv_fd, r.g->recv_buf, RECV_SIZE, 0, (struct sockaddr *)from, &fromlen);
		if (n < 0)
			continue;
		// Taken before the packet is examined, so that the work of classifying it does not count
		// as travel time.
		gettimeofday(got, nullptr);
		int c = classify_trace_reply({r.g->recv_buf, (size_t)n}, probe, mtu);
		if (c != TRACE_NOT_OURS) {
			*len = (int)n;
			return c;
		}
	}
}

// Prints the bare address, or the name followed by the address in brackets. The name buffer starts
// out holding the dotted address, which is therefore what is printed when no lookup is made.
static void print_address(const struct sockaddr_in &from, bool numeric)
{
	const char *ip = dotted(from.sin_addr.s_addr);
	if (numeric) {
		printf(" %s", ip);
		return;
	}
	char name[257];
	safe_strncpy(name, ip, sizeof(name));
	if (from.sin_addr.s_addr != INADDR_ANY)
		INET_rresolve(name, sizeof(name), &from, RESOLVE_HOST, 0xFFFFFFFF);
	// Formatted again because the lookup may have reused the static buffer that ip points to.
	printf(" %s (%s)", name, dotted(from.sin_addr.s_addr));
}

// The probe template: IP header (addresses filled in later) and the UDP
// or ICMP header; the checksums and per-probe fields are set when sent.
static void build_template(tr_run &r, int tos, bool dont_fragment)
{
	// The top bit keeps the number in 32768..65535: pid 1234 (0x04D2) gives 0x84D2. It serves as
	// UDP source port or ICMP identifier and marks answers as belonging to this run.
	r.ident = (uint16_t)(getpid() | 0x8000);
	r.packet = (uint8_t *)xzalloc((size_t)r.packlen);
	uint8_t *ip = r.packet;
	// IP version 4 with a header of five 32-bit words, that is 20 bytes without options; the fixed
	// offsets here and in send_probe rely on it.
	ip[0] = 0x45;
	ip[1] = (uint8_t)tos;
	put_be16(ip + 2, (uint16_t)r.packlen);
	put_be16(ip + 6, dont_fragment ? 0x4000 : 0);
	ip[9] = r.icmp ? 1 : 17;
	// The destination must already be known here; the source address, at offset 12, is written by
	// choose_source.
	memcpy(ip + 16, &r.g->dest.sin_addr, 4);
	if (r.icmp) {
		ip[20] = 8;
		put_be16(ip + 24, r.ident);
	} else {
		put_be16(ip + 20, r.ident);
		// The UDP length covers header and data but not the IP header: 18 for the smallest packet
		// of 38 bytes.
		put_be16(ip + 24, (uint16_t)(r.packlen - 20));
	}
}

// The source address: the -s address (on the -i interface when both are
// given), else the address of the interface the routing table picks for
// the destination.  Returns the -s name for the heading, or null.
static const char *choose_source(tr_run &r, const char *source_s, const char *iface_s)
{
	tr_globals *g = r.g;
	if_addr *ifs;
	// Needed even with -s alone, so a run without any interface that is up ends here.
	int nifs = interface_list(r.snd_fd, &ifs);
	const if_addr *iface = iface_s ? find_interface(ifs, nifs, iface_s) : nullptr;
	g->source.sin_family = AF_INET;
	const char *source_name = nullptr;
	if (source_s) {
		host_info src = resolve_host(source_s);
		source_name = src.name;
		int pick = 0;
		if (iface) {
			// Stops at the first of the host's addresses that belongs to the interface; reaching
			// count means none did. Without -i, pick stays 0.
			while (pick < src.count && src.addrs[pick] != iface->addr)
				pick++;
			if (pick == src.count)
				px_error_msg_and_die("%s is not on interface %s", source_s, iface_s);
		} else if (src.count > 1) {
			px_error_msg("warning: %s has multiple addresses; using %s", source_s, dotted(src.addrs[0]));
		}
		g->source.sin_addr.s_addr = src.addrs[pick];
	} else {
		if (iface)
			g->source.sin_addr.s_addr = iface->addr;
		g->source.sin_addr.s_addr = route_interface(ifs, nifs, g->dest.sin_addr.s_addr)->addr;
	}
	// The packet must already exist, so build_template has to run first.
	memcpy(r.packet + 12, &g->source.sin_addr, 4);
	return source_name;
}

// The mark after an answer's time for an ICMP unreachable code.  Reaching
// the destination (port unreachable, or protocol unreachable for ICMP
// probes to a host that does not answer echo) sets got_there; the others
// count as unreachable.
static void print_unreachable(int code, uint16_t mtu, int reply_ttl, bool *got_there, int *unreachable)
{
	switch (code) {
	// The answer for a UDP probe that arrived: nobody listens on its port. The extra mark shows
	// that the reply came in with its own TTL all but used up.
	case 3:
		if (reply_ttl <= 1)
			printf(" !");
		*got_there = true;
		return;
	case 2: printf(" !P"); *got_there = true; return;
	case 0: printf(" !N"); break;
	case 1: printf(" !H"); break;
	case 4: printf(" !F-%d", mtu); break;
	case 5: printf(" !S"); break;
	case 6: case 7: printf(" !U"); break;
	case 8: printf(" !I"); break;
	case 9: case 13: printf(" !A"); break;
	case 10: case 15: printf(" !C"); break;
	case 11: case 12: printf(" !T"); break;
	case 14: printf(" !V"); break;
	default: printf(" !<%d>", code); break;
	}
	++*unreachable;
}

struct tr_hop_options {
	unsigned pause_ms;
	bool numeric, show_ttl;
};

// One line: the probes of one TTL.  Returns true when the trace ends here
// (the destination answered, or all probes but at most one were refused).
static bool trace_hop(tr_run &r, int ttl, uint16_t *seq, const tr_hop_options &o)
{
	printf("%2d ", ttl);
	uint32_t last_addr = 0;
	bool answered = false, got_there = false;
	int unreachable = 0;
	for (int probe = 0; probe < r.nprobes; probe++) {
		if (probe && o.pause_ms)
			usleep(o.pause_ms * 1000);
		// Raised before sending, so numbering starts at 1 and goes up for a probe that gets no
		// answer too.
		++*seq;
		struct timeval sent, got;
		gettimeofday(&sent, nullptr);
		send_probe(r, *seq, ttl, sent);
		trace_probe id = {r.icmp, r.ident, *seq, (uint16_t)(r.port + *seq)};
		struct sockaddr_in from = {};
		int len = 0;
		uint16_t mtu = 0;
		int c = wait_for_answer(r, id, sent, &from, &len, &got, &mtu);
		if (c == TRACE_NOT_OURS) {
			printf(" *");
			fflush(stdout);
			continue;
		}
		// The address is printed only when it changes within the line: answers from A, A, B show A
		// once, with two times, and then B.
		if (!answered || from.sin_addr.s_addr != last_addr) {
			print_address(from, o.numeric);
			last_addr = from.sin_addr.s_addr;
			answered = true;
		}
		printf("  %.3f ms", ms_between(sent, got));
		// Byte 8 of the received IP header is its TTL; a raw socket delivers that header along
		// with the ICMP message.
		int reply_ttl = r.g->recv_buf[8];
		if (o.show_ttl)
			printf(" (%d)", reply_ttl);
		// For these answers the class is the ICMP unreachable code plus one.
		if (c != TRACE_TIME_EXCEEDED)
			print_unreachable(c - 1, mtu, reply_ttl, &got_there, &unreachable);
		fflush(stdout);
	}
	printf("\n");
	// With three probes two refusals are enough, so one lost answer does not keep the trace going.
	// The test for more than zero matters for a single probe, where nprobes - 1 is 0 and silence
	// would otherwise end the trace.
	return got_there || (unreachable > 0 && unreachable >= r.nprobes - 1);
}

int traceroute_main(int argc, char **argv)
{
	// Each of these is read only after its option bit has been tested. The pointers passed to
	// getopt32 follow the order of the letters with a colon in tr_opts; a new option with a value
	// must keep the two in step.
	char *tos_s, *iface_s, *max_s, *port_s, *nprobes_s, *source_s, *wait_s, *pause_s, *first_s;
	opt_complementary = "x-x";
	uint32_t opts = getopt32(argc, argv, tr_opts, &tos_s, &iface_s, &max_s, &port_s, &nprobes_s,
		&source_s, &wait_s, &pause_s, &first_s);
	auto on = [opts](uint32_t bit) { return (opts & bit) != 0; };
	tr_run r = {};
	r.checksums = !on(opt_bit(tr_opts, 'x'));
	if (!r.checksums)
		px_error_msg("warning: ip checksums disabled");
	int tos = on(opt_bit(tr_opts, 't')) ? (int)xatoul_range(tos_s, 0, 255) : 0;
	r.max_ttl = on(opt_bit(tr_opts, 'm')) ? (int)xatoul_range(max_s, 1, 255) : 30;
	r.port = on(opt_bit(tr_opts, 'p')) ? xatou16(port_s) : 33434;
	r.nprobes = on(opt_bit(tr_opts, 'q')) ? (int)xatoul_range(nprobes_s, 1, 2147483647) : 3;
	r.waittime = on(opt_bit(tr_opts, 'w')) ? (int)xatoul_range(wait_s, 2, 86400) : 5;
	tr_hop_options hop = {};
	hop.pause_ms = on(opt_bit(tr_opts, 'z')) ? xatoul_range(pause_s, 0, 3600000) : 0;
	hop.numeric = on(opt_bit(tr_opts, 'n'));
	hop.show_ttl = on(opt_bit(tr_opts, 'l'));
	int first_ttl = on(opt_bit(tr_opts, 'f')) ? (int)xatoul_range(first_s, 1, 255) : 1;
	r.icmp = on(opt_bit(tr_opts, 'I'));
	if (on(opt_bit(tr_opts, 's')) && getuid() != 0)
		px_error_msg_and_die("-s %s: permission denied", source_s);

	argv += optind;
	argc -= optind;
	if (argc < 1 || argc > 2)
		px_show_usage();
	r.packlen = argc == 2 ? (int)xatoul_range(argv[1], MIN_PACKET, MAX_PACKET) : MIN_PACKET;
	if (first_ttl > r.max_ttl)
		px_error_msg_and_die("first ttl (%d) may not be greater than max ttl (%d)", first_ttl, r.max_ttl);

	auto *g = (tr_globals *)xzalloc(sizeof(tr_globals));
	ptr_to_globals = g;
	r.g = g;
	const char *host = argv[0];
	host_info hi = resolve_host(host);
	g->dest.sin_family = AF_INET;
	g->dest.sin_addr.s_addr = hi.addrs[0];
	r.hostname = hi.name;
	if (hi.count > 1)
		px_error_msg("warning: %s has multiple addresses; using %s", host, dotted(hi.addrs[0]));

	px_sanitize_stdio();
	r.rcv_fd = xsocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	if (on(opt_bit(tr_opts, 'r')))
		setsockopt(r.rcv_fd, SOL_SOCKET, SO_DONTROUTE, &const_int_1, sizeof(const_int_1));
	r.snd_fd = xsocket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	if (setsockopt(r.snd_fd, SOL_SOCKET, SO_SNDBUF, &r.packlen, sizeof(r.packlen)) < 0)
		px_perror_msg_and_die("SO_SNDBUF");
	// A system that does not know this option is tolerated; any other failure ends the program,
	// because the packets carry their own IP header.
	if (setsockopt(r.snd_fd, IPPROTO_IP, IP_HDRINCL, &const_int_1, sizeof(const_int_1)) < 0 && errno != ENOPROTOOPT)
		px_perror_msg_and_die("IP_HDRINCL");
	if (on(opt_bit(tr_opts, 'r')))
		setsockopt(r.snd_fd, SOL_SOCKET, SO_DONTROUTE, &const_int_1, sizeof(const_int_1));
	// Only opening the raw sockets needs the extra rights, so they are dropped here. The group
	// goes first: once the user id has changed, the process may no longer be allowed to change its
	// group.
	xsetgid(getgid());
	xsetuid(getuid());

	// This order is fixed: the template takes in the destination set above, and choose_source then
	// writes into the packet allocated here.
	build_template(r, tos, on(opt_bit(tr_opts, 'F')));
	const char *source_name = choose_source(r, on(opt_bit(tr_opts, 's')) ? source_s : nullptr,
		on(opt_bit(tr_opts, 'i')) ? iface_s : nullptr);

	printf("traceroute to %s (%s)", r.hostname, dotted(g->dest.sin_addr.s_addr));
	if (source_name)
		printf(" from %s", source_name);
	printf(", %d hops max, %d byte packets\n", r.max_ttl, r.packlen);
	fflush(stdout);

	// Kept outside the loop so that numbers are not reused from one hop to the next.
	uint16_t seq = 0;
	for (int ttl = first_ttl; ttl <= r.max_ttl; ttl++)
		if (trace_hop(r, ttl, &seq, hop))
			break;
	return 0;
}
