// Shell arithmetic on arbitrary expressions.  The input is split at NUL
// bytes: the first part is the expression, each further "name=value" part
// sets a variable first, whose value is then read as a number or, failing
// that, evaluated as an expression of its own (with recursion detection).
// Errors are the shell's exceptions.  Variables the run created are
// removed again, so the table does not grow from one input to the next.
#include <cstring>
#include <set>
#include <string>

#include "shell/shell.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/shell_fuzz.h"

namespace {

std::set<std::string> initial_names;

std::string name_of(const char *text)
{
	const char *eq = strchr(text, '=');
	return eq ? std::string(text, eq - text) : std::string(text);
}

void shell_setup()
{
	if (!shell_fuzz_setup())
		return;
	shell::mark_guard mark;
	for (char **v = shell::list_variables(0, 0, nullptr); *v; v++)
		initial_names.insert(name_of(*v));
}

void remove_new_variables()
{
	using namespace shell;
	std::set<std::string> names;
	{
		mark_guard mark;
		for (char **v = list_variables(0, 0, nullptr); *v; v++)
			names.insert(name_of(*v));
	}
	for (const std::string &n : names)
		if (!initial_names.count(n))
			unset_variable(n.c_str());
}

void evaluate(const px_fuzz_argv &parts)
{
	using namespace shell;
	try {
		for (size_t i = 2; i < parts.words.size(); i++) {
			const std::string &w = parts.words[i];
			size_t eq = w.find('=');
			if (eq == std::string::npos || eq == 0)
				continue;
			std::string name = w.substr(0, eq);
			if (is_name(name.c_str()))
				set_variable(name.c_str(), w.c_str() + eq + 1, 0);
		}
		if (parts.words.size() > 1)
			evaluate_arithmetic(parts.words[1].c_str());
	} catch (shell_exception &) {
		interrupt_hold = 0;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	shell_setup();
	px_fuzz_argv parts("arith", data, size, 16);
	px_fuzz_catch_exit([&] { evaluate(parts); });
	remove_new_variables();
	return 0;
}
