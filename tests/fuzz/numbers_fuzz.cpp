// Number parsing: quiet and dying parsers, every base the applets use.
#include <cerrno>
#include <string>

#include "lib/numbers.h"
#include "tests/fuzz/fuzz_support.h"

// The first byte picks the base and the rest is the text; each dying parser gets its own catch, so
// one exit does not skip the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 64)
		return 0;
	int base = data[0] % 3 == 0 ? 0 : data[0] % 3 == 1 ? 10 : 16;
	std::string text((const char *)data + 1, size - 1);
	const char *s = text.c_str();
	char *end;
	px_strtoul(s, &end, base);
	// The end may equal s + text.size(), the terminating NUL, when the whole text was read.
	if (end < s || end > s + text.size())
		__builtin_trap();
	px_strtol(s, &end, base);
	if (end < s || end > s + text.size())
		__builtin_trap();
	px_fuzz_catch_exit([&] { xstrtoul_range_sfx(s, base, 5, 4000000000u, nullptr); });
	px_fuzz_catch_exit([&] { xstrtol_range_sfx(s, base, -2000000000, 2000000000, nullptr); });
	px_fuzz_catch_exit([&] { xatou16(s); });
	px_fuzz_catch_exit([&] {
		int32_t v = xatol(s);
		(void)v;
	});
	return 0;
}
