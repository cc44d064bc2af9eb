// Readers of the packets ping, traceroute and tftp receive, and the few
// builders they share: pure functions over byte spans, apart from sockets,
// so that the fuzz targets drive them alone.  Multi-byte header fields are
// big-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

uint16_t get_be16(const uint8_t *p);
void put_be16(uint8_t *p, uint16_t v);
// The Internet checksum: an odd last byte counts as a word's high byte.
// Returns the value to store (big-endian) in the zeroed checksum field.
uint16_t inet_cksum(std::span<const uint8_t> data);

// ---- ping ----
struct ping_reply {
	uint8_t type;
	uint8_t ttl;
	uint16_t seq;
	int icmp_len;
	bool has_time;      // the reply holds our send time
	uint32_t sec, usec; // as written by the sender (host order)
};
enum { PING_IGNORE = 0, PING_ECHO_REPLY = 1, PING_OTHER_TYPE = 2 };
// One packet from the raw ICMP socket (IP header first).  PING_OTHER_TYPE
// fills only `type`.
int parse_ping_packet(std::span<const uint8_t> pkt, uint16_t ident, size_t datalen, ping_reply *r);

// ---- traceroute ----
struct trace_probe {
	bool icmp;          // echo requests rather than UDP
	uint16_t ident;     // our identifier (UDP source port, ICMP identifier)
	uint16_t seq;       // the probe's sequence
	uint16_t dest_port; // UDP destination port of the probe
};
enum { TRACE_NOT_OURS = 0, TRACE_TIME_EXCEEDED = -1 };
// TRACE_NOT_OURS, TRACE_TIME_EXCEEDED, or the unreachable code plus one;
// an echo reply counts as a port unreachable (4).  *mtu gets the next-hop
// MTU of a code-4 message (else 0) once the packet holds an ICMP header.
int classify_trace_reply(std::span<const uint8_t> pkt, const trace_probe &probe, uint16_t *mtu);

// ---- tftp ----
enum : uint16_t { TFTP_RRQ = 1, TFTP_WRQ = 2, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5 };
enum { TFTP_BLOCK = 512, TFTP_PACKET = 4 + TFTP_BLOCK };
struct tftp_view {
	uint16_t opcode;
	uint16_t number; // block number, or the error code
	std::span<const uint8_t> payload;
};
// False for a datagram too short to hold opcode and number.
bool tftp_read_packet(std::span<const uint8_t> pkt, tftp_view *v);
// The message of an ERROR packet, cut at the datagram's end or its first
// NUL; the standard text of the code when the packet has none.
const char *tftp_error_text(const tftp_view &v, std::span<char, TFTP_PACKET> out);
// A read or write request in `buf`; its length, or 0 when the name leaves
// no room.
size_t tftp_build_request(std::span<uint8_t, TFTP_PACKET> buf, uint16_t opcode, const char *name);
