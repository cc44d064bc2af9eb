// Option parsing: option string, rules and arguments all from the input.
// Layout: option string NUL rules NUL arg NUL arg ...
#include <getopt.h>
#include <string>

#include "core/applets.h"
#include "lib/options.h"
#include "lib/xfuncs.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 512)
		return 0;
	px_fuzz_argv args("cat", data, size, 40);
	if (args.words.size() < 3)
		return 0;
	std::string optstring = args.words[1];
	std::string rules = args.words[2];
	if (optstring.size() > 64 || rules.size() > 200)
		return 0;
	// Drop the option string and the rules: argv = name, arguments...
	args.ptrs.erase(args.ptrs.begin() + 1, args.ptrs.begin() + 3);
	current_applet = find_applet_by_name("cat");
	applet_name = "cat";
	// Enough destinations for every letter and every counter the rules can name.
	static void *slots[300];
	for (void *&s : slots)
		s = nullptr;
#define D10(i) &slots[i], &slots[i + 1], &slots[i + 2], &slots[i + 3], &slots[i + 4], \
	&slots[i + 5], &slots[i + 6], &slots[i + 7], &slots[i + 8], &slots[i + 9]
#define D100(i) D10(i), D10(i + 10), D10(i + 20), D10(i + 30), D10(i + 40), D10(i + 50), \
	D10(i + 60), D10(i + 70), D10(i + 80), D10(i + 90)
	opt_complementary = rules.c_str();
	optind = 0;
	px_fuzz_catch_exit([&] {
		getopt32(args.argc(), args.argv(), optstring.c_str(), D100(0), D100(100), D100(200));
	});
	opt_complementary = nullptr;
	optind = 0;
	return 0;
}
