// route: lists the kernel's IPv4 routing table, or adds or deletes a route.
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <net/route.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "core/applets.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/xfuncs.h"
#include "net/interface.h"

// With no words after the options, reads /proc/net/route and prints a line for each route that is
// up. Otherwise set_route fills one rtentry and passes it to the kernel in a single ioctl. It
// works in a fixed order: the target first, whose kind decides between a host and a network route,
// then the keywords, then the mask checks, which need the target and a mask from either source.
// These checks come before the socket is opened, so refused input never reaches the kernel.
static constexpr const char route_opts[] = "A:ne";

// Counting up from 0x10 keeps the KW_TAKES_ARG bit set in each code that consumes the next word.
enum {
	KW_TAKES_ARG = 0x10,
	KW_NETMASK = KW_TAKES_ARG,
	KW_GATEWAY,
	KW_METRIC,
	KW_MSS,
	KW_WINDOW,
	KW_IRTT,
	KW_DEVICE,
	KW_FLAG = 0x20,
};

struct route_keyword {
	const char *name;
	int code;
};

static const route_keyword options_with_arg[] = {
	{"metric", KW_METRIC}, {"netmask", KW_NETMASK}, {"gw", KW_GATEWAY}, {"gateway", KW_GATEWAY},
	{"mss", KW_MSS}, {"window", KW_WINDOW}, {"irtt", KW_IRTT}, {"dev", KW_DEVICE},
	{"device", KW_DEVICE}, {"reject", KW_FLAG | RTF_REJECT}, {"mod", KW_FLAG | RTF_MODIFIED},
	{"dyn", KW_FLAG | RTF_DYNAMIC}, {"reinstate", KW_FLAG | RTF_REINSTATE}, {nullptr, 0},
};

static int lookup(const route_keyword *table, const char *word)
{
	for (; table->name; table++)
		if (strcmp(table->name, word) == 0)
			return table->code;
	// No table entry has code 0, so it can stand for a word that is not a keyword.
	return 0;
}

static void px_displayroutes(int noresolve, int netstatfmt)
{
	file_owner fp(xfopen("/proc/net/route", "r"));
	printf("Kernel IP routing table\nDestination     Gateway         Genmask         Flags %s Iface\n",
		netstatfmt ? "  MSS Window  irtt" : "Metric Ref    Use");
	// Skips the heading line. Nothing is stored, so success returns 0 and only end of input or an
	// error is negative.
	if (fscanf(fp.fp, "%*[^\n]\n") < 0)
		px_error_msg_and_die("fscanf");
	for (;;) {
		char devname[64];
		unsigned long d, g, m;
		unsigned flags;
		int ref, use, metric, mtu, win, irtt;
		int r = fscanf(fp.fp, "%63s%lx%lx%X%d%d%d%lx%d%d%d\n", devname, &d, &g, &flags, &ref, &use,
			&metric, &m, &mtu, &win, &irtt);
		// A line must yield all eleven fields; only a clean end of file ends the loop quietly.
		if (r != 11) {
			if (r < 0 && feof(fp.fp))
				break;
			px_error_msg_and_die("fscanf");
		}
		if (!(flags & RTF_UP))
			continue;
		// One state letter, up to five flag letters and the NUL take at most 7 of the 8 bytes.
		char flag_text[8], *f = flag_text;
		*f++ = (flags & RTF_REJECT) ? '!' : 'U';
		static const struct {
			unsigned flag;
			char letter;
		} letters[] = {{RTF_GATEWAY, 'G'}, {RTF_HOST, 'H'}, {RTF_REINSTATE, 'R'}, {RTF_DYNAMIC, 'D'},
			{RTF_MODIFIED, 'M'}};
		for (const auto &l : letters)
			if (flags & l.flag)
				*f++ = l.letter;
		*f = '\0';

		struct sockaddr_in s = {};
		s.sin_family = AF_INET;
		char dest[16], gw[16];
		// The file shows the address's memory bytes read as a host number, so storing that number
		// restores network order without htonl.
		s.sin_addr.s_addr = (uint32_t)d;
		INET_rresolve(dest, sizeof(dest), &s, noresolve | RESOLVE_DEFAULT, (uint32_t)m);
		s.sin_addr.s_addr = (uint32_t)g;
		INET_rresolve(gw, sizeof(gw), &s, noresolve | RESOLVE_HOST, (uint32_t)m);
		s.sin_addr.s_addr = (uint32_t)m;
		printf("%-16s%-16s%-16s%-6s", dest, gw, inet_ntoa(s.sin_addr), flag_text);
		if (netstatfmt)
			printf("%5d %-5d %6d %s\n", mtu, win, irtt, devname);
		else
			printf("%-6d %-2d %7d %s\n", metric, ref, use, devname);
	}
}

static void resolve_or_die(const char *name, struct sockaddr *sa, int hostfirst, int *result = nullptr)
{
	int r = INET_resolve(name, (struct sockaddr_in *)sa, hostfirst);
	if (r < 0)
		px_error_msg_and_die("resolving %s", name);
	if (result)
		*result = r;
}

static void set_route(char **args, bool add)
{
	struct rtentry rt = {};
	int type = 0; // 1 network, 2 host
	if (*args && strcmp(*args, "#net") == 0) {
		type = 1;
		args++;
	} else if (*args && strcmp(*args, "#host") == 0) {
		type = 2;
		args++;
	}
	char *target = *args++;
	if (!target)
		px_show_usage();
	auto *mask = (struct sockaddr_in *)&rt.rt_genmask;
	// A prefix of 24 gives ~0u << 8 = 0xFFFFFF00. Zero is handled apart because shifting a 32-bit
	// value by 32 is undefined. The slash then becomes a NUL so that only the address is resolved.
	if (char *slash = strchr(target, '/')) {
		uint32_t prefix = xatoul_range(slash + 1, 0, 32);
		mask->sin_family = AF_INET;
		mask->sin_addr.s_addr = htonl(prefix ? ~0u << (32 - prefix) : 0);
		*slash = '\0';
	}
	int kind;
	resolve_or_die(target, &rt.rt_dst, type == 2, &kind);
	// An explicit #net or #host wins; without one the resolver decides, where 1 means a network
	// and any other result makes a host route.
	rt.rt_flags = (type == 1 || (type == 0 && kind == 1)) ? RTF_UP : RTF_UP | RTF_HOST;

	const char *device = nullptr;
	bool have_gateway = false;
	for (; *args; args++) {
		int code = lookup(options_with_arg, *args);
		// Must be tested before KW_TAKES_ARG: RTF_DYNAMIC is 0x10, the same bit, so "dyn" would
		// otherwise swallow the next word.
		if (code & KW_FLAG) {
			rt.rt_flags |= (unsigned short)(code & ~KW_FLAG);
			continue;
		}
		if (code & KW_TAKES_ARG) {
			char *value = *++args;
			if (!value)
				px_show_usage();
			switch (code) {
			case KW_METRIC:
				// The kernel's field is a signed 16-bit count plus one.
				rt.rt_metric = (short)(xatoul_range(value, 0, 32766) + 1);
				break;
			case KW_NETMASK:
				// Nonzero means that a prefix or an earlier netmask word has already set the mask.
				if (mask->sin_addr.s_addr)
					px_show_usage();
				resolve_or_die(value, &rt.rt_genmask, 0);
				break;
			case KW_GATEWAY: {
				if (have_gateway)
					px_show_usage();
				int r;
				resolve_or_die(value, &rt.rt_gateway, 1, &r);
				// The next hop must be a single host, so an address that resolves as a network is
				// refused.
				if (r == 1)
					px_error_msg_and_die("gateway %s is a NETWORK", value);
				rt.rt_flags |= RTF_GATEWAY;
				have_gateway = true;
				break;
			}
			case KW_MSS:
				rt.rt_flags |= RTF_MSS;
				rt.rt_mss = xatoul_range(value, 64, 32768);
				break;
			case KW_WINDOW:
				rt.rt_flags |= RTF_WINDOW;
				rt.rt_window = xatoul_range(value, 128, 2147483647);
				break;
			case KW_IRTT:
				rt.rt_flags |= RTF_IRTT;
				rt.rt_irtt = (unsigned short)(xatoul(value) * (uint32_t)(sysconf(_SC_CLK_TCK) / 100));
				break;
			default: // KW_DEVICE
				if (device)
					px_show_usage();
				device = value;
			}
			continue;
		}
		// A bare word names the device, but only as the last word.
		if (args[1] || device)
			px_show_usage();
		device = *args;
	}
	// A reject route sends nothing out, so it can hang on the loopback device when none is named.
	if ((rt.rt_flags & RTF_REJECT) && !device)
		device = "lo";
	rt.rt_dev = (char *)device;

	uint32_t m = ntohl(mask->sin_addr.s_addr);
	if (m) {
		if (rt.rt_flags & RTF_HOST)
			px_error_msg_and_die("netmask %.8x and host route conflict", m);
		uint32_t k = ~m;
		if (k & (k + 1))
			px_error_msg_and_die("bogus netmask %s", inet_ntoa(mask->sin_addr));
		if (k & ntohl(((struct sockaddr_in *)&rt.rt_dst)->sin_addr.s_addr))
			px_error_msg_and_die("netmask and route address conflict");
	}
	// A host route matches one address, so its mask is all ones. This comes after the checks
	// above, which would take such a mask for a conflict with the host flag.
	if (add && (rt.rt_flags & RTF_HOST)) {
		mask->sin_family = AF_INET;
		mask->sin_addr.s_addr = INADDR_NONE;
	}
	int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
	if (ioctl(fd, add ? SIOCADDRT : SIOCDELRT, &rt) < 0)
		px_perror_msg_and_die("SIOC[ADD|DEL]RT");
}

int route_main(int argc, char **argv)
{
	// Must run before getopt32, which would read -net as the letters n, e and t. set_route looks
	// for the # spelling.
	for (char **p = argv + 1; *p; p++)
		if (strcmp(*p, "-net") == 0 || strcmp(*p, "-host") == 0)
			**p = '#';
	char *family = nullptr;
	uint32_t opts = getopt32(argc, argv, route_opts, &family);
	if ((opts & opt_bit(route_opts, 'A')) && strcmp(family, "inet") != 0)
		px_show_usage();
	argv += optind;
	if (!*argv) {
		px_displayroutes((opts & opt_bit(route_opts, 'n')) ? RESOLVE_NUMERIC : 0,
			opts & opt_bit(route_opts, 'e'));
		fflush_stdout_and_exit(0);
	}
	// Anything but "delete" or "del" has to be "add", and at least one word must follow it.
	bool add = strcmp(*argv, "add") == 0;
	if ((!add && strcmp(*argv, "del") != 0 && strcmp(*argv, "delete") != 0) || !argv[1])
		px_show_usage();
	set_route(argv + 1, add);
	return 0;
}
