// Address families, hardware types, IPv4 names and the interface listing.
#include "net/interface.h"

#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <errno.h>
#include <unistd.h>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/owners.h"
#include "lib/xfuncs.h"

// ---- formatters and parsers --------------------------------------------

const char *hex_dump(const unsigned char *bytes, size_t count)
{
	// Holds the longest result exactly: 2 characters for the first byte, 3 for each of 15 more,
	// and the NUL make 48. Bytes past the sixteenth are dropped, and the next call overwrites the
	// text.
	static char buf[16 * 3];
	char *p = buf;
	for (size_t i = 0; i < count && i < 16; i++)
		p += sprintf(p, i ? "-%02X" : "%02X", bytes[i]);
	*p = '\0';
	return buf;
}

static const char *unspec_print(const unsigned char *raw)
{
	// Reads 16 bytes whatever the address length, so the caller's buffer must be at least that
	// long.
	return hex_dump(raw, 16);
}

static bool family_unset(const struct sockaddr *sa)
{
	return sa->sa_family == 0 || sa->sa_family == 0xFFFF;
}

// The data of a socket address is the 14 bytes after its family field.
static const char *unspec_sprint(const struct sockaddr *sa, int)
{
	if (family_unset(sa))
		return "[NONE SET]";
	return hex_dump((const unsigned char *)sa->sa_data, sizeof(sa->sa_data));
}

static const char *inet_sprint(const struct sockaddr *sa, int numeric)
{
	// Shared by all calls, so a result must be used or copied before the next one.
	static char buf[128];
	if (family_unset(sa))
		return "[NONE SET]";
	// The mask matters only when names are looked up: an address ending in .0 is then sought as a
	// network, others as hosts. Any family but IPv4 gives null.
	if (INET_rresolve(buf, sizeof(buf), (const struct sockaddr_in *)sa, numeric, htonl(0xFFFFFF00)) != 0)
		return nullptr;
	return buf;
}

static int inet_input(const char *text, struct sockaddr *sa)
{
	// The 0 asks for network names before host names.
	return INET_resolve(text, (struct sockaddr_in *)sa, 0);
}

static const char *ether_print(const unsigned char *p)
{
	static char buf[64];
	snprintf(buf, sizeof(buf), "%02X:%02X:%02X:%02X:%02X:%02X", p[0], p[1], p[2], p[3], p[4], p[5]);
	return buf;
}

static int hex_value(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = tolower(c);
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One or two hex digits, the second one only where the text does not
// go on with ':' or end.  Returns the octet or -1; *text moves past them.
static int read_octet(const char **text)
{
	// *text moves only on success, so after a failure it still points at the octet that was
	// refused.
	const char *p = *text;
	int value = hex_value((unsigned char)*p);
	if (value < 0)
		return -1;
	p++;
	if (*p != ':' && *p != '\0') {
		int low = hex_value((unsigned char)*p);
		if (low < 0)
			return -1;
		// "1f" gives 1 * 16 + 15 = 31, while "a:" keeps the single digit's 10.
		value = value * 16 + low;
		p++;
	}
	*text = p;
	return value;
}

// The lenient reader arp uses: short addresses and single digits pass, and
// whatever follows the sixth octet is left alone.
static int ether_input(const char *text, struct sockaddr *sa)
{
	sa->sa_family = ARPHRD_ETHER;
	unsigned char *out = (unsigned char *)sa->sa_data;
	// Empty or short text succeeds and leaves the remaining octets as the caller had them.
	for (int i = 0; *text && i < 6; i++) {
		// Must be noted before read_octet moves text past the digit.
		bool single = text[1] == ':' || text[1] == '\0';
		int octet = read_octet(&text);
		if (octet < 0) {
			errno = EINVAL;
			return -1;
		}
		out[i] = (unsigned char)octet;
		// A one-digit octet may be followed by two colons, a two-digit one by a single colon:
		// "1::2" reads as 1 and 2, while "01::2" fails at the second colon.
		if (single && *text == ':')
			text++;
		if (*text == ':')
			text++;
	}
	return 0;
}

// Wants exactly six octets and nothing after them. The colons are optional between two-digit
// octets, so 001122334455 passes; a short address fails because read_octet finds no digit at the
// end of the text.
int ether_input_strict(const char *text, struct sockaddr *sa)
{
	sa->sa_family = ARPHRD_ETHER;
	unsigned char *out = (unsigned char *)sa->sa_data;
	for (int i = 0; i < 6; i++) {
		if (i && *text == ':')
			text++;
		int octet = read_octet(&text);
		if (octet < 0)
			return -1;
		out[i] = (unsigned char)octet;
	}
	return *text ? -1 : 0;
}

// ---- tables -------------------------------------------------------------

static const aftype inet_aftype = {"inet", "DARPA Internet", AF_INET, 4, nullptr, inet_sprint, inet_input};
// Has no parser, so callers must not take text through it. print_interface falls back to it for
// families without a row.
static const aftype unspec_aftype = {"unspec", "UNSPEC", AF_UNSPEC, 0, unspec_print, unspec_sprint, nullptr};
static const aftype *const aftypes[] = {&inet_aftype, &unspec_aftype, nullptr};

// Without a print function the listing leaves out the hardware address.
static const hwtype loop_hwtype = {"loop", "Local Loopback", ARPHRD_LOOPBACK, 0, nullptr, nullptr};
static const hwtype ether_hwtype = {"ether", "Ethernet", ARPHRD_ETHER, 6, ether_print, ether_input};
static const hwtype ppp_hwtype = {"ppp", "Point-to-Point Protocol", ARPHRD_PPP, 0, nullptr, nullptr};
// if_fetch stores type -1 when the kernel gives no hardware address, which finds this row; other
// unknown types get here through print_interface's fallback.
static const hwtype unspec_hwtype = {"unspec", "UNSPEC", -1, 0, unspec_print, nullptr};
// The null ends the searches below, so new rows go before it.
static const hwtype *const hwtypes[] = {&loop_hwtype, &ether_hwtype, &ppp_hwtype, &unspec_hwtype, nullptr};

const aftype *get_aftype(const char *name)
{
	for (const aftype *const *a = aftypes; *a; a++)
		if (strcmp((*a)->name, name) == 0)
			return *a;
	return nullptr;
}

const aftype *get_afntype(int af)
{
	for (const aftype *const *a = aftypes; *a; a++)
		if ((*a)->af == af)
			return *a;
	return nullptr;
}

const hwtype *get_hwtype(const char *name)
{
	for (const hwtype *const *h = hwtypes; *h; h++)
		if (strcmp((*h)->name, name) == 0)
			return *h;
	return nullptr;
}

const hwtype *get_hwntype(int type)
{
	for (const hwtype *const *h = hwtypes; *h; h++)
		if ((*h)->type == type)
			return *h;
	return nullptr;
}

// ---- IPv4 names -----------------------------------------------------------

int INET_resolve(const char *name, struct sockaddr_in *sin, int hostfirst)
{
	// Returns 0 for a host address, 1 for "default" or a network name, and -1 when nothing
	// matches. The family and port are set even on failure.
	sin->sin_family = AF_INET;
	sin->sin_port = 0;
	if (strcmp(name, "default") == 0) {
		sin->sin_addr.s_addr = INADDR_ANY;
		return 1;
	}
	// Dotted addresses are settled here, before any lookup is made.
	if (inet_aton(name, &sin->sin_addr))
		return 0;
	struct hostent *hp;
	// The length is checked because exactly four bytes are copied.
	if (hostfirst && (hp = gethostbyname(name)) && hp->h_addrtype == AF_INET && hp->h_length == 4) {
		memcpy(&sin->sin_addr, hp->h_addr_list[0], 4);
		return 0;
	}
	if (struct netent *np = getnetbyname(name)) {
		// The network number comes in host byte order, and the socket address needs network order.
		sin->sin_addr.s_addr = htonl(np->n_net);
		return 1;
	}
	// With hostfirst the host lookup has already failed above, so it is not repeated.
	if (hostfirst)
		return -1;
	hp = gethostbyname(name);
	if (!hp || hp->h_addrtype != AF_INET || hp->h_length != 4)
		return -1;
	memcpy(&sin->sin_addr, hp->h_addr_list[0], 4);
	return 0;
}

// Names already looked up, newest first, kept for the life of the process.
struct rresolve_cache {
	rresolve_cache *next;
	struct sockaddr_in addr;
	char *name;
	// Part of the key: the same address can have one name as a host and another as a network.
	bool host;
};
static rresolve_cache *cache;

int INET_rresolve(char *name, size_t len, const struct sockaddr_in *sin, int numeric, uint32_t netmask)
{
	if (sin->sin_family != AF_INET) {
		errno = EAFNOSUPPORT;
		return -1;
	}
	uint32_t ad = sin->sin_addr.s_addr;
	const char *text;
	if (ad == INADDR_ANY && !(numeric & RESOLVE_NUMERIC)) {
		text = (numeric & RESOLVE_DEFAULT) ? "default" : "*";
	} else if (numeric & RESOLVE_NUMERIC) {
		text = inet_ntoa(sin->sin_addr);
	} else {
		bool host = (ad & ~netmask) != 0 || (numeric & RESOLVE_HOST);
		rresolve_cache *c = cache;
		while (c && !(c->addr.sin_addr.s_addr == ad && c->host == host))
			c = c->next;
		if (!c) {
			const char *found = nullptr;
			if (host) {
				struct hostent *ent = gethostbyaddr(&sin->sin_addr, 4, AF_INET);
				if (ent)
					found = ent->h_name;
			} else {
				// Unlike gethostbyaddr, this call takes the address in host byte order.
				struct netent *np = getnetbyaddr(ntohl(ad), AF_INET);
				if (np)
					found = np->n_name;
			}
			c = (rresolve_cache *)xzalloc(sizeof(*c));
			c->addr = *sin;
			c->host = host;
			// A failed lookup is cached too, as the numeric text, so each address is asked about
			// once.
			c->name = xstrdup(found ? found : inet_ntoa(sin->sin_addr));
			c->next = cache;
			cache = c;
		}
		text = c->name;
	}
	safe_strncpy(name, text, len);
	return 0;
}

// ---- the interface list -------------------------------------------------

struct iface_entry {
	// The list is kept sorted by name, with each name once; add_interface maintains both.
	iface_entry *next, *prev;
	char name[IFNAMSIZ];
	int16_t type;
	uint16_t flags;
	// A tx_queue_len of -1 means the kernel gave none, and the listing then leaves it out.
	int metric, mtu, tx_queue_len;
	unsigned long mem_start, mem_end;
	uint16_t base_addr;
	uint8_t irq, dma, port;
	// Read as IPv4 addresses, so aligned for their 32-bit field.
	alignas(4) struct sockaddr addr, dstaddr, broadaddr, netmask;
	int has_ip;
	// if_fetch fills 8 bytes and zeroes the rest; unspec_print reads 16.
	unsigned char hwaddr[32];
	int statistics_valid;
	// The counters must stay the last members: read_proc_net_dev clears everything from rx_packets
	// to the end of the entry.
	unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned long rx_errors, tx_errors, rx_dropped, tx_dropped, rx_multicast, rx_compressed,
		tx_compressed, collisions, rx_frame_errors, rx_fifo_errors, tx_carrier_errors, tx_fifo_errors;
};

// When nonzero, the full listing also shows interfaces that are down.
int interface_opt_a;
static iface_entry *list_head, *list_tail;
static bool proc_read_completely;

// Returns the entry of that name, creating it in sorted place if needed, so names read from
// several sources share one entry. With eth0 and lo in the list, eth1 is compared with lo, then
// with eth0, and goes between them.
static iface_entry *add_interface(const char *name)
{
	iface_entry *after = list_tail;
	for (; after; after = after->prev) {
		int n = strcmp(after->name, name);
		if (n == 0)
			return after;
		if (n < 0)
			break;
	}
	iface_entry *e = (iface_entry *)xzalloc(sizeof(iface_entry));
	safe_strncpy(e->name, name, IFNAMSIZ);
	e->prev = after;
	// A null after means the new name sorts before all others and becomes the head.
	e->next = after ? after->next : list_head;
	if (e->next)
		e->next->prev = e;
	else
		list_tail = e;
	if (after)
		after->next = e;
	else
		list_head = e;
	return e;
}

// The name before the first ':' of a /proc/net/dev line, into `name`;
// returns what follows the colon, or null when there is no colon.
static char *get_name(char name[IFNAMSIZ], char *p)
{
	p = skip_whitespace(p);
	char *start = p;
	while (*p && *p != ':' && !isspace((unsigned char)*p))
		p++;
	size_t len = (size_t)(p - start);
	// A name that does not end at a colon, or is too long for the buffer with its NUL, becomes
	// empty.
	if (*p != ':' || len >= IFNAMSIZ)
		len = 0;
	memcpy(name, start, len);
	name[len] = '\0';
	// Without a colon the place where the scan stopped is returned, so the result can be read as
	// text either way.
	return *p == ':' ? p + 1 : p;
}

static void read_counters(iface_entry *e, const char *p, int layout)
{
	// Unused fields go to a sink.
	unsigned long sink = 0;
	unsigned long *rx_c = &e->rx_compressed, *rx_m = &e->rx_multicast, *tx_c = &e->tx_compressed;
	if (layout < 2)
		rx_c = rx_m = tx_c = &sink;
	// This layout has no byte counts; they keep the zeros the caller put there, as do fields
	// missing from a short line.
	if (layout == 0) {
		sscanf(p, "%llu %lu %lu %lu %lu %llu %lu %lu %lu %lu %lu", &e->rx_packets, &e->rx_errors,
			&e->rx_dropped, &e->rx_fifo_errors, &e->rx_frame_errors, &e->tx_packets, &e->tx_errors,
			&e->tx_dropped, &e->tx_fifo_errors, &e->collisions, &e->tx_carrier_errors);
		return;
	}
	if (layout == 1) {
		sscanf(p, "%llu %llu %lu %lu %lu %lu %llu %llu %lu %lu %lu %lu %lu", &e->rx_bytes,
			&e->rx_packets, &e->rx_errors, &e->rx_dropped, &e->rx_fifo_errors, &e->rx_frame_errors,
			&e->tx_bytes, &e->tx_packets, &e->tx_errors, &e->tx_dropped, &e->tx_fifo_errors,
			&e->collisions, &e->tx_carrier_errors);
		return;
	}
	// Sixteen columns, eight for receiving and eight for sending; the order of the arguments must
	// follow that of the columns.
	sscanf(p, "%llu %llu %lu %lu %lu %lu %lu %lu %llu %llu %lu %lu %lu %lu %lu %lu", &e->rx_bytes,
		&e->rx_packets, &e->rx_errors, &e->rx_dropped, &e->rx_fifo_errors, &e->rx_frame_errors, rx_c,
		rx_m, &e->tx_bytes, &e->tx_packets, &e->tx_errors, &e->tx_dropped, &e->tx_fifo_errors,
		&e->collisions, &e->tx_carrier_errors, tx_c);
}

static int inet_socket()
{
	// Opened once and kept for later calls; after a failure the next call tries again.
	static int fd = -1;
	if (fd < 0)
		fd = socket(AF_INET, SOCK_DGRAM, 0);
	return fd;
}

static int read_ioctl_list()
{
	int fd = inet_socket();
	if (fd < 0) {
		px_perror_msg("error: no inet socket available");
		return -1;
	}
	struct ifconf ifc = {};
	heap_owner<struct ifreq> reqs;
	// The kernel fills only what fits, so a completely full buffer may have been cut short. Thirty
	// entries in room for 30 are asked for again with 40, until some room is left over.
	for (int room = 30;; room += 10) {
		ifc.ifc_len = (int)sizeof(struct ifreq) * room;
		// The owner gives up the pointer first, since xrealloc may move the block and the old
		// address must not be freed again.
		reqs.p = (struct ifreq *)xrealloc(reqs.release(), (size_t)ifc.ifc_len);
		ifc.ifc_req = reqs.p;
		if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
			px_perror_msg("SIOCGIFCONF");
			return -1;
		}
		if (ifc.ifc_len != (int)sizeof(struct ifreq) * room)
			break;
	}
	for (int i = 0; i < ifc.ifc_len / (int)sizeof(struct ifreq); i++)
		add_interface(reqs.p[i].ifr_name);
	return 0;
}

static int read_proc_net_dev(const char *target)
{
	// After a full pass each interface already has its counters.
	if (proc_read_completely)
		return 0;
	file_owner fh(fopen("/proc/net/dev", "r"));
	if (!fh.fp) {
		px_perror_msg("warning: cannot open %s, limiting output", "/proc/net/dev");
		// The names can still be had this way, but without counters, so statistics_valid stays 0
		// for them.
		return read_ioctl_list();
	}
	char buf[512];
	int layout = 0;
	// The second heading line tells the layout. "compressed" must be tested first, because a
	// heading with that column also has the byte columns.
	if (fgets(buf, sizeof(buf), fh.fp) && fgets(buf, sizeof(buf), fh.fp))
		layout = strstr(buf, "compressed") ? 2 : strstr(buf, "bytes") ? 1 : 0;
	int err = 0;
	while (fgets(buf, sizeof(buf), fh.fp)) {
		char name[IFNAMSIZ];
		char *rest = get_name(name, buf);
		iface_entry *e = add_interface(name);
		memset(&e->rx_packets, 0, sizeof(*e) - offsetof(iface_entry, rx_packets));
		read_counters(e, rest, layout);
		e->statistics_valid = 1;
		// Stopping at the wanted interface leaves the later ones unread, so such a pass is not
		// recorded as complete.
		if (target && strcmp(target, name) == 0)
			break;
	}
	if (ferror(fh.fp)) {
		perror("/proc/net/dev");
		err = -1;
		// Any non-null target makes the test below record the pass as incomplete.
		target = "";
	}
	if (!target)
		proc_read_completely = true;
	else
		proc_read_completely = false;
	return err;
}

// Fails only when the flags cannot be read, with errno left for fetch_or_report's message. The
// other requests are optional and have fallback values.
static int if_fetch(iface_entry *e)
{
	int fd = inet_socket();
	if (fd < 0)
		fd = xsocket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	// Clearing the structure before each request keeps one answer from showing up in the next, as
	// they share storage.
	auto request = [&](unsigned long code) {
		memset(&ifr, 0, sizeof(ifr));
		strncpy(ifr.ifr_name, e->name, IFNAMSIZ - 1);
		return ioctl(fd, code, &ifr);
	};
	if (request(SIOCGIFFLAGS) < 0)
		return -1;
	e->flags = (uint16_t)ifr.ifr_flags;
	memset(e->hwaddr, 0, sizeof(e->hwaddr));
	if (request(SIOCGIFHWADDR) >= 0) {
		memcpy(e->hwaddr, ifr.ifr_hwaddr.sa_data, 8);
		e->type = (int16_t)ifr.ifr_hwaddr.sa_family;
	} else {
		// Without an answer the entry shows as a type of no known row.
		e->type = -1;
	}
	e->metric = request(SIOCGIFMETRIC) >= 0 ? ifr.ifr_metric : 0;
	e->mtu = request(SIOCGIFMTU) >= 0 ? ifr.ifr_mtu : 0;
	e->mem_start = e->mem_end = 0;
	e->base_addr = 0;
	e->irq = e->dma = e->port = 0;
	if (request(SIOCGIFMAP) >= 0) {
		e->mem_start = ifr.ifr_map.mem_start;
		e->mem_end = ifr.ifr_map.mem_end;
		e->base_addr = ifr.ifr_map.base_addr;
		e->irq = ifr.ifr_map.irq;
		e->dma = ifr.ifr_map.dma;
		e->port = ifr.ifr_map.port;
	}
	e->tx_queue_len = request(SIOCGIFTXQLEN) >= 0 ? ifr.ifr_qlen : -1;
	// Clears addr, dstaddr, broadaddr and netmask in one go, which relies on their being declared
	// next to each other.
	memset(&e->addr, 0, 4 * sizeof(e->addr));
	e->has_ip = 0;
	// Done without request(), which would clear the family set here before the call.
	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.ifr_name, e->name, IFNAMSIZ - 1);
	ifr.ifr_addr.sa_family = AF_INET;
	// The peer, broadcast and mask addresses are asked for only when the interface has an IPv4
	// address; otherwise they stay zero.
	if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
		e->has_ip = 1;
		e->addr = ifr.ifr_addr;
		if (request(SIOCGIFDSTADDR) >= 0)
			e->dstaddr = ifr.ifr_dstaddr;
		if (request(SIOCGIFBRDADDR) >= 0)
			e->broadaddr = ifr.ifr_broadaddr;
		if (request(SIOCGIFNETMASK) >= 0)
			e->netmask = ifr.ifr_netmask;
	}
	return 0;
}

static int fetch_or_report(iface_entry *e)
{
	if (if_fetch(e) == 0)
		return 0;
	px_error_msg("%s: error fetching interface information: %s", e->name,
		errno == ENODEV ? "Device not found" : strerror(errno));
	return -1;
}

// Prints the exact count and a scaled one with a truncated tenth. For 1536, one division leaves 1
// with remainder 512, and 512 * 10 / 1024 is 5, giving 1.5 KiB. Four divisions at most keep unit
// within the table.
static void print_bytes(char dir, unsigned long long total, const char *tail)
{
	static const char units[][3] = {"", "Ki", "Mi", "Gi", "Ti"};
	unsigned long long whole = total;
	unsigned tenth = 0, unit = 0;
	for (int i = 0; i < 4 && whole >= 1024; i++) {
		tenth = (unsigned)(((whole % 1024) * 10) / 1024);
		whole /= 1024;
		unit++;
	}
	printf("%cX bytes:%llu (%llu.%u %sB)%s", dir, total, whole, tenth, units[unit], tail);
}

static const char *address_text(const aftype *af, const struct sockaddr *sa)
{
	const char *text = af->sprint(sa, 1);
	// An address that cannot be turned into text shows as unset.
	return text ? text : "[NONE SET]";
}

static void print_interface(const iface_entry *e)
{
	// The flags print in the order of these rows.
	static const struct {
		uint16_t flag;
		char text[14];
	} flag_names[] = {
		{IFF_UP, "UP "}, {IFF_BROADCAST, "BROADCAST "}, {IFF_DEBUG, "DEBUG "},
		{IFF_LOOPBACK, "LOOPBACK "}, {IFF_POINTOPOINT, "POINTOPOINT "},
		{IFF_NOTRAILERS, "NOTRAILERS "}, {IFF_RUNNING, "RUNNING "}, {IFF_NOARP, "NOARP "},
		{IFF_PROMISC, "PROMISC "}, {IFF_ALLMULTI, "ALLMULTI "}, {IFF_SLAVE, "SLAVE "},
		{IFF_MASTER, "MASTER "}, {IFF_MULTICAST, "MULTICAST "},
	};
	static const char ports[][10] = {"unknown", "10base2", "10baseT", "AUI", "100baseT", "100baseTX", "100baseFX"};

	const aftype *af = get_afntype(e->addr.sa_family);
	if (!af)
		af = &unspec_aftype;
	const hwtype *hw = get_hwntype(e->type);
	if (!hw)
		hw = &unspec_hwtype;
	// The compressed counters are shown only for these two link types.
	bool compressible = e->type == ARPHRD_CSLIP || e->type == ARPHRD_CSLIP6;

	printf("%-15.15s Link encap:%s  ", e->name, hw->title);
	if (hw->print)
		printf("HWaddr %s  ", hw->print(e->hwaddr));
	if (e->flags & IFF_PORTSEL) {
		// Port numbers past the table's end print as the first row.
		printf("Media:%s", ports[e->port < 7 ? e->port : 0]);
		if (e->flags & IFF_AUTOMEDIA)
			printf("(auto)");
	}
	printf("\n");
	if (e->has_ip) {
		printf("          %s addr:%s ", af->name, address_text(af, &e->addr));
		if (e->flags & IFF_POINTOPOINT)
			printf(" P-t-P:%s ", address_text(af, &e->dstaddr));
		if (e->flags & IFF_BROADCAST)
			printf(" Bcast:%s ", address_text(af, &e->broadaddr));
		printf(" Mask:%s\n", address_text(af, &e->netmask));
	}
	printf("          ");
	if (!e->flags)
		printf("[NO FLAGS] ");
	for (const auto &f : flag_names)
		if (e->flags & f.flag)
			printf("%s", f.text);
	// A metric of 0, which also stands for a failed request, is shown as 1.
	printf(" MTU:%d  Metric:%d\n", e->mtu, e->metric ? e->metric : 1);

	// Set only for interfaces found in /proc/net/dev; others print no counter lines.
	if (e->statistics_valid) {
		printf("          RX packets:%llu errors:%lu dropped:%lu overruns:%lu frame:%lu\n", e->rx_packets,
			e->rx_errors, e->rx_dropped, e->rx_fifo_errors, e->rx_frame_errors);
		if (compressible)
			printf("             compressed:%lu\n", e->rx_compressed);
		printf("          TX packets:%llu errors:%lu dropped:%lu overruns:%lu carrier:%lu\n", e->tx_packets,
			e->tx_errors, e->tx_dropped, e->tx_fifo_errors, e->tx_carrier_errors);
		printf("          collisions:%lu ", e->collisions);
		if (compressible)
			printf("compressed:%lu ", e->tx_compressed);
		if (e->tx_queue_len != -1)
			printf("txqueuelen:%d ", e->tx_queue_len);
		printf("\n          ");
		print_bytes('R', e->rx_bytes, "  ");
		print_bytes('T', e->tx_bytes, "\n");
	}
	if (e->irq || e->mem_start || e->base_addr || e->dma) {
		printf("          ");
		if (e->irq)
			printf("Interrupt:%d ", e->irq);
		if (e->base_addr >= 0x100)
			printf("Base address:0x%lx ", (unsigned long)e->base_addr);
		if (e->mem_start)
			printf("Memory:%lx-%lx ", e->mem_start, e->mem_end);
		if (e->dma)
			printf("DMA chan:%x ", e->dma);
		printf("\n");
	}
	printf("\n");
}

int display_interfaces(const char *ifname)
{
	if (ifname) {
		if (read_proc_net_dev(ifname) < 0)
			return 1;
		// A name absent from /proc/net/dev, such as the alias eth0:1, gets a new entry here and is
		// then filled by if_fetch alone.
		iface_entry *e = add_interface(ifname);
		if (fetch_or_report(e) < 0)
			return 1;
		print_interface(e);
		return 0;
	}
	// Both sources are needed: /proc/net/dev lists devices with or without addresses, and the
	// ioctl adds alias names.
	if (!list_head && (read_proc_net_dev(nullptr) < 0 || read_ioctl_list() < 0))
		return 1;
	for (iface_entry *e = list_head; e; e = e->next) {
		// The first interface that cannot be read ends the listing; those before it are already
		// printed.
		if (fetch_or_report(e) < 0)
			return 1;
		if ((e->flags & IFF_UP) || interface_opt_a)
			print_interface(e);
	}
	return 0;
}

// dst must have room for IFNAMSIZ bytes. A name that does not fit with its NUL is refused rather
// than cut, since a shortened name could be that of another interface.
void copy_ifname(char *dst, const char *name)
{
	if (strlen(name) >= IFNAMSIZ)
		px_error_msg_and_die("interface name '%s' is too long", name);
	safe_strncpy(dst, name, IFNAMSIZ);
}
