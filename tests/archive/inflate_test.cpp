// The gzip decoder, called directly in a child process (its failures end the
// process): streams from /bin/gzip must decode byte for byte, hand-made
// DEFLATE streams cover each block type and each error.
#include <sys/wait.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/inflate.h"
#include "core/applets.h"
#include "lib/xfuncs.h"
#include "tests/support/archive_testing.h"

namespace {

// What a decoding child left behind. The status folds both ways of ending into one number: a crash
// by signal 11 reads 139 and cannot pass for the 1 that a reported error gives.
struct gunzip_result {
	int status = -1;  // exit status, or 128 + signal
	std::string out, err;
};

// Decodes `data` (a whole gzip file) in a child, as tar's decompressor does.
gunzip_result gunzip(const std::string &data)
{
	std::string dir = px_make_temp_dir();
	px_write_file(dir + "/in", data);
	// fork copies unwritten stdio text into the child, where a later flush would send it out a
	// second time, so both streams are emptied first.
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		int in = open((dir + "/in").c_str(), O_RDONLY);
		int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		applet_name = "gunzip";
		// The two magic bytes are consumed here because the header check takes over at the byte
		// after them, the compression method. Status 99 tells input without the magic apart from
		// the 0 and 1 that decoding gives.
		unsigned char magic[2];
		if (full_read(0, magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
			_exit(99);
		check_header_gzip_or_die(0);
		_exit(inflate_gunzip(0, 1) == 0 ? 0 : 1);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	gunzip_result r;
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	r.out = px_read_file(dir + "/out");
	r.err = px_read_file(dir + "/err");
	px_remove_tree(dir);
	return r;
}

// With -n gzip stores no name or time, so the header is the bare ten bytes that tests cutting the
// stream at offset 10 count on. A gzip failure is reported, but the output is still returned.
std::string gzip_peer(const std::string &data, const std::string &level)
{
	run_result r = archive_peer("/bin/gzip", {"gzip", "-c", "-n", level}, data);
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out;
}

uint32_t crc32_of(const std::string &data)
{
	uint32_t crc = ~0u;
	for (unsigned char c : data) {
		crc ^= c;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

std::string le32(uint32_t v)
{
	return {(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)};
}

// A gzip file around raw DEFLATE data whose decoded form is `plain`.
std::string gzip_wrap(const std::string &deflate, const std::string &plain)
{
	// The length of 10 has to be given because the header holds zero bytes: without it the string
	// would end after the first three. The flags byte is 0, so the DEFLATE data follows at once.
	return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + deflate + le32(crc32_of(plain)) +
		le32((uint32_t)plain.size());
}

// DEFLATE bits, least significant first; Huffman codes most significant first.
struct bit_writer {
	std::string out;
	// acc collects count pending bits, 0 to 7 between calls, with the earliest in bit 0. bits(1,
	// 1) and then bits(1, 2) leave both at 3, the opening of a final fixed block.
	unsigned acc = 0, count = 0;
	void bits(uint32_t value, unsigned n)
	{
		for (unsigned i = 0; i < n; i++) {
			acc |= ((value >> i) & 1) << count;
			if (++count == 8) {
				out += (char)acc;
				acc = count = 0;
			}
		}
	}
	void code(uint32_t code, unsigned len)
	{
		for (unsigned i = len; i-- > 0;)
			bits((code >> i) & 1, 1);
	}
	std::string done()
	{
		// Pads the last byte with zeros: 3 pending bits get 5 more. When none are pending this
		// must be skipped, or a whole zero byte would be added.
		if (count)
			bits(0, 8 - count);
		return out;
	}
};

// Canonical codes (RFC 1951 3.2.2) for a list of code lengths.
std::vector<uint32_t> canonical_codes(const std::vector<int> &lens)
{
	// Zero means an unused symbol and is left out of the count, since a nonzero bl_count[0] would
	// shift the first code of length 1. Lengths must stay below 16.
	int bl_count[16] = {};
	for (int l : lens)
		if (l)
			bl_count[l]++;
	uint32_t next[16] = {}, code = 0;
	for (int bits = 1; bits < 16; bits++) {
		// The first code of a length follows the last one of the length before, with a zero bit
		// added. Lengths {2, 1, 3, 3} give first codes 0, 2 and 6 for lengths 1, 2 and 3, so the
		// symbols get 2, 0, 6 and 7.
		code = (code + bl_count[bits - 1]) << 1;
		next[bits] = code;
	}
	std::vector<uint32_t> codes(lens.size());
	for (size_t i = 0; i < lens.size(); i++)
		if (lens[i])
			codes[i] = next[lens[i]]++;
	return codes;
}

std::vector<int> fixed_literal_lengths()
{
	std::vector<int> lens(288);
	// 144 codes of 8 bits, 112 of 9, 24 of 7 and 8 more of 8 fill the code space exactly. Symbols
	// 286 and 287 have codes for that reason, though no length belongs to them.
	for (int i = 0; i < 288; i++)
		lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
	return lens;
}

// A stream of one final block with the fixed codes. The constructor writes the block header,
// symbol and distance add the body, and done adds the end-of-block symbol, so done is called once,
// at the end.
struct fixed_block {
	bit_writer w;
	std::vector<int> lens = fixed_literal_lengths();
	std::vector<uint32_t> codes = canonical_codes(lens);
	fixed_block() { w.bits(1, 1), w.bits(1, 2); }
	// 'a' goes out as 48 + 97 = 145 in 8 bits. Extra bits are not written, so callers stick to
	// symbols that have none.
	void symbol(int sym) { w.code(codes[sym], lens[sym]); }
	void distance(int sym) { w.code((uint32_t)sym, 5); }
	std::string done()
	{
		symbol(256);
		return w.done();
	}
};

// A dynamic block header with the given code lengths, written with a
// complete 19-symbol code-length code.  first_raw, when not negative, is
// written as the first code-length symbol (with zero extra bits) instead of
// the first length.
struct dynamic_block {
	bit_writer w;
	std::vector<int> lit, dist;
	std::vector<uint32_t> lit_codes;
	// lit_lens needs at least 257 entries, because the header stores the count less 257 in 5 bits.
	// hlit_override replaces that number alone: 30 announces 287 literal codes while the lengths
	// written stay the same.
	dynamic_block(std::vector<int> lit_lens, std::vector<int> dist_lens, int first_raw = -1, int hlit_override = -1)
		: lit(std::move(lit_lens)), dist(std::move(dist_lens))
	{
		static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
		std::vector<int> clen(19);
		// 13 codes of 4 bits and 6 of 5 bits make 13/16 + 6/32 = 1, a complete code, so this part
		// of the header gives a decoder nothing to reject.
		for (int i = 0; i < 19; i++)
			clen[i] = i < 13 ? 4 : 5;
		std::vector<uint32_t> ccodes = canonical_codes(clen);
		w.bits(1, 1);
		w.bits(2, 2);
		w.bits(hlit_override >= 0 ? (uint32_t)hlit_override : (uint32_t)lit.size() - 257, 5);
		w.bits((uint32_t)dist.size() - 1, 5);
		w.bits(19 - 4, 4);
		for (int i = 0; i < 19; i++)
			w.bits((uint32_t)clen[order[i]], 3);
		std::vector<int> all = lit;
		all.insert(all.end(), dist.begin(), dist.end());
		for (size_t i = 0; i < all.size(); i++) {
			int sym = (i == 0 && first_raw >= 0) ? first_raw : all[i];
			w.code(ccodes[sym], clen[sym]);
			// Symbol 16 repeats the previous length and carries 2 extra bits, 0 for three times.
			// Sent first, it has nothing to repeat.
			if (sym == 16)
				w.bits(0, 2);
		}
		lit_codes = canonical_codes(lit);
	}
	void symbol(int sym) { w.code(lit_codes[sym], lit[sym]); }
};

std::vector<int> lengths_for(std::vector<std::pair<int, int>> sym_len, size_t n)
{
	std::vector<int> lens(n);
	for (auto [sym, len] : sym_len)
		lens[sym] = len;
	return lens;
}

std::string stored_block(const std::string &data, bool last)
{
	bit_writer w;
	w.bits(last, 1);
	w.bits(0, 2);
	std::string out = w.done();
	// LEN has 16 bits, so data may hold at most 65535 bytes. For 3 bytes the two fields are 03 00
	// fc ff, the second being the complement of the first.
	uint16_t len = (uint16_t)data.size();
	out += {(char)len, (char)(len >> 8), (char)~len, (char)(~len >> 8)};
	return out + data;
}

TEST(Inflate, GzipLevelsDecodeExactly)
{
	struct {
		const char *what;
		std::string data;
	} inputs[] = {
		{"text", archive_test_text(300000, 1)},
		{"random (stored blocks at low levels)", archive_test_random(200000, 2)},
		{"one repeated byte", std::string(1 << 20, 'x')},
		{"empty", ""},
		{"single byte", "z"},
	};
	for (const auto &in : inputs) {
		for (int level = 1; level <= 9; level++) {
			gunzip_result r = gunzip(gzip_peer(in.data, "-" + std::to_string(level)));
			EXPECT_EQ(r.status, 0) << in.what << " level " << level << ": " << r.err;
			EXPECT_TRUE(r.out == in.data) << in.what << " level " << level;
			EXPECT_EQ(r.err, "") << in.what;
		}
	}
}

TEST(Inflate, LargeMixedFile)
{
	std::string data;
	for (uint32_t i = 0; i < 24; i++)
		data += (i % 3 == 2) ? archive_test_random(150000, i) : archive_test_text(250000, i);
	for (const char *level : {"-1", "-6", "-9"}) {
		gunzip_result r = gunzip(gzip_peer(data, level));
		EXPECT_EQ(r.status, 0) << level << ": " << r.err;
		EXPECT_TRUE(r.out == data) << level << ": got " << r.out.size() << " bytes";
	}
}

// Other encoders choose other trees, block sizes and empty-stream forms
// (zopfli ends an empty stream with a fixed block, libdeflate with a stored
// one).
class InflateEncoders : public ::testing::TestWithParam<gzip_encoder> {};

TEST_P(InflateEncoders, DecodeExactly)
{
	const gzip_encoder &e = GetParam();
	if (!archive_have(e.exe))
		GTEST_SKIP() << e.exe << " is not installed";
	struct {
		const char *what;
		std::string data;
	} inputs[] = {
		{"text", archive_test_text(200000, 10) + std::string(50000, 'r')},
		{"random", archive_test_random(100000, 10)},
		{"empty", ""},
		{"single byte", "z"},
	};
	std::string members, all;
	for (const auto &in : inputs) {
		run_result z = archive_compress(e, in.data);
		ASSERT_EQ(z.status, 0) << in.what << ": " << z.err;
		gunzip_result r = gunzip(z.out);
		EXPECT_EQ(r.status, 0) << in.what << ": " << r.err;
		EXPECT_TRUE(r.out == in.data) << in.what << ": got " << r.out.size() << " bytes";
		EXPECT_EQ(r.err, "") << in.what;
		members += z.out;
		all += in.data;
	}
	// The same streams one after another are one multi-member file.
	gunzip_result r = gunzip(members);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(r.out == all) << "members: got " << r.out.size() << " bytes";
}

// The encoder's name becomes part of the test name, where GoogleTest takes only letters, digits
// and underscores, and no two may be equal.
INSTANTIATE_TEST_SUITE_P(Peers, InflateEncoders, ::testing::ValuesIn(archive_gzip_encoders()),
	[](const ::testing::TestParamInfo<gzip_encoder> &p) { return std::string(p.param.name); });

TEST(Inflate, HeaderFieldsAreSkipped)
{
	std::string plain = archive_test_text(5000, 3);
	std::string gz = gzip_peer(plain, "-6");
	// FEXTRA, FNAME, FCOMMENT and FHCRC, in the order the format puts them.
	std::string fields = std::string("\x03\x00" "abc", 5) + std::string("name.txt\0", 9) +
		std::string("a comment\0", 10) + std::string("\x12\x34", 2);
	std::string with_fields = gz.substr(0, 10) + fields + gz.substr(10);
	// 0x1e sets FHCRC (2), FEXTRA (4), FNAME (8) and FCOMMENT (16). The two header CRC bytes are
	// made up, so the stream decodes only if they are passed over unchecked.
	with_fields[3] = 0x1e;
	gunzip_result r = gunzip(with_fields);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(r.out == plain);

	run_result named = archive_peer("/bin/sh", {"sh", "-c", "printf hello > f && gzip -c f"}, "", px_make_temp_dir());
	r = gunzip(named.out);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "hello");

	std::string bad_method = gz;
	bad_method[2] = 7;
	r = gunzip(bad_method);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("unknown compression method 7"), std::string::npos) << r.err;
}

TEST(Inflate, MembersAndTrailingData)
{
	std::string a = archive_test_text(70000, 4), b = archive_test_random(40000, 5);
	std::string multi = gzip_peer(a, "-9") + gzip_peer("", "-1") + gzip_peer(b, "-1");
	gunzip_result r = gunzip(multi);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(r.out == a + b);

	// Zero bytes after the last member are padding and pass without a message, while other bytes
	// draw a warning but leave the status at 0.
	r = gunzip(gzip_peer(a, "-6") + std::string(700, '\0'));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == a);

	r = gunzip(gzip_peer(a, "-6") + "garbage");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("trailing garbage ignored"), std::string::npos) << r.err;
	EXPECT_TRUE(r.out == a);

	// A second member cut short inside its header is an error.
	r = gunzip(gzip_peer(a, "-6") + std::string("\x1f\x8b\x08", 3));
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("short read"), std::string::npos) << r.err;
}

TEST(Inflate, TrailerChecks)
{
	std::string plain = archive_test_text(100000, 6);
	std::string gz = gzip_peer(plain, "-6");
	struct {
		const char *what;
		// Counted back from the end of the file: the trailer is 4 bytes of CRC and 4 of size, so 8
		// is the first CRC byte and 4 the lowest size byte.
		size_t from_end;
		const char *message;
	} cases[] = {
		{"crc", 8, "crc error"},
		{"length", 4, "incorrect length"},
	};
	for (const auto &c : cases) {
		std::string bad = gz;
		bad[bad.size() - c.from_end] ^= 0x01;
		gunzip_result r = gunzip(bad);
		EXPECT_EQ(r.status, 1) << c.what;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
		// The whole output was written before the trailer was checked.
		EXPECT_TRUE(r.out == plain) << c.what;
	}
}

TEST(Inflate, TruncatedAndCorruptStreamsFail)
{
	std::string plain = archive_test_text(200000, 7) + archive_test_random(50000, 7);
	std::string gz = gzip_peer(plain, "-6");
	// The cuts fall just after the 10-byte header, inside the data, one byte before its end, right
	// before the trailer, and with 3 and 7 trailer bytes left. The message depends on the place,
	// so either one will do.
	for (size_t cut : std::vector<size_t>{11, 12, 100, gz.size() / 3, gz.size() / 2, gz.size() - 9, gz.size() - 8,
		     gz.size() - 5, gz.size() - 1}) {
		gunzip_result r = gunzip(gz.substr(0, cut));
		EXPECT_EQ(r.status, 1) << "cut at " << cut;
		EXPECT_TRUE(r.err.find("unexpected end of file") != std::string::npos ||
			r.err.find("short read") != std::string::npos)
			<< "cut at " << cut << ": " << r.err;
	}
	// Flipped bits inside the compressed data: an error of some kind (a
	// decoding error or the CRC), never a crash and never success.
	for (size_t pos = 10; pos + 9 < gz.size(); pos += gz.size() / 37) {
		std::string bad = gz;
		bad[pos] ^= (char)(1 << (pos % 8));
		gunzip_result r = gunzip(bad);
		EXPECT_EQ(r.status, 1) << "flip at " << pos << ": " << r.err;
		EXPECT_NE(r.err, "") << "flip at " << pos;
	}
}

TEST(Inflate, HandMadeStreams)
{
	auto fixed = [](auto fill) {
		fixed_block b;
		fill(b);
		return b.done();
	};
	// Two 1-bit codes make a complete distance tree, so that a case about the literal tree fails
	// for its own reason.
	std::vector<int> dist_two = {1, 1};
	struct {
		const char *what;
		std::string deflate;
		std::string plain;   // expected output when it decodes
		const char *error;   // else the message
	} cases[] = {
		{"empty stored block", stored_block("", true), "", nullptr},
		{"stored blocks", stored_block("abc", false) + stored_block("def", true), "abcdef", nullptr},
		{"stored LEN not the complement of NLEN",
			stored_block("abc", true).substr(0, 3) + std::string("\x00\x00", 2) + "abc", "", "inflate error 1"},
		{"block type 3", std::string("\x07", 1), "", "bad block type 3"},
		{"fixed: distance 1, length 258", fixed([](fixed_block &b) {
			 // Distance symbol 0 is distance 1, so the copy reads bytes it has just written: 1 +
			 // 258 = 259 times 'a'.
			 b.symbol('a');
			 b.symbol(285);
			 b.distance(0);
		 }), std::string(259, 'a'), nullptr},
		{"fixed: distance reaching the first byte", fixed([](fixed_block &b) {
			 b.symbol('a');
			 b.symbol('b');
			 b.symbol(257);
			 b.distance(1);
		 }), "ababa", nullptr},
		{"fixed: distance before the start of the output", fixed([](fixed_block &b) {
			 b.symbol('a');
			 b.symbol(257);
			 b.distance(1);
		 }), "", "inflate_codes error 2"},
		{"fixed: length symbol 286", fixed([](fixed_block &b) {
			 b.symbol('a');
			 b.symbol(286);
		 }), "", "inflate_codes error 1"},
		{"fixed: distance symbol 30", fixed([](fixed_block &b) {
			 b.symbol('a');
			 b.symbol(257);
			 b.distance(30);
		 }), "", "inflate_codes error 2"},
		{"dynamic: literals only, no distance codes", [] {
			 dynamic_block b(lengths_for({{'a', 2}, {'b', 2}, {'c', 2}, {256, 2}}, 257), {0});
			 for (char c : std::string("abcab"))
				 b.symbol(c);
			 b.symbol(256);
			 return b.w.done();
		 }(), "abcab", nullptr},
		{"dynamic: 11-bit end-of-block code", [&] {
			 std::vector<std::pair<int, int>> sl;
			 // Lengths 1 to 10 and two of 11 use up the code space exactly, so the tree is
			 // complete and end-of-block gets one of the longest codes.
			 for (int i = 0; i < 10; i++)
				 sl.push_back({'a' + i, i + 1});
			 sl.push_back({'k', 11});
			 sl.push_back({256, 11});
			 dynamic_block b(lengths_for(sl, 257), dist_two);
			 for (char c : std::string("abcdefghijkja"))
				 b.symbol(c);
			 b.symbol(256);
			 return b.w.done();
		 }(), "abcdefghijkja", nullptr},
		{"dynamic: 1-bit end-of-block code", [&] {
			 dynamic_block b(lengths_for({{'q', 1}, {256, 1}}, 257), dist_two);
			 b.symbol('q');
			 b.symbol('q');
			 b.symbol(256);
			 return b.w.done();
		 }(), "qq", nullptr},
		{"dynamic: repeat code 16 first", dynamic_block(lengths_for({{'a', 1}, {256, 1}}, 257), dist_two, 16).w.done(),
			"", "inflate error 1"},
		{"dynamic: more than 286 literal/length codes",
			dynamic_block(lengths_for({{'a', 1}, {256, 1}}, 257), dist_two, -1, 30).w.done(), "", "inflate error 1"},
		{"dynamic: incomplete literal tree", dynamic_block(lengths_for({{'a', 2}, {'b', 2}, {256, 2}}, 257), dist_two).w.done(),
			"", "incomplete literal tree"},
		{"dynamic: over-subscribed literal tree",
			dynamic_block(lengths_for({{'a', 1}, {'b', 1}, {256, 1}}, 257), dist_two).w.done(), "", "inflate error 2"},
		{"dynamic: incomplete distance tree", dynamic_block(lengths_for({{'a', 1}, {256, 1}}, 257), {2, 2, 2}).w.done(),
			"", "incomplete distance tree"},
	};
	for (const auto &c : cases) {
		gunzip_result r = gunzip(gzip_wrap(c.deflate, c.plain));
		if (!c.error) {
			EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
			EXPECT_EQ(r.out, c.plain) << c.what;
		} else {
			EXPECT_EQ(r.status, 1) << c.what;
			EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
		}
	}
}

// A short end-of-block code decoded through a 9-bit table leaves up to two
// bytes of the trailer in the bit buffer: they must go back to the input.
TEST(Inflate, EndOfBlockLookahead)
{
	std::vector<std::pair<int, int>> sl = {{'a', 1}, {256, 2}};
	for (int i = 0; i < 7; i++)
		sl.push_back({'b' + i, 3 + i});
	sl.push_back({'i', 9});
	// Each extra 'a' is one bit, so the end of the block moves through every bit position of a
	// byte.
	for (int count = 0; count < 9; count++) {
		dynamic_block b(lengths_for(sl, 257), {1, 1});
		std::string plain = std::string((size_t)count, 'a') + "hi";
		for (char c : plain)
			b.symbol(c);
		b.symbol(256);
		gunzip_result r = gunzip(gzip_wrap(b.w.done(), plain));
		EXPECT_EQ(r.status, 0) << count << ": " << r.err;
		EXPECT_EQ(r.out, plain);
	}
}

// Input is read 32760 bytes at a time: a trailer that starts in one read and
// ends in the next must be put together from both.
TEST(Inflate, TrailerAcrossInputReads)
{
	for (size_t short_by = 0; short_by <= 9; short_by++) {
		// One stored block: 5 bytes of block header, then the data.
		std::string plain = archive_test_text(32760 - 5 - short_by, 8);
		// short_by bytes of the trailer fit into the read that ends the data: with 3 the CRC is
		// split after its third byte, with 0 the whole trailer comes from the next read, and with
		// 8 or 9 none of it does.
		gunzip_result r = gunzip(gzip_wrap(stored_block(plain, true), plain));
		EXPECT_EQ(r.status, 0) << "data ends " << short_by << " bytes before a read ends: " << r.err;
		EXPECT_TRUE(r.out == plain) << short_by;
	}
}

}  // namespace
