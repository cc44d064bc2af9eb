// The address-family and hardware-type rows with their formatters and
// parsers, and the IPv4 name functions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <cstring>
#include <string>

#include "net/interface.h"

namespace {

struct sockaddr_in inet(const char *dotted)
{
	struct sockaddr_in s = {};
	s.sin_family = AF_INET;
	inet_aton(dotted, &s.sin_addr);
	return s;
}

TEST(AddressTables, LookupsAndFallbackRows)
{
	// This is fatal because the next line reads through the pointer; an unknown name gives null,
	// as inet6 does below.
	ASSERT_NE(get_aftype("inet"), nullptr);
	EXPECT_EQ(get_aftype("inet")->af, AF_INET);
	EXPECT_STREQ(get_afntype(AF_INET)->title, "DARPA Internet");
	EXPECT_STREQ(get_afntype(0)->name, "unspec");
	EXPECT_EQ(get_aftype("inet6"), nullptr);
	EXPECT_EQ(get_hwtype("ether")->type, 1);
	EXPECT_EQ(get_hwtype("ether")->alen, 6);
	EXPECT_STREQ(get_hwntype(772)->title, "Local Loopback");
	EXPECT_EQ(get_hwtype("ppp")->alen, 0);
	EXPECT_EQ(get_hwntype(65534), nullptr);
	// -1 selects a fallback row, while an unknown number such as 65534 finds nothing.
	EXPECT_STREQ(get_hwntype(-1)->title, "UNSPEC");
}

TEST(AddressTables, Formatters)
{
	unsigned char raw[32];
	for (int i = 0; i < 32; i++)
		raw[i] = (unsigned char)(0xA0 + i);
	const char *dump = get_hwntype(-1)->print(raw);
	// Sixteen bytes make 32 digits and 15 dashes, 47 characters. The array holds 32 bytes, so a
	// formatter that reads too far gives a longer text.
	EXPECT_EQ(strlen(dump), 47u);
	EXPECT_STREQ(dump, "A0-A1-A2-A3-A4-A5-A6-A7-A8-A9-AA-AB-AC-AD-AE-AF");
	EXPECT_STREQ(get_hwtype("ether")->print(raw), "A0:A1:A2:A3:A4:A5");

	// The unspec socket-address formatter shows the 14 bytes a socket
	// address holds after its family, never what lies past it.
	struct {
		struct sockaddr sa;
		unsigned char beyond[2];
	} rec;
	// The filler marks the bytes past the address: reading them would put EE into the text.
	memset(&rec, 0xEE, sizeof(rec));
	rec.sa.sa_family = 7;
	memset(rec.sa.sa_data, 0x11, sizeof(rec.sa.sa_data));
	EXPECT_STREQ(get_afntype(0)->sprint(&rec.sa, 1), "11-11-11-11-11-11-11-11-11-11-11-11-11-11");
	rec.sa.sa_family = 0;
	EXPECT_STREQ(get_afntype(0)->sprint(&rec.sa, 1), "[NONE SET]");
	rec.sa.sa_family = 0xFFFF;
	EXPECT_STREQ(get_aftype("inet")->sprint(&rec.sa, 1), "[NONE SET]");
	struct sockaddr_in s = inet("192.168.1.7");
	EXPECT_STREQ(get_aftype("inet")->sprint((struct sockaddr *)&s, 1), "192.168.1.7");
}

TEST(EthernetParsers, LenientAndStrict)
{
	// The lenient parser fills missing octets with zero and ignores what follows the sixth; the
	// strict one refuses both. Single digits and missing colons pass in either, a bad digit or a
	// dash in neither.
	struct {
		const char *text;
		int lenient;            // 0 or -1
		const char *lenient_hex; // the six octets set
		int strict;
	} cases[] = {
		{"00:11:22:33:44:55", 0, "001122334455", 0},
		{"0:1:2:a:b:f", 0, "0001020a0b0f", 0},
		{"AaBbCcDdEeFf", 0, "aabbccddeeff", 0},
		{"00:11", 0, "001100000000", -1},
		{"0:1:2", 0, "000102000000", -1},
		{"00:11:22:33:44", 0, "001122334400", -1},
		{"00:11:22:33:44:55:", 0, "001122334455", -1},
		{"00:11:22:33:44:55:66", 0, "001122334455", -1},
		{"", 0, "000000000000", -1},
		{"g0:11:22:33:44:55", -1, nullptr, -1},
		{"0g:11:22:33:44:55", -1, nullptr, -1},
		{"00-11-22-33-44-55", -1, nullptr, -1},
	};
	const hwtype *ether = get_hwtype("ether");
	for (const auto &c : cases) {
		struct sockaddr sa;
		memset(&sa, 0, sizeof(sa));
		// Cleared so that the EINVAL checked below must come from this call.
		errno = 0;
		int r = ether->input(c.text, &sa);
		EXPECT_EQ(r, c.lenient) << c.text;
		// The family is set even when the text is refused.
		EXPECT_EQ(sa.sa_family, 1) << c.text;
		if (r == 0) {
			char hex[13];
			// Each call writes two digits and a NUL that the next one overwrites, so 13 bytes
			// suffice. Without the cast a negative char would print as ffffffaa.
			for (int i = 0; i < 6; i++)
				snprintf(hex + 2 * i, 3, "%02x", (unsigned char)sa.sa_data[i]);
			EXPECT_STREQ(hex, c.lenient_hex) << c.text;
		} else {
			EXPECT_EQ(errno, EINVAL) << c.text;
		}
		memset(&sa, 0, sizeof(sa));
		EXPECT_EQ(ether_input_strict(c.text, &sa), c.strict) << c.text;
	}
}

TEST(InetNames, ResolveAndReverse)
{
	struct sockaddr_in s;
	// The 0xFF filler shows that the function sets the port itself: left alone, it would read
	// 65535.
	memset(&s, 0xFF, sizeof(s));
	EXPECT_EQ(INET_resolve("default", &s, 0), 1);
	EXPECT_EQ(s.sin_family, AF_INET);
	EXPECT_EQ(s.sin_addr.s_addr, 0u);
	EXPECT_EQ(s.sin_port, 0);
	EXPECT_EQ(INET_resolve("10.1.2.3", &s, 1), 0);
	EXPECT_EQ(s.sin_addr.s_addr, inet("10.1.2.3").sin_addr.s_addr);

	char buf[64];
	struct {
		const char *addr;
		int flags;
		const char *text;
	} cases[] = {
		{"0.0.0.0", 0, "*"},
		{"0.0.0.0", RESOLVE_DEFAULT, "default"},
		{"0.0.0.0", RESOLVE_HOST, "*"},
		{"0.0.0.0", 1, "0.0.0.0"},
		{"0.0.0.0", 1 | RESOLVE_DEFAULT, "0.0.0.0"},
		{"10.20.30.40", RESOLVE_NUMERIC, "10.20.30.40"},
		{"127.0.0.1", RESOLVE_HOST, "localhost"},
	};
	for (const auto &c : cases) {
		struct sockaddr_in a = inet(c.addr);
		ASSERT_EQ(INET_rresolve(buf, sizeof(buf), &a, c.flags, 0xFFFFFFFF), 0) << c.addr;
		EXPECT_STREQ(buf, c.text) << c.addr << " flags " << c.flags;
	}
	// Cut to the buffer, with its NUL.
	struct sockaddr_in a = inet("127.0.0.1");
	ASSERT_EQ(INET_rresolve(buf, 5, &a, RESOLVE_HOST, 0xFFFFFFFF), 0);
	EXPECT_STREQ(buf, "loca");
	a.sin_family = AF_INET6;
	errno = 0;
	EXPECT_EQ(INET_rresolve(buf, sizeof(buf), &a, 1, 0), -1);
	EXPECT_EQ(errno, EAFNOSUPPORT);
}

} // namespace
