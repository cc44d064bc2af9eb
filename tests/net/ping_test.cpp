// ping across a chain of namespaces and to a bridge's broadcast address
// (real duplicate replies).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/netlab.h"

namespace {

// Runs ping from ch.a and judges it by exit status, printed text and elapsed time. The tests use a
// far host one router away, an address on the near link that gives no answer, and finally a bridge
// built inside ch.r. Timing bounds are set so that one interval too many or too few falls outside
// them. Runs as an ordinary user and the broadcast run call netlab directly, because the ping
// helper is tied to ch.a and to the default user.
class PingLab : public netlab_chain_test {
protected:
	run_result ping(const std::vector<std::string> &words, long long *elapsed_ms = nullptr)
	{
		std::vector<std::string> argv = {"ping"};
		argv.insert(argv.end(), words.begin(), words.end());
		// The clock starts before the process does, so the result includes start-up time; upper
		// bounds in the tests leave room for that.
		long long start = test_now_ms();
		run_result r = netlab::run(ch.a, argv);
		if (elapsed_ms)
			*elapsed_ms = test_now_ms() - start;
		return r;
	}
};

TEST_F(PingLab, RepliesAndSummary)
{
	long long ms;
	// Two seconds apart: an interval waited after the last reply shows as
	// two seconds more, well above what a loaded machine adds.
	run_result r = ping({"-c", "3", "-i", "2000", "10.81.2.2"}, &ms);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	// The times vary, so a pattern is used, but regex_match must cover the whole output and any
	// extra line fails. A ttl of 63 is Linux's usual 64 less one router.
	std::regex expect(
		"PING 10\\.81\\.2\\.2 \\(10\\.81\\.2\\.2\\): 56 data bytes\n"
		"64 bytes from 10\\.81\\.2\\.2: seq=0 ttl=63 time=[0-9]+\\.[0-9] ms\n"
		"64 bytes from 10\\.81\\.2\\.2: seq=1 ttl=63 time=[0-9]+\\.[0-9] ms\n"
		"64 bytes from 10\\.81\\.2\\.2: seq=2 ttl=63 time=[0-9]+\\.[0-9] ms\n"
		"\n--- 10\\.81\\.2\\.2 ping statistics ---\n"
		"3 packets transmitted, 3 packets received, 0% packet loss\n"
		"round-trip min/avg/max = [0-9]+\\.[0-9]/[0-9]+\\.[0-9]/[0-9]+\\.[0-9] ms\n");
	EXPECT_TRUE(std::regex_match(r.out, expect)) << r.out;
	// The third reply ends the run; no further interval is waited.
	EXPECT_LT(ms, 5200) << "ping waited after the last reply";

	// With no data there is no room for a send time in the packet, so neither a time nor a
	// round-trip line is printed and the text can be compared exactly. The 8 bytes are the ICMP
	// header alone.
	run_result small = ping({"-c", "2", "-s", "0", "-i", "200", "10.81.2.2"});
	ASSERT_EQ(small.status, 0) << small.err;
	EXPECT_EQ(small.out,
		"PING 10.81.2.2 (10.81.2.2): 0 data bytes\n"
		"8 bytes from 10.81.2.2: seq=0 ttl=63\n"
		"8 bytes from 10.81.2.2: seq=1 ttl=63\n"
		"\n--- 10.81.2.2 ping statistics ---\n"
		"2 packets transmitted, 2 packets received, 0% packet loss\n");

	// With -q the reply lines go but the summary stays, and the source given by -I appears in the
	// first line. 100 data bytes have room for the time, so the round-trip line is back.
	run_result quiet = ping({"-q", "-v", "-c", "2", "-i", "200", "-s", "100", "-I", "10.81.1.1", "10.81.2.2"});
	ASSERT_EQ(quiet.status, 0) << quiet.err;
	EXPECT_TRUE(std::regex_match(quiet.out, std::regex(
		"PING 10\\.81\\.2\\.2 \\(10\\.81\\.2\\.2\\) from 10\\.81\\.1\\.1: 100 data bytes\n"
		"\n--- 10\\.81\\.2\\.2 ping statistics ---\n"
		"2 packets transmitted, 2 packets received, 0% packet loss\n"
		"round-trip min/avg/max = .* ms\n"))) << quiet.out;
}

TEST_F(PingLab, IntervalsAndSilence)
{
	long long ms;
	run_result fast = ping({"-c", "5", "-i", "200", "10.81.2.2"}, &ms);
	ASSERT_EQ(fast.status, 0) << fast.err;
	EXPECT_NE(fast.out.find("seq=4 "), std::string::npos) << fast.out;
	// Five requests have four gaps: 4 x 200 ms is 800 ms, while the default second would take at
	// least 4000 ms.
	EXPECT_LT(ms, 3200) << "five requests 200 ms apart, not the default second";

	// Nobody answers: the summary one interval after the only request.
	run_result none = ping({"-c", "1", "10.81.1.99"}, &ms);
	EXPECT_EQ(none.status, 1);
	EXPECT_EQ(none.out,
		"PING 10.81.1.99 (10.81.1.99): 56 data bytes\n"
		"\n--- 10.81.1.99 ping statistics ---\n"
		"1 packets transmitted, 0 packets received, 100% packet loss\n");
	// One default interval is 1000 ms; the 50 ms less allow for clock rounding.
	EXPECT_GE(ms, 950);

	for (const char *bad : {"-5", "-1000"}) {
		run_result r = ping({"-c", "2", "-i", bad, "10.81.2.2"}, &ms);
		EXPECT_EQ(r.status, 1) << bad;
		EXPECT_EQ(r.err, std::string("ping: bad interval '") + bad + "'\n");
		// Not even the "PING ..." heading may appear, so the interval has to be checked before the
		// first output.
		EXPECT_EQ(r.out, "") << "refused before anything is sent";
	}
}

TEST_F(PingLab, RefusalsAndRights)
{
	// Messages are searched for as substrings, so "Usage: ping" stands for the whole usage text. A
	// size of 65535 passes the range check, but with 8 bytes of ICMP and 20 of IP header it
	// exceeds what an IPv4 packet can hold, so that refusal comes from the kernel at sendto.
	struct {
		std::vector<std::string> words;
		const char *message;
	} cases[] = {
		{{"-c", "1"}, "Usage: ping"},
		{{"-c", "1", "10.81.2.2", "10.81.2.1"}, "Usage: ping"},
		{{"-s", "70000", "10.81.2.2"}, "ping: number 70000 is not in 0..65535 range\n"},
		{{"-I", "a0", "10.81.2.2"}, "ping: bad address 'a0'\n"},
		{{"-c", "1", "-s", "65535", "10.81.2.2"}, "ping: sendto: Message too long\n"},
	};
	for (const auto &c : cases) {
		run_result r = ping(c.words);
		EXPECT_EQ(r.status, 1) << c.words.back();
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
	run_result user = netlab::run_unprivileged(ch.a, {"ping", "-c", "1", "10.81.2.2"});
	EXPECT_EQ(user.status, 1);
	EXPECT_EQ(user.err, "ping: permission denied. (are you root?)\n");
	// Set-user-id rights do not let a user flood.
	run_result fast = netlab::run_unprivileged(ch.a, {"ping", "-c", "1", "-i", "10", "10.81.2.2"});
	// The same user gets the interval message here instead of "permission denied", so the interval
	// must be judged first.
	EXPECT_EQ(fast.status, 1);
	EXPECT_EQ(fast.err, "ping: bad interval '10': below 200 ms only for root\n");
}

TEST_F(PingLab, BroadcastDuplicates)
{
	// A bridge in r with two more hosts on it that answer broadcasts.
	std::string h1 = lab.add("h1"), h2 = lab.add("h2");
	ASSERT_TRUE(lab_sh("ip -n " + ch.r + " link add br0 type bridge && ip -n " + ch.r +
		" addr add 10.82.0.1/24 dev br0 && ip -n " + ch.r + " link set br0 up"));
	for (const std::string &h : {h1, h2}) {
		std::string addr = h == h1 ? "10.82.0.2/24" : "10.82.0.3/24";
		std::string port = h == h1 ? "p1" : "p2";
		ASSERT_TRUE(netlab::link(h, "e0", addr, ch.r, port, ""));
		ASSERT_TRUE(lab_sh("ip -n " + ch.r + " link set " + port + " master br0"));
		// Linux ignores broadcast echo requests by default; without this setting neither host
		// would answer.
		ASSERT_TRUE(netlab::in(h, "sysctl -qw net.ipv4.icmp_echo_ignore_broadcasts=0"));
	}
	// The ping starts in ch.r, which has the bridge's own address, so the broadcast goes straight
	// out of br0.
	run_result r = netlab::run(ch.r, {"ping", "-c", "3", "-i", "300", "10.82.0.255"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(" (DUP!)\n"), std::string::npos) << r.out;
	std::smatch m;
	ASSERT_TRUE(std::regex_search(r.out, m, std::regex("3 packets transmitted, 3 packets received, ([0-9]+) duplicates, 0% packet loss\n")))
		<< r.out;
	// Two hosts answering three requests make six replies, three of them duplicates. The run may
	// end on the first answer to the last request, before the second host's answer is read, so
	// only two are certain.
	EXPECT_GE(std::stoi(m[1]), 2) << r.out;
	// Every request got its first answer from one of the two hosts.
	for (const char *seq : {"seq=0 ", "seq=1 ", "seq=2 "})
		EXPECT_NE(r.out.find(seq), std::string::npos) << seq;
}

} // namespace
