// bzip2 decompression, on a descriptor or on a buffer in memory.
#pragma once

#include <cstdint>

struct bunzip_state;

// Status values returned (negated) by the decoder.
enum {
	RETVAL_LAST_BLOCK = -1,
	RETVAL_NOT_BZIP_DATA = -2,
	RETVAL_UNEXPECTED_INPUT_EOF = -3,
	RETVAL_DATA_ERROR = -5,
	RETVAL_OBSOLETE_INPUT = -7,
};

// fd -1 reads from buf/len.  The state is stored in *bdp before any check;
// release it with dealloc_bunzip whatever the result.
int start_bunzip(bunzip_state **bdp, int fd, const unsigned char *buf, int len);
int read_bunzip(bunzip_state *bd, char *out, int len);
void dealloc_bunzip(bunzip_state *bd);
// The stream's combined CRC as computed and as stored, for checking a whole
// stream after read_bunzip returned RETVAL_LAST_BLOCK.
uint32_t bunzip_total_crc(const bunzip_state *bd);
uint32_t bunzip_header_crc(const bunzip_state *bd);

// Fill (or allocate, when table is null) a 256-entry CRC-32 table, most
// significant bit first (bzip2) or reflected (gzip).
uint32_t *crc32_filltable(uint32_t *table, int msb_first);
