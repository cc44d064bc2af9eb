// Storage for a static object that lasts as long as the process and is
// never destroyed.  A plain static std::string or std::vector registers its
// destructor at every start of the executable, whichever applet runs, and
// runs it at every exit; the process's end frees the memory anyway.
//   PX_FOREVER(std::string, prompt_text);
#pragma once
#include <new>

// Variables written at every start, whichever applet runs (these objects are
// constructed there, the dispatch records the applet): kept together in the
// initialised data, beside the global offset table that the loader writes at
// every start anyway, instead of each making a page of zeroed memory of its
// own.
#define PX_STARTUP_DATA __attribute__((section(".data.px_startup")))

template <class T>
struct forever {
	alignas(T) unsigned char storage[sizeof(T)];
	T &make() { return *new (storage) T(); }
};

#define PX_FOREVER(type, name)                          \
	PX_STARTUP_DATA static forever<type> name##_storage; \
	PX_STARTUP_DATA static type &name = name##_storage.make()
