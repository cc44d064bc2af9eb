// Streaming bzip2 decoder: Burrows-Wheeler blocks with move-to-front and
// Huffman coding, checked with per-block and per-stream CRC-32.
//
// Every count and index taken from the input is checked before it is used,
// so damaged or hostile data ends in a status, never in a stray access.
// Running out of input sets a sticky flag instead of jumping out of the
// decoder: the bit reader then yields zero bits, which keeps every loop
// bounded, and the operation in progress reports the input error when it
// returns.
#include "archive/bunzip.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/messages.h"
#include "lib/xfuncs.h"

enum {
	BZ_IOBUF_SIZE = 4096,
	BZ_MAX_GROUPS = 6,
	BZ_GROUP_SIZE = 50,
	BZ_MAX_CODE_LEN = 20,
	BZ_MAX_SYMBOLS = 258, // two run symbols, up to 255 indices, end of block
	BZ_MAX_SELECTORS = 32767,
};

struct bunzip_group {
	int symbols;
	int min_len, max_len;
	// limit[L]: largest max_len-bit code value whose code has length L;
	// limit[max_len + 1] is a sentinel that stops the search.
	int limit[BZ_MAX_CODE_LEN + 2];
	int base[BZ_MAX_CODE_LEN + 1];
	uint16_t permute[BZ_MAX_SYMBOLS];
};

struct bunzip_state {
	// Output stage.
	int write_copies;
	int write_pos;
	int write_run_countdown;
	int write_count; // entries left in the block, or a final negative status
	int write_current;
	bool in_block;   // a block has been decoded, its CRC is due at its end
	// Input.
	int in_fd;
	const unsigned char *inbuf;
	int inbuf_count;
	int inbuf_pos;
	bool input_failed;
	unsigned inbuf_bitcount;
	uint32_t inbuf_bits;
	// Checks.
	uint32_t header_crc;
	uint32_t total_crc;
	uint32_t block_crc;
	// The block.
	uint32_t *dbuf;
	int dbuf_size;
	uint32_t crc_table[256];
	uint8_t selectors[BZ_MAX_SELECTORS];
	bunzip_group groups[BZ_MAX_GROUPS];
};

uint32_t *crc32_filltable(uint32_t *table, int msb_first)
{
	if (!table)
		table = (uint32_t *)xmalloc(256 * sizeof(uint32_t));
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c;
		if (msb_first) {
			c = i << 24;
			for (int k = 0; k < 8; k++)
				c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
		} else {
			c = i;
			for (int k = 0; k < 8; k++)
				c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
		}
		table[i] = c;
	}
	return table;
}

static inline uint32_t low_mask(unsigned n)
{
	return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}

// Refills the input buffer; false when the input is used up or unreadable.
static bool bunzip_refill(bunzip_state *bd)
{
	if (bd->in_fd < 0)
		return false;
	unsigned char *own = (unsigned char *)(bd + 1);
	ssize_t n = safe_read(bd->in_fd, own, BZ_IOBUF_SIZE);
	if (n <= 0)
		return false;
	bd->inbuf_pos = 0;
	bd->inbuf_count = (int)n;
	return true;
}

// Reads n bits (1 to 32), most significant first.
static uint32_t bunzip_read_bits(bunzip_state *bd, unsigned n)
{
	uint32_t high = 0;
	while (bd->inbuf_bitcount < n) {
		if (bd->inbuf_pos == bd->inbuf_count && !bunzip_refill(bd)) {
			bd->input_failed = true;
			return 0;
		}
		// Making room for another byte would push held bits out of the
		// accumulator: move them into the result first.
		if (bd->inbuf_bitcount >= 24) {
			n -= bd->inbuf_bitcount;
			high = (bd->inbuf_bits & low_mask(bd->inbuf_bitcount)) << n;
			bd->inbuf_bitcount = 0;
		}
		bd->inbuf_bits = (bd->inbuf_bits << 8) | bd->inbuf[bd->inbuf_pos++];
		bd->inbuf_bitcount += 8;
	}
	bd->inbuf_bitcount -= n;
	return high | ((bd->inbuf_bits >> bd->inbuf_bitcount) & low_mask(n));
}

// Builds the canonical decoding tables of one group from its code lengths.
static void bunzip_build_group(bunzip_group *g, const uint8_t *length, int alpha_size)
{
	int min_len = BZ_MAX_CODE_LEN, max_len = 1;
	int count[BZ_MAX_CODE_LEN + 1] = {};
	for (int i = 0; i < alpha_size; i++) {
		if (length[i] < min_len)
			min_len = length[i];
		if (length[i] > max_len)
			max_len = length[i];
		count[length[i]]++;
	}
	g->symbols = alpha_size;
	g->min_len = min_len;
	g->max_len = max_len;

	int n = 0;
	for (int len = min_len; len <= max_len; len++)
		for (int i = 0; i < alpha_size; i++)
			if (length[i] == len)
				g->permute[n++] = (uint16_t)i;

	// At most 258 codes over 20 lengths: p stays below 2^29.
	int p = 0, t = 0;
	for (int len = min_len; len < max_len; len++) {
		p += count[len];
		g->limit[len] = (p << (max_len - len)) - 1;
		p <<= 1;
		t += count[len];
		g->base[len + 1] = p - t;
	}
	g->limit[max_len] = p + count[max_len] - 1;
	g->limit[max_len + 1] = INT_MAX;
	g->base[min_len] = 0;
}

// Reads the next Huffman symbol of group g; a negative result is a status.
static int bunzip_read_symbol(bunzip_state *bd, const bunzip_group *g)
{
	unsigned max_len = (unsigned)g->max_len;
	while (bd->inbuf_bitcount < max_len) {
		if (bd->inbuf_pos == bd->inbuf_count) {
			bunzip_read_bits(bd, max_len);
			if (bd->input_failed)
				return RETVAL_UNEXPECTED_INPUT_EOF;
			bd->inbuf_bitcount += max_len; // peeked, not consumed
			break;
		}
		bd->inbuf_bits = (bd->inbuf_bits << 8) | bd->inbuf[bd->inbuf_pos++];
		bd->inbuf_bitcount += 8;
	}
	int v = (int)((bd->inbuf_bits >> (bd->inbuf_bitcount - max_len)) & low_mask(max_len));
	int len = g->min_len;
	while (g->limit[len] < v)
		len++;
	if (len > g->max_len)
		return RETVAL_DATA_ERROR;
	bd->inbuf_bitcount -= (unsigned)len;
	int index = (v >> (g->max_len - len)) - g->base[len];
	// Reachable only through codes the lengths leave unassigned.
	if (index < 0 || index >= g->symbols)
		return RETVAL_DATA_ERROR;
	return g->permute[index];
}

static int bunzip_decode_block_bits(bunzip_state *bd)
{
	uint32_t magic1 = bunzip_read_bits(bd, 24);
	uint32_t magic2 = bunzip_read_bits(bd, 24);
	bd->header_crc = bunzip_read_bits(bd, 32);
	if (bd->input_failed)
		return RETVAL_UNEXPECTED_INPUT_EOF;
	if (magic1 == 0x177245 && magic2 == 0x385090)
		return RETVAL_LAST_BLOCK;
	if (magic1 != 0x314159 || magic2 != 0x265359)
		return RETVAL_NOT_BZIP_DATA;
	if (bunzip_read_bits(bd, 1))
		return RETVAL_OBSOLETE_INPUT;
	int orig_ptr = (int)bunzip_read_bits(bd, 24);
	if (orig_ptr > bd->dbuf_size)
		return RETVAL_DATA_ERROR;

	// Which byte values occur, as a two-level bitmap.
	uint8_t sym_to_byte[256] = {};
	int sym_total = 0;
	uint32_t used = bunzip_read_bits(bd, 16);
	for (int i = 0; i < 16; i++) {
		if (!(used & (0x8000u >> i)))
			continue;
		uint32_t k = bunzip_read_bits(bd, 16);
		for (int j = 0; j < 16; j++)
			if (k & (0x8000u >> j))
				sym_to_byte[sym_total++] = (uint8_t)(16 * i + j);
	}
	// Without any byte value the end-of-block symbol would collide with
	// a run symbol and runs would name a byte that does not exist.
	if (sym_total == 0)
		return RETVAL_DATA_ERROR;
	int alpha_size = sym_total + 2;

	int group_count = (int)bunzip_read_bits(bd, 3);
	if (group_count < 2 || group_count > BZ_MAX_GROUPS)
		return RETVAL_DATA_ERROR;
	int selector_count = (int)bunzip_read_bits(bd, 15);
	if (selector_count == 0)
		return RETVAL_DATA_ERROR;

	uint8_t mtf_groups[BZ_MAX_GROUPS];
	for (int i = 0; i < group_count; i++)
		mtf_groups[i] = (uint8_t)i;
	for (int i = 0; i < selector_count; i++) {
		int j = 0;
		while (bunzip_read_bits(bd, 1))
			if (++j >= group_count)
				return RETVAL_DATA_ERROR;
		uint8_t g = mtf_groups[j];
		memmove(mtf_groups + 1, mtf_groups, (size_t)j);
		mtf_groups[0] = g;
		bd->selectors[i] = g;
	}
	if (bd->input_failed)
		return RETVAL_UNEXPECTED_INPUT_EOF;

	for (int g = 0; g < group_count; g++) {
		uint8_t length[BZ_MAX_SYMBOLS];
		int len = (int)bunzip_read_bits(bd, 5);
		for (int i = 0; i < alpha_size; i++) {
			for (;;) {
				if (len < 1 || len > BZ_MAX_CODE_LEN)
					return RETVAL_DATA_ERROR;
				uint32_t k = bunzip_read_bits(bd, 2);
				if (bd->input_failed)
					return RETVAL_UNEXPECTED_INPUT_EOF;
				if (k < 2) {
					bd->inbuf_bitcount++; // the second bit starts the next field
					break;
				}
				len += (k == 2) ? 1 : -1;
			}
			length[i] = (uint8_t)len;
		}
		bunzip_build_group(&bd->groups[g], length, alpha_size);
	}

	// Symbols: run-length coded zeros and move-to-front indices.
	uint8_t mtf[256];
	for (int i = 0; i < 256; i++)
		mtf[i] = (uint8_t)i;
	int byte_count[256] = {};
	uint32_t *dbuf = bd->dbuf;
	const int dbuf_size = bd->dbuf_size;
	int count = 0;
	int run_len = -1; // -1: no run pending
	int run_weight = 1;
	int selector = 0;
	int group_left = 0;
	const bunzip_group *group = nullptr;
	for (;;) {
		if (group_left == 0) {
			if (selector >= selector_count)
				return RETVAL_DATA_ERROR;
			if (bd->input_failed)
				return RETVAL_UNEXPECTED_INPUT_EOF;
			group = &bd->groups[bd->selectors[selector++]];
			group_left = BZ_GROUP_SIZE;
		}
		group_left--;
		int sym = bunzip_read_symbol(bd, group);
		if (sym < 0)
			return sym;

		if (sym <= 1) {
			if (run_len < 0) {
				run_len = 0;
				run_weight = 1;
			}
			run_len += sym ? 2 * run_weight : run_weight;
			// Checked as it grows, so the length can never wrap.
			if (run_len > dbuf_size - count)
				return RETVAL_DATA_ERROR;
			if (run_weight < dbuf_size)
				run_weight <<= 1;
			continue;
		}

		if (run_len >= 0) {
			uint8_t b = sym_to_byte[mtf[0]];
			byte_count[b] += run_len;
			while (run_len--)
				dbuf[count++] = b;
		}
		if (sym > sym_total)
			break; // end of block

		if (count >= dbuf_size)
			return RETVAL_DATA_ERROR;
		int k = sym - 1;
		uint8_t u = mtf[k];
		memmove(mtf + 1, mtf, (size_t)k);
		mtf[0] = u;
		uint8_t b = sym_to_byte[u];
		byte_count[b]++;
		dbuf[count++] = b;
	}

	// Inverse transform: thread each entry to the one that follows it.
	for (int i = 0, sum = 0; i < 256; i++) {
		int c = byte_count[i];
		byte_count[i] = sum;
		sum += c;
	}
	for (int i = 0; i < count; i++) {
		uint8_t b = (uint8_t)dbuf[i];
		dbuf[byte_count[b]++] |= (uint32_t)i << 8;
	}

	if (count) {
		if (orig_ptr >= count)
			return RETVAL_DATA_ERROR;
		bd->write_pos = (int)(dbuf[orig_ptr] >> 8);
		bd->write_current = (uint8_t)dbuf[orig_ptr];
		bd->write_run_countdown = 5;
	}
	bd->write_count = count;
	return 0;
}

// Decodes the next block into the block vector; 0 or a status.
static int bunzip_decode_block(bunzip_state *bd)
{
	int status = bunzip_decode_block_bits(bd);
	// Whatever was decided after the input ran out was decided on bits
	// that were never there.
	return bd->input_failed ? RETVAL_UNEXPECTED_INPUT_EOF : status;
}

int start_bunzip(bunzip_state **bdp, int fd, const unsigned char *buf, int len)
{
	bunzip_state *bd = (bunzip_state *)xzalloc(sizeof(bunzip_state) + (fd >= 0 ? BZ_IOBUF_SIZE : 0));
	*bdp = bd;
	bd->in_fd = fd;
	if (fd < 0) {
		bd->inbuf = buf;
		bd->inbuf_count = (buf && len > 0) ? len : 0;
	} else {
		bd->inbuf = (const unsigned char *)(bd + 1);
	}
	crc32_filltable(bd->crc_table, 1);

	uint32_t header = bunzip_read_bits(bd, 32);
	int status = 0;
	if (bd->input_failed)
		status = RETVAL_UNEXPECTED_INPUT_EOF;
	else if ((header >> 8) != (('B' << 16) | ('Z' << 8) | 'h') || (header & 0xff) < '1' || (header & 0xff) > '9')
		status = RETVAL_NOT_BZIP_DATA;
	if (status) {
		// Later pulls report the same instead of decoding without a vector.
		bd->write_count = status;
		return status;
	}

	bd->dbuf_size = 100000 * (int)((header & 0xff) - '0');
	bd->dbuf = (uint32_t *)malloc_or_warn((size_t)bd->dbuf_size * sizeof(uint32_t));
	if (!bd->dbuf) {
		free(bd);
		*bdp = nullptr;
		xfunc_die();
	}
	return 0;
}

int read_bunzip(bunzip_state *bd, char *outbuf, int len)
{
	if (bd->write_count < 0)
		return bd->write_count;

	const uint32_t *dbuf = bd->dbuf;
	uint32_t crc = bd->block_crc;
	int pos = bd->write_pos;
	int current = bd->write_current;
	int copies = bd->write_copies;
	int got = 0;
	for (;;) {
		while (copies > 0) {
			if (got >= len)
				goto out_full;
			outbuf[got++] = (char)current;
			crc = (crc << 8) ^ bd->crc_table[(crc >> 24) ^ (uint8_t)current];
			copies--;
		}

		if (bd->write_count == 0) {
			if (bd->in_block) {
				crc = ~crc;
				bd->total_crc = ((bd->total_crc << 1) | (bd->total_crc >> 31)) ^ crc;
				if (crc != bd->header_crc) {
					bd->total_crc = bd->header_crc + 1;
					bd->write_count = RETVAL_LAST_BLOCK;
					return RETVAL_LAST_BLOCK;
				}
			}
			int status = bunzip_decode_block(bd);
			if (status) {
				bd->in_block = false;
				bd->write_count = status;
				return status == RETVAL_LAST_BLOCK ? got : status;
			}
			bd->in_block = true;
			crc = 0xFFFFFFFFu;
			pos = bd->write_pos;
			current = bd->write_current;
			continue;
		}

		bd->write_count--;
		int previous = current;
		uint32_t entry = dbuf[pos];
		current = (uint8_t)entry;
		pos = (int)(entry >> 8);
		if (--bd->write_run_countdown) {
			if (current != previous)
				bd->write_run_countdown = 4;
			copies = 1;
		} else {
			// After four equal bytes the next one counts further copies.
			copies = current;
			current = previous;
			bd->write_run_countdown = 5;
		}
	}
out_full:
	bd->block_crc = crc;
	bd->write_pos = pos;
	bd->write_current = current;
	bd->write_copies = copies;
	return got;
}

void dealloc_bunzip(bunzip_state *bd)
{
	if (!bd)
		return;
	free(bd->dbuf);
	free(bd);
}

uint32_t bunzip_total_crc(const bunzip_state *bd)
{
	return bd->total_crc;
}

uint32_t bunzip_header_crc(const bunzip_state *bd)
{
	return bd->header_crc;
}
