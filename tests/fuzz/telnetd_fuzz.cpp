// telnetd's input path: a whole client byte stream fed through the ring the
// way the relay does it, read in pieces of fuzzed sizes and written to the
// terminal in pieces of fuzzed sizes (so commands fall across reads and
// across the ring's end), checked against a plain model that decodes the
// whole stream at once.  Every step must move a byte: a stall is a finding.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "login/telnet_parse.h"

namespace {

struct model_result {
	std::vector<unsigned char> out;
	bool naws = false;
	uint16_t width = 0, height = 0;
};

model_result model(const unsigned char *s, size_t n)
{
	model_result m;
	size_t i = 0;
	while (i < n) {
		unsigned char c = s[i];
		if (c != TELNET_IAC) {
			m.out.push_back(c);
			i++;
			if (c == '\r' && i < n && (s[i] == '\n' || s[i] == 0))
				i++;
			continue;
		}
		if (i + 1 >= n)
			break;
		if (s[i + 1] == TELNET_IAC) {
			// An escaped data byte 255.
			m.out.push_back(TELNET_IAC);
			i += 2;
			continue;
		}
		if (s[i + 1] != TELNET_SB) {
			// An option request carries one more byte; other commands
			// stand alone.
			i += s[i + 1] >= TELNET_WILL ? 3 : 2;
			continue;
		}
		if (i + 2 >= n)
			break;
		unsigned char opt = s[i + 2];
		std::vector<unsigned char> data;
		size_t j = i + 3;
		while (j < n) {
			if (s[j] != TELNET_IAC) {
				data.push_back(s[j++]);
				continue;
			}
			if (j + 1 >= n) {
				j = n;
				break;
			}
			if (s[j + 1] == TELNET_IAC) {
				data.push_back(TELNET_IAC);
				j += 2;
				continue;
			}
			if (s[j + 1] == TELNET_SE) {
				if (opt == TELOPT_NAWS && data.size() == 4) {
					m.naws = true;
					m.width = (uint16_t)(data[0] << 8 | data[1]);
					m.height = (uint16_t)(data[2] << 8 | data[3]);
				}
				j += 2;
				break;
			}
			// Any other command ends the subnegotiation and is taken as
			// a command of its own.
			break;
		}
		i = j;
	}
	return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	// Two bytes of read sizes and two of write sizes, then the stream.
	unsigned read_seed = data[0] | data[1] << 8, write_seed = data[2] | data[3] << 8;
	const unsigned char *stream = data + 4;
	size_t n = size - 4;
	model_result want = model(stream, n);

	static telnet_ring ring;
	memset(&ring, 0, sizeof(ring));
	// Start anywhere in the ring, so its end is met early.
	ring.rdidx = ring.wridx = read_seed % TELNET_BUFSIZE;
	telnet_decoder dec = {};
	std::vector<unsigned char> got;
	bool naws = false;
	uint16_t width = 0, height = 0;
	size_t fed = 0;
	unsigned step = 0;
	while (fed < n || ring.count) {
		step++;
		bool moved = false;
		std::span<unsigned char> room = ring_room(ring);
		if (fed < n && !room.empty()) {
			size_t want_bytes = 1 + (read_seed * step + step / 3) % 977;
			size_t take = want_bytes < room.size() ? want_bytes : room.size();
			if (take > n - fed)
				take = n - fed;
			memcpy(room.data(), stream + fed, take);
			fed += take;
			ring_added(ring, telnet_decode(dec, room.first(take)));
			if (dec.naws_ready) {
				naws = true;
				width = dec.width;
				height = dec.height;
				dec.naws_ready = false;
			}
			moved = true;
		}
		std::span<unsigned char> piece = ring_data(ring);
		size_t write_bytes = (write_seed * step) % 1301;
		if (!moved && write_bytes == 0)
			write_bytes = 1;
		if (write_bytes > piece.size())
			write_bytes = piece.size();
		if (write_bytes) {
			got.insert(got.end(), piece.begin(), piece.begin() + (long)write_bytes);
			ring_removed(ring, write_bytes);
			moved = true;
		}
		if (!moved)
			abort();
		if (ring.count > TELNET_BUFSIZE || ring.rdidx >= TELNET_BUFSIZE || ring.wridx >= TELNET_BUFSIZE)
			abort();
	}
	if (got != want.out || naws != want.naws || width != want.width || height != want.height)
		abort();
	return 0;
}
