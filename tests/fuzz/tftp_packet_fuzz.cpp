// tftp's packet reader and request builder: a received datagram in a heap
// block of exactly its size, the error text checked against the datagram,
// and the input as a remote file name.
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > TFTP_PACKET)
		size = TFTP_PACKET;
	auto *pkt = (uint8_t *)malloc(size ? size : 1);
	memcpy(pkt, data, size);
	tftp_view v;
	bool ok = tftp_read_packet({pkt, size}, &v);
	if (ok != (size >= 4))
		abort();
	if (ok) {
		if (v.opcode != get_be16(pkt) || v.number != get_be16(pkt + 2) || v.payload.size() != size - 4)
			abort();
		char out[TFTP_PACKET];
		memset(out, 'Z', sizeof(out));
		const char *text = tftp_error_text(v, out);
		size_t n = strlen(text);
		if (text == out) {
			size_t expect = strnlen((const char *)pkt + 4, size - 4);
			if (n != expect || n == 0 || memcmp(out, pkt + 4, n) != 0)
				abort();
		} else if (strnlen((const char *)pkt + 4, size - 4) != 0) {
			abort();
		}
	}
	std::string name((const char *)data, strnlen((const char *)data, size));
	uint8_t req[TFTP_PACKET];
	size_t len = tftp_build_request(req, TFTP_RRQ, name.c_str());
	if (name.size() + 9 >= TFTP_PACKET ? len != 0 : len != name.size() + 9 || memcmp(req + 2, name.c_str(), name.size() + 1) != 0 || memcmp(req + len - 6, "octet", 6) != 0)
		abort();
	free(pkt);
	return 0;
}
