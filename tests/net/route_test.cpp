// route in a namespace of its own: routes added and deleted, checked with
// iproute2; the listing compared with net-tools' route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/netlab.h"

namespace {

class RouteLab : public netlab_host_test {
protected:
	const char *host_name() const override { return "r"; }
	void SetUp() override
	{
		netlab_host_test::SetUp();
		// A failure in the base SetUp returns only from that function, so it has to be asked for
		// here before the namespace is used.
		if (set_up_failed())
			return;
		ASSERT_TRUE(netlab::link(ns, "va", "10.62.0.1/24", ns, "vb", "10.64.0.1/24"));
		// Names of networks for the name lookups, one longer than a column.
		netlab::etc_file(ns, "networks", "averyveryverylongnet\t10.70.0.0\nlabnet\t10.71.0.0\n");
	}
	run_result route(const std::vector<std::string> &words)
	{
		std::vector<std::string> argv = {"route"};
		argv.insert(argv.end(), words.begin(), words.end());
		return netlab::run(ns, argv);
	}
	// Read through iproute2, so that a mistake in route's own listing cannot hide a wrong route.
	std::string routes() { return netlab::capture(ns, "ip -4 route show table main"); }
};

TEST_F(RouteLab, AddAndDelete)
{
	// Each expected line runs to its newline, including the space ip prints before it, so an
	// unwanted attribute at the end fails the match. A /32 network is shown by ip without its
	// prefix length. For the MSS, 1400 less 20 bytes of IP and 20 of TCP header gives 1360.
	struct {
		std::vector<std::string> words;
		const char *line; // in ip route's listing afterwards
	} cases[] = {
		{{"add", "default", "gw", "10.62.0.2"}, "default via 10.62.0.2 dev va \n"},
		{{"add", "-net", "10.70.0.0/16", "dev", "va"}, "10.70.0.0/16 dev va scope link \n"},
		{{"add", "-net", "10.77.0.0", "netmask", "255.255.0.0", "gw", "10.62.0.2"}, "10.77.0.0/16 via 10.62.0.2 dev va \n"},
		{{"add", "-host", "10.72.0.5", "va"}, "10.72.0.5 dev va scope link \n"},
		{{"add", "10.72.0.6", "gateway", "10.64.0.2"}, "10.72.0.6 via 10.64.0.2 dev vb \n"},
		{{"add", "-net", "10.73.0.0/32", "vb"}, "10.73.0.0 dev vb scope link \n"},
		{{"add", "-net", "10.74.0.0/16", "reject"}, "unreachable 10.74.0.0/16 scope host \n"},
		{{"add", "-net", "10.75.0.0/16", "metric", "5", "device", "va"}, "10.75.0.0/16 dev va scope link metric 5 \n"},
		{{"add", "-net", "10.76.0.0/16", "gw", "10.62.0.2", "window", "8192"}, "10.76.0.0/16 via 10.62.0.2 dev va window 8192 \n"},
		// A network by name; the kernel keeps the MSS less the headers.
		{{"add", "labnet", "netmask", "255.255.0.0", "gw", "10.62.0.3", "mss", "1400"}, "10.71.0.0/16 via 10.62.0.3 dev va advmss 1360 \n"},
	};
	for (const auto &c : cases) {
		run_result r = route(c.words);
		ASSERT_EQ(r.status, 0) << c.words[1] << ": " << r.err;
		EXPECT_NE(routes().find(c.line), std::string::npos) << c.line << "in\n" << routes();
	}
	// The first element names its type because the list's element type is deduced from it; the
	// plain braces after it cannot supply one. Both spellings, del and delete, are tried.
	for (std::vector<std::string> del : {std::vector<std::string>{"del", "default"},
		     {"delete", "-net", "10.70.0.0/16"}, {"del", "-host", "10.72.0.5"}}) {
		run_result r = route(del);
		EXPECT_EQ(r.status, 0) << del[1] << ": " << r.err;
	}
	std::string left = routes();
	EXPECT_EQ(left.find("default"), std::string::npos) << left;
	EXPECT_EQ(left.find("10.70.0.0/16"), std::string::npos) << left;
	EXPECT_EQ(left.find("10.72.0.5 "), std::string::npos) << left;
	// A route that no command named must survive the deletions.
	EXPECT_NE(left.find("10.71.0.0/16"), std::string::npos) << left;
}

TEST_F(RouteLab, Refusals)
{
	struct {
		std::vector<std::string> words;
		const char *message; // "Usage" for the usage text
	} cases[] = {
		{{"add", "10.0.0.0/33", "va"}, "route: number 33 is not in 0..32 range\n"},
		{{"add", "-net", "10.0.0.1", "netmask", "255.0.0.0", "va"}, "route: netmask and route address conflict\n"},
		{{"add", "-host", "10.0.0.1", "netmask", "255.0.0.0", "va"}, "route: netmask ff000000 and host route conflict\n"},
		{{"add", "-net", "10.0.0.0", "netmask", "255.0.255.0", "va"}, "route: bogus netmask 255.0.255.0\n"},
		{{"add", "-net", "10.1.0.0", "gw", "averyveryverylongnet"}, "route: gateway averyveryverylongnet is a NETWORK\n"},
		{{"add", "-net", "10.1.0.0/16", "mss", "10"}, "route: number 10 is not in 64..32768 range\n"},
		{{"add", "-net", "10.1.0.0/16", "window", "100"}, "route: number 100 is not in 128..2147483647 range\n"},
		{{"add", "-net", "10.1.0.0/16", "gw", "10.99.0.1"}, "route: SIOC[ADD|DEL]RT: Network is unreachable\n"},
		{{"del", "-net", "10.1.0.0/16"}, "route: SIOC[ADD|DEL]RT: No such process\n"},
		{{"add", "-net", "10.0.0.0/8", "netmask", "255.0.0.0"}, "Usage"},
		{{"add", "10.1.0.0/16", "gw", "10.62.0.2", "gw", "10.62.0.3"}, "Usage"},
		{{"add", "10.1.0.0/16", "va", "vb"}, "Usage"},
		{{"add", "10.1.0.0/16", "dev", "va", "dev", "vb"}, "Usage"},
		{{"add", "10.1.0.0/16", "metric"}, "Usage"},
		{{"add", "-net"}, "Usage"},
		{{"add"}, "Usage"},
		{{"flush", "all"}, "Usage"},
		{{"-A", "inet6"}, "Usage"},
	};
	for (const auto &c : cases) {
		run_result r = route(c.words);
		EXPECT_EQ(r.status, 1) << c.words.back();
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.words.back() << ": " << r.err;
		// "Usage" alone could match by chance, so the start of route's own usage line is required
		// too.
		if (std::string(c.message) == "Usage") {
			EXPECT_NE(r.err.find("Usage: route [{add|del|delete}]"), std::string::npos) << r.err;
		}
	}
}

TEST_F(RouteLab, ListingAsNetToolsShowsIt)
{
	for (std::vector<std::string> add : {std::vector<std::string>{"add", "default", "gw", "10.62.0.2"},
		     {"add", "-net", "10.70.0.0/16", "gw", "10.64.0.2", "metric", "3"},
		     {"add", "-host", "10.72.0.5", "gw", "10.62.0.9", "irtt", "200"},
		     {"add", "-net", "10.74.0.0/16", "reject"}, {"add", "-net", "10.71.0.0/16", "dyn", "va"}})
		ASSERT_EQ(route(add).status, 0) << add[1];

	// net-tools shows a reject route's columns as "-"; this route prints
	// the kernel's line as it is.
	const std::string reject_line = "10.74.0.0       0.0.0.0         255.255.0.0     !     0      0        0 *\n";
	// After the reject line is taken out of both listings the rest must be identical, including
	// headings, column widths and the order of routes.
	for (const char *opt : {"-n", "-ne"}) {
		run_result mine = route({opt});
		ASSERT_EQ(mine.status, 0) << mine.err;
		std::string peer = netlab::capture(ns, std::string("route ") + opt + " | grep -v ^10.74.0.0");
		std::string without_reject = mine.out;
		// The leading newline ties the match to the start of a line, so `at` is the end of the
		// line before.
		size_t at = without_reject.find("\n10.74.0.0 ");
		ASSERT_NE(at, std::string::npos) << mine.out;
		// Removes the line with its own newline and keeps the one before. With newlines at 100 and
		// 175, 75 characters from 101 to 175 go.
		without_reject.erase(at + 1, without_reject.find('\n', at + 1) - at);
		EXPECT_EQ(without_reject, peer) << opt;
	}
	EXPECT_NE(route({"-n"}).out.find(reject_line), std::string::npos) << route({"-n"}).out;

	// With names: 0.0.0.0 is "default" as a destination and "*" as a
	// gateway; networks by name, cut to the column.
	run_result named = route({});
	ASSERT_EQ(named.status, 0) << named.err;
	EXPECT_NE(named.out.find("default         10.62.0.2       0.0.0.0         UG    0      0        0 va\n"),
		std::string::npos) << named.out;
	// The 20-letter name is cut to 15 characters, which leaves one space before the next column.
	EXPECT_NE(named.out.find("averyveryverylo 10.64.0.2       255.255.0.0     UG    3      0        0 vb\n"),
		std::string::npos) << named.out;
	// The route added with "dyn" is listed with a plain U flag.
	EXPECT_NE(named.out.find("labnet          *               255.255.0.0     U     0      0        0 va\n"),
		std::string::npos) << named.out;
	EXPECT_NE(named.out.find("10.72.0.5       10.62.0.9       255.255.255.255 UGH   0      0        0 va\n"),
		std::string::npos) << named.out;
	// rfind with position 0 can match only at the start, so this is a prefix test.
	EXPECT_EQ(named.out.rfind("Kernel IP routing table\nDestination     Gateway         Genmask         Flags Metric Ref    Use Iface\n", 0), 0u);
	EXPECT_EQ(route({"-A", "inet", "-n"}).out, route({"-n"}).out);
}

} // namespace
