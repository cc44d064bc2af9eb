// traceroute across a chain of three namespaces, the middle one routing;
// unreachable answers made by nftables rules in the router.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/netlab.h"

namespace {

// Runs traceroute from the first namespace of a three-namespace chain and matches its whole
// printed output, its exit status and its error text. The fixture builds the chain and names the
// router in the client's hosts file. Tests then alter the router, by an nftables rule or a smaller
// MTU, before probing through it, so the change has to be in place before the run it affects. T is
// the pattern for one answered probe, such as "  0.123 ms", and is repeated once per probe
// expected on a hop line.
const std::string T = "  [0-9]+\\.[0-9]{3} ms";

class TracerouteLab : public netlab_chain_test {
protected:
	void SetUp() override
	{
		netlab_chain_test::SetUp();
		// A fatal failure or a skip in the base SetUp returns from that function alone, so without
		// this check the hosts file would be written for a chain that may not exist.
		if (IsSkipped() || HasFatalFailure())
			return;
		netlab::etc_file(ch.a, "hosts", "127.0.0.1 localhost\n10.81.1.2 router1\n");
	}
	// Callers pass the arguments alone; the program name is put in front here as argv[0].
	run_result traceroute(const std::vector<std::string> &words)
	{
		std::vector<std::string> argv = {"traceroute"};
		argv.insert(argv.end(), words.begin(), words.end());
		return netlab::run(ch.a, argv);
	}
	// A rule in the router's forward path for the run.
	void router_rule(const std::string &rule)
	{
		// The inner quotes keep the braces and the semicolon away from the shell, so nft receives
		// them. The kernel checks the TTL before the forward hook, so a probe that expires at the
		// router still gets its normal answer and the rule first shows at hop 2.
		ASSERT_TRUE(netlab::in(ch.r, "nft add table inet lab && nft add chain inet lab hop "
			"\"{ type filter hook forward priority 0; }\" && nft add rule inet lab hop " + rule)) << rule;
	}
};

TEST_F(TracerouteLab, UdpAndIcmpProbes)
{
	run_result r = traceroute({"10.81.2.2"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(std::regex_match(r.out, std::regex(
		"traceroute to 10\\.81\\.2\\.2 \\(10\\.81\\.2\\.2\\), 30 hops max, 38 byte packets\n"
		" 1  router1 \\(10\\.81\\.1\\.2\\)" + T + T + T + "\n"
		" 2  10\\.81\\.2\\.2 \\(10\\.81\\.2\\.2\\)" + T + T + T + "\n"))) << r.out;

	// With -l each time is followed by the TTL of the answer: 64 from the router next door, 63
	// from the destination, whose answer has crossed one router. The trailing 60 is the packet
	// length that the header line repeats.
	run_result icmp = traceroute({"-I", "-n", "-q", "2", "-l", "10.81.2.2", "60"});
	ASSERT_EQ(icmp.status, 0) << icmp.err;
	EXPECT_TRUE(std::regex_match(icmp.out, std::regex(
		"traceroute to 10\\.81\\.2\\.2 \\(10\\.81\\.2\\.2\\), 30 hops max, 60 byte packets\n"
		" 1  10\\.81\\.1\\.2" + T + " \\(64\\)" + T + " \\(64\\)\n"
		" 2  10\\.81\\.2\\.2" + T + " \\(63\\)" + T + " \\(63\\)\n"))) << icmp.out;

	// The run stops at the router because of -m 1, and the status is still 0 although the
	// destination was not reached.
	run_result limited = traceroute({"-n", "-m", "1", "-f", "1", "-q", "1", "-p", "40000", "10.81.2.2"});
	ASSERT_EQ(limited.status, 0) << limited.err;
	EXPECT_TRUE(std::regex_match(limited.out, std::regex(
		"traceroute to 10\\.81\\.2\\.2 \\(10\\.81\\.2\\.2\\), 1 hops max, 38 byte packets\n"
		" 1  10\\.81\\.1\\.2" + T + "\n"))) << limited.out;

	run_result second = traceroute({"-n", "-f", "2", "-q", "1", "10.81.2.2"});
	ASSERT_EQ(second.status, 0) << second.err;
	// A dot does not match a newline in this regex grammar, so exactly one line, the header, may
	// come before hop 2. A printed hop 1 would fail the match.
	EXPECT_TRUE(std::regex_match(second.out, std::regex(".*\n 2  10\\.81\\.2\\.2" + T + "\n"))) << second.out;
}

TEST_F(TracerouteLab, UnreachableAnswers)
{
	struct {
		const char *reject;
		const char *mark;
	} cases[] = {
		{"host-unreachable", " !H"},
		{"net-unreachable", " !N"},
		{"admin-prohibited", " !A"},
		{"prot-unreachable", " !P"},
	};
	// Each pass adds one rule, probes, and deletes the table again. A rule left behind would come
	// first in the chain and answer in place of the next case's rule.
	for (const auto &c : cases) {
		router_rule(std::string("ip daddr 10.81.2.2 reject with icmp type ") + c.reject);
		run_result r = traceroute({"-n", "10.81.2.2"});
		ASSERT_EQ(r.status, 0) << c.reject << ": " << r.err;
		std::string m = std::string(c.mark);
		// The router answers for the destination; three such answers end
		// the run after their hop.
		EXPECT_TRUE(std::regex_match(r.out, std::regex(
			"traceroute to .*\n"
			" 1  10\\.81\\.1\\.2" + T + T + T + "\n"
			" 2  10\\.81\\.1\\.2" + T + m + T + m + T + m + "\n"))) << c.reject << "\n" << r.out;
		ASSERT_TRUE(netlab::in(ch.r, "nft delete table inet lab"));
	}

	// Silence: a star per probe, and the run goes on to the next hop.
	router_rule("ip daddr 10.81.2.2 drop");
	// Two probes each at hops 2 and 3 go unanswered, and -m 3 bounds the run. The wait of 2 is the
	// least that -w accepts, as the Refusals cases show.
	run_result quiet = traceroute({"-n", "-q", "2", "-w", "2", "-m", "3", "10.81.2.2"});
	ASSERT_EQ(quiet.status, 0) << quiet.err;
	EXPECT_TRUE(std::regex_match(quiet.out, std::regex(
		"traceroute to .*\n 1  10\\.81\\.1\\.2" + T + T + "\n 2  \\* \\*\n 3  \\* \\*\n"))) << quiet.out;
}

TEST_F(TracerouteLab, FragmentationNeeded)
{
	// A packet of 1200 bytes that may not be fragmented (-F) cannot leave by a link of 1000. At
	// hop 1 the TTL runs out before the size matters; at hop 2 the router reports the MTU, printed
	// as "!F-1000", and the run ends there.
	ASSERT_TRUE(lab_sh("ip -n " + ch.r + " link set r1 mtu 1000"));
	run_result r = traceroute({"-n", "-F", "-q", "1", "10.81.2.2", "1200"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(std::regex_match(r.out, std::regex(
		"traceroute to 10\\.81\\.2\\.2 \\(10\\.81\\.2\\.2\\), 30 hops max, 1200 byte packets\n"
		" 1  10\\.81\\.1\\.2" + T + "\n"
		" 2  10\\.81\\.1\\.2" + T + " !F-1000\n"))) << r.out;
}

TEST_F(TracerouteLab, Refusals)
{
	// The numeric cases sit just outside their ranges, such as 37 and 32769 for 38..32768. The
	// message is searched for as a part of the error output, so a usage text may go on after its
	// first words.
	struct {
		std::vector<std::string> words;
		const char *message;
	} cases[] = {
		{{"-f", "10", "-m", "5", "10.81.2.2"}, "traceroute: first ttl (10) may not be greater than max ttl (5)\n"},
		{{"10.81.2.2", "37"}, "traceroute: number 37 is not in 38..32768 range\n"},
		{{"10.81.2.2", "32769"}, "traceroute: number 32769 is not in 38..32768 range\n"},
		{{"-m", "256", "10.81.2.2"}, "traceroute: number 256 is not in 1..255 range\n"},
		{{"-w", "1", "10.81.2.2"}, "traceroute: number 1 is not in 2..86400 range\n"},
		{{"-q", "0", "10.81.2.2"}, "traceroute: number 0 is not in 1..2147483647 range\n"},
		{{"-g", "10.81.1.2", "10.81.2.2"}, "Usage: traceroute"},
		{{"10.81.2.2", "40", "x"}, "Usage: traceroute"},
		{{}, "Usage: traceroute"},
		{{"-i", "nosuch0", "10.81.2.2"}, "traceroute: can't find interface nosuch0\n"},
		{{"-s", "10.81.2.2", "-i", "a0", "10.81.2.2"}, "traceroute: 10.81.2.2 is not on interface a0\n"},
	};
	for (const auto &c : cases) {
		run_result r = traceroute(c.words);
		EXPECT_EQ(r.status, 1) << (c.words.empty() ? "" : c.words[0]);
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
	run_result ok = traceroute({"-n", "-q", "1", "-m", "1", "-s", "10.81.1.1", "-i", "a0", "10.81.2.2"});
	EXPECT_EQ(ok.status, 0) << ok.err;
	// rfind with position 0 tests for a prefix, so the hop lines after the header are left
	// unchecked.
	EXPECT_EQ(ok.out.rfind("traceroute to 10.81.2.2 (10.81.2.2) from 10.81.1.1, 1 hops max, 38 byte packets\n", 0), 0u)
		<< ok.out;

	// -s belongs to the super-user; refused before any socket.
	run_result user = netlab::run_unprivileged(ch.a, {"traceroute", "-s", "10.81.1.1", "10.81.2.2"});
	EXPECT_EQ(user.status, 1);
	EXPECT_EQ(user.err, "traceroute: -s 10.81.1.1: permission denied\n");
	// Without -s the same user gets as far as opening the socket, and the error comes from there.
	run_result raw = netlab::run_unprivileged(ch.a, {"traceroute", "10.81.2.2"});
	EXPECT_EQ(raw.status, 1);
	EXPECT_NE(raw.err.find("traceroute: socket: Operation not permitted"), std::string::npos) << raw.err;
}

} // namespace
