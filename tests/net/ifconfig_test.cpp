// ifconfig in a namespace of its own: changes checked with iproute2 and the
// kernel's /sys view, the listing checked against /proc/net/dev, the
// kernel's values and net-tools' ifconfig.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/netlab.h"

namespace {

// User-mode emulation passes the queue-length request unconverted and
// converts its answer as a 16-bit field: right for a target of this
// little-endian host's byte order, wrong for a big-endian one.
bool qlen_garbled_by_emulator()
{
	// An answer of 1000 arrives as the bytes E8 03 00 00. Swapping just the first two gives 03 E8
	// 00 00, which a big-endian program reads as 0x03E80000.
	return px_emulated() && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
}

// Gives each test a namespace holding both ends of a veth pair, va and vb. Tests change an
// interface through ifconfig() and read the result back through sys(), flags() and addr_show(),
// which ask /sys and iproute2 instead of trusting the program's own listing.
class IfconfigLab : public netlab_host_test {
protected:
	const char *host_name() const override { return "h"; }
	void SetUp() override
	{
		netlab_host_test::SetUp();
		// The lines below need the namespace, and a failed assertion in the base SetUp does not
		// stop this function by itself.
		if (set_up_failed())
			return;
		// No IPv6 chatter: the counters stay still between two reads.
		ASSERT_TRUE(netlab::in(ns, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
		ASSERT_TRUE(netlab::link(ns, "va", "", ns, "vb", ""));
	}
	// The words follow the program name as separate arguments; an empty list runs a bare ifconfig,
	// which lists the interfaces that are up.
	run_result ifconfig(const std::vector<std::string> &words)
	{
		std::vector<std::string> argv = {"ifconfig"};
		argv.insert(argv.end(), words.begin(), words.end());
		return netlab::run(ns, argv);
	}
	std::string sys(const std::string &iface, const std::string &file)
	{
		std::string v = netlab::capture(ns, "cat /sys/class/net/" + iface + "/" + file);
		// Files in /sys end in a newline, which would spoil whole-value comparisons and the text
		// built from them. The empty test comes first because back() on an empty string is
		// undefined.
		while (!v.empty() && v.back() == '\n')
			v.pop_back();
		return v;
	}
	// Base 0 lets strtoul read the 0x form that /sys prints. Text without a number gives 0, which
	// looks like an interface with every flag clear.
	unsigned long flags(const std::string &iface) { return strtoul(sys(iface, "flags").c_str(), nullptr, 0); }
	std::string addr_show(const std::string &iface)
	{
		// With -o each address takes one line, so its prefix, broadcast address and label can be
		// found together.
		return netlab::capture(ns, "ip -4 -o addr show dev " + iface);
	}
};

TEST_F(IfconfigLab, AddressMaskAndUpInCommandLineOrder)
{
	run_result r = ifconfig({"va", "10.61.0.1", "netmask", "255.255.255.0", "up"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(addr_show("va").find("inet 10.61.0.1/24 brd 10.61.0.255"), std::string::npos) << addr_show("va");
	EXPECT_TRUE(flags("va") & 0x1);

	// Each word is one request, in order: the address and its flag change,
	// the netmask, then the flag change of "up".
	if (!px_emulated() && lab_sh("command -v strace >/dev/null")) {
		std::string log = lab.tag + ".strace";
		std::string trace = "/tmp/" + log;
		lab_sh("ip netns exec " + ns + " strace -o " + trace + " -e trace=ioctl " + px_binary() +
		       " ifconfig va 10.61.0.3 netmask 255.255.0.0 up");
		// grep -o prints one request name per line and tr turns each newline into a space, which
		// is why the expected text ends in a space.
		std::string calls = px_capture("grep -o 'SIOC[A-Z]*' " + trace + " | tr '\\n' ' '");
		unlink(trace.c_str());
		EXPECT_EQ(calls, "SIOCSIFADDR SIOCGIFFLAGS SIOCSIFFLAGS SIOCSIFNETMASK SIOCGIFFLAGS SIOCSIFFLAGS ");
	}
	// "inet" is passed over.
	r = ifconfig({"va", "inet", "10.62.0.1"});
	ASSERT_EQ(r.status, 0) << r.err;
	// No netmask is given here, so the kernel's default for a 10.x address, /8, shows that nothing
	// was sent beyond the address and its flag change.
	EXPECT_NE(addr_show("va").find("inet 10.62.0.1/8"), std::string::npos) << addr_show("va");
}

TEST_F(IfconfigLab, KeywordsChangeTheKernelState)
{
	// The address has to exist before the broadcast change at the end of the test, and it survives
	// the "down" row.
	ASSERT_EQ(ifconfig({"va", "10.61.0.1", "netmask", "255.255.255.0"}).status, 0);
	// All rows act on the same interface, so their order counts: a flag is moved one way and then
	// back, as with promisc and -promisc. 0x80 is the kernel's no-ARP flag, so "-arp" sets the bit
	// and "arp" clears it. The MTU 0x500 reads back as 5 * 256 = 1280, and hardware addresses come
	// back in lower case with two digits per octet.
	struct {
		std::vector<std::string> words;
		const char *file;    // below /sys/class/net/va, or null for a flag
		const char *value;   // expected text, or the flag bit
		bool set;            // for a flag: set or clear
	} cases[] = {
		{{"mtu", "1400"}, "mtu", "1400", true},
		{{"mtu", "0x500"}, "mtu", "1280", true},
		{{"txqueuelen", "77"}, "tx_queue_len", "77", true},
		{{"hw", "ether", "02:1:22:33:44:5f"}, "address", "02:01:22:33:44:5f", true},
		{{"hw", "ether", "0211223344AA"}, "address", "02:11:22:33:44:aa", true},
		{{"-arp"}, nullptr, "0x80", true},
		{{"arp"}, nullptr, "0x80", false},
		{{"promisc"}, nullptr, "0x100", true},
		{{"-promisc"}, nullptr, "0x100", false},
		{{"allmulti"}, nullptr, "0x200", true},
		{{"-allmulti"}, nullptr, "0x200", false},
		{{"dynamic"}, nullptr, "0x8000", true},
		{{"-dynamic"}, nullptr, "0x8000", false},
		{{"-multicast"}, nullptr, "0x1000", false},
		{{"multicast"}, nullptr, "0x1000", true},
		{{"up"}, nullptr, "0x1", true},
		{{"down"}, nullptr, "0x1", false},
	};
	for (const auto &c : cases) {
		// The setting would reach the kernel garbled, so the value read from /sys would say
		// nothing about the program.
		if (qlen_garbled_by_emulator() && c.words[0] == "txqueuelen")
			continue;
		std::vector<std::string> words = {"va"};
		words.insert(words.end(), c.words.begin(), c.words.end());
		run_result r = ifconfig(words);
		ASSERT_EQ(r.status, 0) << c.words[0] << ": " << r.err;
		if (c.file) {
			EXPECT_EQ(sys("va", c.file), c.value) << c.words[0];
		} else {
			// The mask is kept as text so that one column serves both kinds of row; base 0 turns
			// "0x80" into 128.
			unsigned long bit = strtoul(c.value, nullptr, 0);
			EXPECT_EQ((flags("va") & bit) != 0, c.set) << c.words[0];
		}
	}
	ASSERT_EQ(ifconfig({"va", "broadcast", "10.61.0.200"}).status, 0);
	EXPECT_NE(addr_show("va").find("brd 10.61.0.200"), std::string::npos) << addr_show("va");
}

TEST_F(IfconfigLab, Failures)
{
	// Starting from /8 makes the /16 at the end of the test proof that a request from the table
	// took effect.
	ASSERT_EQ(ifconfig({"va", "10.61.0.1", "netmask", "255.0.0.0"}).status, 0);
	// The message names the request that failed, which shows how far the command got: "nosuch0 up"
	// stops at reading the flags, while an address for nosuch0 stops at setting it. The long name
	// has 21 characters, and the kernel's name field holds 15 and a NUL. An MTU of "abc" is turned
	// down by the kernel, not by the parser.
	struct {
		std::vector<std::string> words;
		const char *message;
	} cases[] = {
		{{"va", "-up"}, "ifconfig: bad: '-up'\n"},
		{{"va", "-mtu", "1400"}, "ifconfig: bad: '-mtu'\n"},
		{{"va", "-netmask", "255.0.0.0"}, "ifconfig: bad: '-netmask'\n"},
		{{"va", "metric", "2"}, "ifconfig: SIOCSIFMETRIC: Operation not supported\n"},
		{{"va", "mtu", "0"}, "ifconfig: SIOCSIFMTU: Invalid argument\n"},
		{{"va", "mtu", "abc"}, "ifconfig: SIOCSIFMTU: Invalid argument\n"},
		{{"va", "hw", "ether", "00:11:22:33:44"}, "ifconfig: invalid hw-addr 00:11:22:33:44\n"},
		{{"va", "hw", "ether", "00:11:22:33:44:55:"}, "ifconfig: invalid hw-addr 00:11:22:33:44:55:\n"},
		{{"va", "hw", "ax25", "00:11"}, "Usage: ifconfig"},
		{{"va", "hw", "ether"}, "Usage: ifconfig"},
		{{"va", "mtu"}, "Usage: ifconfig"},
		{{"va", "10.61.0.1", "netmask", "255.255.0.0", "netmask", "255.255.255.0"}, "Usage: ifconfig"},
		{{"nosuch0", "up"}, "ifconfig: SIOCGIFFLAGS: No such device\n"},
		{{"nosuch0", "10.61.0.9"}, "ifconfig: SIOCSIFADDR: No such device\n"},
		{{"a-name-longer-than-15", "up"}, "ifconfig: interface name 'a-name-longer-than-15' is too long\n"},
	};
	for (const auto &c : cases) {
		run_result r = ifconfig(c.words);
		// Every row has at least two words, so words[1] exists and can label a failure.
		EXPECT_EQ(r.status, 1) << c.words[1];
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.words[1] << ": " << r.err;
	}
	// The requests before the repeated netmask stay in effect; the second
	// netmask was never sent.
	EXPECT_NE(addr_show("va").find("inet 10.61.0.1/16"), std::string::npos) << addr_show("va");
}

TEST_F(IfconfigLab, AliasesAndTheirDeletionForm)
{
	ASSERT_EQ(ifconfig({"va", "10.61.0.1", "up"}).status, 0);
	ASSERT_EQ(ifconfig({"va:1", "10.61.1.1"}).status, 0);
	EXPECT_NE(addr_show("va").find("10.61.1.1/8"), std::string::npos);
	// An alias is a label on one of va's addresses, not a device, so it is looked up under va.
	EXPECT_NE(addr_show("va").find("va:1"), std::string::npos) << addr_show("va");

	run_result all = ifconfig({});
	ASSERT_EQ(all.status, 0) << all.err;
	// The name is padded to 16 columns, so the blanks are part of the text sought.
	size_t at = all.out.find("va:1            Link encap:Ethernet");
	ASSERT_NE(at, std::string::npos) << all.out;
	// A block ends at the first blank line. Should there be none, the count becomes huge and
	// substr stops at the end of the text.
	std::string block = all.out.substr(at, all.out.find("\n\n", at) - at);
	EXPECT_NE(block.find("inet addr:10.61.1.1  Bcast:10.255.255.255  Mask:255.0.0.0"), std::string::npos) << block;
	EXPECT_EQ(block.find("RX packets"), std::string::npos) << "an alias has no counters of its own: " << block;

	// A name with ':' that ends in '-' gets its address and no flag change.
	if (!px_emulated() && lab_sh("command -v strace >/dev/null")) {
		std::string trace = "/tmp/" + lab.tag + ".strace";
		// The second name is the control: va:2 gets the address and then the flag change, while
		// va:1- must stop after the address.
		for (const char *name : {"va:1-", "va:2"}) {
			lab_sh("ip netns exec " + ns + " strace -o " + trace + " -e trace=ioctl " + px_binary() +
			       " ifconfig " + name + (std::string(name) == "va:2" ? " 10.61.3.1" : " 10.61.2.1"));
			std::string calls = px_capture("grep -o 'SIOC[A-Z]*' " + trace + " | tr '\\n' ' '");
			unlink(trace.c_str());
			EXPECT_EQ(calls, std::string(name) == "va:2" ? "SIOCSIFADDR SIOCGIFFLAGS SIOCSIFFLAGS " : "SIOCSIFADDR ")
				<< name;
		}
	}
}

// The block ifconfig prints for one interface, as the kernel's values say.
TEST_F(IfconfigLab, ListingMatchesTheKernelAndNetTools)
{
	ASSERT_EQ(ifconfig({"va", "10.61.0.1", "netmask", "255.255.255.0", "up"}).status, 0);
	// A veth end has carrier only while its peer is up, and without carrier the RUNNING in the
	// expected block would be missing.
	ASSERT_EQ(ifconfig({"vb", "up"}).status, 0);
	// Two frames out of va to a neighbour that never answers (no ARP).
	ASSERT_TRUE(netlab::in(ns, "ip neigh add 10.61.0.77 lladdr 02:00:00:00:00:77 dev va nud permanent"));
	// Nothing answers, so ping fails by design and its result is not checked. The permanent entry
	// above spares the ARP requests that would add to the packet count.
	netlab::in(ns, "ping -c 2 -i 0.2 -W 1 -q 10.61.0.77 >/dev/null");

	// This run, the /proc read below and net-tools' run must all see the same counters, so nothing
	// that sends through va may be put between them.
	run_result r = ifconfig({"va"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string mac = sys("va", "address");
	// /sys prints the address in lower case and the listing shows capitals. The cast matters
	// because toupper is undefined for a negative char.
	for (char &c : mac)
		c = (char)toupper((unsigned char)c);
	std::string dev = netlab::capture(ns, "grep va: /proc/net/dev");
	// The first eight values are receive columns and the last eight transmit: v[0] and v[8] are
	// bytes, v[1] and v[9] packets. Collisions (v[13]) come before carrier (v[14]) in the file but
	// after it in the listing. Values that sscanf does not fill stay 0.
	unsigned long long v[16] = {};
	sscanf(dev.c_str(), " va: %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
		&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
		&v[13], &v[14], &v[15]);
	// Works out the expected size text on its own: 1536 is divided once, leaving whole 1 and tenth
	// 512 * 10 / 1024 = 5, so it gives "1536 (1.5 KiB)". The tenth is cut, not rounded, so 2047
	// shows as 1.9. Below 1024 nothing is divided and the unit is a plain B; division stops at
	// TiB.
	auto scaled = [](unsigned long long n) {
		const char *unit[] = {"", "Ki", "Mi", "Gi", "Ti"};
		unsigned long long whole = n;
		unsigned tenth = 0, u = 0;
		while (u < 4 && whole >= 1024) {
			tenth = (unsigned)((whole % 1024) * 10 / 1024);
			whole /= 1024;
			u++;
		}
		return std::to_string(n) + " (" + std::to_string(whole) + "." + std::to_string(tenth) + " " + unit[u] + "B)";
	};
	// The whole block is compared, so the blanks at line ends and the empty line after it count as
	// well.
	std::string expect = "va              Link encap:Ethernet  HWaddr " + mac + "  \n"
		"          inet addr:10.61.0.1  Bcast:10.61.0.255  Mask:255.255.255.0\n"
		"          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
		"          RX packets:" + std::to_string(v[1]) + " errors:" + std::to_string(v[2]) + " dropped:" +
		std::to_string(v[3]) + " overruns:" + std::to_string(v[4]) + " frame:" + std::to_string(v[5]) + "\n"
		"          TX packets:" + std::to_string(v[9]) + " errors:" + std::to_string(v[10]) + " dropped:" +
		std::to_string(v[11]) + " overruns:" + std::to_string(v[12]) + " carrier:" + std::to_string(v[14]) + "\n"
		"          collisions:" + std::to_string(v[13]) + " txqueuelen:" + sys("va", "tx_queue_len") + " \n"
		"          RX bytes:" + scaled(v[0]) + "  TX bytes:" + scaled(v[8]) + "\n\n";
	std::string shown = r.out;
	if (qlen_garbled_by_emulator()) {
		// The value is the emulator's, not the applet's.
		auto drop_qlen = [](std::string &text) {
			// Cuts from the label up to the next blank. It is applied to both texts, so the rest
			// of the block is still compared exactly.
			size_t at = text.find("txqueuelen:");
			if (at != std::string::npos)
				text.erase(at, text.find(' ', at) - at);
		};
		drop_qlen(shown);
		drop_qlen(expect);
	}
	EXPECT_EQ(shown, expect);
	// Proves that the comparison above saw real traffic and not a row of zeros.
	EXPECT_EQ(v[9], 2u) << "the pings went out of va";

	// net-tools prints its own layout; the values agree.
	std::string peer = netlab::capture(ns, "ifconfig va");
	EXPECT_NE(peer.find("inet 10.61.0.1  netmask 255.255.255.0  broadcast 10.61.0.255"), std::string::npos) << peer;
	EXPECT_NE(peer.find("mtu 1500"), std::string::npos) << peer;
	EXPECT_NE(peer.find("RX packets " + std::to_string(v[1]) + "  bytes " + std::to_string(v[0])), std::string::npos) << peer;
	EXPECT_NE(peer.find("TX packets " + std::to_string(v[9]) + "  bytes " + std::to_string(v[8])), std::string::npos) << peer;

	// -a before a name changes nothing.
	run_result with_a = ifconfig({"-a", "va"});
	EXPECT_EQ(with_a.out, r.out);
}

TEST_F(IfconfigLab, OrderStateAndMissingInterfaces)
{
	// Made in an order other than their names'.
	ASSERT_TRUE(lab_sh("ip -n " + ns + " link add zz9 type veth peer name aa1"));
	// aa1 stays down on purpose: the bare listing must leave it out, while -a and its own name
	// must show it.
	ASSERT_EQ(ifconfig({"zz9", "up"}).status, 0);
	ASSERT_EQ(ifconfig({"va", "up"}).status, 0);
	ASSERT_EQ(ifconfig({"vb", "down"}).status, 0);

	run_result up = ifconfig({});
	ASSERT_EQ(up.status, 0) << up.err;
	std::vector<std::string> names;
	// Each block starts with the interface name up to the first blank and ends with an empty line,
	// so at moves two characters past the start of that "\n\n" to the next name. A last block
	// without one ends the loop.
	for (size_t at = 0; at < up.out.size();) {
		names.push_back(up.out.substr(at, up.out.find(' ', at) - at));
		size_t end = up.out.find("\n\n", at);
		at = end == std::string::npos ? up.out.size() : end + 2;
	}
	// The names come out sorted, without aa1 and vb, which are down.
	EXPECT_EQ(names, (std::vector<std::string>{"lo", "va", "zz9"})) << up.out;

	run_result all = ifconfig({"-a"});
	ASSERT_EQ(all.status, 0);
	size_t aa = all.out.find("aa1 "), lo = all.out.find("lo "), vb = all.out.find("vb "),
	       zz = all.out.find("zz9 ");
	ASSERT_NE(aa, std::string::npos) << all.out;
	// Position in the output stands for order: -a sorts by name too and mixes interfaces that are
	// down with those that are up.
	EXPECT_TRUE(aa < lo && lo < vb && vb < zz) << all.out;

	run_result down = ifconfig({"aa1"});
	EXPECT_EQ(down.status, 0);
	EXPECT_NE(down.out.find("aa1             Link encap:Ethernet"), std::string::npos) << down.out;
	// The line opens with BROADCAST because neither UP nor RUNNING is set on an interface that is
	// down.
	EXPECT_NE(down.out.find("          BROADCAST MULTICAST  MTU:1500  Metric:1\n"), std::string::npos) << down.out;

	run_result missing = ifconfig({"nosuch0"});
	EXPECT_EQ(missing.status, 1);
	EXPECT_EQ(missing.err, "ifconfig: nosuch0: error fetching interface information: Device not found\n");
	EXPECT_EQ(missing.out, "");
}

// /proc/net/dev replaced for one run, in a private mount namespace.
class IfconfigProcDev : public IfconfigLab {
protected:
	// Stays empty until SetUp gets past its skips, and TearDown relies on that to know whether
	// there is a directory to remove.
	std::string dir;
	void SetUp() override
	{
#ifdef __SANITIZE_ADDRESS__
		// The skip returns from SetUp at once, so neither the namespace nor the directory is made.
		GTEST_SKIP() << "the sanitizer runtime of the executable reads /proc, which these runs replace";
#endif
		IfconfigLab::SetUp();
		// A skip inside the base SetUp returns from that function alone, so it has to be passed on
		// here.
		if (IsSkipped())
			return;
		dir = px_make_temp_dir();
	}
	void TearDown() override
	{
		// GoogleTest calls TearDown after a skipped SetUp too, when no directory was made.
		if (!dir.empty())
			px_remove_tree(dir);
	}
	run_result with_dev(const std::string &content, const std::vector<std::string> &words)
	{
		// A private /proc holding only net/dev (a bind mount over the real
		// file would not outlive the exec).
		std::string mount = "mount -t tmpfs none /proc";
		// With empty content the new /proc has no net/dev at all, which is how a test makes
		// opening the file fail.
		if (!content.empty()) {
			// The content is first written outside /proc and copied in after the mount, because
			// the new tmpfs exists only inside the wrapped run.
			px_write_file(dir + "/dev", content);
			mount += " && mkdir /proc/net && cp " + dir + "/dev /proc/net/dev";
		}
		run_options o;
		// sh -c takes the first word after its script as $0 and the rest as $@, so the exec runs
		// the program with its arguments unchanged. The && chain keeps it from starting on the
		// real /proc if a mount or copy fails. Private propagation keeps the mount from spreading
		// to other namespaces.
		o.wrapper = {"ip", "netns", "exec", ns, "unshare", "-m", "--propagation", "private", "sh", "-c",
			mount + " && exec \"$0\" \"$@\""};
		o.no_stdin = true;
		std::vector<std::string> argv = {"ifconfig"};
		argv.insert(argv.end(), words.begin(), words.end());
		return px_run(argv, o);
	}
};

TEST_F(IfconfigProcDev, OlderLayoutsAndLargeCounters)
{
	const std::string head = "Inter-|   Receive                  |  Transmit\n";
	// The numbers within a row differ, so a value taken from the wrong column shows up. The sizes
	// are picked for their units: 5905580032 is 5.5 * 2^30 and 1099511627776 is 2^40. The packet
	// count 18446744073709551615 is 2^64 - 1, the largest a 64-bit counter can hold.
	struct {
		const char *what;
		std::string file;
		const char *rx, *tx, *bytes;
	} cases[] = {
		{"no byte counts", head + " face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n"
		                          "    lo:  5 1 2 3 4   6 7 8 9 10 11\n",
			"RX packets:5 errors:1 dropped:2 overruns:3 frame:4",
			"TX packets:6 errors:7 dropped:8 overruns:9 carrier:11\n          collisions:10 ",
			"RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)"},
		{"bytes, no compressed", head + " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls carrier\n"
		                                 "    lo:1536 5 1 2 3 4 100 6 7 8 9 10 11\n",
			"RX packets:5 errors:1 dropped:2 overruns:3 frame:4",
			"TX packets:6 errors:7 dropped:8 overruns:9 carrier:11\n          collisions:10 ",
			"RX bytes:1536 (1.5 KiB)  TX bytes:100 (100.0 B)"},
		{"every column", head + " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
		                         "    lo:5905580032 18446744073709551615 1 2 3 4 5 6 1099511627776 9 10 11 12 13 14 15\n",
			"RX packets:18446744073709551615 errors:1 dropped:2 overruns:3 frame:4",
			"TX packets:9 errors:10 dropped:11 overruns:12 carrier:14\n          collisions:13 ",
			"RX bytes:5905580032 (5.5 GiB)  TX bytes:1099511627776 (1.0 TiB)"},
	};
	for (const auto &c : cases) {
		// The interface must be one the namespace really has, since the rest of its block still
		// comes from the kernel.
		run_result r = with_dev(c.file, {"lo"});
		ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
		EXPECT_NE(r.out.find(c.rx), std::string::npos) << c.what << "\n" << r.out;
		EXPECT_NE(r.out.find(c.tx), std::string::npos) << c.what << "\n" << r.out;
		EXPECT_NE(r.out.find(c.bytes), std::string::npos) << c.what << "\n" << r.out;
	}
}

TEST_F(IfconfigProcDev, FailuresWhileListing)
{
	// A name the kernel does not know stops the whole listing there.
	run_result r = with_dev("h\nh bytes\n  ghost0: 1 2 3 4 5 6 7 8 9 10 11 12 13\n  lo: 1 2 3 4 5 6 7 8 9 10 11 12 13\n", {"-a"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "ifconfig: ghost0: error fetching interface information: Device not found\n");
	// lo follows ghost0 in the file, so empty output shows that the listing did not go on to it.
	EXPECT_EQ(r.out, "");

	// Without /proc/net/dev: a warning, then the interfaces from the
	// kernel's list, without counters.
	ASSERT_EQ(ifconfig({"va", "10.61.0.1", "up"}).status, 0);
	run_result none = with_dev("", {});
	EXPECT_EQ(none.status, 0) << none.err;
	EXPECT_EQ(none.err, "ifconfig: warning: cannot open /proc/net/dev, limiting output: No such file or directory\n");
	EXPECT_NE(none.out.find("va              Link encap:Ethernet"), std::string::npos) << none.out;
	// The listing still succeeds; leaving the counter lines out, not printing zeros, marks the
	// values as unknown.
	EXPECT_EQ(none.out.find("RX packets"), std::string::npos) << none.out;
}

} // namespace
