// The few pieces of the C++ runtime the executable uses, in the small form a
// device wants.  The library's own versions of these pull in its exception
// classes, its string and stream support and a symbol demangler, none of
// which this program needs: the only exceptions it raises are the shell's,
// which the shell catches, and a container that runs out of room or is
// indexed wrongly is a failure to report and end.  Linked into the
// executable only; the test programs keep the library's versions.
#include <cxxabi.h>
#include <unwind.h>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "lib/messages.h"

namespace std {

void __throw_bad_alloc()
{
	px_error_msg_and_die("%s", px_msg_memory_exhausted);
}

void __throw_bad_array_new_length()
{
	px_error_msg_and_die("%s", px_msg_memory_exhausted);
}

void __throw_length_error(const char *what)
{
	px_error_msg_and_die("%s", what);
}

void __throw_logic_error(const char *what)
{
	px_error_msg_and_die("%s", what);
}

void __throw_out_of_range_fmt(const char *what, ...)
{
	px_error_msg_and_die("%s", what);
}

} // namespace std

// What std::terminate calls: an exception nothing caught is a fault in this
// program.  End at once, as the default handler does, without its report
// (which would bring in the demangler).
// A handler of its own rather than abort itself: a pointer to a library
// function in data is bound at every start, a call only when made.
[[noreturn]] static void terminate_now()
{
	std::abort();
}

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = terminate_now;
}

// Where the exception machinery keeps the exceptions being handled: one
// record for the process, which runs one thread.  The library's version is
// per thread, and its thread-local storage costs every start-up a symbol
// binding, a thread key and a dependence on the dynamic loader's own
// library.
namespace __cxxabiv1 {
static void *eh_globals_record[4]; // the caught list and the uncaught count, with room to spare

extern "C" __cxa_eh_globals *__cxa_get_globals() noexcept
{
	return reinterpret_cast<__cxa_eh_globals *>(eh_globals_record);
}

extern "C" __cxa_eh_globals *__cxa_get_globals_fast() noexcept
{
	return reinterpret_cast<__cxa_eh_globals *>(eh_globals_record);
}
} // namespace __cxxabiv1

// Room for a thrown object.  The library's version also sets up a reserve
// pool for when memory runs out, allocating it as every process starts; here
// a failed allocation ends the program like any other exhausted memory.  The
// header before each object is the one the exception ABI lays down (its
// fields are written by the library's throw and catch code).
namespace {

struct exception_header {
	std::type_info *type;
	void (*destructor)(void *);
	std::terminate_handler unexpected;
	std::terminate_handler terminate;
	void *next;
	int handler_count;
	int handler_switch_value;
	const unsigned char *action_record;
	const unsigned char *language_specific_data;
	_Unwind_Ptr catch_temp;
	void *adjusted;
	_Unwind_Exception unwind;
};

struct refcounted_header {
	int references;
	exception_header exc;
};

} // namespace

namespace __cxxabiv1 {

extern "C" void *__cxa_allocate_exception(size_t size) noexcept
{
	char *block = static_cast<char *>(malloc(sizeof(refcounted_header) + size));
	if (!block)
		px_error_msg_and_die("%s", px_msg_memory_exhausted);
	memset(block, 0, sizeof(refcounted_header));
	return block + sizeof(refcounted_header);
}

extern "C" void __cxa_free_exception(void *object) noexcept
{
	free(static_cast<char *>(object) - sizeof(refcounted_header));
}

extern "C" __cxa_dependent_exception *__cxa_allocate_dependent_exception() noexcept
{
	// A dependent exception's header is an exception's header with the
	// primary exception where the type stands.
	void *block = calloc(1, sizeof(exception_header));
	if (!block)
		px_error_msg_and_die("%s", px_msg_memory_exhausted);
	return static_cast<__cxa_dependent_exception *>(block);
}

extern "C" void __cxa_free_dependent_exception(__cxa_dependent_exception *exception) noexcept
{
	free(exception);
}

} // namespace __cxxabiv1
