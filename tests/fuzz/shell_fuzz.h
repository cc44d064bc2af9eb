// Support for the shell's fuzz targets: the state a shell has before it
// reads its first command, set up once per process.
#pragma once

#include "shell/shell.h"

// True on the first call only, after the set-up.
inline bool shell_fuzz_setup()
{
	static bool done;
	if (done)
		return false;
	done = true;
	char *none[] = {nullptr};
	shell::input_init();
	shell::variables_init(none);
	shell::set_positional(none);
	return true;
}
