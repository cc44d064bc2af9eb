// ping and traceroute against a scripted responder: a TUN device in a
// namespace of its own whose far side is a child process that reads each
// packet the applet sends and writes back the answers a real network gives
// only rarely (another ICMP type carrying our identifier, replies without
// room for a time, two routers in one hop, an answer with TTL 1, a quoted
// header with options, unreachable answers for some probes only).
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "net/packets.h"
#include "tests/support/netlab.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t addr(const char *dotted)
{
	struct in_addr in;
	inet_aton(dotted, &in);
	return in.s_addr;
}

// An IPv4 packet from `src` to `dst` carrying an ICMP message (checksums
// filled); `options` bytes of IP options (zero: no options).
bytes ip_icmp(uint32_t src, uint32_t dst, bytes icmp, uint8_t ttl = 64, size_t options = 0)
{
	put_be16(&icmp[2], 0);
	put_be16(&icmp[2], inet_cksum(icmp));
	size_t h = 20 + options;
	bytes p(h, 0);
	p[0] = (uint8_t)(0x40 | (h / 4));
	put_be16(&p[2], (uint16_t)(h + icmp.size()));
	p[8] = ttl;
	p[9] = 1;
	memcpy(&p[12], &src, 4);
	memcpy(&p[16], &dst, 4);
	if (options)
		p[20] = 1; // no-operation options, then end of list
	put_be16(&p[10], inet_cksum({p.data(), h}));
	p.insert(p.end(), icmp.begin(), icmp.end());
	return p;
}

// An ICMP error quoting the start of `probe` (its IP header and 8 bytes),
// the quoted header padded with `quote_options` bytes of options.
bytes icmp_error(uint8_t type, uint8_t code, const bytes &probe, size_t quote_options = 0)
{
	bytes m = {type, code, 0, 0, 0, 0, 0, 0};
	size_t h = (size_t)(probe[0] & 15) * 4;
	bytes quote(probe.begin(), probe.begin() + (long)h);
	if (quote_options) {
		quote.insert(quote.end(), quote_options, 1);
		quote[0] = (uint8_t)(0x40 | ((h + quote_options) / 4));
	}
	quote.insert(quote.end(), probe.begin() + (long)h, probe.begin() + (long)std::min(probe.size(), h + 8));
	m.insert(m.end(), quote.begin(), quote.end());
	return m;
}

class Responder : public netlab_host_test {
protected:
	pid_t child = -1;
	const char *host_name() const override { return "u"; }
	void SetUp() override
	{
		if (access("/dev/net/tun", R_OK | W_OK) != 0)
			GTEST_SKIP() << "no /dev/net/tun";
		netlab_host_test::SetUp();
		if (set_up_failed())
			return;
		ASSERT_TRUE(netlab::in(ns, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
	}
	void TearDown() override
	{
		if (child > 0) {
			kill(child, SIGKILL);
			waitpid(child, nullptr, 0);
		}
	}
	// Starts the responder: `answer` gets every packet the namespace sends
	// out of tun0 and returns what comes back.  tun0 is 10.84.0.1/24.
	void respond(std::function<std::vector<bytes>(const bytes &)> answer)
	{
		int ready[2];
		ASSERT_EQ(pipe(ready), 0);
		child = fork();
		if (child == 0) {
			close(ready[0]);
			if (!netlab::enter(ns))
				_exit(1);
			int fd = open("/dev/net/tun", O_RDWR);
			struct ifreq ifr = {};
			ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
			strcpy(ifr.ifr_name, "tun0");
			if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0)
				_exit(1);
			if (write(ready[1], "r", 1) != 1)
				_exit(1);
			close(ready[1]);
			// Bounded: the test ends it, and it ends itself after a minute.
			alarm(60);
			uint8_t buf[2048];
			for (;;) {
				ssize_t n = read(fd, buf, sizeof(buf));
				if (n <= 0)
					_exit(0);
				for (const bytes &out : answer(bytes(buf, buf + n)))
					if (write(fd, out.data(), out.size()) < 0)
						_exit(1);
			}
		}
		close(ready[1]);
		char c;
		ASSERT_EQ(read(ready[0], &c, 1), 1) << "the responder could not make tun0";
		close(ready[0]);
		ASSERT_TRUE(lab_sh("ip -n " + ns + " addr add 10.84.0.1/24 dev tun0 && ip -n " + ns + " link set tun0 up"));
	}
};

TEST_F(Responder, PingSeesOtherTypesShortAndDuplicateReplies)
{
	respond([](const bytes &p) -> std::vector<bytes> {
		size_t h = (size_t)(p[0] & 15) * 4;
		if (p.size() < h + 8 || p[9] != 1 || p[h] != 8)
			return {};
		uint32_t src, dst;
		memcpy(&src, &p[12], 4);
		memcpy(&dst, &p[16], 4);
		bytes request(p.begin() + (long)h, p.end());
		uint16_t id = get_be16(&request[4]), seq = get_be16(&request[6]);
		bytes reply = request;
		reply[0] = 0;
		bytes other = {13, 0, 0, 0, 0, 0, 0, 0};
		put_be16(&other[4], id);
		bytes foreign = reply;
		put_be16(&foreign[4], (uint16_t)(id ^ 0x5555));
		std::vector<bytes> out = {
			ip_icmp(dst, src, other),
			ip_icmp(dst, src, foreign),
			// Behind IP options, then once more: a duplicate.
			ip_icmp(dst, src, reply, 63, 4),
			ip_icmp(dst, src, reply, 62),
		};
		if (seq == 1)
			out.pop_back();
		return out;
	});
	run_result r = netlab::run(ns, {"ping", "-c", "2", "-i", "300", "-s", "4", "10.84.0.2"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out,
		"PING 10.84.0.2 (10.84.0.2): 4 data bytes\n"
		"12 bytes from 10.84.0.2: seq=0 ttl=63\n"
		"12 bytes from 10.84.0.2: seq=0 ttl=62 (DUP!)\n"
		"12 bytes from 10.84.0.2: seq=1 ttl=63\n"
		"\n--- 10.84.0.2 ping statistics ---\n"
		"2 packets transmitted, 2 packets received, 1 duplicates, 0% packet loss\n");
	EXPECT_EQ(r.err, "ping: warning: got ICMP 13 (Timestamp Request)\n"
			 "ping: warning: got ICMP 13 (Timestamp Request)\n");
}

TEST_F(Responder, TracerouteRareAnswers)
{
	// Hop 1: two routers; hop 2: one host unreachable of three (the run
	// goes on); hop 3: the destination answers with TTL 1 behind a quote
	// with options, the last probe from elsewhere.
	respond([](const bytes &p) -> std::vector<bytes> {
		size_t h = (size_t)(p[0] & 15) * 4;
		if (p.size() < h + 8 || p[9] != 17)
			return {};
		uint32_t src;
		memcpy(&src, &p[12], 4);
		int ttl = p[8];
		int probe = (get_be16(&p[h + 2]) - 33435) % 3;
		switch (ttl) {
		case 1:
			return {ip_icmp(addr(probe == 0 ? "10.84.0.7" : "10.84.0.8"), src, icmp_error(11, 0, p))};
		case 2:
			if (probe == 1)
				return {ip_icmp(addr("10.84.0.9"), src, icmp_error(3, 1, p))};
			return {ip_icmp(addr("10.84.0.9"), src, icmp_error(11, 0, p))};
		default:
			return {ip_icmp(addr(probe == 2 ? "10.84.0.3" : "10.84.0.2"), src, icmp_error(3, 3, p, 4), 1)};
		}
	});
	run_result r = netlab::run(ns, {"traceroute", "-n", "-w", "2", "10.84.0.2"});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string T = "  [0-9]+\\.[0-9]{3} ms";
	EXPECT_TRUE(std::regex_match(r.out, std::regex(
		"traceroute to 10\\.84\\.0\\.2 \\(10\\.84\\.0\\.2\\), 30 hops max, 38 byte packets\n"
		" 1  10\\.84\\.0\\.7" + T + " 10\\.84\\.0\\.8" + T + T + "\n"
		" 2  10\\.84\\.0\\.9" + T + T + " !H" + T + "\n"
		" 3  10\\.84\\.0\\.2" + T + " !" + T + " ! 10\\.84\\.0\\.3" + T + " !\n"))) << r.out;

	// Two host-unreachable answers of three end the run after their hop.
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
	child = -1;
	// tun0 went with the responder's descriptor.
	respond([](const bytes &p) -> std::vector<bytes> {
		size_t h = (size_t)(p[0] & 15) * 4;
		if (p.size() < h + 8 || p[9] != 17)
			return {};
		uint32_t src;
		memcpy(&src, &p[12], 4);
		int probe = (get_be16(&p[h + 2]) - 33435) % 3;
		if (probe == 2)
			return {ip_icmp(addr("10.84.0.9"), src, icmp_error(11, 0, p))};
		return {ip_icmp(addr("10.84.0.9"), src, icmp_error(3, 1, p))};
	});
	run_result two = netlab::run(ns, {"traceroute", "-n", "10.84.0.2"});
	ASSERT_EQ(two.status, 0) << two.err;
	EXPECT_TRUE(std::regex_match(two.out, std::regex(
		"traceroute to .*\n 1  10\\.84\\.0\\.9" + T + " !H" + T + " !H" + T + "\n"))) << two.out;
}

} // namespace
