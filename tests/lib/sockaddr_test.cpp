// Socket address helpers.  Only loopback addresses and names from
// /etc/hosts and /etc/services: there is no name server to ask.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/sockaddr.h"
#include "tests/support/lib-b_child.h"

namespace {

std::string dotted(const sock_address *lsa)
{
	// Starts empty, so a failed conversion returns "" and not stray bytes.
	char buf[INET_ADDRSTRLEN] = "";
	inet_ntop(AF_INET, &lsa->u.sin.sin_addr, buf, sizeof buf);
	return buf;
}

} // namespace

TEST(SockAddr, TextToAddress)
{
	// Rows without a port expect 514, the default handed in below. An explicit 0 is a port like
	// any other and does not select the default.
	struct address_case {
		const char *text;
		bool dotted_only;
		const char *address;
		int port; // host order
	} cases[] = {
		{"127.0.0.1:69", false, "127.0.0.1", 69},
		{"127.0.0.1", false, "127.0.0.1", 514},
		{"127.1.2.3:0", true, "127.1.2.3", 0},
		{"127.1.2.3:65535", true, "127.1.2.3", 65535},
		{"localhost", false, "127.0.0.1", 514},
		{"localhost:7", false, "127.0.0.1", 7},
		{"127.0.0.1", true, "127.0.0.1", 514},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Both calls take the default port in network order and return a record that the caller
		// frees.
		sock_address *lsa = c.dotted_only ? xdotted2sockaddr(c.text, htons(514)) : xhost2sockaddr(c.text, htons(514));
		ASSERT_NE(lsa, nullptr);
		EXPECT_EQ(lsa->len, (int32_t)sizeof(sockaddr_in));
		EXPECT_EQ(lsa->u.sa.sa_family, AF_INET);
		EXPECT_EQ(dotted(lsa), c.address);
		EXPECT_EQ(ntohs(lsa->u.sin.sin_port), c.port);
		// get_nport leaves the port in network order, so the expected value is converted, not the
		// result.
		EXPECT_EQ(get_nport(&lsa->u.sa), htons(c.port));
		char *text = xmalloc_sockaddr2dotted_noport(&lsa->u.sa, (socklen_t)lsa->len);
		EXPECT_STREQ(text, c.address);
		free(text);
		set_nport(lsa, htons(8080));
		EXPECT_EQ(ntohs(lsa->u.sin.sin_port), 8080);
		free(lsa);
	}
}

TEST(SockAddr, BadTextsDie)
{
	// The port is checked before the host, so "a..b:99999" complains about the number. Address
	// messages quote the whole text with its port. With dotted_only even a name from /etc/hosts is
	// refused.
	struct dying_case {
		const char *text;
		bool dotted_only;
		const char *message;
	} cases[] = {
		{"localhost", true, "tst: bad address 'localhost'\n"},
		{"localhost:69", true, "tst: bad address 'localhost:69'\n"},
		{"a..b:69", false, "tst: bad address 'a..b:69'\n"},
		{":69", false, "tst: bad address ':69'\n"},
		{"127.0.0.1:99999", false, "tst: number 99999 is not in 0..65535 range\n"},
		{"a..b:99999", false, "tst: number 99999 is not in 0..65535 range\n"},
		{"127.0.0.1:tftp", false, "tst: invalid number 'tftp'\n"},
	};
	for (const auto &c : cases) {
		// A bad text ends the process, so each one runs in a child; returning normally would give
		// 0 and fail the status check.
		child_result r = px_in_child([&] {
			c.dotted_only ? xdotted2sockaddr(c.text, 0) : xhost2sockaddr(c.text, 0);
			return 0;
		});
		EXPECT_EQ(r.status, 1) << c.text;
		EXPECT_EQ(r.err, c.message);
	}
}

TEST(SockAddr, OtherFamilies)
{
	sockaddr_in6 six = {};
	six.sin6_family = AF_INET6;
	six.sin6_port = htons(53);
	six.sin6_addr = in6addr_loopback;
	// The port is a 16-bit value in an int, so -1 cannot be mistaken for one.
	EXPECT_EQ(get_nport((sockaddr *)&six), -1);
	char *text = xmalloc_sockaddr2dotted_noport((sockaddr *)&six, sizeof six);
	EXPECT_STREQ(text, "::1");
	free(text);

	// A record of another family keeps its bytes.
	auto *lsa = (sock_address *)calloc(1, sizeof(sock_address));
	lsa->len = sizeof(sockaddr);
	lsa->u.sa.sa_family = AF_UNIX;
	// The port of an IPv4 address overlays the first two of these bytes, so a set_nport that
	// ignored the family would change the pattern.
	memset(lsa->u.sa.sa_data, 0x5a, sizeof lsa->u.sa.sa_data);
	set_nport(lsa, htons(1));
	for (char byte : lsa->u.sa.sa_data)
		EXPECT_EQ(byte, 0x5a);
	free(lsa);

	sockaddr bogus = {};
	bogus.sa_family = AF_MAX + 1;
	// A family that cannot be converted gives null, which leaves nothing to free.
	EXPECT_EQ(xmalloc_sockaddr2dotted_noport(&bogus, sizeof bogus), nullptr);
}

TEST(SockAddr, LookupPort)
{
	const uint16_t fallback = htons(4321);
	// A number outside the range selects the fallback and is not cut to 16 bits, where 70000 would
	// become 4464. Port 0 is valid and is returned as such.
	struct port_case {
		const char *text;
		const char *protocol;
		uint16_t port; // network order
	} cases[] = {
		{"tftp", "udp", htons(69)},
		{"ssh", "tcp", htons(22)},
		{"1234", "udp", htons(1234)},
		{"0", "tcp", 0},
		{"65535", "tcp", htons(65535)},
		{"70000", "udp", fallback},
		{"no-such-service", "udp", fallback},
		{"", "tcp", fallback},
		{"12ab", "tcp", fallback},
		{nullptr, "udp", fallback},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text ? c.text : "(null)");
		// An unrelated value is planted so that any change to errno, even by a failed lookup, is
		// noticed.
		errno = EXDEV;
		EXPECT_EQ(px_lookup_port(c.text, c.protocol, fallback), c.port);
		EXPECT_EQ(errno, EXDEV);
	}
}

TEST(SockAddr, HostByName)
{
	struct hostent *he = xgethostbyname("localhost");
	ASSERT_NE(he, nullptr);
	EXPECT_EQ(he->h_addrtype, AF_INET);
	ASSERT_NE(he->h_addr_list[0], nullptr);
	in_addr addr;
	// Copied bytewise because the list holds char pointers, which promise no alignment for an
	// in_addr.
	memcpy(&addr, he->h_addr_list[0], sizeof addr);
	EXPECT_EQ(addr.s_addr, htonl(INADDR_LOOPBACK));

	child_result r = px_in_child([] {
		xgethostbyname("a..b");
		return 0;
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tst: a..b: Unknown host\n");
}

TEST(SockAddr, SocketOptions)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	struct option_case {
		int (*set)(int);
		int option;
	} cases[] = {{setsockopt_reuseaddr, SO_REUSEADDR}, {setsockopt_broadcast, SO_BROADCAST}};
	for (const auto &c : cases) {
		int value = 0;
		socklen_t len = sizeof value;
		ASSERT_EQ(getsockopt(fd, SOL_SOCKET, c.option, &value, &len), 0);
		// The option has to start off, or the nonzero value read later would prove nothing.
		EXPECT_EQ(value, 0);
		EXPECT_EQ(c.set(fd), 0);
		ASSERT_EQ(getsockopt(fd, SOL_SOCKET, c.option, &value, &len), 0);
		EXPECT_NE(value, 0);
	}
	close(fd);
	// On a closed descriptor the helper reports -1 to its caller and does not end the process.
	EXPECT_EQ(setsockopt_reuseaddr(fd), -1);
}
