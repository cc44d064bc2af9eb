/*
 * Turns exit() into a longjmp back to the armed caller, and cuts raw input into an argument
 * vector.
 */
#include "tests/fuzz/fuzz_support.h"


std::jmp_buf *px_fuzz_exit_target;
int px_fuzz_exit_status;

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status)
{
	if (px_fuzz_exit_target) {
		px_fuzz_exit_status = status;
		std::longjmp(*px_fuzz_exit_target, 1);
	}
	__real_exit(status);
}

px_fuzz_argv::px_fuzz_argv(const char *name, const uint8_t *data, size_t size, size_t max_words)
{
	words.emplace_back(name);
	std::string cur;
	for (size_t i = 0; i < size && words.size() < max_words; i++) {
		if (data[i] == 0) {
			words.push_back(cur);
			cur.clear();
		} else {
			cur += (char)data[i];
		}
	}
	if (!cur.empty() && words.size() < max_words)
		words.push_back(cur);
	// Pointers are taken only once words has stopped growing, because a reallocation can move the
	// strings' bytes.
	for (std::string &w : words)
		ptrs.push_back(w.data());
	ptrs.push_back(nullptr);
}
