// Support for fuzz targets: running code that may end in exit().
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// While armed, exit() jumps back here instead of ending the process.
extern std::jmp_buf *px_fuzz_exit_target;
extern int px_fuzz_exit_status;

// Runs fn(); returns -1 if it returned normally, else the status it exited with.
template <typename F> int px_fuzz_catch_exit(F fn)
{
	std::jmp_buf here;
	px_fuzz_exit_target = &here;
	if (setjmp(here)) {
		px_fuzz_exit_target = nullptr;
		return px_fuzz_exit_status;
	}
	fn();
	px_fuzz_exit_target = nullptr;
	return -1;
}

// Splits the input at NUL bytes into an argument vector (argv[0] = name).
struct px_fuzz_argv {
	std::vector<std::string> words;
	std::vector<char *> ptrs;
	px_fuzz_argv(const char *name, const uint8_t *data, size_t size, size_t max_words = 64);
	int argc() const { return (int)ptrs.size() - 1; }
	char **argv() { return ptrs.data(); }
};
