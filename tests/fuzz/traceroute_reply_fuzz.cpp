// traceroute's classification of a received packet, in a heap block of
// exactly the packet's size, checked against where the quoted probe lies.
#include <cstdlib>
#include <cstring>

#include "net/packets.h"

// The first byte's low bit chooses an ICMP or a UDP probe and the rest is the packet; a result
// other than TRACE_NOT_OURS is then checked against the packet's own header lengths and ids.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	trace_probe probe = {(data[0] & 1) != 0, 0x8abc, 5, 33439};
	size_t len = size - 1;
	auto *pkt = (uint8_t *)malloc(len ? len : 1);
	memcpy(pkt, data + 1, len);
	uint16_t mtu = 0xFFFF;
	int c = classify_trace_reply({pkt, len}, probe, &mtu);
	if (c < TRACE_TIME_EXCEEDED || c > 256)
		abort();
	if (c != TRACE_NOT_OURS) {
		size_t h = (size_t)(pkt[0] & 15) * 4;
		if (h < 20 || len < h + 8)
			abort();
		const uint8_t *icmp = pkt + h;
		if (mtu != (icmp[1] == 4 ? get_be16(icmp + 6) : 0))
			abort();
		if (icmp[0] == 0) {
			if (!probe.icmp || c != 4 || get_be16(icmp + 4) != probe.ident || get_be16(icmp + 6) != probe.seq)
				abort();
		} else {
			// The quoted IP header starts 8 bytes into the error; with h2 = 20, an ICMP probe
			// needs 36 bytes from icmp, through its sequence number, and a UDP one 32, through its
			// ports.
			size_t h2 = (size_t)(icmp[8] & 15) * 4;
			size_t need = probe.icmp ? h2 + 16 : h2 + 12;
			if (h2 < 20 || len - h < need)
				abort();
			const uint8_t *inner = icmp + 8 + h2;
			bool ours = probe.icmp ? icmp[8 + 9] == 1 && get_be16(inner + 4) == probe.ident && get_be16(inner + 6) == probe.seq
			                       : icmp[8 + 9] == 17 && get_be16(inner) == probe.ident && get_be16(inner + 2) == probe.dest_port;
			// Unreachable code 3 must come back as 4, the value an echo reply also gives.
			if (!ours || (icmp[0] == 11 ? c != TRACE_TIME_EXCEEDED || icmp[1] != 0 : icmp[0] != 3 || c != icmp[1] + 1))
				abort();
		}
	}
	free(pkt);
	return 0;
}
