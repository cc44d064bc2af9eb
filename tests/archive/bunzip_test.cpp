// The bzip2 decoder against streams made by the bzip2 program, and against
// hand-built blocks with one field made invalid at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archive/bunzip.h"
#include "core/applets.h"
#include "tests/support/run.h"

namespace {

// ---- Test data ---------------------------------------------------------

struct lcg {
	uint32_t s;
	uint32_t next()
	{
		s = s * 1103515245u + 12345u;
		return s >> 16; // the low bits of this generator repeat quickly
	}
};

std::string make_text(size_t size)
{
	static const char *const words[] = {"the", "gateway", "routes", "packets", "between",
		"its", "ports", "and", "logs", "every", "event", "to", "a", "small", "ring",
		"buffer", "while", "init", "keeps", "daemons", "alive", "\n", ", ", "."};
	lcg r{1};
	std::string s;
	while (s.size() < size) {
		s += words[r.next() % (sizeof words / sizeof *words)];
		s += ' ';
	}
	s.resize(size);
	return s;
}

std::string make_random(size_t size, uint32_t seed = 7)
{
	lcg r{seed};
	std::string s(size, '\0');
	for (char &c : s)
		c = (char)(r.next() & 0xff);
	return s;
}

// Long runs (the encoder's initial run-length step and the repeat counts),
// runs of every short length, and a periodic pattern.
std::string make_repetitive(size_t size)
{
	std::string s;
	lcg r{3};
	while (s.size() < size) {
		switch (r.next() % 4) {
		case 0: s.append(r.next() % 5000, 'a'); break;
		case 1: s.append(r.next() % 9, (char)(r.next() & 0xff)); break;
		case 2: s.append(20000, '\0'); break;
		default:
			for (int i = 0; i < 300; i++)
				s += "abc";
		}
	}
	s.resize(size);
	return s;
}

// Runs the bzip2 program; empty when it is not there.
std::string bzip2_compress(const std::string &data, int level)
{
	if (access("/bin/bzip2", X_OK) != 0)
		return "";
	run_options opts;
	opts.input = data;
	opts.exe = "/bin/bzip2";
	opts.timeout_ms = 120000;
	run_result r = px_run({"bzip2", "-c", "-" + std::to_string(level)}, opts);
	return r.status == 0 ? r.out : "";
}

#define NEED_BZIP2(z) \
	if ((z).empty()) \
		GTEST_SKIP() << "needs the bzip2 program"

// ---- Decoding ----------------------------------------------------------

struct decoded {
	std::string out;
	int start_status = 0;
	int final_status = 0; // the first negative result of read_bunzip
	bool crc_ok = false;  // combined CRC equals the stream's CRC at the end
};

// Decodes a whole stream, pulling `pull` bytes at a time (0: all at once).
decoded decode(int fd, const std::string &z, size_t pull, size_t hint = 0)
{
	decoded d;
	bunzip_state *bd = nullptr;
	d.start_status = start_bunzip(&bd, fd, (const unsigned char *)z.data(), (int)z.size());
	if (d.start_status == 0) {
		size_t want = pull ? pull : std::max<size_t>(hint + 1, 1);
		std::vector<char> buf(want);
		for (;;) {
			int n = read_bunzip(bd, buf.data(), (int)want);
			if (n < 0) {
				d.final_status = n;
				break;
			}
			d.out.append(buf.data(), (size_t)n);
			EXPECT_LE((size_t)n, want);
		}
		d.crc_ok = d.final_status == RETVAL_LAST_BLOCK && bunzip_total_crc(bd) == bunzip_header_crc(bd);
	}
	dealloc_bunzip(bd);
	return d;
}

decoded decode_memory(const std::string &z, size_t pull = 0, size_t hint = 0)
{
	return decode(-1, z, pull, hint);
}

struct temp_dir {
	std::string path = px_make_temp_dir();
	~temp_dir() { px_remove_tree(path); }
};

decoded decode_file(const std::string &z, size_t pull = 4096)
{
	temp_dir dir;
	std::string file = dir.path + "/in.bz2";
	px_write_file(file, z);
	int fd = open(file.c_str(), O_RDONLY);
	EXPECT_GE(fd, 0);
	decoded d = decode(fd, "", pull);
	close(fd);
	return d;
}

bool decodes_to(const decoded &d, const std::string &want)
{
	return d.start_status == 0 && d.final_status == RETVAL_LAST_BLOCK && d.crc_ok && d.out == want;
}

// ---- A small encoder for hand-built blocks -----------------------------

struct bit_writer {
	std::string out;
	uint32_t acc = 0;
	int n = 0;
	void put(uint32_t v, int bits)
	{
		for (int i = bits - 1; i >= 0; i--) {
			acc = (acc << 1) | ((v >> i) & 1);
			if (++n == 8) {
				out += (char)acc;
				acc = 0;
				n = 0;
			}
		}
	}
	void put_bits(const std::string &bits)
	{
		for (char c : bits)
			put(c == '1', 1);
	}
	std::string finish()
	{
		if (n)
			put(0, 8 - n);
		return out;
	}
};

uint32_t bz_crc(const std::string &data)
{
	uint32_t table[256];
	crc32_filltable(table, 1);
	uint32_t crc = 0xFFFFFFFFu;
	for (unsigned char c : data)
		crc = (crc << 8) ^ table[(crc >> 24) ^ c];
	return ~crc;
}

// One block, every field open to the test before it is written out.
struct bz_block {
	uint32_t crc = 0;
	bool randomised = false;
	uint32_t orig_ptr = 0;
	bool used[256] = {};
	int groups = 2;
	std::vector<int> selector_mtf;          // move-to-front indices of the selectors
	std::vector<std::vector<int>> lengths;  // code length of each symbol, per group
	std::vector<std::string> length_bits;   // when set for a group: its field verbatim
	std::string symbol_prefix_bits;         // written verbatim before the symbols
	std::vector<int> symbols;               // ending with the end-of-block symbol
	size_t entries = 0;                     // entries the block vector will hold
};

// The run-length step applied before the block sort.
std::string rle1(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size();) {
		size_t run = 1;
		while (i + run < s.size() && s[i + run] == s[i] && run < 255 + 4)
			run++;
		out.append(std::min<size_t>(run, 4), s[i]);
		if (run >= 4)
			out += (char)(run - 4);
		i += run;
	}
	return out;
}

// Zero runs in the bijective base-2 notation of the two run symbols.
void put_zero_run(std::vector<int> &syms, size_t n)
{
	while (n > 0) {
		if (n & 1) {
			syms.push_back(0);
			n = (n - 1) / 2;
		} else {
			syms.push_back(1);
			n = (n - 2) / 2;
		}
	}
}

// A valid block holding `data` (short, or without long repeats: the block
// sort here is the plain one).
bz_block bz_plan(const std::string &data)
{
	bz_block b;
	b.crc = bz_crc(data);
	std::string s = rle1(data);
	size_t n = s.size();
	std::vector<size_t> rot(n);
	for (size_t i = 0; i < n; i++)
		rot[i] = i;
	std::string twice = s + s;
	std::sort(rot.begin(), rot.end(), [&](size_t x, size_t y) {
		for (size_t k = 0; k < n; k++)
			if (twice[x + k] != twice[y + k])
				return (unsigned char)twice[x + k] < (unsigned char)twice[y + k];
		return false;
	});
	std::string last(n, '\0');
	for (size_t k = 0; k < n; k++) {
		if (rot[k] == 0)
			b.orig_ptr = (uint32_t)k;
		last[k] = s[(rot[k] + n - 1) % n];
	}
	for (unsigned char c : s)
		b.used[c] = true;
	std::vector<int> map;
	for (int c = 0; c < 256; c++)
		if (b.used[c])
			map.push_back(c);
	std::vector<int> mtf = map;
	size_t zeros = 0;
	for (unsigned char c : last) {
		size_t idx = (size_t)(std::find(mtf.begin(), mtf.end(), c) - mtf.begin());
		if (idx == 0) {
			zeros++;
			continue;
		}
		put_zero_run(b.symbols, zeros);
		zeros = 0;
		b.symbols.push_back((int)idx + 1);
		mtf.erase(mtf.begin() + (long)idx);
		mtf.insert(mtf.begin(), c);
	}
	put_zero_run(b.symbols, zeros);
	b.symbols.push_back((int)map.size() + 1);
	b.entries = n;

	int alpha = (int)map.size() + 2, len = 1;
	while ((1 << len) < alpha)
		len++;
	b.lengths.assign((size_t)b.groups, std::vector<int>((size_t)alpha, len));
	b.selector_mtf.assign((b.symbols.size() + 49) / 50, 0);
	return b;
}

void write_block(bit_writer &w, const bz_block &b)
{
	w.put(0x314159, 24);
	w.put(0x265359, 24);
	w.put(b.crc, 32);
	w.put(b.randomised, 1);
	w.put(b.orig_ptr, 24);
	uint32_t ranges = 0;
	for (int i = 0; i < 16; i++)
		for (int j = 0; j < 16; j++)
			if (b.used[16 * i + j])
				ranges |= 0x8000u >> i;
	w.put(ranges, 16);
	for (int i = 0; i < 16; i++) {
		if (!(ranges & (0x8000u >> i)))
			continue;
		uint32_t bits = 0;
		for (int j = 0; j < 16; j++)
			if (b.used[16 * i + j])
				bits |= 0x8000u >> j;
		w.put(bits, 16);
	}
	w.put((uint32_t)b.groups, 3);
	w.put((uint32_t)b.selector_mtf.size(), 15);
	std::vector<int> group_mtf, selectors;
	for (int g = 0; g < 6; g++)
		group_mtf.push_back(g);
	for (int j : b.selector_mtf) {
		for (int k = 0; k < j; k++)
			w.put(1, 1);
		w.put(0, 1);
		int g = group_mtf[(size_t)std::min(j, 5)];
		group_mtf.erase(group_mtf.begin() + std::min(j, 5));
		group_mtf.insert(group_mtf.begin(), g);
		selectors.push_back(g);
	}
	// Canonical codes: by length, then by symbol.
	std::vector<std::vector<uint32_t>> codes;
	for (size_t g = 0; g < b.lengths.size(); g++) {
		const std::vector<int> &len = b.lengths[g];
		if (g < b.length_bits.size() && !b.length_bits[g].empty()) {
			w.put_bits(b.length_bits[g]);
		} else {
			int cur = len[0];
			w.put((uint32_t)cur, 5);
			for (int l : len) {
				for (; cur < l; cur++)
					w.put(2, 2);
				for (; cur > l; cur--)
					w.put(3, 2);
				w.put(0, 1);
			}
		}
		std::vector<uint32_t> code(len.size());
		uint32_t next = 0;
		for (int l = 1; l <= 20; l++) {
			for (size_t s = 0; s < len.size(); s++)
				if (len[s] == l)
					code[s] = next++;
			next <<= 1;
		}
		codes.push_back(code);
	}
	w.put_bits(b.symbol_prefix_bits);
	for (size_t i = 0; i < b.symbols.size(); i++) {
		size_t g = i / 50 < selectors.size() ? (size_t)selectors[i / 50] : 0;
		g = std::min(g, b.lengths.size() - 1);
		int sym = b.symbols[i];
		w.put(codes[g][(size_t)sym], b.lengths[g][(size_t)sym]);
	}
}

std::string bz_stream(const std::vector<bz_block> &blocks, char digit = '9', int stream_crc_delta = 0)
{
	bit_writer w;
	for (char c : std::string("BZh") + digit)
		w.put((unsigned char)c, 8);
	uint32_t combined = 0;
	for (const bz_block &b : blocks) {
		write_block(w, b);
		combined = ((combined << 1) | (combined >> 31)) ^ b.crc;
	}
	w.put(0x177245, 24);
	w.put(0x385090, 24);
	w.put(combined + (uint32_t)stream_crc_delta, 32);
	return w.finish();
}

// ---- Tests --------------------------------------------------------------

TEST(Bunzip, CrcTables)
{
	uint32_t msb[256], lsb[256];
	EXPECT_EQ(crc32_filltable(msb, 1), msb);
	EXPECT_EQ(crc32_filltable(lsb, 0), lsb);
	EXPECT_EQ(msb[1], 0x04C11DB7u);
	EXPECT_EQ(msb[255], 0xB1F740B4u);
	EXPECT_EQ(lsb[1], 0x77073096u);
	EXPECT_EQ(lsb[255], 0x2D02EF8Du);
	// The check values of the two CRC-32 variants for "123456789".
	EXPECT_EQ(bz_crc("123456789"), 0xFC891918u);
	uint32_t crc = 0xFFFFFFFFu;
	for (char c : std::string("123456789"))
		crc = lsb[(crc ^ (unsigned char)c) & 0xff] ^ (crc >> 8);
	EXPECT_EQ(~crc, 0xCBF43926u);
	uint32_t *fresh = crc32_filltable(nullptr, 1);
	EXPECT_EQ(memcmp(fresh, msb, sizeof msb), 0);
	free(fresh);
}

struct sample {
	const char *name;
	std::string (*make)(size_t);
	size_t size;
};

std::string make_empty(size_t)
{
	return "";
}

// Several blocks at both levels for text and repetitive data; random data
// spans several blocks at level 1.
const sample samples[] = {
	{"empty", make_empty, 0},
	{"text", make_text, 2300000},
	{"random", [](size_t n) { return make_random(n); }, 350000},
	{"repetitive", make_repetitive, 4000000},
};

TEST(Bunzip, DecodesBzip2OutputAtLevels1And9)
{
	for (const sample &s : samples) {
		std::string data = s.make(s.size);
		for (int level : {1, 9}) {
			std::string z = bzip2_compress(data, level);
			NEED_BZIP2(z);
			SCOPED_TRACE(std::string(s.name) + " -" + std::to_string(level));
			EXPECT_TRUE(decodes_to(decode_memory(z), data));
			EXPECT_TRUE(decodes_to(decode_memory(z, 4096), data));
			EXPECT_TRUE(decodes_to(decode_file(z), data));
		}
	}
}

TEST(Bunzip, PullSizesGiveTheSameBytes)
{
	std::string data = make_repetitive(300000) + make_text(150000) + make_random(20000);
	std::string z = bzip2_compress(data, 1);
	NEED_BZIP2(z);
	for (size_t pull : {1, 7, 4096, 65537})
		EXPECT_TRUE(decodes_to(decode_memory(z, pull), data)) << pull;
	EXPECT_TRUE(decodes_to(decode_file(z, 1), data));
}

// Runs around the repeat-count threshold, through the whole tool chain.
TEST(Bunzip, ShortRunsAndRepeatCounts)
{
	const std::string cases[] = {
		"a", "aaaa", "aaaab", "aaaaa", "aaaaab", std::string(259, 'x'), std::string(260, 'x'),
		std::string(263, 'x') + "y", "abababab", std::string(4, '\0') + std::string(5, '\1'),
	};
	for (const std::string &data : cases) {
		std::string z = bzip2_compress(data, 9);
		NEED_BZIP2(z);
		EXPECT_TRUE(decodes_to(decode_memory(z, 1), data)) << data.size();
		EXPECT_TRUE(decodes_to(decode_memory(z), data)) << data.size();
	}
}

TEST(Bunzip, EmptyStreamAndFinalStatusRepeats)
{
	std::string z = bz_stream({}, '1');
	bunzip_state *bd = nullptr;
	ASSERT_EQ(start_bunzip(&bd, -1, (const unsigned char *)z.data(), (int)z.size()), 0);
	char buf[16];
	EXPECT_EQ(read_bunzip(bd, buf, sizeof buf), 0);
	EXPECT_EQ(read_bunzip(bd, buf, sizeof buf), RETVAL_LAST_BLOCK);
	EXPECT_EQ(read_bunzip(bd, buf, sizeof buf), RETVAL_LAST_BLOCK);
	EXPECT_EQ(bunzip_total_crc(bd), 0u);
	EXPECT_EQ(bunzip_header_crc(bd), 0u);
	dealloc_bunzip(bd);
}

// A pull of exactly the rest finishes the stream within that pull.
TEST(Bunzip, ExactPullReachesTheEnd)
{
	std::string data = make_text(250000);
	std::string z = bzip2_compress(data, 1);
	NEED_BZIP2(z);
	bunzip_state *bd = nullptr;
	ASSERT_EQ(start_bunzip(&bd, -1, (const unsigned char *)z.data(), (int)z.size()), 0);
	std::string out(data.size(), '\0');
	EXPECT_EQ(read_bunzip(bd, out.data(), 1000), 1000);
	EXPECT_EQ(read_bunzip(bd, out.data() + 1000, (int)data.size() - 1000), (int)data.size() - 1000);
	EXPECT_EQ(out, data);
	EXPECT_EQ(bunzip_total_crc(bd), bunzip_header_crc(bd)); // trailer already read
	char c;
	EXPECT_EQ(read_bunzip(bd, &c, 1), RETVAL_LAST_BLOCK);
	dealloc_bunzip(bd);
}

// Concatenated streams: decoding ends with the first one.
TEST(Bunzip, StopsAfterTheFirstStream)
{
	std::string a = bzip2_compress("first stream\n", 9), b = bzip2_compress("second\n", 9);
	NEED_BZIP2(a);
	decoded d = decode_memory(a + b);
	EXPECT_TRUE(decodes_to(d, "first stream\n"));
}

TEST(Bunzip, TheUsageBlockExpands)
{
	// The registry's texts in the table's order, each with its NUL, and the
	// empty text of the terminating entry.
	std::vector<std::pair<std::string, std::string>> rows = {
#define PX_APPLET(name, fn, privilege, folder, state, usage) {name, std::string(usage, sizeof(usage))},
#include "core/applets.def"
#undef PX_APPLET
	};
	std::sort(rows.begin(), rows.end());
	std::string want;
	for (const auto &row : rows)
		want += row.second;
	want += '\0';
	ASSERT_EQ(px_usage_texts_len, want.size());
	bunzip_state *bd = nullptr;
	ASSERT_EQ(start_bunzip(&bd, -1, px_usage_block, (int)px_usage_block_len), 0);
	std::string out(want.size(), '\0');
	EXPECT_EQ(read_bunzip(bd, out.data(), (int)out.size()), (int)out.size());
	EXPECT_EQ(out, want);
	char c;
	EXPECT_EQ(read_bunzip(bd, &c, 1), RETVAL_LAST_BLOCK);
	EXPECT_EQ(bunzip_total_crc(bd), bunzip_header_crc(bd));
	dealloc_bunzip(bd);
}

TEST(Bunzip, BadHeaders)
{
	struct {
		std::string z;
		int status;
	} cases[] = {
		{"", RETVAL_UNEXPECTED_INPUT_EOF},
		{"BZh", RETVAL_UNEXPECTED_INPUT_EOF},
		{"BZh0", RETVAL_NOT_BZIP_DATA},
		{"BZh:", RETVAL_NOT_BZIP_DATA},
		{"BZx9", RETVAL_NOT_BZIP_DATA},
		{"bZh9", RETVAL_NOT_BZIP_DATA},
		{std::string("\x1f\x8b\x08\x00", 4), RETVAL_NOT_BZIP_DATA},
	};
	for (const auto &c : cases) {
		bunzip_state *bd = nullptr;
		EXPECT_EQ(start_bunzip(&bd, -1, (const unsigned char *)c.z.data(), (int)c.z.size()), c.status) << c.z;
		ASSERT_NE(bd, nullptr);
		char buf[8];
		EXPECT_EQ(read_bunzip(bd, buf, sizeof buf), c.status); // and nothing else
		dealloc_bunzip(bd);
	}
	bunzip_state *bd = nullptr;
	EXPECT_EQ(start_bunzip(&bd, -1, nullptr, 0), RETVAL_UNEXPECTED_INPUT_EOF);
	dealloc_bunzip(bd);
}

// Blocks built here: first checked to decode when left alone, then broken
// one field at a time.
TEST(Bunzip, HandBuiltBlocks)
{
	const std::string text = "hello, hello, hello world\n";
	ASSERT_TRUE(decodes_to(decode_memory(bz_stream({bz_plan(text)})), text));
	std::string two = make_random(3000, 11);
	ASSERT_TRUE(decodes_to(decode_memory(bz_stream({bz_plan(text), bz_plan(two)}), 3), text + two));

	struct {
		const char *what;
		void (*spoil)(bz_block &);
		int status;
	} cases[] = {
		{"randomised", [](bz_block &b) { b.randomised = true; }, RETVAL_OBSOLETE_INPUT},
		{"origin = entries", [](bz_block &b) { b.orig_ptr = (uint32_t)b.entries; }, RETVAL_DATA_ERROR},
		{"origin past vector", [](bz_block &b) { b.orig_ptr = 0xFFFFFF; }, RETVAL_DATA_ERROR},
		{"one group", [](bz_block &b) { b.groups = 1; b.lengths.resize(1); }, RETVAL_DATA_ERROR},
		{"seven groups", [](bz_block &b) { b.groups = 7; b.lengths.resize(7, b.lengths[0]); }, RETVAL_DATA_ERROR},
		{"no selectors", [](bz_block &b) { b.selector_mtf.clear(); }, RETVAL_DATA_ERROR},
		{"selector = groups", [](bz_block &b) { b.selector_mtf[0] = b.groups; }, RETVAL_DATA_ERROR},
		{"too few selectors", [](bz_block &b) {
			b.symbols.insert(b.symbols.begin(), 60, 2);
			b.selector_mtf.resize(1);
		}, RETVAL_DATA_ERROR},
		{"code length 0", [](bz_block &b) { b.length_bits = {"00001" "11"}; }, RETVAL_DATA_ERROR},
		{"code length 21", [](bz_block &b) { b.length_bits = {"10100" "10"}; }, RETVAL_DATA_ERROR},
		{"start length 0", [](bz_block &b) { b.length_bits = {"00000"}; }, RETVAL_DATA_ERROR},
		{"no byte values", [](bz_block &b) {
			std::fill(std::begin(b.used), std::end(b.used), false);
			b.lengths.assign(2, {1, 1});
			b.symbols = {0, 0, 1};
			b.selector_mtf = {0};
		}, RETVAL_DATA_ERROR},
		// A code that the lengths leave unassigned.
		{"unassigned code", [](bz_block &b) {
			b.lengths.assign(2, std::vector<int>(b.lengths[0].size(), 8));
			b.symbol_prefix_bits = "11111111";
		}, RETVAL_DATA_ERROR},
	};
	for (const auto &c : cases) {
		bz_block b = bz_plan(text);
		c.spoil(b);
		std::string z = bz_stream({bz_plan(two), b});
		decoded d = decode_memory(z, 100);
		EXPECT_EQ(d.final_status, c.status) << c.what;
		EXPECT_EQ(two.compare(0, d.out.size(), d.out), 0) << c.what;
	}

	// A block magic that is neither kind.
	std::string z = bz_stream({bz_plan(text)});
	z[4] ^= 0x10;
	EXPECT_EQ(decode_memory(z).final_status, RETVAL_NOT_BZIP_DATA);
}

// Long chains of run symbols must be refused before the run length can
// grow past the block vector, let alone wrap.
TEST(Bunzip, RunAndLiteralOverflow)
{
	bz_block b = bz_plan("a");
	b.symbols.assign(20000, 1);
	b.symbols.push_back(2);
	b.selector_mtf.assign((b.symbols.size() + 49) / 50, 0);
	decoded d = decode_memory(bz_stream({b}, '1'));
	EXPECT_EQ(d.final_status, RETVAL_DATA_ERROR);

	// Real data whose block needs more than the header's digit allows.
	std::string data = make_random(150000);
	std::string z = bzip2_compress(data, 9);
	NEED_BZIP2(z);
	ASSERT_TRUE(decodes_to(decode_memory(z), data));
	z[3] = '1';
	EXPECT_EQ(decode_memory(z).final_status, RETVAL_DATA_ERROR);
	std::string runs = std::string(150000, 'q');
	z = bzip2_compress(make_text(120000) + runs, 9);
	z[3] = '1';
	EXPECT_EQ(decode_memory(z).final_status, RETVAL_DATA_ERROR);
}

// A block that fills its vector exactly is valid; one entry more is not.
TEST(Bunzip, BlockFillingTheVectorExactly)
{
	lcg r{5};
	std::string data;
	while (data.size() < 100000) {
		char c = (char)(r.next() & 0xff);
		if (data.size() >= 3 && data[data.size() - 1] == c && data[data.size() - 2] == c &&
			data[data.size() - 3] == c)
			continue;
		data += c;
	}
	ASSERT_EQ(rle1(data).size(), 100000u);
	EXPECT_TRUE(decodes_to(decode_memory(bz_stream({bz_plan(data)}, '1')), data));
	data += data[0] == 'x' ? 'y' : 'x';
	EXPECT_EQ(decode_memory(bz_stream({bz_plan(data)}, '1')).final_status, RETVAL_DATA_ERROR);
	EXPECT_TRUE(decodes_to(decode_memory(bz_stream({bz_plan(data)}, '2')), data));

	// Ending in a run: 20000 times "aaaa" and a count of 255, which the
	// block sort turns into 20000 counts followed by 80000 'a'.
	std::string many(20000 * 259, 'a');
	bz_block b = bz_plan("a\xff");
	b.crc = bz_crc(many);
	b.orig_ptr = 0;
	b.symbols = {2};
	put_zero_run(b.symbols, 19999);
	b.symbols.push_back(2);
	put_zero_run(b.symbols, 79999);
	b.symbols.push_back(3);
	b.selector_mtf.assign((b.symbols.size() + 49) / 50, 0);
	EXPECT_TRUE(decodes_to(decode_memory(bz_stream({b}, '1')), many));
	b.symbols.insert(b.symbols.end() - 1, 0); // a longer run
	b.selector_mtf.assign((b.symbols.size() + 49) / 50, 0);
	EXPECT_EQ(decode_memory(bz_stream({b}, '1')).final_status, RETVAL_DATA_ERROR);
}

TEST(Bunzip, CrcMismatches)
{
	std::string text = make_text(5000);
	// The block's own CRC.
	bz_block b = bz_plan(text);
	b.crc ^= 0x100;
	bunzip_state *bd = nullptr;
	std::string z = bz_stream({bz_plan("x"), b});
	ASSERT_EQ(start_bunzip(&bd, -1, (const unsigned char *)z.data(), (int)z.size()), 0);
	std::string out(10000, '\0');
	EXPECT_EQ(read_bunzip(bd, out.data(), (int)out.size()), RETVAL_LAST_BLOCK);
	EXPECT_EQ(bunzip_total_crc(bd), bunzip_header_crc(bd) + 1);
	EXPECT_EQ(read_bunzip(bd, out.data(), (int)out.size()), RETVAL_LAST_BLOCK);
	dealloc_bunzip(bd);

	// The stream's CRC: every block passes, the total does not.
	decoded d = decode_memory(bz_stream({bz_plan(text)}, '9', 1));
	EXPECT_EQ(d.out, text);
	EXPECT_EQ(d.final_status, RETVAL_LAST_BLOCK);
	EXPECT_FALSE(d.crc_ok);

	// The bzip2 program's block CRC, damaged in place (bytes 10 to 13).
	std::string real = bzip2_compress(text, 9);
	NEED_BZIP2(real);
	real[12] ^= 0x40;
	d = decode_memory(real);
	EXPECT_EQ(d.final_status, RETVAL_LAST_BLOCK);
	EXPECT_FALSE(d.crc_ok);
}

TEST(Bunzip, TruncatedInput)
{
	std::string data = make_text(220000) + make_random(5000);
	std::string z = bzip2_compress(data, 1);
	NEED_BZIP2(z);
	std::vector<size_t> cuts;
	for (size_t n = 0; n < 40; n++)
		cuts.push_back(n);
	for (size_t n = 1; n <= 12; n++)
		cuts.push_back(z.size() - n);
	for (size_t n = 1; n < 30; n++)
		cuts.push_back(z.size() * n / 30);
	for (size_t cut : cuts) {
		std::string t = z.substr(0, cut);
		decoded d = decode_memory(t, 5000);
		int status = d.start_status ? d.start_status : d.final_status;
		EXPECT_EQ(status, RETVAL_UNEXPECTED_INPUT_EOF) << cut;
		EXPECT_EQ(data.compare(0, d.out.size(), d.out), 0) << cut;
		EXPECT_LT(d.out.size(), data.size()) << cut;
	}
	EXPECT_EQ(decode_file(z.substr(0, z.size() / 2)).final_status, RETVAL_UNEXPECTED_INPUT_EOF);
	EXPECT_EQ(decode_file(z.substr(0, z.size() - 1)).final_status, RETVAL_UNEXPECTED_INPUT_EOF);
	EXPECT_EQ(decode_file(z.substr(0, 2)).start_status, RETVAL_UNEXPECTED_INPUT_EOF);
}

// Damaged data is never passed off as good, whatever status it ends in, and
// never crashes.
TEST(Bunzip, CorruptBytes)
{
	std::string small = make_text(3000);
	std::string z = bzip2_compress(small, 1);
	NEED_BZIP2(z);
	for (size_t pos = 0; pos + 1 < z.size(); pos++) {
		for (unsigned char flip : {0x01, 0x80, 0xff}) {
			std::string bad = z;
			bad[pos] = (char)(bad[pos] ^ flip);
			decoded d = decode_memory(bad, 0, small.size());
			EXPECT_FALSE(d.crc_ok && d.out != small) << pos << " " << (int)flip;
		}
	}

	std::string big = make_random(250000) + make_text(100000);
	z = bzip2_compress(big, 1);
	lcg r{99};
	for (int i = 0; i < 80; i++) {
		std::string bad = z;
		size_t pos = r.next() % (z.size() - 1);
		bad[pos] = (char)(bad[pos] ^ (1 + r.next() % 255));
		decoded d = decode_memory(bad, 0, big.size());
		EXPECT_FALSE(d.crc_ok && d.out != big) << pos;
	}
}

// The descriptor may deliver the stream in pieces of any size.
TEST(Bunzip, DescriptorDeliversSmallPieces)
{
	std::string data = make_text(120000) + make_repetitive(200000);
	std::string z = bzip2_compress(data, 1);
	NEED_BZIP2(z);
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	std::thread writer([&] {
		lcg r{17};
		for (size_t off = 0; off < z.size();) {
			size_t n = std::min<size_t>(1 + r.next() % 700, z.size() - off);
			if (write(fds[1], z.data() + off, n) != (ssize_t)n)
				break;
			off += n;
			if (r.next() % 8 == 0)
				usleep(100);
		}
		close(fds[1]);
	});
	decoded d = decode(fds[0], "", 333);
	writer.join();
	close(fds[0]);
	EXPECT_TRUE(decodes_to(d, data));
}

} // namespace
