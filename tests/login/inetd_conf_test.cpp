// The inetd.conf parser: fields, continuations, host lists and the default
// host, and the lines it refuses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <string>
#include <vector>

#include "login/inetd_conf.h"

namespace {

// Feeds configuration text to the inetd.conf parser and checks what comes out, line by line. The
// helper parse() starts a reader on a terminated copy of the text, asks for results until the end
// and turns each one into its kind and a joined text. The tests then compare whole entries,
// prefixes or just kinds.
struct parsed {
	inetd_line kind;
	std::string text;  // the entry's fields, "|"-joined
};

std::vector<parsed> parse(const std::string &file)
{
	// Declared before the reader and kept until the return, so the text outlives the loop that
	// reads from it.
	std::vector<char> text(file.begin(), file.end());
	text.push_back('\0');
	inetd_conf_reader r;
	inetd_conf_start(r, text);
	std::vector<parsed> out;
	inetd_conf_entry e;
	// The end marker is not stored, so the sizes checked below count real results only.
	for (inetd_line kind; (kind = inetd_conf_next(r, e)) != inetd_line::end;) {
		std::string s;
		if (kind == inetd_line::entry) {
			// The local and ipv6 marks appear only when set. A missing group shows as "-" and a
			// missing server as "internal".
			s = std::string(e.hosts) + "|" + e.service + "|" + std::to_string(e.socktype) + "|" + e.protocol +
				(e.local ? "|local" : "") + (e.ipv6 ? "|ipv6" : "") + (e.wait ? "|wait" : "|nowait") + "|" +
				std::to_string(e.max) + "|" + e.user + "|" + (e.group ? e.group : "-") + "|" +
				(e.server ? e.server : "internal");
			for (int i = 0; i < e.argc; i++)
				s += std::string("|") + e.argv[i];
		} else if (kind == inetd_line::default_host) {
			// The new default is read from the reader, not from the entry.
			s = r.default_host;
		}
		// A refused line is stored too, with its kind and an empty text.
		out.push_back({kind, s});
	}
	return out;
}

// The numeric values differ between Linux architectures, so the expected texts are built from the
// constants.
const std::string S = std::to_string(SOCK_STREAM), D = std::to_string(SOCK_DGRAM);

TEST(InetdConf, ReadsEntriesWithTheirFields)
{
	auto got = parse("# comment\n"
			 "\n"
			 "telnet\tstream tcp nowait root /sbin/telnetd telnetd -l /bin/login\n"
			 "echo dgram udp wait.7 nobody:nogroup internal\n"
			 "/tmp/s stream unix nowait nobody.staff /bin/cat\n"
			 "ssh stream tcp6 nowait root /sbin/sshd sshd\r\n"
			 "tftp dgram udp wait root /sbin/tftpd tftpd\n"
			 "   -s /srv\n"
			 "\t/more");
	// Nine lines give five entries: the comment and the blank line yield nothing, and the two
	// indented lines continue the tftp entry.
	ASSERT_EQ(got.size(), 5u);
	EXPECT_EQ(got[0].text, "*|telnet|" + S + "|tcp|nowait|-1|root|-|/sbin/telnetd|telnetd|-l|/bin/login");
	// The number after "wait." becomes the maximum; entries without one show -1.
	EXPECT_EQ(got[1].text, "*|echo|" + D + "|udp|wait|7|nobody|nogroup|internal");
	// No arguments: the server's path is its name.
	EXPECT_EQ(got[2].text, "*|/tmp/s|" + S + "|unix|local|nowait|-1|nobody|staff|/bin/cat|/bin/cat");
	EXPECT_EQ(got[3].text, "*|ssh|" + S + "|tcp6|ipv6|nowait|-1|root|-|/sbin/sshd|sshd");
	EXPECT_EQ(got[4].text, "*|tftp|" + D + "|udp|wait|-1|root|-|/sbin/tftpd|tftpd|-s|/srv|/more");
}

TEST(InetdConf, HostListsAndTheDefaultHost)
{
	auto got = parse("10.0.0.1,127.0.0.1:echo stream tcp nowait root internal\n"
			 "127.0.0.1:\n"
			 "daytime stream tcp nowait root internal\n"
			 "*:\n"
			 "time stream tcp nowait root internal\n");
	ASSERT_EQ(got.size(), 5u);
	EXPECT_EQ(got[0].text.substr(0, 24), "10.0.0.1,127.0.0.1|echo|");
	EXPECT_EQ(got[1].kind, inetd_line::default_host);
	EXPECT_EQ(got[2].text.substr(0, 18), "127.0.0.1|daytime|");
	EXPECT_EQ(got[4].text.substr(0, 7), "*|time|");
}

TEST(InetdConf, AtMostTwentyArguments)
{
	std::string line = "x stream tcp nowait root /bin/prog";
	for (int i = 0; i < 25; i++)
		line += " a" + std::to_string(i);
	auto got = parse(line + "\n");
	ASSERT_EQ(got.size(), 1u);
	// Of a0 to a24 the first twenty are kept, and the surplus is dropped without refusing the
	// line.
	EXPECT_NE(got[0].text.find("|a19"), std::string::npos);
	EXPECT_EQ(got[0].text.find("|a20"), std::string::npos);
}

TEST(InetdConf, RefusedLines)
{
	// Empty parts count as missing: no host before ":x", no service after "h:", no user before
	// ":grp". A limit must be a number and not negative.
	const struct {
		const char *line;
		inetd_line kind;
	} cases[] = {
		{"x stream tcp nowait root", inetd_line::incomplete},
		{"x bogus tcp nowait root /bin/true", inetd_line::bad_socktype},
		{"x dgram rpc/udp wait root /bin/true", inetd_line::rpc},
		{"x stream tcp nowait.x root /bin/true", inetd_line::bad_wait},
		{"x stream tcp nowait.-1 root /bin/true", inetd_line::bad_wait},
		{":x stream tcp nowait root /bin/true", inetd_line::incomplete},
		{"h: stream tcp nowait root /bin/true", inetd_line::incomplete},
		{"x stream tcp nowait :grp /bin/true", inetd_line::incomplete},
	};
	for (const auto &c : cases) {
		// A good line follows each refused one, to show that the parser goes on after it.
		auto got = parse(std::string(c.line) + "\nok stream tcp nowait root internal\n");
		ASSERT_EQ(got.size(), 2u) << c.line;
		EXPECT_EQ(got[0].kind, c.kind) << c.line;
		EXPECT_EQ(got[1].kind, inetd_line::entry) << "the next line is read after " << c.line;
	}
}

}  // namespace
