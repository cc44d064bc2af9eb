// Readers of received ping, traceroute and tftp packets.
#include "net/packets.h"

#include <cstring>

// Picks fields out of raw packets and reports them as small codes or as structs that the caller
// owns. The ping and traceroute parsers share one check of the IP header's length, made before
// they touch an ICMP byte. Header fields are read and written through the big-endian pair that
// starts here, and the TFTP reader's view borrows the caller's packet, so that buffer must outlive
// it.
uint16_t get_be16(const uint8_t *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}

void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

uint16_t inet_cksum(std::span<const uint8_t> data)
{
	uint32_t sum = 0;
	size_t i = 0;
	for (; i + 1 < data.size(); i += 2)
		sum += get_be16(&data[i]);
	if (i < data.size())
		sum += (uint32_t)data[i] << 8;
	// A fold can carry again, hence the loop: 0xFFFF + 0x0002 = 0x10001 folds to 0x0002, and the
	// result is 0xFFFD.
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return (uint16_t)~sum;
}

// The IP header's length, or 0 when the packet cannot hold it and `more`
// bytes after it.
static size_t ip_header_len(std::span<const uint8_t> pkt, size_t more)
{
	if (pkt.empty())
		return 0;
	// The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, the smallest legal header.
	size_t h = (size_t)(pkt[0] & 0x0F) * 4;
	if (h < 20 || pkt.size() < h + more)
		return 0;
	return h;
}

int parse_ping_packet(std::span<const uint8_t> pkt, uint16_t ident, size_t datalen, ping_reply *r)
{
	if (pkt.size() < datalen + 8)
		return PING_IGNORE;
	size_t h = ip_header_len(pkt, 8);
	if (!h)
		return PING_IGNORE;
	const uint8_t *icmp = pkt.data() + h;
	if (get_be16(icmp + 4) != ident)
		return PING_IGNORE;
	r->type = icmp[0];
	// Pinging this host makes the raw socket deliver our own requests too; they are no answers.
	if (icmp[0] == 8)
		return PING_IGNORE;
	if (icmp[0] != 0)
		return PING_OTHER_TYPE;
	r->ttl = pkt[8];
	r->seq = get_be16(icmp + 6);
	r->icmp_len = (int)(pkt.size() - h);
	r->has_time = r->icmp_len >= 16;
	if (r->has_time) {
		memcpy(&r->sec, icmp + 8, 4);
		memcpy(&r->usec, icmp + 12, 4);
	}
	return PING_ECHO_REPLY;
}

int classify_trace_reply(std::span<const uint8_t> pkt, const trace_probe &probe, uint16_t *mtu)
{
	size_t h = ip_header_len(pkt, 8);
	if (!h)
		return TRACE_NOT_OURS;
	const uint8_t *icmp = pkt.data() + h;
	size_t icmp_len = pkt.size() - h;
	uint8_t type = icmp[0], code = icmp[1];
	*mtu = code == 4 ? get_be16(icmp + 6) : 0;
	if (!((type == 11 && code == 0) || type == 3 || type == 0))
		return TRACE_NOT_OURS;
	if (type == 0) {
		if (probe.icmp && get_be16(icmp + 4) == probe.ident && get_be16(icmp + 6) == probe.seq)
			return 3 + 1;
		return TRACE_NOT_OURS;
	}
	// The quoted probe: its IP header, then at least the ports or the
	// identifier and sequence.
	if (icmp_len < 8 + 20)
		return TRACE_NOT_OURS;
	const uint8_t *quote = icmp + 8;
	size_t h2 = (size_t)(quote[0] & 0x0F) * 4;
	if (h2 < 20)
		return TRACE_NOT_OURS;
	const uint8_t *inner = quote + h2;
	if (probe.icmp) {
		// Needs 8 bytes of outer ICMP header, the quoted IP header and 8 bytes of quoted echo
		// header: 36 when h2 is 20. The size test stands first because inner may point past the
		// packet until it passes.
		if (icmp_len < h2 + 16 || quote[9] != 1 || get_be16(inner + 4) != probe.ident ||
			get_be16(inner + 6) != probe.seq)
			return TRACE_NOT_OURS;
	} else {
		if (icmp_len < h2 + 12 || quote[9] != 17 || get_be16(inner) != probe.ident ||
			get_be16(inner + 2) != probe.dest_port)
			return TRACE_NOT_OURS;
	}
	// Only types 11 and 3 get here. Adding one keeps code 0 apart from TRACE_NOT_OURS; port
	// unreachable, code 3, gives 4.
	return type == 11 ? TRACE_TIME_EXCEEDED : code + 1;
}

bool tftp_read_packet(std::span<const uint8_t> pkt, tftp_view *v)
{
	if (pkt.size() < 4)
		return false;
	v->opcode = get_be16(pkt.data());
	v->number = get_be16(pkt.data() + 2);
	v->payload = pkt.subspan(4);
	return true;
}

const char *tftp_error_text(const tftp_view &v, std::span<char, TFTP_PACKET> out)
{
	static const char *const texts[] = {"", "file not found", "access violation", "disk full",
		"illegal TFTP operation", "unknown transfer id", "file already exists", "no such user",
		"bad option"};
	size_t n = 0;
	while (n < v.payload.size() && n + 1 < out.size() && v.payload[n])
		n++;
	memcpy(out.data(), v.payload.data(), n);
	out[n] = '\0';
	if (n)
		return out.data();
	return v.number < sizeof(texts) / sizeof(texts[0]) ? texts[v.number] : "";
}

size_t tftp_build_request(std::span<uint8_t, TFTP_PACKET> buf, uint16_t opcode, const char *name)
{
	size_t len = strlen(name);
	// The nine bytes are the opcode, the name's NUL and "octet" with its own NUL; the longest
	// accepted name has 506 characters.
	if (len + 9 >= TFTP_PACKET)
		return 0;
	put_be16(buf.data(), opcode);
	memcpy(buf.data() + 2, name, len + 1);
	memcpy(buf.data() + 2 + len + 1, "octet", 6);
	return len + 9;
}
