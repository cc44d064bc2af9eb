// start-stop-daemon: start a program unless it already runs, or stop the
// processes that match, for start-up scripts.
#include <sys/resource.h>
#include <sys/stat.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "lib/process.h"
#include "lib/xfuncs.h"

constexpr const char ssd_opts[] = "KSbqma:n:s:u:c:x:p:ovN:";

struct pid_list {
	pid_list *next;
	pid_t pid;  // negated once signalled
};

struct ssd_state {
	const char *execname;
	const char *cmdname;
	const char *userspec;
	const char *pidfile;
	uid_t user_id;
	pid_list *found;
};

static bool pid_is_exec(pid_t pid, const char *name)
{
	char path[sizeof("/proc/4294967295/exe")];
	snprintf(path, sizeof(path), "/proc/%u/exe", static_cast<unsigned>(pid));
	size_t len = strlen(name);
	char *target = static_cast<char *>(xmalloc(len + 1));
	ssize_t n = readlink(path, target, len + 1);
	bool same = n == static_cast<ssize_t>(len) && memcmp(target, name, len) == 0;
	free(target);
	return same;
}

static bool pid_is_user(pid_t pid, uid_t uid)
{
	char path[sizeof("/proc/4294967295")];
	struct stat st;
	snprintf(path, sizeof(path), "/proc/%u", static_cast<unsigned>(pid));
	return stat(path, &st) == 0 && st.st_uid == uid;
}

static bool pid_is_cmd(pid_t pid, const char *name)
{
	char path[sizeof("/proc/4294967295/stat")];
	char buf[1024];
	snprintf(path, sizeof(path), "/proc/%u/stat", static_cast<unsigned>(pid));
	if (read_small_file(path, buf) < 0)
		return false;
	char *open = strchr(buf, '(');
	char *close = strrchr(buf, ')');
	if (!open || !close || close < open)
		return false;
	*close = '\0';
	return strcmp(open + 1, name) == 0;
}

static void check(ssd_state *s, pid_t pid)
{
	// Never count ourselves ("-u root" would otherwise stop the stopper),
	// nor init: a stale or hostile pid file holding 1 would reboot the
	// system.
	if (pid <= 1 || pid == getpid())
		return;
	if (s->execname && !pid_is_exec(pid, s->execname))
		return;
	if (s->userspec && !pid_is_user(pid, s->user_id))
		return;
	if (s->cmdname && !pid_is_cmd(pid, s->cmdname))
		return;
	pid_list *p = static_cast<pid_list *>(xmalloc(sizeof(*p)));
	p->next = s->found;
	p->pid = pid;
	s->found = p;
}

// The largest pid the system hands out.
static unsigned long max_pid()
{
	char buf[1024];
	if (read_small_file("/proc/sys/kernel/pid_max", buf) > 0) {
		unsigned long n = strtoul(buf, nullptr, 10);
		if (n > 1)
			return n;
	}
	return 4194304;  // the kernel's ceiling for pid_max
}

// A pid file may be stale, truncated or written by anyone: only a plain
// number naming a live process is taken.  0 would signal our own process
// group, and a negative or wrapped number a group or every process.
static void check_pidfile(ssd_state *s)
{
	FILE *f = fopen(s->pidfile, "r");
	if (!f) {
		if (errno == ENOENT)
			return;
		px_perror_msg_and_die("open pidfile %s", s->pidfile);
	}
	char text[32];
	size_t n = fread(text, 1, sizeof(text) - 1, f);
	fclose(f);
	text[n] = '\0';
	char *digits = skip_whitespace(text);
	char *end = digits;
	while (*end >= '0' && *end <= '9')
		end++;
	if (end == digits || end - digits > 10 || *skip_whitespace(end))
		return;
	unsigned long pid = strtoul(digits, nullptr, 10);
	if (pid < 1 || pid > max_pid())
		return;
	char path[sizeof("/proc/4294967295")];
	snprintf(path, sizeof(path), "/proc/%u", static_cast<unsigned>(pid));
	if (access(path, F_OK) != 0)
		return;
	check(s, static_cast<pid_t>(pid));
}

static void find_matching_processes(ssd_state *s)
{
	if (s->pidfile) {
		check_pidfile(s);
		return;
	}
	// Without any criterion every process would match.
	if (!s->execname && !s->cmdname && !s->userspec)
		return;
	DIR *proc = xopendir("/proc");
	bool any = false;
	while (struct dirent *e = readdir(proc)) {
		unsigned pid = px_strtoul(e->d_name, nullptr, 10);
		if (errno)
			continue;
		any = true;
		check(s, pid);
	}
	closedir(proc);
	if (!any)
		px_error_msg_and_die("nothing in /proc - not mounted?");
}

static int do_stop(ssd_state *s, int signal_nr, bool quiet)
{
	char *what;
	if (s->cmdname)
		what = xstrdup(s->cmdname);
	else if (s->execname)
		what = xstrdup(s->execname);
	else if (s->pidfile)
		what = xasprintf("process in pidfile '%s'", s->pidfile);
	else if (s->userspec)
		what = xasprintf("process(es) owned by '%s'", s->userspec);
	else
		px_error_msg_and_die("internal error, please report");

	if (!s->found) {
		if (!quiet)
			printf("no %s found; none killed\n", what);
		free(what);
		return -1;
	}
	int killed = 0;
	for (pid_list *p = s->found; p; p = p->next) {
		if (kill(p->pid, signal_nr) == 0) {
			p->pid = -p->pid;
			killed++;
		} else {
			px_perror_msg("warning: failed to kill %d", static_cast<int>(p->pid));
		}
	}
	if (!quiet && killed) {
		printf("stopped %s (pid", what);
		for (pid_list *p = s->found; p; p = p->next) {
			if (p->pid < 0)
				printf(" %d", static_cast<int>(-p->pid));
		}
		puts(")");
	}
	free(what);
	return killed;
}

// Takes on the identity of -c USER[:GROUP], with the user's own group and
// supplementary groups unless a group is given.
static void change_identity(char *spec)
{
	px_uidgid ug;
	parse_chown_usergroup_or_die(&ug, spec);
	if (ug.uid == static_cast<uid_t>(-1)) {
		if (setgroups(1, &ug.gid) != 0)
			px_perror_msg_and_die("setgroups");
		xsetgid(ug.gid);
		return;
	}
	struct passwd *pw = getpwuid(ug.uid);
	gid_t gid = ug.gid;
	if (gid == static_cast<gid_t>(-1))
		gid = pw ? pw->pw_gid : static_cast<gid_t>(ug.uid);
	if (pw) {
		if (initgroups(pw->pw_name, gid) != 0)
			px_perror_msg_and_die("initgroups");
	} else if (setgroups(1, &gid) != 0) {
		px_perror_msg_and_die("setgroups");
	}
	xsetgid(gid);
	xsetuid(ug.uid);
}

int start_stop_daemon_main(int argc, char **argv)
{
	ssd_state s = {};
	char *startas = nullptr, *signame = nullptr, *chuid = nullptr, *nicestr = nullptr;
	char *execname = nullptr, *cmdname = nullptr, *userspec = nullptr, *pidfile = nullptr;
	int signal_nr = SIGTERM;

	opt_complementary = "K:S:?:K--S:S--K:m?p:K?xpun:S?xa";
	uint32_t opt = getopt32(argc, argv, ssd_opts, &startas, &cmdname,
		&signame, &userspec, &chuid, &execname, &pidfile, &nicestr);
	s.execname = execname;
	s.cmdname = cmdname;
	s.userspec = userspec;
	s.pidfile = pidfile;
	bool quiet = (opt & opt_bit(ssd_opts, 'q')) && !(opt & opt_bit(ssd_opts, 'v'));

	if (opt & opt_bit(ssd_opts, 's')) {
		signal_nr = get_signum(signame);
		if (signal_nr < 0)
			px_show_usage();
	}
	if (!startas)
		startas = execname;
	if (userspec) {
		s.user_id = px_strtoul(userspec, nullptr, 10);
		if (errno)
			s.user_id = xuname2uid(userspec);
	}
	argv += optind;

	find_matching_processes(&s);

	if (opt & opt_bit(ssd_opts, 'K')) {
		int killed = do_stop(&s, signal_nr, quiet);
		if (opt & opt_bit(ssd_opts, 'o'))
			return EXIT_SUCCESS;
		return killed <= 0 ? EXIT_FAILURE : EXIT_SUCCESS;
	}

	if (s.found) {
		if (!quiet)
			printf("%s already running\n%d\n", execname ? execname : startas,
				static_cast<int>(s.found->pid));
		return (opt & opt_bit(ssd_opts, 'o')) ? EXIT_SUCCESS : EXIT_FAILURE;
	}

	// The program gets its own path as argument 0, then our arguments.
	char **args = static_cast<char **>(xmalloc(sizeof(char *) * (argc + 2)));
	int n = 0;
	args[n++] = startas;
	while (*argv)
		args[n++] = *argv++;
	args[n] = nullptr;

	if (opt & opt_bit(ssd_opts, 'b'))
		px_daemonize_or_rexec(0);
	if (opt & opt_bit(ssd_opts, 'm')) {
		// After daemonizing this is the daemon's pid: it execs in place.
		FILE *f = xfopen(pidfile, "w");
		fprintf(f, "%d\n", static_cast<int>(getpid()));
		fclose(f);
	}
	if (opt & opt_bit(ssd_opts, 'c'))
		change_identity(chuid);
	if (opt & opt_bit(ssd_opts, 'N')) {
		errno = 0;
		int prio = getpriority(PRIO_PROCESS, 0)
			+ xatol_range(nicestr, -1073741824, 1073741823);
		if (setpriority(PRIO_PROCESS, 0, prio) < 0)
			px_perror_msg_and_die("setpriority(%d)", prio);
	}
	execv(startas, args);
	px_perror_msg_and_die("cannot start %s", startas);
}
