// test/[ expression evaluation on arbitrary words.
#include "fileutils/px_builtins.h"
#include "tests/fuzz/fuzz_support.h"

// Runs the input's words through px_test, which may exit or return 0, 1 or 2; any other result
// traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1024)
		return 0;
	px_fuzz_argv args("test", data, size, 64);
	px_fuzz_catch_exit([&] {
		int r = px_test(args.argc(), args.argv());
		if (r < 0 || r > 2)
			__builtin_trap();
	});
	return 0;
}
