// expr on arbitrary words.
#include "core/applets.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1024)
		return 0;
	// The bytes 1, NUL, +, NUL, 2 run as expr 1 + 2; at most 63 operands are kept.
	px_fuzz_argv args("expr", data, size, 64);
	applet_name = "expr";
	current_applet = find_applet_by_name("expr");
	px_fuzz_catch_exit([&] { expr_main(args.argc(), args.argv()); });
	return 0;
}
