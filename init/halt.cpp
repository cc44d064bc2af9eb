// halt, poweroff, reboot: ask init (or an early-boot linuxrc) to take the
// system down, or with -f ask the kernel at once.
#include <sys/reboot.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "init/platform.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "procs/procps.h"

constexpr const char halt_opts[] = "d:nf";

// Only a linuxrc that root started may stand in for init: anyone can run a
// program under that name, and it must not swallow root's request.
static bool owned_by_root(pid_t pid)
{
	char path[32];
	struct stat st;
	snprintf(path, sizeof(path), "/proc/%d", (int)pid);
	return stat(path, &st) == 0 && st.st_uid == 0;
}

static int signal_linuxrc(int sig)
{
	pid_t *pids = find_pid_by_name("linuxrc");
	int rc = -1;
	for (pid_t *p = pids; *p > 0; p++) {
		if (owned_by_root(*p)) {
			rc = kill(*p, sig);
			break;
		}
	}
	free(pids);
	return rc;
}

int halt_main(int argc, char **argv)
{
	static const char letters[] = "hpr";
	static const int signals[] = {SIGUSR1, SIGUSR2, SIGTERM};
	static const int requests[] = {(int)RB_HALT_SYSTEM, (int)RB_POWER_OFF, (int)RB_AUTOBOOT};
	const char *letter = strchr(letters, applet_name[0]);
	int which = letter && *letter ? (int)(letter - letters) : 0;

	char *delay;
	uint32_t opts = getopt32(argc, argv, halt_opts, &delay);
	if (opts & opt_bit(halt_opts, 'd'))
		sleep(xatoul(delay));
	if (!(opts & opt_bit(halt_opts, 'n')))
		sync();

	int rc;
	if (opts & opt_bit(halt_opts, 'f')) {
		rc = px_reboot(requests[which]);
	} else {
		rc = signal_linuxrc(signals[which]);
		if (rc != 0)
			rc = kill(1, signals[which]);
	}
	if (rc)
		px_error_msg("no");
	return rc;
}
