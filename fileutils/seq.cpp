// seq: prints a sequence of integers.
//
// The values are 32-bit on every target and a number outside that range is
// an error; the running value is kept in 64 bits, so a step past the last
// value (or past the 32-bit range) ends the sequence instead of wrapping.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/numbers.h"

namespace {

// A number out of range is named as it was given, sign and all; anything
// else that is not a number is left to xatol's message.
int32_t seq_number(const char *s)
{
	char *end;
	errno = 0;
	long long n = strtoll(s, &end, 10);
	if (end != s && !*end && (errno == ERANGE || n < INT32_MIN || n > INT32_MAX))
		px_error_msg_and_die("number %s is not in %ld..%ld range", s, (long)INT32_MIN,
			(long)INT32_MAX);
	return xatol(s);
}

} // namespace

int seq_main(int argc, char **argv)
{
	if (argc < 2 || argc > 4)
		px_show_usage();
	int32_t first = 1, increment = 1;
	int32_t last = seq_number(argv[argc - 1]);
	if (argc >= 3)
		first = seq_number(argv[1]);
	if (argc == 4)
		increment = seq_number(argv[2]);

	if (increment != 0)
		for (int64_t v = first; increment > 0 ? v <= last : v >= last; v += increment)
			printf("%d\n", (int)v);
	return fflush(stdout) ? 255 : 0;
}
