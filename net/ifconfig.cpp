// ifconfig: shows interfaces, or changes one interface word by word, each
// word one request to the kernel in command-line order.
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/sockaddr.h"
#include "lib/xfuncs.h"
#include "net/interface.h"

// Applies a series of settings to one interface, or hands over to display_interfaces when at most
// one word follows the optional -a. Each word is looked up in keywords: its row tells which forms
// exist and how an argument is read, and its position picks the request in setters. A word without
// a row is taken as the interface's address. Settings take effect one at a time, so those made
// before a failing word stay in force. All requests share one ifreq, whose name is filled in once
// and whose other contents each step overwrites.
enum : uint8_t {
	// Form bits: what the plain and the "-" form of a keyword do.
	N_CLR = 0x01,
	M_CLR = 0x02,
	N_SET = 0x04,
	M_SET = 0x08,
	N_ARG = 0x10,
	M_ARG = 0x20,
	// The two forms use separate bits, so masking a row with one of these leaves just what the
	// typed form does.
	PLAIN_FORMS = N_CLR | N_SET | N_ARG,
	MINUS_FORMS = M_CLR | M_SET | M_ARG,
	// Argument bits.
	A_CAST_RESOLVE = 0x01,
	// Without this bit the argument is a number; with it alone, a hardware address; together with
	// A_CAST_RESOLVE, a host name or address.
	A_CAST_SOCKADDR = 0x02,
	A_ARG_REQ = 0x10,
	A_NETMASK = 0x20,
	A_SET_AFTER = 0x40,
	A_COLON_CHK = 0x80,
	A_HOSTNAME = A_CAST_RESOLVE | A_CAST_SOCKADDR,
};

struct ifconfig_keyword {
	const char *name;
	uint8_t forms;
	uint8_t args;
	// The interface flags that the word sets or clears, or that are raised after its request when
	// A_SET_AFTER is present.
	uint16_t selector;
};

struct ifconfig_setter {
	const char *name;
	unsigned long request;
};

// The rows that take an argument come first, each paired with the setter
// of the same position; the last row stands for any other word.
static const ifconfig_keyword keywords[] = {
	{"metric", N_ARG, A_ARG_REQ, 0},
	{"mtu", N_ARG, A_ARG_REQ, 0},
	{"txqueuelen", N_ARG, A_ARG_REQ, 0},
	{"dstaddr", N_ARG, A_ARG_REQ | A_HOSTNAME, 0},
	{"netmask", N_ARG, A_ARG_REQ | A_HOSTNAME | A_NETMASK, 0},
	{"broadcast", N_ARG | M_CLR, A_ARG_REQ | A_HOSTNAME | A_SET_AFTER, IFF_BROADCAST},
	{"hw", N_ARG, A_ARG_REQ | A_CAST_SOCKADDR, 0},
	{"pointopoint", N_ARG | M_CLR, A_ARG_REQ | A_HOSTNAME | A_SET_AFTER, IFF_POINTOPOINT},
	{"arp", N_CLR | M_SET, 0, IFF_NOARP},
	{"trailers", N_CLR | M_SET, 0, IFF_NOTRAILERS},
	{"promisc", N_SET | M_CLR, 0, IFF_PROMISC},
	{"multicast", N_SET | M_CLR, 0, IFF_MULTICAST},
	{"allmulti", N_SET | M_CLR, 0, IFF_ALLMULTI},
	{"dynamic", N_SET | M_CLR, 0, IFF_DYNAMIC},
	{"up", N_SET, 0, IFF_UP | IFF_RUNNING},
	{"down", N_CLR, 0, IFF_UP},
	{nullptr, 0, A_HOSTNAME | A_SET_AFTER | A_COLON_CHK, IFF_UP | IFF_RUNNING},
};

static const ifconfig_setter setters[] = {
	{"SIOCSIFMETRIC", SIOCSIFMETRIC},
	{"SIOCSIFMTU", SIOCSIFMTU},
	{"SIOCSIFTXQLEN", SIOCSIFTXQLEN},
	{"SIOCSIFDSTADDR", SIOCSIFDSTADDR},
	{"SIOCSIFNETMASK", SIOCSIFNETMASK},
	{"SIOCSIFBRDADDR", SIOCSIFBRDADDR},
	{"SIOCSIFHWADDR", SIOCSIFHWADDR},
	{"SIOCSIFDSTADDR", SIOCSIFDSTADDR},
	{"SIOCSIFADDR", SIOCSIFADDR},
};

// Reads the current flags first so that the other bits survive the change. The answer overwrites
// the address or number held in ifr, so a setter's request must be made before this is called.
static void change_flags(int fd, struct ifreq *ifr, uint16_t selector, bool set)
{
	if (ioctl(fd, SIOCGIFFLAGS, ifr) < 0)
		px_perror_msg_and_die("SIOCGIFFLAGS");
	if (set)
		ifr->ifr_flags = (short)(ifr->ifr_flags | selector);
	else
		ifr->ifr_flags = (short)(ifr->ifr_flags & ~selector);
	if (ioctl(fd, SIOCSIFFLAGS, ifr) < 0)
		px_perror_msg_and_die("SIOCSIFFLAGS");
}

int ifconfig_main(int argc, char **argv)
{
	(void)argc;
	argv++;
	if (*argv && strcmp(*argv, "-a") == 0) {
		interface_opt_a = 1;
		argv++;
	}
	// A lone word is an interface to show; with none, the null passed on asks for the whole list.
	if (!*argv || !argv[1])
		return display_interfaces(*argv);

	int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr = {};
	const char *ifname = *argv++;
	copy_ifname(ifr.ifr_name, ifname);
	bool netmask_seen = false;

	for (; *argv; argv++) {
		const char *word = *argv;
		const char *key = word;
		uint8_t mask = PLAIN_FORMS;
		if (*key == '-') {
			key++;
			mask = MINUS_FORMS;
		}
		const ifconfig_keyword *kw = keywords;
		while (kw->name && strcmp(kw->name, key) != 0)
			kw++;
		const char *arg = word;
		if (kw->name) {
			// For "-arp", 0x2A & 0x09 leaves 0x08 (M_SET), so IFF_NOARP is set. For "-mtu" nothing
			// is left, and the word is refused.
			mask &= kw->forms;
			if (!mask)
				px_error_msg_and_die("bad: '%s'", word);
			// "-broadcast" and "-pointopoint" end here as well: their minus form only clears a
			// flag and takes no argument.
			if (!(mask & (N_ARG | M_ARG))) {
				change_flags(fd, &ifr, kw->selector, mask & (N_SET | M_SET));
				continue;
			}
			if (kw->args & A_NETMASK) {
				if (netmask_seen)
					px_show_usage();
				netmask_seen = true;
			}
			arg = *++argv;
			if (!arg)
				px_show_usage();
		}
		// "mtu" is row 1 and gets SIOCSIFMTU; the last row, 16, is brought down to 8 and gets
		// SIOCSIFADDR.
		const ifconfig_setter &setter = setters[kw - keywords < 8 ? kw - keywords : 8];

		// Metric, MTU and queue length share the same integer storage in ifreq, so one assignment
		// serves all three requests.
		if (!(kw->args & A_CAST_SOCKADDR)) {
			// The kernel judges the number; text that is none gives 0.
			ifr.ifr_mtu = (int)strtoul(arg, nullptr, 0);
		} else if (kw->args & A_CAST_RESOLVE) {
			// The family word is passed over without a request.
			if (strcmp(arg, "inet") == 0)
				continue;
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			// "default" leaves the address at 0.0.0.0.
			if (strcmp(arg, "default") != 0) {
				sock_address *lsa = xhost2sockaddr(arg, 0);
				sin.sin_addr = lsa->u.sin.sin_addr;
				free(lsa);
			}
			memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
		} else {
			// A hardware address takes two words after "hw": the class, which must be "ether", and
			// the address.
			if (strcmp(arg, "ether") != 0)
				px_show_usage();
			const char *hw = *++argv;
			if (!hw)
				px_show_usage();
			struct sockaddr sa = {};
			if (ether_input_strict(hw, &sa) < 0)
				px_error_msg_and_die("invalid hw-addr %s", hw);
			ifr.ifr_hwaddr = sa;
		}
		if (ioctl(fd, setter.request, &ifr) < 0)
			px_perror_msg_and_die("%s", setter.name);

		// For an alias name ending in "-", such as eth0:1-, the address request is made but the
		// interface is not brought up afterwards.
		if (kw->args & A_COLON_CHK) {
			size_t len = strlen(ifname);
			if (strchr(ifname, ':') && len && ifname[len - 1] == '-')
				continue;
		}
		if (kw->args & A_SET_AFTER)
			change_flags(fd, &ifr, kw->selector, true);
	}
	return 0;
}
