// telnetd's handling of the bytes a client sends, apart from sockets and
// terminals: the ring buffers and the decoder that strips the telnet
// protocol.  The decoder keeps its state between calls, so a command split
// between two reads, or between the ring's end and its start, is taken
// whole once its last byte arrives.  telnetd and its fuzz target share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum : uint8_t {
	TELNET_IAC = 255,
	TELNET_DONT = 254,
	TELNET_DO = 253,
	TELNET_WONT = 252,
	TELNET_WILL = 251,
	TELNET_SB = 250,
	TELNET_SE = 240,
	TELOPT_ECHO = 1,
	TELOPT_SGA = 3,
	TELOPT_NAWS = 31,
	TELOPT_LFLOW = 33,
};

enum { TELNET_BUFSIZE = 4000 };

// A ring of TELNET_BUFSIZE bytes: data enters at rdidx, leaves at wridx.
struct telnet_ring {
	unsigned char buf[TELNET_BUFSIZE];
	unsigned rdidx, wridx, count;
};

// The free bytes from rdidx up to the ring's end or the data at wridx.
std::span<unsigned char> ring_room(telnet_ring &r);
void ring_added(telnet_ring &r, size_t n);
// The bytes from wridx up to the ring's end or the last byte held.
std::span<unsigned char> ring_data(telnet_ring &r);
// Drops n bytes at wridx; an empty ring starts again at 0.
void ring_removed(telnet_ring &r, size_t n);

enum class telnet_state : uint8_t { data, cr, iac, skip, sb_option, sb, sb_iac };

struct telnet_decoder {
	telnet_state state;
	uint8_t sb_option;
	uint8_t sb_len;         // subnegotiation bytes seen (counted up to 255)
	uint8_t sb_data[4];
	bool naws_ready;        // a whole window size arrived since the last look
	uint16_t width, height;
};

// Strips the telnet protocol from `bytes` in place and returns how many
// bytes are left at its start for the terminal:
//   CR LF and CR NUL become CR;
//   IAC SB opt ... IAC SE is dropped whole, IAC IAC inside it standing for
//   one 255 byte; a NAWS subnegotiation of four bytes sets width, height
//   and naws_ready;
//   any other IAC is dropped with the two bytes that follow it (IAC cmd opt).
size_t telnet_decode(telnet_decoder &d, std::span<unsigned char> bytes);
