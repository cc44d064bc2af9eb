// arp between two namespaces: entries set and deleted, checked with
// iproute2's neighbour table; the listing compared with net-tools' arp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/netlab.h"

namespace {

// Sets, deletes, refuses and lists neighbour entries by running arp inside a throwaway namespace.
// SetUp builds the network for each test: va leads to a second namespace, while vc and vd are two
// ends of one pair in the first. arp() runs the program with the given words and neigh() reads the
// kernel's table through iproute2, so a change is judged by a different tool from the one that
// made it. The tests then match exit status, messages and table lines, and within a test later
// steps build on entries set earlier.
class ArpLab : public netlab_host_test {
protected:
	std::string other;
	const char *host_name() const override { return "h"; }
	void SetUp() override
	{
		netlab_host_test::SetUp();
		// A fatal failure in the base SetUp leaves just that function, so without this check the
		// lines below would run on a half-built lab.
		if (set_up_failed())
			return;
		other = lab.add("p");
		ASSERT_TRUE(netlab::link(ns, "va", "10.63.0.1/24", other, "vb", "10.63.0.2/24"));
		ASSERT_TRUE(lab_sh("ip -n " + ns + " link add vc type veth peer name vd"));
		ASSERT_TRUE(lab_sh("ip -n " + ns + " link set vc up && ip -n " + ns + " link set vd up"));
		netlab::etc_file(ns, "hosts", "127.0.0.1 localhost\n10.63.0.2 peerhost\n");
	}
	run_result arp(const std::vector<std::string> &words)
	{
		std::vector<std::string> argv = {"arp"};
		argv.insert(argv.end(), words.begin(), words.end());
		return netlab::run(ns, argv);
	}
	// The words in extra end the ip command; "proxy" lists the published entries, which the plain
	// listing leaves out.
	std::string neigh(const std::string &extra = "")
	{
		return netlab::capture(ns, "ip -4 neigh show " + extra);
	}
};

TEST_F(ArpLab, SetAndDelete)
{
	// Each row uses its own address, so an entry left by an earlier row cannot satisfy a later
	// search.
	struct {
		std::vector<std::string> words;
		const char *shows; // in ip neigh's listing afterwards
	} cases[] = {
		{{"-s", "10.63.0.5", "00:11:22:33:44:55"}, "10.63.0.5 dev va lladdr 00:11:22:33:44:55 PERMANENT"},
		{{"-s", "10.63.0.6", "00:11:22:33:44:56", "temp"}, "10.63.0.6 dev va lladdr 00:11:22:33:44:56 STALE"},
		// Short addresses are taken; the missing octets are zero.
		{{"-s", "10.63.0.7", "0:1:2"}, "10.63.0.7 dev va lladdr 00:01:02:00:00:00 PERMANENT"},
		{{"-H", "ether", "-i", "vc", "-s", "10.63.0.8", "02:aa:bb:cc:dd:ee"}, "10.63.0.8 dev vc lladdr 02:aa:bb:cc:dd:ee PERMANENT"},
		{{"-s", "10.63.0.9", "02:aa:bb:cc:dd:ef", "dev", "vd"}, "10.63.0.9 dev vd lladdr 02:aa:bb:cc:dd:ef PERMANENT"},
	};
	for (const auto &c : cases) {
		run_result r = arp(c.words);
		ASSERT_EQ(r.status, 0) << c.words[1] << ": " << r.err;
		EXPECT_NE(neigh().find(c.shows), std::string::npos) << c.shows << " in\n" << neigh();
	}
	// The interface's own address, published for another host.
	run_result pub = arp({"-Ds", "10.63.0.50", "va", "pub"});
	ASSERT_EQ(pub.status, 0) << pub.err;
	EXPECT_NE(neigh("proxy").find("10.63.0.50 dev va proxy"), std::string::npos) << neigh("proxy");

	run_result del = arp({"-d", "10.63.0.5"});
	EXPECT_EQ(del.status, 0) << del.err;
	EXPECT_EQ(neigh().find("10.63.0.5 "), std::string::npos) << neigh();
	// The kernel finds a published entry by its interface too.
	run_result del_pub = arp({"-i", "va", "-d", "10.63.0.50", "pub"});
	EXPECT_EQ(del_pub.status, 0) << del_pub.err;
	EXPECT_EQ(neigh("proxy").find("10.63.0.50"), std::string::npos) << neigh("proxy");

	// -s wins over -d.
	run_result both = arp({"-d", "-s", "10.63.0.5", "00:11:22:33:44:57"});
	EXPECT_EQ(both.status, 0) << both.err;
	// The entry was deleted above, so a line ending in :57 can only come from this run.
	EXPECT_NE(neigh().find("10.63.0.5 dev va lladdr 00:11:22:33:44:57 PERMANENT"), std::string::npos) << neigh();

	// The first element spells out its type because the list's element type is deduced from it;
	// bare braces alone would not compile.
	for (std::vector<std::string> words : {std::vector<std::string>{"-d", "10.63.0.99"},
		     {"-d", "10.63.0.99", "pub"}, {"-d", "10.63.0.99", "priv"}}) {
		run_result none = arp(words);
		// A missing entry gives 255 and a text on standard output, unlike the refusals below,
		// which give 1 and write to standard error.
		EXPECT_EQ(none.status, 255) << words.back() << ": " << none.err;
		EXPECT_EQ(none.out, "No ARP entry for 10.63.0.99\n") << words.back();
	}
}

TEST_F(ArpLab, Refusals)
{
	struct {
		std::vector<std::string> words;
		const char *message;
	} cases[] = {
		{{"-H", "ppp"}, "arp: ppp: hardware type without ARP support\n"},
		{{"-t", "loop", "-a"}, "arp: loop: hardware type without ARP support\n"},
		{{"-H", "tokenring"}, "arp: tokenring: unknown hardware type\n"},
		{{"-A", "inet6"}, "arp: inet6: unknown address family\n"},
		{{"-p", "unspec"}, "arp: unspec: kernel only supports 'inet'\n"},
		{{"-s"}, "arp: need host name\n"},
		{{"-d"}, "arp: need host name\n"},
		{{"-s", "10.63.0.5"}, "arp: need hardware address\n"},
		{{"-s", "10.63.0.5", "zz:11"}, "arp: invalid hardware address\n"},
		{{"-Ds", "10.63.0.5", "nosuch0"}, "arp: cant get HW-Address for 'nosuch0': No such device\n"},
		{{"-H", "ether", "-Ds", "10.63.0.5", "lo"}, "arp: protocol type mismatch\n"},
		{{"-s", "10.63.0.5", "00:11:22:33:44:55", "bogus"}, "Usage: arp"},
		{{"-s", "10.63.0.5", "00:11:22:33:44:55", "netmask"}, "Usage: arp"},
		{{"-s", "10.63.0.5", "00:11:22:33:44:55", "dev"}, "Usage: arp"},
		{{"-s", "10.99.0.5", "00:11:22:33:44:55"}, "arp: SIOCSARP: Network is unreachable\n"},
	};
	for (const auto &c : cases) {
		run_result r = arp(c.words);
		EXPECT_EQ(r.status, 1) << c.words.back();
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.words.back() << ": " << r.err;
	}
	// The two unsupported features only warn.
	run_result warn = arp({"-s", "10.63.0.5", "00:11:22:33:44:55", "dontpub", "auto"});
	EXPECT_EQ(warn.status, 0) << warn.err;
	EXPECT_EQ(warn.err, "arp: feature ATF_DONTPUB is not supported\narp: feature ATF_MAGIC is not supported\n");
}

TEST_F(ArpLab, ListingAsNetToolsShowsIt)
{
	ASSERT_TRUE(netlab::in(ns, "ping -c 1 -W 2 10.63.0.2 >/dev/null"));
	ASSERT_EQ(arp({"-s", "10.63.0.5", "00:11:22:33:44:55"}).status, 0);
	ASSERT_EQ(arp({"-s", "10.63.0.6", "00:11:22:33:44:66", "temp"}).status, 0);
	ASSERT_EQ(arp({"-s", "10.63.0.8", "02:aa:bb:cc:dd:ee", "dev", "vc"}).status, 0);

	run_result numeric = arp({"-n"});
	ASSERT_EQ(numeric.status, 0) << numeric.err;
	// The kernel lists its neighbour table in hash order, which can change
	// between two reads (a hidden entry that grows the table rehashes it).
	EXPECT_EQ(px_sorted_lines(numeric.out), px_sorted_lines(netlab::capture(ns, "arp -an")));
	EXPECT_NE(numeric.out.find("? (10.63.0.5) at 00:11:22:33:44:55 [ether] PERM on va\n"), std::string::npos)
		<< numeric.out;

	// Names where the hosts file has one, "?" elsewhere.
	run_result named = arp({"-a"});
	ASSERT_EQ(named.status, 0) << named.err;
	EXPECT_EQ(px_sorted_lines(named.out), px_sorted_lines(netlab::capture(ns, "arp -a")));
	EXPECT_NE(named.out.find("peerhost (10.63.0.2) at "), std::string::npos) << named.out;
	EXPECT_NE(named.out.find("? (10.63.0.6) at 00:11:22:33:44:66 [ether] on va\n"), std::string::npos) << named.out;

	// Filters.
	EXPECT_EQ(arp({"-n", "-i", "vc"}).out, "? (10.63.0.8) at 02:aa:bb:cc:dd:ee [ether] PERM on vc\n");
	EXPECT_EQ(arp({"-n", "10.63.0.5"}).out, "? (10.63.0.5) at 00:11:22:33:44:55 [ether] PERM on va\n");
	EXPECT_EQ(arp({"-n", "-i", "vd"}).out, "No match found in 4 entries\n");
	EXPECT_EQ(arp({"-n", "10.63.0.77"}).out, "No match found in 4 entries\n");
	EXPECT_EQ(px_sorted_lines(arp({"-A", "inet", "-n"}).out), px_sorted_lines(numeric.out));
}

} // namespace
