// The telnet decoder and the ring buffers of telnetd.
#include "login/telnet_parse.h"

// Buffers the bytes between client and terminal, and takes the telnet commands out of what the
// client sends. A caller fills the span from ring_room and reports the bytes with ring_added, then
// empties the span from ring_data and reports that with ring_removed. Each span is one contiguous
// piece, so data that wraps takes two rounds.
std::span<unsigned char> ring_room(telnet_ring &r)
{
	size_t free_bytes = TELNET_BUFSIZE - r.count;
	size_t to_end = TELNET_BUFSIZE - r.rdidx;
	return {r.buf + r.rdidx, free_bytes < to_end ? free_bytes : to_end};
}

void ring_added(telnet_ring &r, size_t n)
{
	r.rdidx = (unsigned)((r.rdidx + n) % TELNET_BUFSIZE);
	r.count += (unsigned)n;
}

std::span<unsigned char> ring_data(telnet_ring &r)
{
	size_t to_end = TELNET_BUFSIZE - r.wridx;
	return {r.buf + r.wridx, r.count < to_end ? r.count : to_end};
}

void ring_removed(telnet_ring &r, size_t n)
{
	r.wridx = (unsigned)((r.wridx + n) % TELNET_BUFSIZE);
	r.count -= (unsigned)n;
	// Starting again at 0 makes the next ring_room span the whole buffer.
	if (r.count == 0)
		r.rdidx = r.wridx = 0;
}

static void sb_store(telnet_decoder &d, unsigned char c)
{
	if (d.sb_len < sizeof(d.sb_data))
		d.sb_data[d.sb_len] = c;
	// The count stops at 255 instead of wrapping, so an overlong subnegotiation cannot come round
	// to 4 and pass as a window size.
	if (d.sb_len < 255)
		d.sb_len++;
}

size_t telnet_decode(telnet_decoder &d, std::span<unsigned char> bytes)
{
	// Each byte read yields at most one kept, so writing in place never overtakes the reading.
	size_t kept = 0;
	for (unsigned char c : bytes) {
		switch (d.state) {
		case telnet_state::cr:
			d.state = telnet_state::data;
			if (c == '\n' || c == '\0')
				break;
			// Any other byte after a CR is handled as ordinary data, including an IAC.
			[[fallthrough]];
		case telnet_state::data:
			if (c == TELNET_IAC) {
				d.state = telnet_state::iac;
				break;
			}
			bytes[kept++] = c;
			if (c == '\r')
				d.state = telnet_state::cr;
			break;
		case telnet_state::iac:
			// IAC IAC is a data byte 255; the option requests carry one
			// more byte; any other command (NOP, AYT, ...) is alone.
			d.state = telnet_state::data;
			if (c == TELNET_IAC)
				bytes[kept++] = c;
			else if (c == TELNET_SB)
				d.state = telnet_state::sb_option;
			else if (c >= TELNET_WILL)
				d.state = telnet_state::skip;
			break;
		case telnet_state::skip:
			d.state = telnet_state::data;
			break;
		case telnet_state::sb_option:
			d.sb_option = c;
			d.sb_len = 0;
			d.state = telnet_state::sb;
			break;
		case telnet_state::sb_iac:
			if (c == TELNET_SE) {
				if (d.sb_option == TELOPT_NAWS && d.sb_len == 4) {
					// High byte first: 0, 80, 0, 24 gives 80 columns and 24 rows.
					d.width = (uint16_t)(d.sb_data[0] << 8 | d.sb_data[1]);
					d.height = (uint16_t)(d.sb_data[2] << 8 | d.sb_data[3]);
					d.naws_ready = true;
				}
				d.state = telnet_state::data;
				break;
			}
			if (c != TELNET_IAC) {
				// A command inside a subnegotiation ends it unapplied and
				// is taken as a command of its own.
				d.state = c == TELNET_SB ? telnet_state::sb_option
					: c >= TELNET_WILL ? telnet_state::skip : telnet_state::data;
				break;
			}
			d.state = telnet_state::sb;
			sb_store(d, c);
			break;
		case telnet_state::sb:
			if (c == TELNET_IAC)
				d.state = telnet_state::sb_iac;
			else
				sb_store(d, c);
			break;
		}
	}
	return kept;
}
