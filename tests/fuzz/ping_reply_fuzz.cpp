// ping's reader of a received packet, in a heap block of exactly the
// packet's size (so any read past it is a finding), checked against the
// layout it reports.
#include <cstdlib>
#include <cstring>

#include "net/packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	// The first bytes choose the data length the run was started with.
	size_t datalen = (size_t)(data[0] << 8 | data[1]) % 600;
	uint16_t ident = 0x1234;
	auto *pkt = (uint8_t *)malloc(size - 2);
	memcpy(pkt, data + 2, size - 2);
	size_t len = size - 2;
	ping_reply r;
	int kind = parse_ping_packet({pkt, len}, ident, datalen, &r);
	if (kind != PING_IGNORE) {
		size_t h = (size_t)(pkt[0] & 15) * 4;
		if (h < 20 || len < h + 8 || len < datalen + 8 || get_be16(pkt + h + 4) != ident)
			abort();
		if (r.type != pkt[h] || r.type == 8)
			abort();
		if (kind == PING_ECHO_REPLY) {
			if (r.type != 0 || r.seq != get_be16(pkt + h + 6) || r.ttl != pkt[8] ||
				r.icmp_len != (int)(len - h) || r.has_time != (len - h >= 16))
				abort();
		} else if (kind != PING_OTHER_TYPE || r.type == 0) {
			abort();
		}
	}
	// The checksum of a message that holds its own checksum is zero.
	uint16_t sum = inet_cksum({pkt, len & ~(size_t)1});
	if (len >= 4) {
		uint8_t *copy = (uint8_t *)malloc(len & ~(size_t)1);
		memcpy(copy, pkt, len & ~(size_t)1);
		copy[2] = copy[3] = 0;
		put_be16(copy + 2, inet_cksum({copy, len & ~(size_t)1}));
		if (inet_cksum({copy, len & ~(size_t)1}) != 0)
			abort();
		free(copy);
	}
	(void)sum;
	free(pkt);
	return 0;
}
