// Process, identity and terminal helpers.
#include "lib/process.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/xfuncs.h"

// get_ug_id takes both lookups through one function type.
static_assert(std::is_same_v<uid_t, unsigned> && std::is_same_v<gid_t, unsigned>);

pid_t spawn(char **argv)
{
	// Written by the vfork child, which shares our memory until it execs.
	static volatile int exec_errno;
	exec_errno = 0;
	pid_t pid = vfork();
	if (pid < 0)
		return pid;
	if (pid == 0) {
		execvp(argv[0], argv);
		exec_errno = errno;
		_exit(111);
	}
	if (exec_errno) {
		int err = exec_errno;
		// The child has already ended: reap it so nothing is left to wait for.
		while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
			;
		errno = err;
		return -1;
	}
	return pid;
}

int wait4pid(pid_t pid)
{
	if (pid <= 0) {
		errno = ECHILD;
		return -1;
	}
	int status;
	pid_t rc;
	while ((rc = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
		;
	if (rc < 0)
		return -1;
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return 1000 + WTERMSIG(status);
	return 0;
}

void forkexit_or_rexec()
{
	// Buffered output must be written once, not once by each process.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		px_perror_msg_and_die("fork");
	if (pid > 0)
		_exit(0);
}

// Closes every descriptor above standard error.  The open descriptors are
// listed in /proc when it is there; otherwise all possible ones are tried.
static void close_descriptors_above_stdio()
{
	if (DIR *dir = opendir("/proc/self/fd")) {
		int own = dirfd(dir);
		while (struct dirent *ent = readdir(dir)) {
			char *end;
			long fd = strtol(ent->d_name, &end, 10);
			if (*end || end == ent->d_name || fd <= 2 || fd == own)
				continue;
			close((int)fd);
		}
		closedir(dir);
		return;
	}
	long max = sysconf(_SC_OPEN_MAX);
	if (max < 0 || max > 65536)
		max = 65536;
	for (long fd = 3; fd < max; fd++)
		close((int)fd);
}

void px_daemonize_or_rexec(int flags)
{
	int fd = xopen(px_dev_null, O_RDWR);
	if (flags & DETACH_TO_ROOT)
		xchdir("/");
	while (fd == 0 || fd == 1)
		fd = dup(fd);
	if (!(flags & DETACH_STDIO_ONLY)) {
		forkexit_or_rexec();
		setsid();
		dup2(fd, 0);
		dup2(fd, 1);
		dup2(fd, 2);
	}
	if (fd > 2)
		close(fd);
	// The /dev/null descriptor is the lowest free one, so everything below
	// it was inherited; so may be anything above it, which must not leak
	// into a daemon or a login session either.
	if (flags & DETACH_CLOSE_FDS)
		close_descriptors_above_stdio();
}

void px_sanitize_stdio()
{
	px_daemonize_or_rexec(DETACH_STDIO_ONLY);
}

uid_t xuname2uid(const char *name)
{
	struct passwd *pw = getpwnam(name);
	if (!pw)
		px_error_msg_and_die("unknown user name: %s", name);
	return pw->pw_uid;
}

gid_t xgroup2gid(const char *name)
{
	struct group *gr = getgrnam(name);
	if (!gr)
		px_error_msg_and_die("unknown group name: %s", name);
	return gr->gr_gid;
}

unsigned get_ug_id(const char *s, unsigned (*lookup)(const char *))
{
	unsigned id = px_strtoul(s, nullptr, 10);
	if (errno)
		return lookup(s);
	return id;
}

// The name for an id, shared by the user and group lookups.  Ids print
// unsigned, so the 32-bit target shows what the host shows.
static char *id_name(char *buf, unsigned long id, int size, char kind, const char *name)
{
	if (size > 0) {
		if (name)
			safe_strncpy(buf, name, (size_t)size);
		else
			snprintf(buf, (size_t)size, "%lu", id);
	} else if (size < 0 && !name) {
		px_error_msg_and_die("unknown %cid %lu", kind, id);
	}
	return (char *)name;
}

char *px_getpwuid(char *buf, uid_t uid, int size)
{
	struct passwd *pw = getpwuid(uid);
	return id_name(buf, uid, size, 'u', pw ? pw->pw_name : nullptr);
}

char *px_getgrgid(char *buf, gid_t gid, int size)
{
	struct group *gr = getgrgid(gid);
	return id_name(buf, gid, size, 'g', gr ? gr->gr_name : nullptr);
}

namespace {

// Names are kept whole: a listing must not show two long names that share
// their first characters as the same owner.
struct id_name_entry {
	uint32_t id;
	char *name;
};

struct id_name_cache {
	id_name_entry *entries;
	unsigned count;
};

id_name_cache user_cache, group_cache;

const char *cached_name(id_name_cache &cache, uint32_t id,
	char *(*find)(char *, unsigned, int))
{
	for (unsigned i = 0; i < cache.count; i++) {
		if (cache.entries[i].id == id)
			return cache.entries[i].name;
	}
	char number[sizeof(unsigned long) * 3 + 1];
	const char *name = find(number, id, (int)sizeof(number));
	cache.entries = (id_name_entry *)xrealloc(cache.entries, (cache.count + 1) * sizeof(id_name_entry));
	id_name_entry &entry = cache.entries[cache.count++];
	entry.id = id;
	entry.name = xstrdup(name ? name : number);
	return entry.name;
}

void free_cache(id_name_cache &cache)
{
	for (unsigned i = 0; i < cache.count; i++)
		free(cache.entries[i].name);
	free(cache.entries);
	cache = {};
}

} // namespace

const char *get_cached_username(uid_t uid)
{
	return cached_name(user_cache, uid, px_getpwuid);
}

const char *get_cached_groupname(gid_t gid)
{
	return cached_name(group_cache, gid, px_getgrgid);
}

void clear_username_cache()
{
	free_cache(user_cache);
	free_cache(group_cache);
}

static bool decimal_id(const char *s, unsigned *id)
{
	*id = px_strtoul(s, nullptr, 10);
	return errno == 0;
}

int get_uidgid(px_uidgid *ug, const char *text, int numbers_allowed)
{
	const char *colon = strchr(text, ':');
	char *user = colon ? xstrndup(text, (size_t)(colon - text)) : xstrdup(text);
	unsigned id;
	bool found = true;
	if (numbers_allowed && decimal_id(user, &id)) {
		struct passwd *pw = getpwuid(id);
		ug->uid = id;
		ug->gid = pw ? pw->pw_gid : id;
	} else if (struct passwd *pw = getpwnam(user)) {
		ug->uid = pw->pw_uid;
		ug->gid = pw->pw_gid;
	} else {
		found = false;
	}
	free(user);
	if (!found)
		return 0;
	if (colon) {
		const char *group = colon + 1;
		if (numbers_allowed && decimal_id(group, &id)) {
			ug->gid = id;
		} else if (struct group *gr = getgrnam(group)) {
			ug->gid = gr->gr_gid;
		} else {
			return 0;
		}
	}
	return 1;
}

void parse_chown_usergroup_or_die(px_uidgid *ug, char *text)
{
	ug->uid = (uid_t)-1;
	ug->gid = (gid_t)-1;
	// The old user.group form, only when there is no colon: with one, a dot
	// belongs to the name (john.doe:staff).
	char *sep = strchr(text, ':');
	if (!sep) {
		sep = strchr(text, '.');
		if (sep)
			*sep = ':';
	}
	if (!sep) {
		ug->uid = get_ug_id(text, xuname2uid);
		return;
	}
	if (sep == text) {
		ug->gid = get_ug_id(sep + 1, xgroup2gid);
		return;
	}
	if (!sep[1])
		*sep = '\0';
	if (!get_uidgid(ug, text, 1))
		px_error_msg_and_die("unknown user/group %s", text);
}

namespace {

struct signal_number_name {
	int number;
	const char *name;
};

// The names at the platform's own numbers; entry 0 is the shell's trap
// name for leaving.
constexpr signal_number_name known_signals[] = {
	{0, "EXIT"}, {SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
	{SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"}, {SIGFPE, "FPE"}, {SIGKILL, "KILL"},
	{SIGBUS, "BUS"}, {SIGSEGV, "SEGV"}, {SIGSYS, "SYS"}, {SIGPIPE, "PIPE"},
	{SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
	{SIGCHLD, "CHLD"}, {SIGPWR, "PWR"}, {SIGWINCH, "WINCH"}, {SIGURG, "URG"},
	{SIGPOLL, "POLL"}, {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGCONT, "CONT"},
	{SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"}, {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"},
	{SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
};

constexpr bool signal_numbers_fit()
{
	bool used[32] = {};
	for (const auto &k : known_signals) {
		if (k.number < 0 || k.number >= 32 || used[k.number])
			return false;
		used[k.number] = true;
	}
	return true;
}
static_assert(signal_numbers_fit(), "a signal number is outside the table or used twice");

struct signal_names {
	char name[32][7];
};

constexpr signal_names make_signal_names()
{
	signal_names table = {};
	for (const auto &k : known_signals) {
		for (int i = 0; k.name[i]; i++)
			table.name[k.number][i] = k.name[i];
	}
	return table;
}

constexpr signal_names signal_table = make_signal_names();

} // namespace

int get_signum(const char *name)
{
	unsigned number = px_strtoul(name, nullptr, 10);
	if (errno == 0)
		return (int)number;
	if (strncasecmp(name, "SIG", 3) == 0)
		name += 3;
	for (int i = 0; i < 32; i++) {
		if (signal_table.name[i][0] && strcasecmp(name, signal_table.name[i]) == 0)
			return i;
	}
	return -1;
}

const char *get_signame(int number)
{
	if (number >= 0 && number < 32 && signal_table.name[number][0])
		return signal_table.name[number];
	return itoa(number);
}

int device_open(const char *path, int flags)
{
	int fd = -1;
	for (int tries = 0; tries < 5 && fd < 0; tries++)
		fd = open(path, flags | O_NONBLOCK, 0600);
	if (fd < 0)
		return fd;
	if (!(flags & O_NONBLOCK))
		fcntl(fd, F_SETFL, flags);
	return fd;
}

// A size from the environment when the terminal gave none; anything
// unusable becomes the classic default.
static int terminal_dimension(long value, const char *env_name, int fallback)
{
	if (value == 0) {
		if (const char *s = getenv(env_name))
			value = strtol(s, nullptr, 10);
	}
	return value >= 2 && value <= 29999 ? (int)value : fallback;
}

int get_terminal_width_height(int fd, int *width, int *height)
{
	struct winsize win = {};
	int rc = ioctl(fd, TIOCGWINSZ, &win);
	if (rc != 0)
		win = {};
	if (height)
		*height = terminal_dimension(win.ws_row, "LINES", 24);
	if (width)
		*width = terminal_dimension(win.ws_col, "COLUMNS", 80);
	return rc;
}

unsigned get_linux_version_code()
{
	struct utsname name;
	if (uname(&name) < 0) {
		px_perror_msg("cannot get system information");
		return 0;
	}
	unsigned code = 0;
	const char *part = name.release;
	for (int i = 0; i < 3; i++) {
		unsigned value = 0;
		if (part) {
			value = (unsigned)strtoul(part, nullptr, 10);
			part = strchr(part, '.');
			if (part)
				part++;
		}
		code = code * 256 + value;
	}
	return code;
}
