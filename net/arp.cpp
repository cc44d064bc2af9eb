// arp: lists the kernel's ARP cache, or adds or deletes one entry.
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <errno.h>
#include <cstdio>
#include <cstring>

#include "core/applets.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/xfuncs.h"
#include "net/interface.h"

// Works on the kernel's IPv4 ARP table in one of three ways: printing it from /proc/net/arp, or
// storing or deleting one entry through an ioctl. arp_main first settles the address family,
// hardware type, device and socket in G, and the workers read them from there. For a change, the
// words left after the options are consumed in order: the host, then the hardware address when
// storing, then keywords that adjust the request's flags. A "dev" keyword overwrites the device in
// G, so the device goes into the request only after the keywords have been read.
static constexpr const char arp_opts[] = "A:p:H:t:i:adnDsv";

struct arp_state {
	const aftype *ap;
	const hwtype *hw;
	// G.hw falls back to ether, so it cannot tell whether a type was asked for. Type filters and
	// checks apply only when this is set.
	bool hw_chosen;
	// An empty name means no device was given, and the listing then shows entries of all devices.
	char device[IFNAMSIZ];
	int fd;
};
static arp_state G;

static void parse_host(const char *host, struct sockaddr *sa)
{
	// A positive result is a success too: the inet parser returns 1 for "default" and for network
	// names.
	if (G.ap->input(host, sa) < 0)
		px_herror_msg_and_die("%s", host);
}

enum { WANT_PRIV = 1, WANT_PUB = 2 };

// The words after the host (and the hardware address); returns which
// entries a deletion wants.
static int apply_keywords(char **args, struct arpreq *req)
{
	// Stays 0 when neither "pub" nor "priv" appears; arp_del takes that as both, and arp_set
	// ignores the result.
	int want = 0;
	for (; *args; args++) {
		const char *w = *args;
		if (strcmp(w, "pub") == 0) {
			req->arp_flags |= ATF_PUBL;
			want |= WANT_PUB;
		} else if (strcmp(w, "priv") == 0) {
			req->arp_flags &= ~ATF_PUBL;
			want |= WANT_PRIV;
		} else if (strcmp(w, "temp") == 0) {
			// Clears a flag that both callers set beforehand, so the default flags must be in the
			// request before the keywords are applied.
			req->arp_flags &= ~ATF_PERM;
		} else if (strcmp(w, "trail") == 0) {
			req->arp_flags |= ATF_USETRAILERS;
		} else if (strcmp(w, "dontpub") == 0) {
			px_error_msg("feature ATF_DONTPUB is not supported");
		} else if (strcmp(w, "auto") == 0) {
			px_error_msg("feature ATF_MAGIC is not supported");
		} else if (strcmp(w, "dev") == 0) {
			// The value is consumed here and the loop's own step then moves past it; a missing
			// value ends in the usage text before the loop could run over the terminating null.
			if (!*++args)
				px_show_usage();
			copy_ifname(G.device, *args);
		} else if (strcmp(w, "netmask") == 0) {
			if (!*++args)
				px_show_usage();
			// A full mask describes a single host, so it leaves the request's mask and flag
			// untouched.
			if (strcmp(*args, "255.255.255.255") != 0) {
				parse_host(*args, &req->arp_netmask);
				req->arp_flags |= ATF_NETMASK;
			}
		} else {
			px_show_usage();
		}
	}
	return want;
}

static void fill_device(struct arpreq *req)
{
	// The kernel's field holds 15 characters and the NUL.
	safe_strncpy(req->arp_dev, G.device, sizeof(req->arp_dev));
}

static int arp_set(char **args)
{
	struct arpreq req = {};
	const char *host = *args++;
	parse_host(host, &req.arp_pa);
	const char *hwaddr = *args++;
	// When the address is missing, args already points past the terminating null, so this has to
	// stop before apply_keywords reads from it.
	if (!hwaddr)
		px_error_msg_and_die("need hardware address");
	// With -D the word is an interface name, and that interface's own hardware address is used for
	// the entry.
	if (option_mask32 & opt_bit(arp_opts, 'D')) {
		struct ifreq ifr = {};
		copy_ifname(ifr.ifr_name, hwaddr);
		if (ioctl(G.fd, SIOCGIFHWADDR, &ifr) < 0)
			px_perror_msg_and_die("cant get HW-Address for '%s'", hwaddr);
		if (G.hw_chosen && ifr.ifr_hwaddr.sa_family != G.hw->type)
			px_error_msg_and_die("protocol type mismatch");
		req.arp_ha = ifr.ifr_hwaddr;
	} else if (G.hw->input(hwaddr, &req.arp_ha) < 0) {
		px_error_msg_and_die("invalid hardware address");
	}
	req.arp_flags = ATF_PERM | ATF_COM;
	apply_keywords(args, &req);
	fill_device(&req);
	if (ioctl(G.fd, SIOCSARP, &req) < 0)
		px_perror_msg_and_die("SIOCSARP");
	return 0;
}

// Tries the private entry first and the published one second, and stops at the first deletion that
// succeeds. Returns 0 for a deletion and 255 when no entry was found.
static int arp_del(char **args)
{
	struct arpreq req = {};
	const char *host = *args++;
	parse_host(host, &req.arp_pa);
	if (G.hw_chosen)
		req.arp_ha.sa_family = (unsigned short)G.hw->type;
	req.arp_flags = ATF_PERM;
	int want = apply_keywords(args, &req);
	if (!want)
		want = WANT_PRIV | WANT_PUB;
	fill_device(&req);
	if (want & WANT_PRIV) {
		req.arp_flags &= ~ATF_PUBL;
		if (ioctl(G.fd, SIOCDARP, &req) == 0)
			return 0;
		// ENXIO means there is no such entry, which still leaves the published one to try; other
		// errors are final.
		if (errno != ENXIO)
			px_perror_msg_and_die("SIOCDARP(priv)");
		if (!(want & WANT_PUB)) {
			printf("No ARP entry for %s\n", host);
			return 255;
		}
	}
	req.arp_flags |= ATF_PUBL;
	if (ioctl(G.fd, SIOCDARP, &req) == 0)
		return 0;
	// Linux reports a missing published entry as ENOENT.
	if (errno != ENXIO && errno != ENOENT)
		px_perror_msg_and_die("SIOCDARP(pub)");
	printf("No ARP entry for %s\n", host);
	return 255;
}

static void arp_show(const char *host)
{
	char host_text[64] = "";
	// Socket addresses on the stack are read as IPv4 ones: aligned so.
	struct sockaddr_storage ss;
	auto *sa = (struct sockaddr *)&ss;
	if (host) {
		memset(&ss, 0, sizeof(ss));
		parse_host(host, sa);
		// The host goes through an address and back to text, so that a name can be compared with
		// the address column as a string.
		safe_strncpy(host_text, G.ap->sprint(sa, 1), sizeof(host_text));
	}
	file_owner fp(xfopen("/proc/net/arp", "r"));
	char line[128];
	// The first line holds the column headings.
	if (!fgets(line, sizeof(line), fp.fp))
		return;
	int entries = 0, shown = 0;
	while (fgets(line, sizeof(line), fp.fp)) {
		char ip[128], hwa[128], mask[128] = "-", dev[128] = "-";
		unsigned type, flags;
		// Four fields are enough, since mask and dev keep their "-" when the line ends early. A
		// shorter line ends the listing.
		if (sscanf(line, "%127s 0x%x 0x%x %127s %127s %127s\n", ip, &type, &flags, hwa, mask, dev) < 4)
			break;
		// Counted before the filters, so the closing message tells how many entries were looked
		// at.
		entries++;
		if ((G.hw_chosen && (int)type != G.hw->type) || (host && strcmp(ip, host_text) != 0) ||
			(G.device[0] && strcmp(dev, G.device) != 0))
			continue;
		const char *name = "?";
		if (!(option_mask32 & opt_bit(arp_opts, 'n'))) {
			memset(&ss, 0, sizeof(ss));
			const char *found = nullptr;
			if (G.ap->input(ip, sa) >= 0)
				found = G.ap->sprint(sa, RESOLVE_DEFAULT);
			// A failed lookup gives the numeric address back as its text; equal text therefore
			// means no name, and "?" stays.
			if (found && strcmp(found, ip) != 0)
				name = found;
		}
		printf("%s (%s) at ", name, ip);
		if (flags & ATF_COM) {
			const hwtype *xhw = get_hwntype((int)type);
			printf("%s [%s] ", hwa, xhw ? xhw->name : "ether");
		} else {
			printf((flags & ATF_PUBL) ? "* " : "<incomplete> ");
		}
		if (flags & ATF_NETMASK)
			printf("netmask %s ", mask);
		if (flags & ATF_PERM)
			printf("PERM ");
		if (flags & ATF_PUBL)
			printf("PUP ");
		if (flags & ATF_USETRAILERS)
			printf("TRAIL ");
		printf("on %s\n", dev);
		shown++;
	}
	// An empty table is reported only when a filter was given.
	if (!shown && (G.hw_chosen || host || G.device[0]))
		printf("No match found in %d entries\n", entries);
}

int arp_main(int argc, char **argv)
{
	G.ap = get_aftype("inet");
	if (!G.ap)
		px_error_msg_and_die("%s: %s not supported", "inet", "address family");
	char *family = nullptr, *family2 = nullptr, *type = nullptr, *type2 = nullptr, *device = nullptr;
	uint32_t opts = getopt32(argc, argv, arp_opts, &family, &family2, &type, &type2, &device);
	argv += optind;
	// The second option of each pair wins: -p over -A here, and -t over -H below.
	if (char *name = family2 ? family2 : family) {
		G.ap = get_aftype(name);
		if (!G.ap)
			px_error_msg_and_die("%s: unknown %s", name, "address family");
	}
	if (char *name = type2 ? type2 : type) {
		G.hw = get_hwtype(name);
		if (!G.hw)
			px_error_msg_and_die("%s: unknown %s", name, "hardware type");
		G.hw_chosen = true;
	}
	if (device)
		copy_ifname(G.device, device);
	// "unspec" passes the lookup above but has no parser, so it must be turned away before
	// parse_host calls through G.ap.
	if (G.ap->af != AF_INET)
		px_error_msg_and_die("%s: kernel only supports 'inet'", G.ap->name);
	if (!G.hw)
		G.hw = get_hwtype("ether");
	// The table rows with length 0 have no input function, which arp_set would otherwise call.
	if (G.hw->alen <= 0)
		px_error_msg_and_die("%s: %s without ARP support", G.hw->name, "hardware type");
	G.fd = xsocket(AF_INET, SOCK_DGRAM, 0);

	// Listing is the default; when both -s and -d are given, -s is carried out.
	if (!(opts & (opt_bit(arp_opts, 's') | opt_bit(arp_opts, 'd')))) {
		arp_show(*argv);
		return 0;
	}
	// Both workers read the first word without checking it.
	if (!*argv)
		px_error_msg_and_die("need host name");
	if (opts & opt_bit(arp_opts, 's'))
		return arp_set(argv);
	return arp_del(argv);
}
