// The process table scanner.
#include "procs/procps.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/files.h"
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
		snprintf(sp->tty, sizeof(sp->tty), "%u,%u", px_major(nr), px_minor(nr));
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
	// The NUL separators become spaces; any other control byte is left
	// for print_process_text to show as '?'.
	for (ssize_t i = 0; i < n; i++) {
		if (buf[i] == '\0')
			buf[i] = ' ';
	}
	return xstrndup(buf, n);
}

// The first locale variable that is set decides, as for the C library.
static bool utf8_locale()
{
	static int cached = -1;
	if (cached >= 0)
		return cached;
	static const char *const names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
	cached = 0;
	for (const char *name : names) {
		const char *v = getenv(name);
		if (!v || !*v)
			continue;
		for (const char *p = v; *p; p++) {
			if ((p[0] | 0x20) == 'u' && (p[1] | 0x20) == 't' && (p[2] | 0x20) == 'f') {
				const char *d = p + 3 + (p[3] == '-');
				if (d[0] == '8' && (d[1] < '0' || d[1] > '9'))
					cached = 1;
			}
		}
		break;
	}
	return cached;
}

// The length of the valid UTF-8 sequence of a printable character at `s`,
// or 0: overlong forms, surrogates, code points past U+10FFFF and the C1
// controls (a terminal's 8-bit escapes) are not.
static int printable_utf8_length(const unsigned char *s)
{
	static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
	unsigned c = s[0];
	int n;
	unsigned cp;
	if (c >= 0xc2 && c <= 0xdf) {
		n = 2;
		cp = c & 0x1f;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		cp = c & 0x0f;
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4;
		cp = c & 0x07;
	} else {
		return 0;
	}
	for (int i = 1; i < n; i++) {
		if ((s[i] & 0xc0) != 0x80)
			return 0;
		cp = cp << 6 | (s[i] & 0x3f);
	}
	if (cp < least[n] || cp < 0xa0 || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
		return 0;
	return n;
}

void print_process_text(const char *text, int columns)
{
	const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
	bool utf8 = utf8_locale();
	for (int shown = 0; *s && shown < columns; shown++) {
		int n = *s < 0x80 ? 1 : utf8 ? printable_utf8_length(s) : 0;
		if (n == 1 && *s >= 0x20 && *s != 0x7f) {
			putchar(*s);
		} else if (n > 1) {
			fwrite(s, 1, (size_t)n, stdout);
		} else {
			putchar('?');
			n = 1;
		}
		s += n;
	}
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
