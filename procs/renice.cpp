// renice: set or change the scheduling priority of processes, process
// groups or users.
#include <sys/resource.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/numbers.h"

// Applies one priority value to a list of targets, read left to right. The first argument is the
// value: absolute by default, an increment to each target's current priority when -n precedes it.
// A -p, -g or -u switch sets how the IDs after it are read until another switch comes. A target
// that fails is reported and skipped, and the exit status remembers it.
int renice_main(int, char **argv)
{
	static const char xetpriority_msg[] = "%cetpriority";

	if (!*++argv)
		px_show_usage();
	bool increment = false;
	const char *value_text = *argv;
	if (strncmp(value_text, "-n", 2) == 0) {
		increment = true;
		value_text += 2;
		if (!*value_text && !(value_text = *++argv))
			px_show_usage();
	}
	// The bounds are -2^30 and 2^30 - 1, so adding a current priority to the value below cannot
	// overflow an int.
	int32_t value = xatol_range(value_text, -1073741824, 1073741823);

	// The C library may declare the kinds as an enumeration of their own.
	using prio_kind = decltype(PRIO_PROCESS);
	prio_kind which = PRIO_PROCESS;
	int status = EXIT_SUCCESS;
	while (char *arg = *++argv) {
		if (arg[0] == '-') {
			char letter = arg[1];
			if (letter == 'p' || letter == 'g' || letter == 'u') {
				which = letter == 'p' ? PRIO_PROCESS : letter == 'g' ? PRIO_PGRP : PRIO_USER;
				if (!arg[2])
					continue;
				arg += 2;  // the ID written right after the switch
			}
		}

		id_t who;
		if (which == PRIO_USER) {
			struct passwd *pw = getpwnam(arg);
			if (!pw) {
				px_error_msg("unknown user: %s", arg);
				status = EXIT_FAILURE;
				continue;
			}
			who = pw->pw_uid;
		} else {
			who = px_strtoul(arg, nullptr, 10);
			if (errno) {
				px_error_msg("bad value: %s", arg);
				status = EXIT_FAILURE;
				continue;
			}
		}

		int priority = value;
		if (increment) {
			// -1 is a valid priority as well as getpriority's error return, so only errno, cleared
			// first, tells them apart.
			errno = 0;
			int old = getpriority(which, who);
			if (errno) {
				px_perror_msg(xetpriority_msg, 'g');
				status = EXIT_FAILURE;
				continue;
			}
			priority = old + value;
		}
		if (setpriority(which, who, priority) != 0) {
			px_perror_msg(xetpriority_msg, 's');
			status = EXIT_FAILURE;
		}
	}
	return status;
}
