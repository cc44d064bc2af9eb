// The process entry: pick the applet from the start name.
#include <cerrno>
#include <cstring>

#include "core/applets.h"
#include "lib/messages.h"

int main(int argc, char **argv, char **envp)
{
	px_errno = &errno;
	// A process may be started with no arguments at all (the kernel may then
	// pass one empty string); treat that as the executable's own name so the
	// listing is shown.
	static char own_name[] = "plexora";
	static char *empty_argv[] = {own_name, nullptr};
	if (argc < 1 || !argv || !argv[0] || !argv[0][0])
		argv = empty_argv;

	const char *name = argv[0];
	if (name[0] == '-')
		name++;
	// The last path element, found by hand: a library call here costs every
	// start a symbol binding and a page of the C library.
	for (const char *p = name; *p; p++)
		if (*p == '/')
			name = p + 1;
	applet_name = name;
	record_startup_ids(envp);
	current_applet = find_applet_by_name(name);
	if (current_applet)
		return run_current_applet(argv);
	run_applet_and_exit(name, argv);
	px_error_msg_and_die("applet not found");
}
