// Backslash escapes and echo.
#include <cstring>
#include <string>

#include "fileutils/px_builtins.h"
#include "lib/xfuncs.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	std::string text((const char *)data, size);
	const char *p = text.c_str();
	const char *end = p + strlen(p);
	// The text ends at its first NUL, so the scan's limit comes from strlen rather than size.
	while (p < end) {
		if (*p++ != '\\')
			continue;
		const char *before = p;
		px_process_escape_sequence(&p);
		// With a trailing backslash p already equals end, and it must not move past.
		if (p < before || p > end)
			__builtin_trap();
	}
	px_fuzz_argv args("echo", data, size, 64);
	px_fuzz_catch_exit([&] { px_echo(args.argv()); });
	return 0;
}
