// The bzip2 decoder on arbitrary input.
#include <cstdlib>

#include "archive/bunzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > (1 << 20))
		return 0;
	bunzip_state *bd = nullptr;
	if (start_bunzip(&bd, -1, data, (int)size) == 0) {
		static char out[65536];
		long total = 0;
		int n;
		// Bounded: a tiny stream can expand to many megabytes.
		while ((n = read_bunzip(bd, out, sizeof out)) > 0 && (total += n) < (64L << 20))
			;
	}
	dealloc_bunzip(bd);
	return 0;
}
