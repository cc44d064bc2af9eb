// The shell's lexer and parser on arbitrary scripts: every command line of
// the input is parsed (here-documents, nested substitutions, aliases and
// all), and each tree is copied as a function body would be.  Syntax
// errors are the shell's exceptions; the state is reset after each as the
// shell's main loop resets it.
#include <cstring>
#include <string>

#include "shell/shell.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/shell_fuzz.h"

namespace {

void shell_setup()
{
	if (!shell_fuzz_setup())
		return;
	// A few aliases, so the lexer's alias paths run too.
	char alias[] = "alias", ll[] = "ll=ls -l ", q[] = "q=echo \"$(", e[] = "e=", lp[] = "lp=ll|";
	char *argv[] = {alias, ll, q, e, lp, nullptr};
	shell::builtin_alias(5, argv);
}

void parse_all(const std::string &text)
{
	using namespace shell;
	input_push_string(text.c_str());
	int lines = 0;
	try {
		for (; lines < 10000; lines++) {
			mark_guard mark;
			node *n = parse_command_line(0);
			if (n == NODE_EOF)
				break;
			if (n) {
				define_function("fuzz_copy", n);
				delete_function("fuzz_copy");
			}
		}
	} catch (shell_exception &) {
		interrupt_hold = 0;
	}
	input_reset();
	parser_reset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 8192)
		return 0;
	shell_setup();
	// The shell drops NUL bytes from what it reads.
	std::string text;
	for (size_t i = 0; i < size; i++)
		if (data[i])
			text += (char)data[i];
	px_fuzz_catch_exit([&] { parse_all(text); });
	return 0;
}
