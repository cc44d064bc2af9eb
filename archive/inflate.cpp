// gzip header check and DEFLATE decoder.
//
// The 64 KiB window is both the back-reference history (32 KiB of it) and
// the output buffer: it is written out each time it fills, in writes twice
// the size of the history.  Huffman codes are decoded with a first-level
// table of up to 9 bits and one level of sub-tables; while input and room
// last, a fast path takes its bits a machine word at a time.
#include "archive/inflate.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive/bunzip.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

namespace {

enum {
	WSIZE = 65536,
	INBUF_SIZE = 32768,
	// Room in front of the input data for whole bytes handed back from the
	// bit buffer.
	IN_SLACK = 8,
	IN_READ = INBUF_SIZE - IN_SLACK,
	// Upper bounds of table entries for the widest trees DEFLATE allows with
	// first-level widths 9 (literal/length) and 6 (distance).
	LIT_TABLE_SIZE = 852,
	DIST_TABLE_SIZE = 592,
	CLEN_TABLE_SIZE = 128,
};

// One table entry: what the next `bits` bits of input mean.
struct huft {
	uint8_t op;    // extra bits of a length/distance, or one of the OP_ flags
	uint8_t bits;  // bits the entry consumes
	uint16_t val;  // symbol, base value, or index of the sub-table
};

enum : uint8_t {
	OP_SUB = 0x10,  // low 4 bits: index width of the sub-table at val
	OP_END = 0x20,
	OP_LIT = 0x40,
	OP_BAD = 0x80,
};

// The bit buffer is a machine word: the fast path fills it a word at a time.
typedef uintptr_t bitbuf_t;
enum : unsigned { BITBUF_BITS = sizeof(bitbuf_t) * 8 };

enum class block_method : uint8_t { none, stored, codes };

struct inflate_state {
	int in_fd;
	unsigned in_pos, in_count;
	bitbuf_t bitbuf;  // no bits above bitcount, outside decode_codes
	unsigned bitcount;

	unsigned fill;        // bytes in the window not yet written
	uint32_t bytes_out;   // bytes written so far of this member (mod 2^32)
	bool history_full;    // the window has wrapped: every distance is valid
	uint32_t crc;

	bool last_block;
	block_method method;
	unsigned stored_left;
	unsigned copy_len, copy_dist;

	const huft *lit, *dist;
	unsigned lit_bits, dist_bits;
	bool fixed_ready;
	unsigned fixed_lit_bits, fixed_dist_bits;

	huft lit_table[LIT_TABLE_SIZE];
	huft dist_table[DIST_TABLE_SIZE];
	huft fixed_lit[LIT_TABLE_SIZE];
	huft fixed_dist[32];
	// The reflected CRC-32 table and seven derived ones, for eight bytes a
	// step.
	uint32_t crc_table[8][256];
	unsigned char window[WSIZE];
	unsigned char inbuf[INBUF_SIZE];
};

// RFC 1951 tables; length symbols 286 and 287 exist in the fixed code but
// are invalid.
const uint16_t length_base[31] = {
	3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
	35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0, 0};
const uint8_t length_extra[31] = {
	0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
	3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, OP_BAD, OP_BAD};
const uint16_t dist_base[30] = {
	1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
	257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t dist_extra[30] = {
	0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
	7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t clen_order[19] = {
	16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

const huft bad_entry = {OP_BAD, 0, 0};

// Canonical Huffman table builder.  Symbols below `simple` are literals
// (256 the end of block when there are more than 256 of them); the others
// take base values and extra bits from the tables.  Result 0: complete (or a
// single one-bit code), 1: incomplete, 2: over-subscribed, no codes at all,
// or too large for the table.
int build_huffman_table(const uint8_t *lens, unsigned n, unsigned simple,
	const uint16_t *base, const uint8_t *extra, unsigned want_bits,
	huft *table, unsigned capacity, unsigned *bits_out)
{
	unsigned count[16] = {};
	for (unsigned i = 0; i < n; i++)
		count[lens[i]]++;
	*bits_out = 0;
	table[0] = bad_entry;
	if (count[0] == n)
		return 2;

	unsigned min = 1, max = 15;
	while (!count[min])
		min++;
	while (!count[max])
		max--;
	int left = 1;
	for (unsigned len = 1; len <= 15; len++) {
		left <<= 1;
		left -= (int)count[len];
		if (left < 0)
			return 2;
	}
	int result = (left > 0 && max > 1) ? 1 : 0;

	// Symbols sorted by code length, then by value: canonical code order.
	unsigned offs[16];
	uint16_t sorted[288];
	offs[1] = 0;
	for (unsigned len = 1; len < 15; len++)
		offs[len + 1] = offs[len] + count[len];
	for (unsigned i = 0; i < n; i++)
		if (lens[i])
			sorted[offs[lens[i]]++] = (uint16_t)i;
	unsigned total = n - count[0];

	unsigned root = want_bits;
	if (root < min)
		root = min;
	if (root > max)
		root = max;
	*bits_out = root;

	unsigned used = 1u << root;
	if (used > capacity)
		return result ? result : 2;
	// A complete code fills every entry; only the gaps of an incomplete one
	// must read as invalid.
	const bool gaps = left > 0;
	if (gaps)
		for (unsigned i = 0; i < used; i++)
			table[i] = bad_entry;

	// huff is the current code, bit-reversed, as it appears in the input.
	unsigned huff = 0, low = ~0u, drop = 0, curr = root, next = 0;
	unsigned root_mask = used - 1;
	for (unsigned k = 0; k < total; k++) {
		unsigned sym = sorted[k];
		unsigned len = lens[sym];

		if (len > root && (huff & root_mask) != low) {
			// A new sub-table for the codes sharing this first-level prefix:
			// wide enough for the longest of them.
			drop = root;
			curr = len - root;
			int room = 1 << curr;
			while (curr + drop < max) {
				room -= (int)count[curr + drop];
				if (room <= 0)
					break;
				curr++;
				room <<= 1;
			}
			unsigned size = 1u << curr;
			if (used + size > capacity)
				return result ? result : 2;
			if (gaps)
				for (unsigned i = 0; i < size; i++)
					table[used + i] = bad_entry;
			low = huff & root_mask;
			table[low] = {(uint8_t)(OP_SUB | curr), (uint8_t)root, (uint16_t)used};
			next = used;
			used += size;
		}

		huft here;
		here.bits = (uint8_t)(len - drop);
		if (sym < simple) {
			here.op = (simple > 256 && sym == 256) ? OP_END : OP_LIT;
			here.val = (uint16_t)sym;
		} else {
			here.op = extra[sym - simple];
			here.val = base[sym - simple];
		}
		unsigned span = (len > root) ? curr : root;
		unsigned base_index = (len > root) ? next : 0;
		for (unsigned i = huff >> drop; i < (1u << span); i += 1u << (len - drop))
			table[base_index + i] = here;
		// Increment the reversed code of length len.
		unsigned incr = 1u << (len - 1);
		while (huff & incr)
			incr >>= 1;
		huff = incr ? (huff & (incr - 1)) + incr : 0;
		count[len]--;
	}
	return result;
}

// Refills the input buffer behind its slack; returns false at end of input
// or on a read error.
[[gnu::noinline]] bool refill(inflate_state *st)
{
	ssize_t n = safe_read(st->in_fd, st->inbuf + IN_SLACK, IN_READ);
	if (n <= 0)
		return false;
	st->in_pos = IN_SLACK;
	st->in_count = IN_SLACK + (unsigned)n;
	return true;
}

[[gnu::always_inline]] inline unsigned next_byte(inflate_state *st)
{
	if (st->in_pos == st->in_count && !refill(st))
		px_error_msg_and_die("unexpected end of file");
	return st->inbuf[st->in_pos++];
}

// Exact reads from the buffered input (the headers of later members and
// every trailer).
void buffered_read_exact(inflate_state *st, unsigned char *buf, unsigned len)
{
	while (len) {
		if (st->in_pos == st->in_count && !refill(st))
			px_error_msg_and_die("short read");
		unsigned chunk = st->in_count - st->in_pos;
		if (chunk > len)
			chunk = len;
		memcpy(buf, st->inbuf + st->in_pos, chunk);
		st->in_pos += chunk;
		buf += chunk;
		len -= chunk;
	}
}

typedef void (*read_exact_fn)(void *ctx, unsigned char *buf, unsigned len);

void fd_reader(void *ctx, unsigned char *buf, unsigned len)
{
	xread(*(int *)ctx, buf, len);
}

void state_reader(void *ctx, unsigned char *buf, unsigned len)
{
	buffered_read_exact((inflate_state *)ctx, buf, len);
}

// The gzip header after the two magic bytes.
void parse_gzip_header(read_exact_fn read_exact, void *ctx)
{
	unsigned char h[8];
	read_exact(ctx, h, 8);
	if (h[0] != 8)
		px_error_msg_and_die("unknown compression method %d", h[0]);
	unsigned flags = h[1];
	if (flags & 0x04) {
		unsigned char lenbuf[2];
		read_exact(ctx, lenbuf, 2);
		unsigned skip = lenbuf[0] | (unsigned)lenbuf[1] << 8;
		while (skip) {
			unsigned chunk = skip < sizeof(h) ? skip : sizeof(h);
			read_exact(ctx, h, chunk);
			skip -= chunk;
		}
	}
	for (unsigned flag = 0x08; flag <= 0x10; flag <<= 1) {
		if (flags & flag) {
			do
				read_exact(ctx, h, 1);
			while (h[0]);
		}
	}
	if (flags & 0x02)
		read_exact(ctx, h, 2);
}

#define NEEDBITS(n) \
	while (k < (n)) { \
		b |= (bitbuf_t)next_byte(st) << k; \
		k += 8; \
	}
#define DUMPBITS(n) \
	do { \
		b >>= (n); \
		k -= (n); \
	} while (0)

// The next symbol of a tree; an invalid code comes back unconsumed.
[[gnu::always_inline]] inline huft decode_symbol(inflate_state *st, const huft *table, unsigned bits,
	bitbuf_t &b, unsigned &k)
{
	NEEDBITS(bits);
	huft h = table[b & ((1u << bits) - 1)];
	if (h.op & OP_SUB) {
		DUMPBITS(h.bits);
		unsigned sub = h.op & 15;
		NEEDBITS(sub);
		h = table[h.val + (b & ((1u << sub) - 1))];
	}
	if (!(h.op & OP_BAD))
		DUMPBITS(h.bits);
	return h;
}

[[gnu::always_inline]] inline unsigned extra_bits(inflate_state *st, unsigned n, bitbuf_t &b, unsigned &k)
{
	if (!n)
		return 0;
	NEEDBITS(n);
	unsigned value = b & ((1u << n) - 1);
	DUMPBITS(n);
	return value;
}

void build_fixed_tables(inflate_state *st)
{
	uint8_t lens[288];
	unsigned i = 0;
	for (; i < 144; i++)
		lens[i] = 8;
	for (; i < 256; i++)
		lens[i] = 9;
	for (; i < 280; i++)
		lens[i] = 7;
	for (; i < 288; i++)
		lens[i] = 8;
	build_huffman_table(lens, 288, 257, length_base, length_extra, 7,
		st->fixed_lit, LIT_TABLE_SIZE, &st->fixed_lit_bits);
	for (i = 0; i < 30; i++)
		lens[i] = 5;
	// Incomplete by nature (codes 30 and 31 are unused).
	build_huffman_table(lens, 30, 0, dist_base, dist_extra, 5,
		st->fixed_dist, 32, &st->fixed_dist_bits);
	st->fixed_ready = true;
}

// Reads the code lengths of a dynamic block and builds its trees.
int read_dynamic_trees(inflate_state *st, bitbuf_t &b, unsigned &k)
{
	NEEDBITS(14);
	unsigned nlit = 257 + (b & 31);
	DUMPBITS(5);
	unsigned ndist = 1 + (b & 31);
	DUMPBITS(5);
	unsigned nclen = 4 + (b & 15);
	DUMPBITS(4);
	if (nlit > 286 || ndist > 30)
		return 1;

	uint8_t lens[286 + 30] = {};
	for (unsigned i = 0; i < nclen; i++) {
		NEEDBITS(3);
		lens[clen_order[i]] = (uint8_t)(b & 7);
		DUMPBITS(3);
	}
	huft clen_table[CLEN_TABLE_SIZE];
	unsigned clen_bits;
	int r = build_huffman_table(lens, 19, 19, nullptr, nullptr, 7,
		clen_table, CLEN_TABLE_SIZE, &clen_bits);
	if (r)
		return r;

	unsigned total = nlit + ndist;
	unsigned i = 0, prev = 0;
	while (i < total) {
		huft h = decode_symbol(st, clen_table, clen_bits, b, k);
		if (h.op & OP_BAD)
			return 1;
		unsigned sym = h.val, repeat;
		if (sym < 16) {
			lens[i++] = (uint8_t)(prev = sym);
			continue;
		}
		if (sym == 16) {
			// Repeats the previous length, so it cannot come first.
			if (i == 0)
				return 1;
			repeat = 3 + extra_bits(st, 2, b, k);
		} else {
			repeat = sym == 17 ? 3 + extra_bits(st, 3, b, k) : 11 + extra_bits(st, 7, b, k);
			prev = 0;
		}
		if (i + repeat > total)
			return 1;
		while (repeat--)
			lens[i++] = (uint8_t)prev;
	}

	r = build_huffman_table(lens, nlit, 257, length_base, length_extra, 9,
		st->lit_table, LIT_TABLE_SIZE, &st->lit_bits);
	if (r == 1)
		px_error_msg_and_die("incomplete literal tree");
	if (r)
		return r;
	r = build_huffman_table(lens + nlit, ndist, 0, dist_base, dist_extra, 6,
		st->dist_table, DIST_TABLE_SIZE, &st->dist_bits);
	if (r == 1)
		px_error_msg_and_die("incomplete distance tree");
	// A block of literals only may leave every distance length zero; its
	// empty table makes any distance code invalid.
	if (r == 2) {
		bool any = false;
		for (unsigned j = 0; j < ndist; j++)
			any |= lens[nlit + j] != 0;
		if (any)
			return 2;
	}
	st->lit = st->lit_table;
	st->dist = st->dist_table;
	return 0;
}

int read_block_header(inflate_state *st)
{
	bitbuf_t b = st->bitbuf;
	unsigned k = st->bitcount;
	int result = 0;

	NEEDBITS(3);
	st->last_block = b & 1;
	unsigned type = (b >> 1) & 3;
	DUMPBITS(3);
	switch (type) {
	case 0: {
		DUMPBITS(k & 7);
		NEEDBITS(16);
		unsigned len = b & 0xffff;
		DUMPBITS(16);
		NEEDBITS(16);
		unsigned nlen = b & 0xffff;
		DUMPBITS(16);
		if (len != (~nlen & 0xffff)) {
			result = 1;
			break;
		}
		st->stored_left = len;
		st->method = block_method::stored;
		break;
	}
	case 1:
		if (!st->fixed_ready)
			build_fixed_tables(st);
		st->lit = st->fixed_lit;
		st->lit_bits = st->fixed_lit_bits;
		st->dist = st->fixed_dist;
		st->dist_bits = st->fixed_dist_bits;
		st->method = block_method::codes;
		break;
	case 2:
		result = read_dynamic_trees(st, b, k);
		if (!result)
			st->method = block_method::codes;
		break;
	default:
		px_error_msg_and_die("bad block type %d", (int)type);
	}
	st->bitbuf = b;
	st->bitcount = k;
	return result;
}

// Copies the pending back-reference into the window; true when the window
// filled before the copy was done.
bool copy_match(inflate_state *st, unsigned &w)
{
	unsigned char *win = st->window;
	unsigned n = st->copy_len;
	unsigned d = (w - st->copy_dist) & (WSIZE - 1);
	while (n) {
		unsigned e = WSIZE - (d > w ? d : w);
		if (e > n)
			e = n;
		n -= e;
		if (d < w && w - d < e) {
			// The source overlaps what this copy writes: repeat a pattern.
			if (w - d == 1) {
				memset(win + w, win[d], e);
				w += e;
				d += e;
			} else {
				do
					win[w++] = win[d++];
				while (--e);
			}
		} else {
			memmove(win + w, win + d, e);
			w += e;
			d += e;
		}
		d &= WSIZE - 1;
		if (w == WSIZE) {
			st->copy_len = n;
			return true;
		}
	}
	st->copy_len = 0;
	return false;
}

// The fast path runs while the input holds what the longest symbols with
// their extra bits can take (with the word each refill loads), and the
// window has room for the longest match and the word a copy may write past
// its end.
const unsigned FAST_IN = 4 * sizeof(bitbuf_t), FAST_ROOM = 258 + 8;
static_assert(FAST_IN >= 3 * (sizeof(bitbuf_t) - 1) + sizeof(bitbuf_t), "three refills a symbol");

// Tops the bit buffer up to at least BITBUF_BITS - 8 bits with one load.
// The bits above the count are those of the next byte, which the next load
// puts in the same place again; decode_codes clears them before it returns.
[[gnu::always_inline]] inline void refill_word(const unsigned char *&in, bitbuf_t &b, unsigned &k)
{
	bitbuf_t word;
	memcpy(&word, in, sizeof(word));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	if constexpr (sizeof(word) == 8)
		word = (bitbuf_t)__builtin_bswap64(word);
	else
		word = (bitbuf_t)__builtin_bswap32((uint32_t)word);
#endif
	b |= word << k;
	in += (BITBUF_BITS - 1 - k) >> 3;
	k |= BITBUF_BITS - 8;
}

// A symbol with the bits known to be there.
[[gnu::always_inline]] inline huft fast_symbol(const huft *table, unsigned bits, bitbuf_t &b, unsigned &k)
{
	huft h = table[b & ((1u << bits) - 1)];
	if (h.op & OP_SUB) {
		b >>= h.bits;
		k -= h.bits;
		h = table[h.val + (b & ((1u << (h.op & 15)) - 1))];
	}
	b >>= h.bits;
	k -= h.bits;
	return h;
}

[[gnu::always_inline]] inline unsigned fast_extra(unsigned n, bitbuf_t &b, unsigned &k)
{
	unsigned value = b & ((1u << n) - 1);
	b >>= n;
	k -= n;
	return value;
}

// A match whose source lies whole before it in the window: words where the
// distance allows, the one-byte run as a fill.  May write up to 7 bytes past
// the match, which FAST_ROOM leaves free.
[[gnu::always_inline]] inline void fast_copy(unsigned char *dst, unsigned dist, unsigned len)
{
	const unsigned char *src = dst - dist;
	unsigned char *end = dst + len;
	if (dist >= 8) {
		do {
			memcpy(dst, src, 8);
			dst += 8;
			src += 8;
		} while (dst < end);
	} else if (dist == 1) {
		memset(dst, *src, len);
	} else {
		do
			*dst++ = *src++;
		while (dst < end);
	}
}

enum class fast_stop : uint8_t { room, block_end, far_match };

// Decodes while the fast path's room lasts; a match reaching behind the
// window's start (into the history at its end) is left to copy_match.
[[gnu::always_inline]] inline fast_stop decode_fast(inflate_state *st, bitbuf_t &b, unsigned &k, unsigned &w,
	unsigned &len, unsigned &dist)
{
	const unsigned char *in = st->inbuf + st->in_pos;
	const unsigned char *in_last = st->inbuf + st->in_count - FAST_IN;
	const huft *lt = st->lit, *dt = st->dist;
	const unsigned lbits = st->lit_bits, dbits = st->dist_bits;
	unsigned char *win = st->window;
	fast_stop why = fast_stop::room;
	while (in <= in_last && w <= WSIZE - FAST_ROOM) {
		refill_word(in, b, k);
		huft h = fast_symbol(lt, lbits, b, k);
		if (h.op & OP_LIT) {
			win[w++] = (unsigned char)h.val;
			// Literals come in runs, and a second one's bits are there
			// still (a first-level entry takes at most lbits).
			h = lt[b & ((1u << lbits) - 1)];
			if (h.op & OP_LIT) {
				b >>= h.bits;
				k -= h.bits;
				win[w++] = (unsigned char)h.val;
			}
			continue;
		}
		if (h.op & (OP_END | OP_BAD)) {
			if (h.op & OP_BAD)
				px_error_msg_and_die("inflate_codes error 1");
			why = fast_stop::block_end;
			break;
		}
		len = h.val + fast_extra(h.op, b, k);
		// After a refill a 64-bit buffer holds a length and a distance with
		// their extra bits; a 32-bit one holds a length code with its extra
		// bits, or a distance code, and its extra bits after a second refill.
		if (BITBUF_BITS < 64)
			refill_word(in, b, k);
		h = fast_symbol(dt, dbits, b, k);
		if (h.op & OP_BAD)
			px_error_msg_and_die("inflate_codes error 2");
		if (BITBUF_BITS < 64 && k < h.op)
			refill_word(in, b, k);
		dist = h.val + fast_extra(h.op, b, k);
		if (dist > w) {
			why = fast_stop::far_match;
			break;
		}
		fast_copy(win + w, dist, len);
		w += len;
	}
	st->in_pos = (unsigned)(in - st->inbuf);
	return why;
}

// Decodes literal/length codes into the window.  True when the block ended,
// false when the window is full.
bool decode_codes(inflate_state *st)
{
	unsigned w = st->fill;
	if (st->copy_len && copy_match(st, w)) {
		st->fill = w;
		return false;
	}

	bitbuf_t b = st->bitbuf;
	unsigned k = st->bitcount;
	const huft *lt = st->lit, *dt = st->dist;
	const unsigned lbits = st->lit_bits, dbits = st->dist_bits;
	unsigned char *win = st->window;
	bool block_end = false;

	for (;;) {
		unsigned len, dist;
		fast_stop why = fast_stop::room;
		if (st->in_count - st->in_pos >= FAST_IN)
			why = decode_fast(st, b, k, w, len, dist);
		if (why == fast_stop::block_end) {
			block_end = true;
			break;
		}
		if (why == fast_stop::room) {
			huft h = decode_symbol(st, lt, lbits, b, k);
			if (h.op & OP_BAD)
				px_error_msg_and_die("inflate_codes error 1");
			if (h.op & OP_LIT) {
				win[w++] = (unsigned char)h.val;
				if (w == WSIZE)
					break;
				continue;
			}
			if (h.op & OP_END) {
				block_end = true;
				break;
			}
			len = h.val + extra_bits(st, h.op, b, k);
			h = decode_symbol(st, dt, dbits, b, k);
			if (h.op & OP_BAD)
				px_error_msg_and_die("inflate_codes error 2");
			dist = h.val + extra_bits(st, h.op, b, k);
		}
		// Nothing may be copied from before the start of the output.
		if (!st->history_full && dist > w)
			px_error_msg_and_die("inflate_codes error 2");
		st->copy_len = len;
		st->copy_dist = dist;
		if (copy_match(st, w))
			break;
	}
	if (k < BITBUF_BITS)
		b &= ((bitbuf_t)1 << k) - 1;
	st->bitbuf = b;
	st->bitcount = k;
	st->fill = w;
	return block_end;
}

// Copies stored bytes into the window; true when the block ended.
bool copy_stored(inflate_state *st)
{
	unsigned w = st->fill;
	while (st->stored_left && w < WSIZE) {
		if (st->bitcount >= 8) {
			st->window[w++] = (unsigned char)st->bitbuf;
			st->bitbuf >>= 8;
			st->bitcount -= 8;
			st->stored_left--;
			continue;
		}
		if (st->in_pos == st->in_count && !refill(st))
			px_error_msg_and_die("unexpected end of file");
		unsigned chunk = st->in_count - st->in_pos;
		if (chunk > st->stored_left)
			chunk = st->stored_left;
		if (chunk > WSIZE - w)
			chunk = WSIZE - w;
		memcpy(st->window + w, st->inbuf + st->in_pos, chunk);
		st->in_pos += chunk;
		st->stored_left -= chunk;
		w += chunk;
	}
	st->fill = w;
	return st->stored_left == 0;
}

// Fills the window; true when the member's last block is done.
bool next_window(inflate_state *st)
{
	for (;;) {
		if (st->method == block_method::none) {
			if (st->last_block)
				return true;
			int r = read_block_header(st);
			if (r)
				px_error_msg_and_die("inflate error %d", r);
		}
		bool block_end = st->method == block_method::stored ? copy_stored(st) : decode_codes(st);
		if (block_end)
			st->method = block_method::none;
		if (st->fill == WSIZE)
			return false;
	}
}

uint32_t get_le32(const unsigned char *p)
{
	uint32_t v;
	memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	v = __builtin_bswap32(v);
#endif
	return v;
}

uint32_t crc_update(const uint32_t (*table)[256], uint32_t crc, const unsigned char *p, unsigned len)
{
	for (; len >= 8; p += 8, len -= 8) {
		crc ^= get_le32(p);
		uint32_t high = get_le32(p + 4);
		crc = table[7][crc & 0xff] ^ table[6][(crc >> 8) & 0xff] ^ table[5][(crc >> 16) & 0xff] ^
			table[4][crc >> 24] ^ table[3][high & 0xff] ^ table[2][(high >> 8) & 0xff] ^
			table[1][(high >> 16) & 0xff] ^ table[0][high >> 24];
	}
	for (; len; p++, len--)
		crc = table[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
	return crc;
}

int inflate_member(inflate_state *st, int out_fd)
{
	st->crc = ~0u;
	st->bytes_out = 0;
	st->history_full = false;
	st->last_block = false;
	st->method = block_method::none;
	st->copy_len = 0;
	st->fill = 0;

	bool done;
	do {
		done = next_window(st);
		unsigned fill = st->fill;
		st->crc = crc_update(st->crc_table, st->crc, st->window, fill);
		st->bytes_out += fill;
		if (full_write(out_fd, st->window, fill) != (ssize_t)fill) {
			px_perror_msg("write");
			return -1;
		}
		if (fill == WSIZE)
			st->history_full = true;
		st->fill = 0;
	} while (!done);

	// Hand the whole bytes still in the bit buffer back to the input: they
	// belong to the trailer.
	st->bitbuf >>= st->bitcount & 7;
	st->bitcount &= ~7u;
	while (st->bitcount) {
		st->bitcount -= 8;
		st->inbuf[--st->in_pos] = (unsigned char)(st->bitbuf >> st->bitcount);
	}
	st->bitbuf = 0;

	unsigned char trailer[8];
	buffered_read_exact(st, trailer, 8);
	if (get_le32(trailer) != ~st->crc) {
		px_error_msg("crc error");
		return -1;
	}
	if (get_le32(trailer + 4) != st->bytes_out) {
		px_error_msg("incorrect length");
		return -1;
	}
	return 0;
}

bool input_available(inflate_state *st)
{
	return st->in_pos < st->in_count || refill(st);
}

// After a member: true when another member follows.  Zero padding at the end
// is accepted silently, other trailing data with a warning.
bool next_member(inflate_state *st)
{
	if (!input_available(st))
		return false;
	bool garbage = true;
	if (st->inbuf[st->in_pos] == 0x1f) {
		st->in_pos++;
		if (input_available(st) && st->inbuf[st->in_pos] == 0x8b) {
			st->in_pos++;
			parse_gzip_header(state_reader, st);
			return true;
		}
	} else {
		garbage = false;
		do {
			while (st->in_pos < st->in_count)
				garbage |= st->inbuf[st->in_pos++] != 0;
		} while (!garbage && refill(st));
	}
	if (garbage)
		px_error_msg("decompression OK, trailing garbage ignored");
	return false;
}

}  // namespace

void check_header_gzip_or_die(int fd)
{
	parse_gzip_header(fd_reader, &fd);
}

int inflate_gunzip(int in_fd, int out_fd)
{
	inflate_state *st = (inflate_state *)xzalloc(sizeof(inflate_state));
	st->in_fd = in_fd;
	st->in_pos = st->in_count = IN_SLACK;
	crc32_filltable(st->crc_table[0], 0);
	for (unsigned t = 1; t < 8; t++)
		for (unsigned i = 0; i < 256; i++) {
			uint32_t prev = st->crc_table[t - 1][i];
			st->crc_table[t][i] = (prev >> 8) ^ st->crc_table[0][prev & 0xff];
		}

	int result;
	do
		result = inflate_member(st, out_fd);
	while (result == 0 && next_member(st));
	free(st);
	return result;
}
