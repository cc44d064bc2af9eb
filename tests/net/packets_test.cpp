// The readers of received ping, traceroute and tftp packets, on packets
// built here byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/packets.h"

namespace {

using bytes = std::vector<uint8_t>;

// An IPv4 header of `hlen` bytes (options zero) with protocol ICMP, TTL
// `ttl`, followed by `icmp`.
bytes ip_packet(const bytes &icmp, size_t hlen = 20, uint8_t ttl = 64)
{
	bytes p(hlen, 0);
	p[0] = (uint8_t)(0x40 | (hlen / 4));
	p[8] = ttl;
	p[9] = 1;
	p.insert(p.end(), icmp.begin(), icmp.end());
	return p;
}

bytes icmp_header(uint8_t type, uint8_t code, uint16_t id, uint16_t seq)
{
	return {type, code, 0, 0, (uint8_t)(id >> 8), (uint8_t)id, (uint8_t)(seq >> 8), (uint8_t)seq};
}

TEST(InetChecksum, KnownValuesAndOddLength)
{
	// The example header of RFC 1071's companion texts: sums to 0xB861.
	const bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
		0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	EXPECT_EQ(inet_cksum(header), 0xB861);
	// An odd last byte is the high byte of a word.
	EXPECT_EQ(inet_cksum(bytes{0x01}), (uint16_t)~0x0100);
	EXPECT_EQ(inet_cksum(bytes{0x00, 0x01, 0x02}), (uint16_t)~0x0201);
	// A message with its checksum in place sums to zero.
	bytes with = header;
	with[10] = 0xB8;
	with[11] = 0x61;
	EXPECT_EQ(inet_cksum(with), 0);
}

TEST(PingPacket, RepliesOthersAndShortPackets)
{
	const uint16_t id = 0x1234;
	bytes reply = icmp_header(0, 0, id, 7);
	uint32_t stamp[2] = {1000, 250000};
	reply.resize(8 + 56);
	memcpy(&reply[8], stamp, 8);

	ping_reply r = {};
	ASSERT_EQ(parse_ping_packet(ip_packet(reply, 20, 63), id, 56, &r), PING_ECHO_REPLY);
	EXPECT_EQ(r.seq, 7);
	EXPECT_EQ(r.ttl, 63);
	EXPECT_EQ(r.icmp_len, 64);
	EXPECT_TRUE(r.has_time);
	EXPECT_EQ(r.sec, 1000u);
	EXPECT_EQ(r.usec, 250000u);

	// Options in the IP header move the ICMP message.
	ASSERT_EQ(parse_ping_packet(ip_packet(reply, 32), id, 56, &r), PING_ECHO_REPLY);
	EXPECT_EQ(r.icmp_len, 64);

	// A reply without room for the send time has no time.
	bytes small = icmp_header(0, 0, id, 3);
	ASSERT_EQ(parse_ping_packet(ip_packet(small), id, 0, &r), PING_ECHO_REPLY);
	EXPECT_FALSE(r.has_time);
	EXPECT_EQ(r.icmp_len, 8);

	struct {
		const char *what;
		bytes packet;
		size_t datalen;
		int expect;
	} cases[] = {
		{"another identifier", ip_packet(icmp_header(0, 0, 0x4321, 1)), 0, PING_IGNORE},
		{"our own request", ip_packet(icmp_header(8, 0, id, 1)), 0, PING_IGNORE},
		{"a timestamp request", ip_packet(icmp_header(13, 0, id, 1)), 0, PING_OTHER_TYPE},
		{"shorter than the data", ip_packet(icmp_header(0, 0, id, 1)), 56, PING_IGNORE},
		// 61 bytes: enough for the data length, not for a 60-byte IP
		// header and an ICMP header.
		{"header longer than the packet", ip_packet(bytes(1, 0), 60), 0, PING_IGNORE},
		{"header length below 20", [] {
			 bytes p = ip_packet(icmp_header(0, 0, 0x1234, 1));
			 p[0] = 0x44;
			 return p;
		 }(), 0, PING_IGNORE},
		{"empty", {}, 0, PING_IGNORE},
	};
	for (const auto &c : cases) {
		r = {};
		EXPECT_EQ(parse_ping_packet(c.packet, id, c.datalen, &r), c.expect) << c.what;
	}
	r = {};
	parse_ping_packet(ip_packet(icmp_header(13, 0, id, 1)), id, 0, &r);
	EXPECT_EQ(r.type, 13);
}

// An ICMP error quoting a probe: the quoted IP header (protocol `proto`,
// `qhlen` bytes) and the first `qbytes` bytes of its transport header.
bytes icmp_error(uint8_t type, uint8_t code, uint8_t proto, const bytes &transport, size_t qhlen = 20,
	size_t qbytes = 8, uint16_t mtu = 0)
{
	bytes m = {type, code, 0, 0, 0, 0, (uint8_t)(mtu >> 8), (uint8_t)mtu};
	bytes quote(qhlen, 0);
	quote[0] = (uint8_t)(0x40 | (qhlen / 4));
	quote[9] = proto;
	m.insert(m.end(), quote.begin(), quote.end());
	m.insert(m.end(), transport.begin(), transport.begin() + (long)std::min(qbytes, transport.size()));
	return m;
}

TEST(TracerouteReply, ClassifiesAnswersToOurProbe)
{
	const uint16_t ident = 0x8abc, seq = 5, port = 33434 + 5;
	const trace_probe udp = {false, ident, seq, port};
	const trace_probe icmp = {true, ident, seq, port};
	const bytes udp_hdr = {0x8a, 0xbc, (uint8_t)(port >> 8), (uint8_t)port, 0, 18, 0, 0};
	const bytes echo_hdr = icmp_header(8, 0, ident, seq);

	struct {
		const char *what;
		bytes packet;
		const trace_probe *probe;
		int expect;
	} cases[] = {
		{"time exceeded", ip_packet(icmp_error(11, 0, 17, udp_hdr)), &udp, TRACE_TIME_EXCEEDED},
		{"port unreachable", ip_packet(icmp_error(3, 3, 17, udp_hdr)), &udp, 4},
		{"host unreachable", ip_packet(icmp_error(3, 1, 17, udp_hdr)), &udp, 2},
		{"code 13", ip_packet(icmp_error(3, 13, 17, udp_hdr)), &udp, 14},
		{"quoted header with options", ip_packet(icmp_error(11, 0, 17, udp_hdr, 24)), &udp, TRACE_TIME_EXCEEDED},
		{"outer header with options", ip_packet(icmp_error(11, 0, 17, udp_hdr), 28), &udp, TRACE_TIME_EXCEEDED},
		{"reassembly time exceeded", ip_packet(icmp_error(11, 1, 17, udp_hdr)), &udp, TRACE_NOT_OURS},
		{"another destination port", ip_packet(icmp_error(11, 0, 17, {0x8a, 0xbc, 0x82, 0x9b})), &udp, TRACE_NOT_OURS},
		{"another source port", ip_packet(icmp_error(11, 0, 17, {0x0a, 0xbc, (uint8_t)(port >> 8), (uint8_t)port})), &udp, TRACE_NOT_OURS},
		{"quoted ports cut off", ip_packet(icmp_error(11, 0, 17, udp_hdr, 20, 3)), &udp, TRACE_NOT_OURS},
		{"quoted protocol ICMP", ip_packet(icmp_error(11, 0, 1, udp_hdr)), &udp, TRACE_NOT_OURS},
		{"redirect", ip_packet(icmp_error(5, 0, 17, udp_hdr)), &udp, TRACE_NOT_OURS},
		{"echo reply in UDP mode", ip_packet(icmp_header(0, 0, ident, seq)), &udp, TRACE_NOT_OURS},
		{"echo reply", ip_packet(icmp_header(0, 0, ident, seq)), &icmp, 4},
		{"echo reply, other sequence", ip_packet(icmp_header(0, 0, ident, seq + 1)), &icmp, TRACE_NOT_OURS},
		{"ICMP probe time exceeded", ip_packet(icmp_error(11, 0, 1, echo_hdr)), &icmp, TRACE_TIME_EXCEEDED},
		// Identifier and sequence lie 4 to 8 bytes into the quoted ICMP
		// header: a quote of only 4 bytes holds neither.
		{"ICMP quote without sequence", ip_packet(icmp_error(11, 0, 1, echo_hdr, 20, 4)), &icmp, TRACE_NOT_OURS},
		{"ICMP quote of another sequence", ip_packet(icmp_error(11, 0, 1, icmp_header(8, 0, ident, 9))), &icmp, TRACE_NOT_OURS},
		{"quoted header length below 20", [&] {
			 bytes m = icmp_error(11, 0, 17, udp_hdr);
			 m[8] = 0x44;
			 return ip_packet(m);
		 }(), &udp, TRACE_NOT_OURS},
		{"no ICMP header", ip_packet(bytes{11, 0, 0}), &udp, TRACE_NOT_OURS},
		{"empty", {}, &udp, TRACE_NOT_OURS},
	};
	for (const auto &c : cases) {
		uint16_t mtu = 7;
		EXPECT_EQ(classify_trace_reply(c.packet, *c.probe, &mtu), c.expect) << c.what;
	}
	uint16_t mtu = 0;
	EXPECT_EQ(classify_trace_reply(ip_packet(icmp_error(3, 4, 17, udp_hdr, 20, 8, 1000)), udp, &mtu), 5);
	EXPECT_EQ(mtu, 1000);
	EXPECT_EQ(classify_trace_reply(ip_packet(icmp_error(3, 1, 17, udp_hdr, 20, 8, 1000)), udp, &mtu), 2);
	EXPECT_EQ(mtu, 0) << "only a code-4 message carries the next-hop MTU";
}

TEST(TftpPacket, ReadsHeadersAndErrorTexts)
{
	tftp_view v;
	EXPECT_FALSE(tftp_read_packet(bytes{0, 3, 0}, &v));
	ASSERT_TRUE(tftp_read_packet(bytes{0, 3, 0xff, 0xfe, 'a', 'b'}, &v));
	EXPECT_EQ(v.opcode, TFTP_DATA);
	EXPECT_EQ(v.number, 0xfffe);
	EXPECT_EQ(v.payload.size(), 2u);

	struct {
		bytes packet;
		const char *text;
	} errors[] = {
		{{0, 5, 0, 1, 0}, "file not found"},
		{{0, 5, 0, 1}, "file not found"},
		{{0, 5, 0, 6}, "file already exists"},
		{{0, 5, 0, 8}, "bad option"},
		{{0, 5, 0, 9}, ""},
		{{0, 5, 0, 0, 'N', 'o', 'p', 'e', 0, 'x'}, "Nope"},
		// No NUL: the text ends with the datagram.
		{{0, 5, 0, 2, 'N', 'o'}, "No"},
	};
	char out[TFTP_PACKET];
	// Stale bytes from an earlier, longer message must not show.
	memset(out, 'Z', sizeof(out));
	for (const auto &e : errors) {
		ASSERT_TRUE(tftp_read_packet(e.packet, &v));
		EXPECT_STREQ(tftp_error_text(v, out), e.text);
	}
}

TEST(TftpPacket, RequestNameLimit)
{
	uint8_t buf[TFTP_PACKET];
	ASSERT_EQ(tftp_build_request(buf, TFTP_RRQ, "boot.img"), 17u);
	EXPECT_EQ(memcmp(buf, "\0\1boot.img\0octet\0", 17), 0);
	EXPECT_EQ(tftp_build_request(buf, TFTP_WRQ, std::string(506, 'n').c_str()), 515u);
	EXPECT_EQ(buf[1], TFTP_WRQ);
	EXPECT_EQ(tftp_build_request(buf, TFTP_WRQ, std::string(507, 'n').c_str()), 0u);
}

} // namespace
