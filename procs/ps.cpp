// ps: one line per process, at most 79 columns.
#include <cstdio>
#include <cstring>

#include "core/applets.h"
#include "lib/process.h"
#include "procs/procps.h"

enum { PS_WIDTH = 79 };

int ps_main(int, char **)
{
	fputs("  PID  Uid        VSZ Stat Command\n", stdout);
	process_record *sp = nullptr;
	while ((sp = procps_scan(sp, SCAN_PID | SCAN_OWNER | SCAN_CMDLINE | SCAN_STATE | SCAN_VSZ))) {
		const char *user = get_cached_username(sp->uid);
		int used;
		if (sp->vsz)
			used = printf("%5u %-8s %6lu %s ", sp->pid, user, sp->vsz, sp->state);
		else
			used = printf("%5u %-8s        %s ", sp->pid, user, sp->state);
		int room = PS_WIDTH - used;
		if (sp->cmdline && sp->cmdline[0]) {
			print_process_text(sp->cmdline, room);
			putchar('\n');
		} else {
			// Kernel threads have no arguments: show the name in brackets.
			if (room < 2)
				room = 2;
			putchar('[');
			print_process_text(sp->name, room - 2);
			fputs("]\n", stdout);
		}
	}
	return 0;
}
