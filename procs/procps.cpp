// The process table scanner.
#include "procs/procps.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/xfuncs.h"

enum {
	SCAN_FROM_STAT = SCAN_PPID | SCAN_PGID | SCAN_SID | SCAN_NAME | SCAN_STATE | SCAN_VSZ
		| SCAN_STIME | SCAN_UTIME | SCAN_TTY,
};

process_record *alloc_procps_scan()
{
	process_record *sp = static_cast<process_record *>(xzalloc(sizeof(*sp)));
	sp->dir = xopendir("/proc");
	return sp;
}

void free_procps_scan(process_record *sp)
{
	closedir(sp->dir);
	free(sp->cmdline);
	free(sp);
}

int procps_parse_stat(process_record *sp, char *text)
{
	// The name may hold ')' and spaces: only the last ')' ends it.
	char *close = strrchr(text, ')');
	if (!close || close[1] != ' ')
		return 0;
	char *open = strchr(text, '(');
	if (open && open < close) {
		size_t len = close - open - 1;
		if (len > sizeof(sp->name) - 1)
			len = sizeof(sp->name) - 1;
		memcpy(sp->name, open + 1, len);
		sp->name[len] = '\0';
	}

	char state;
	int tty_nr;
	long nice;
	unsigned long vsize, rss;
	int n = sscanf(close + 2,
		"%c %u %u %u %d %*s %*s %*s %*s %*s %*s %lu %lu %*s %*s %*s %ld %*s %*s %*s %lu %lu ",
		&state, &sp->ppid, &sp->pgid, &sp->sid, &tty_nr, &sp->utime, &sp->stime, &nice,
		&vsize, &rss);
	if (n < 10)
		return 0;

	if (tty_nr == 0) {
		strcpy(sp->tty, "?");
	} else {
		unsigned nr = tty_nr;
		snprintf(sp->tty, sizeof(sp->tty), "%u,%u", (nr >> 8) & 0xfff,
			(nr & 0xff) | ((nr >> 12) & 0xfff00));
	}
	sp->vsz = vsize >> 10;
	sp->state[0] = state;
	sp->state[1] = (sp->vsz == 0 && state != 'Z') ? 'W' : ' ';
	sp->state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
	sp->state[3] = '\0';
	return 1;
}

// The command line with its NUL separators turned into spaces, or null when
// the process has none (a kernel thread, or it has just gone).
static char *read_cmdline(const char *dir_path)
{
	char path[sizeof("/proc/4294967295/cmdline")];
	char buf[1024];
	snprintf(path, sizeof(path), "%s/cmdline", dir_path);
	ssize_t n = read_small_file(path, buf);
	if (n <= 0)
		return nullptr;
	if (buf[n - 1] == '\n') {
		if (--n == 0)
			return nullptr;
		buf[n] = '\0';
	}
	for (ssize_t i = 0; i < n; i++) {
		if (static_cast<unsigned char>(buf[i]) < ' ')
			buf[i] = ' ';
	}
	return xstrndup(buf, n);
}

process_record *procps_scan(process_record *sp, int flags)
{
	if (!sp)
		sp = alloc_procps_scan();

	unsigned pid;
	for (;;) {
		struct dirent *entry = readdir(sp->dir);
		if (!entry) {
			free_procps_scan(sp);
			return nullptr;
		}
		pid = px_strtoul(entry->d_name, nullptr, 10);
		if (errno == 0)
			break;
	}

	memset(&sp->vsz, 0, sizeof(*sp) - offsetof(process_record, vsz));
	sp->pid = pid;
	if (flags & SCAN_CMDLINE) {
		// A process that goes while it is read must not show the last one's.
		free(sp->cmdline);
		sp->cmdline = nullptr;
	}
	if ((flags & ~SCAN_PID) == 0)
		return sp;

	char dir_path[sizeof("/proc/4294967295")];
	snprintf(dir_path, sizeof(dir_path), "/proc/%u", pid);

	if (flags & SCAN_OWNER) {
		struct stat st;
		if (stat(dir_path, &st) != 0)
			return sp;
		sp->uid = st.st_uid;
		sp->gid = st.st_gid;
	}

	if (flags & SCAN_FROM_STAT) {
		char path[sizeof("/proc/4294967295/stat")];
		char buf[1024];
		snprintf(path, sizeof(path), "%s/stat", dir_path);
		if (read_small_file(path, buf) < 0)
			return sp;
		if (!procps_parse_stat(sp, buf))
			return sp;
	}

	if (flags & SCAN_CMDLINE)
		sp->cmdline = read_cmdline(dir_path);
	return sp;
}

pid_t *find_pid_by_name(const char *name)
{
	pid_t *pids = static_cast<pid_t *>(xmalloc(sizeof(pid_t)));
	size_t count = 0;
	process_record *sp = nullptr;
	while ((sp = procps_scan(sp, SCAN_PID | SCAN_NAME)) != nullptr) {
		if (strncmp(sp->name, name, 15) != 0)
			continue;
		pids = static_cast<pid_t *>(xrealloc(pids, (count + 2) * sizeof(pid_t)));
		pids[count++] = sp->pid;
	}
	pids[count] = 0;
	return pids;
}
