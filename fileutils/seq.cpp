// seq: prints a sequence of integers.
//
// The values are 32-bit on every target and a number outside that range is
// an error; the running value is kept in 64 bits, so a step past the last
// value (or past the 32-bit range) ends the sequence instead of wrapping.
#include <cstdint>
#include <cstdio>

#include "core/applets.h"
#include "lib/numbers.h"

int seq_main(int argc, char **argv)
{
	if (argc < 2 || argc > 4)
		px_show_usage();
	int32_t first = 1, increment = 1;
	int32_t last = xatol(argv[argc - 1]);
	if (argc >= 3)
		first = xatol(argv[1]);
	if (argc == 4)
		increment = xatol(argv[2]);

	if (increment != 0)
		for (int64_t v = first; increment > 0 ? v <= last : v >= last; v += increment)
			printf("%d\n", (int)v);
	return fflush(stdout) ? 255 : 0;
}
