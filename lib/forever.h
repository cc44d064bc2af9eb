// Storage for a static object that lasts as long as the process and is
// never destroyed.  A plain static std::string or std::vector registers its
// destructor at every start of the executable, whichever applet runs, and
// runs it at every exit; the process's end frees the memory anyway.
//   PX_FOREVER(std::string, prompt_text);
#pragma once
#include <new>

template <class T>
struct forever {
	alignas(T) unsigned char storage[sizeof(T)];
	T &make() { return *new (storage) T(); }
};

#define PX_FOREVER(type, name)                  \
	static forever<type> name##_storage;        \
	static type &name = name##_storage.make()
