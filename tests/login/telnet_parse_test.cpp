// The telnet decoder and telnetd's rings: what reaches the terminal from a
// client's bytes, whole or cut into pieces anywhere, and commands that fall
// across the ring's end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "login/telnet_parse.h"

namespace {

std::string bytes(std::initializer_list<int> list)
{
	std::string s;
	for (int b : list)
		s += (char)b;
	return s;
}

struct decoded {
	std::string out;
	bool naws = false;
	int width = 0, height = 0;
};

// Feeds `input` in pieces of `piece` bytes through one decoder.
decoded decode(const std::string &input, size_t piece)
{
	telnet_decoder d = {};
	decoded r;
	for (size_t at = 0; at < input.size(); at += piece) {
		std::string part = input.substr(at, piece);
		size_t kept = telnet_decode(d, std::span<unsigned char>((unsigned char *)part.data(), part.size()));
		r.out += part.substr(0, kept);
		if (d.naws_ready) {
			r.naws = true;
			r.width = d.width;
			r.height = d.height;
			d.naws_ready = false;
		}
	}
	return r;
}

struct decode_case {
	const char *what;
	std::string input;
	std::string out;
	int width, height;  // 0, 0: no window size
};

const decode_case decode_cases[] = {
	{"plain text stays", "hello world", "hello world", 0, 0},
	{"CR LF becomes CR", "root\r\n", "root\r", 0, 0},
	{"CR NUL becomes CR", std::string("root\r\0pw\r\0", 10), "root\rpw\r", 0, 0},
	{"CR CR LF keeps both CRs", "\r\r\n", "\r\r", 0, 0},
	{"a NUL not after CR stays", std::string("a\0b", 3), std::string("a\0b", 3), 0, 0},
	{"option replies are dropped", bytes({255, 252, 1, 'a', 255, 251, 31, 255, 253, 3, 'b'}), "ab", 0, 0},
	{"IAC IAC is one data byte 255", bytes({'a', 255, 255, 'x', 'b'}), bytes({'a', 255, 'x', 'b'}), 0, 0},
	{"a command without option is alone", bytes({'a', 255, 241, 'x', 255, 246, 'y'}), "axy", 0, 0},
	{"NAWS sets the window size", bytes({255, 250, 31, 0, 80, 0, 24, 255, 240, 'z'}), "z", 80, 24},
	// 255 columns come as IAC IAC inside the subnegotiation: 10 bytes.
	{"NAWS with an escaped 255", bytes({255, 250, 31, 0, 255, 255, 0, 40, 255, 240, 'z'}), "z", 255, 40},
	{"NAWS of 255 by 255", bytes({255, 250, 31, 255, 255, 255, 255, 255, 255, 255, 255, 255, 240}), "",
		65535, 65535},
	{"another subnegotiation is dropped whole", bytes({255, 250, 24, 0, 'v', 't', 255, 240, 'k'}), "k", 0, 0},
	{"a short NAWS sets nothing", bytes({255, 250, 31, 0, 80, 255, 240, 'k'}), "k", 0, 0},
	{"a long NAWS sets nothing", bytes({255, 250, 31, 0, 80, 0, 24, 1, 255, 240, 'k'}), "k", 0, 0},
	{"a command inside a subnegotiation ends it", bytes({255, 250, 31, 0, 255, 251, 1, 'k'}), "k", 0, 0},
	{"... and one without option takes no further byte", bytes({255, 250, 31, 0, 255, 244, 'k'}), "k", 0, 0},
	{"an unfinished subnegotiation swallows what follows", bytes({255, 250, 31, 'a', 'b', 'c', 'd', 'e'}), "", 0,
		0},
};

TEST(TelnetDecode, StripsTheProtocolWholeAndCutAtEveryOffset)
{
	for (const decode_case &c : decode_cases) {
		for (size_t piece = 1; piece <= c.input.size(); piece++) {
			decoded r = decode(c.input, piece);
			EXPECT_EQ(r.out, c.out) << c.what << ", pieces of " << piece;
			EXPECT_EQ(r.naws, c.width != 0) << c.what << ", pieces of " << piece;
			EXPECT_EQ(r.width, c.width) << c.what;
			EXPECT_EQ(r.height, c.height) << c.what;
		}
	}
}

// The relay's step: read what fits at the ring's read index, decode it there.
size_t relay_read(telnet_ring &ring, telnet_decoder &d, const std::string &input, size_t &fed)
{
	std::span<unsigned char> room = ring_room(ring);
	size_t take = std::min(room.size(), input.size() - fed);
	memcpy(room.data(), input.data() + fed, take);
	fed += take;
	size_t kept = telnet_decode(d, room.first(take));
	ring_added(ring, kept);
	return take;
}

// A window size that straddles the ring's end is taken once its second half
// arrives at the ring's start, and the data around it flows on.
TEST(TelnetRing, CommandsAcrossTheRingsEndAreTakenWhole)
{
	const std::string naws = bytes({255, 250, 31, 0, 100, 0, 50, 255, 240});
	for (size_t tail = 1; tail < naws.size(); tail++) {
		static telnet_ring ring;
		memset(&ring, 0, sizeof(ring));
		telnet_decoder d = {};
		// Filler puts the read index `tail` bytes before the end; the
		// terminal then takes all of it.
		std::string input = std::string(TELNET_BUFSIZE - tail, 'f') + naws + "after";
		size_t fed = 0;
		relay_read(ring, d, input, fed);
		ASSERT_EQ(ring.rdidx, TELNET_BUFSIZE - tail);
		std::string to_terminal;
		auto drain = [&] {
			while (ring.count) {
				std::span<unsigned char> piece = ring_data(ring);
				to_terminal.append((const char *)piece.data(), piece.size());
				ring_removed(ring, piece.size());
			}
		};
		// Keep the filler's last byte in the ring so the indices stay put.
		std::span<unsigned char> piece = ring_data(ring);
		to_terminal.append((const char *)piece.data(), piece.size() - 1);
		ring_removed(ring, piece.size() - 1);
		int steps = 0;
		while (fed < input.size()) {
			ASSERT_GT(relay_read(ring, d, input, fed), 0u) << "no progress with " << tail << " bytes at the end";
			ASSERT_LT(++steps, 20);
		}
		drain();
		EXPECT_EQ(to_terminal, std::string(TELNET_BUFSIZE - tail, 'f') + "after") << tail;
		EXPECT_TRUE(d.naws_ready) << tail;
		EXPECT_EQ(d.width, 100);
		EXPECT_EQ(d.height, 50);
	}
}

TEST(TelnetRing, RoomAndDataStopAtTheEndAndAnEmptyRingStartsAgain)
{
	static telnet_ring ring;
	memset(&ring, 0, sizeof(ring));
	EXPECT_EQ(ring_room(ring).size(), (size_t)TELNET_BUFSIZE);
	ring_added(ring, TELNET_BUFSIZE - 10);
	ring_removed(ring, TELNET_BUFSIZE - 20);
	// 10 bytes held from index 3980; room runs to the end, then wraps.
	EXPECT_EQ(ring_room(ring).size(), 10u);
	ring_added(ring, 10);
	EXPECT_EQ(ring.rdidx, 0u);
	EXPECT_EQ(ring_room(ring).size(), (size_t)TELNET_BUFSIZE - 20);
	ring_added(ring, 5);
	EXPECT_EQ(ring_data(ring).size(), 20u) << "the data up to the end first";
	ring_removed(ring, 20);
	EXPECT_EQ(ring.wridx, 0u);
	EXPECT_EQ(ring_data(ring).size(), 5u);
	ring_removed(ring, 5);
	EXPECT_EQ(ring.count, 0u);
	EXPECT_EQ(ring.rdidx, 0u);
	EXPECT_EQ(ring_room(ring).size(), (size_t)TELNET_BUFSIZE);
}

}  // namespace
