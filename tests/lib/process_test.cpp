// Process, identity and terminal helpers.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "lib/process.h"
#include "tests/support/lib-b_child.h"
#include "tests/support/run.h"

namespace {

// An id that no database entry uses, found rather than assumed.
uid_t unused_uid()
{
	// The start value is just a first guess: the loop steps past every id the database knows, so
	// the result is the first one from there with no entry.
	uid_t id = 54321;
	while (getpwuid(id))
		id++;
	return id;
}

gid_t unused_gid()
{
	gid_t id = 54321;
	while (getgrgid(id))
		id++;
	return id;
}

// Ids read from the running system's databases, so the expected values follow the machine instead
// of being fixed in the tests.
struct group_ids {
	uid_t nobody;
	gid_t nobody_gid, nogroup, root_gid;
};

group_ids debian_ids()
{
	struct passwd *pw = getpwnam("nobody");
	struct group *gr = getgrnam("nogroup");
	// A missing nobody or nogroup entry gives 0. The values follow the field order of group_ids;
	// root_gid starts at 0 and is set next.
	group_ids ids = {pw ? pw->pw_uid : 0, pw ? pw->pw_gid : 0, gr ? gr->gr_gid : 0, 0};
	// getpwnam may reuse its static storage, so pw has to be read before this second lookup
	// overwrites it.
	ids.root_gid = getpwnam("root")->pw_gid;
	return ids;
}

bool is_dev_null(int fd)
{
	struct stat st;
	// Identifies the null device by its Linux number 1:3, not by path. A closed descriptor makes
	// fstat fail and gives false.
	return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

} // namespace

TEST(Spawn, StartsAndWaits)
{
	// User-mode emulation runs vfork as fork, so the child's failure cell
	// never reaches the parent there; the device shares memory as vfork says.
	if (!px_emulated()) {
		char *missing[] = {(char *)"/no/such/program", nullptr};
		errno = 0;
		EXPECT_EQ(spawn(missing), -1);
		EXPECT_EQ(errno, ENOENT);
		int st;
		// With WNOHANG a running child would give 0 and a dead one its pid. The pair -1 and ECHILD
		// means no child exists at all, so nothing else in this process may have children at this
		// point.
		EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1) << "a failed start must leave no child behind";
		EXPECT_EQ(errno, ECHILD);
	}

	// Exit codes come back unchanged, while death by a signal is reported as 1000 plus its number:
	// SIGKILL is 9, so 1009. The two ranges cannot meet, since an exit code ends at 255.
	struct wait_case {
		const char *script;
		int status;
	} cases[] = {
		{"exit 0", 0},
		{"exit 3", 3},
		{"exit 255", 255},
		{"kill -KILL $$", 1000 + SIGKILL},
		{"kill -TERM $$", 1000 + SIGTERM},
	};
	for (const auto &c : cases) {
		char *argv[] = {(char *)"sh", (char *)"-c", (char *)c.script, nullptr};
		pid_t pid = spawn(argv);
		ASSERT_GT(pid, 0) << c.script;
		EXPECT_EQ(wait4pid(pid), c.status) << c.script;
	}
	// To waitpid, 0 and -7 would name process groups; wait4pid has to answer -1 for them.
	EXPECT_EQ(wait4pid(0), -1);
	EXPECT_EQ(wait4pid(-7), -1);
	EXPECT_EQ(wait4pid(getpid()), -1); // not our child
}

TEST(Signals, NamesAtThePlatformNumbers)
{
	// Numbers come from the signal.h constants because they differ between platforms: SIGUSR1 is
	// 10 on x86 and 16 on MIPS.
	struct name_case {
		int number;
		const char *name;
	} names[] = {
		{0, "EXIT"}, {SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"}, {SIGILL, "ILL"}, {SIGTRAP, "TRAP"},
		{SIGABRT, "ABRT"}, {SIGFPE, "FPE"}, {SIGKILL, "KILL"}, {SIGBUS, "BUS"}, {SIGSEGV, "SEGV"},
		{SIGSYS, "SYS"}, {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGUSR1, "USR1"},
		{SIGUSR2, "USR2"}, {SIGCHLD, "CHLD"}, {SIGPWR, "PWR"}, {SIGWINCH, "WINCH"}, {SIGURG, "URG"},
		{SIGPOLL, "POLL"}, {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGCONT, "CONT"}, {SIGTTIN, "TTIN"},
		{SIGTTOU, "TTOU"}, {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
	};
	bool named[32] = {};
	for (const auto &n : names) {
		SCOPED_TRACE(n.name);
		// Must stay ahead of the next line, where the number indexes an array of 32.
		ASSERT_LT(n.number, 32);
		named[n.number] = true;
		EXPECT_STREQ(get_signame(n.number), n.name);
		EXPECT_EQ(get_signum(n.name), n.number);
		// Builds "sighup" from "HUP" to show that the prefix is optional and case is ignored. The
		// first row becomes "sigexit" and must still give 0.
		std::string lower = std::string("sig") + n.name;
		// The cast keeps tolower's argument in the range it is defined for, as plain char may be
		// signed.
		for (char &ch : lower)
			ch = (char)tolower((unsigned char)ch);
		EXPECT_EQ(get_signum(lower.c_str()), n.number);
	}
	// Numbers without a listed name (STKFLT on the host, EMT at 7 on MIPS).
	for (int i = 1; i < 32; i++) {
		if (!named[i]) {
			EXPECT_EQ(get_signame(i), std::to_string(i));
		}
	}
#if defined(__mips__)
	EXPECT_STREQ(get_signame(7), "7");
#endif
	// Numbers beyond either end of the named range are also answered with their decimal text.
	EXPECT_STREQ(get_signame(40), "40");
	EXPECT_STREQ(get_signame(-1), "-1");

	// The whole text has to match, so "HUP " and "12x" fail, and one prefix at most is dropped, so
	// "SIGSIGHUP" fails. A plain number is returned without asking whether such a signal exists,
	// as 99 shows; -1 means failure.
	struct signum_case {
		const char *text;
		int number;
	} texts[] = {
		{"hup", SIGHUP}, {"SIGHUP", SIGHUP}, {"sighup", SIGHUP}, {"SiGhUp", SIGHUP},
		{"EXIT", 0}, {"0", 0}, {"99", 99}, {"SIG", -1}, {"", -1}, {"nosuch", -1},
		{"STKFLT", -1}, {"EMT", -1}, {"SIGSIGHUP", -1}, {"HUP ", -1}, {"-1", -1}, {"12x", -1},
	};
	for (const auto &t : texts)
		EXPECT_EQ(get_signum(t.text), t.number) << "'" << t.text << "'";
	std::string hup = std::to_string(SIGHUP);
	EXPECT_EQ(get_signum(hup.c_str()), SIGHUP);
}

TEST(Identity, NamesAndNumbers)
{
	group_ids ids = debian_ids();
	EXPECT_EQ(xuname2uid("root"), 0u);
	EXPECT_EQ(xuname2uid("nobody"), ids.nobody);
	EXPECT_EQ(xgroup2gid("root"), 0u);
	EXPECT_EQ(xgroup2gid("nogroup"), ids.nogroup);
	// Digits are taken as the id itself, with no database entry needed; other text goes to the
	// resolver passed in.
	EXPECT_EQ(get_ug_id("1234", xuname2uid), 1234u);
	EXPECT_EQ(get_ug_id("nobody", xuname2uid), ids.nobody);
	EXPECT_EQ(get_ug_id("nogroup", xgroup2gid), ids.nogroup);

	uid_t free_uid = unused_uid();
	gid_t free_gid = unused_gid();
	// Twelve bytes hold the longest 32-bit id, ten digits, and its terminator.
	char buf[12];
	EXPECT_STREQ(px_getpwuid(buf, 0, sizeof buf), "root");
	EXPECT_STREQ(buf, "root");
	// An unknown id returns null but still leaves its decimal text in the buffer, so callers can
	// print buf either way.
	EXPECT_EQ(px_getpwuid(buf, free_uid, sizeof buf), nullptr);
	EXPECT_EQ(std::string(buf), std::to_string(free_uid));
	EXPECT_EQ(px_getgrgid(buf, free_gid, sizeof buf), nullptr);
	EXPECT_EQ(std::string(buf), std::to_string(free_gid));
	// The size picks what an unknown id does: a positive size writes the number to buf, 0 just
	// returns null, and -1 ends the process with a message, as the table below checks.
	EXPECT_STREQ(px_getgrgid(nullptr, 0, 0), "root");
	EXPECT_EQ(px_getpwuid(nullptr, free_uid, 0), nullptr);

	struct dying_case {
		std::function<void()> call;
		std::string message;
	} dying[] = {
		{[] { xuname2uid("no-such-user"); }, "tst: unknown user name: no-such-user\n"},
		{[] { xgroup2gid("no-such-group"); }, "tst: unknown group name: no-such-group\n"},
		{[&] { px_getpwuid(nullptr, free_uid, -1); }, "tst: unknown uid " + std::to_string(free_uid) + "\n"},
		{[&] { px_getgrgid(nullptr, free_gid, -1); }, "tst: unknown gid " + std::to_string(free_gid) + "\n"},
	};
	for (const auto &d : dying) {
		// The call is expected to end its process, so it runs in a child. Should it return
		// instead, the 0 below fails the status check.
		child_result r = px_in_child([&] {
			d.call();
			return 0;
		});
		EXPECT_EQ(r.status, 1) << d.message;
		EXPECT_EQ(r.err, d.message);
	}
}

TEST(Identity, Caches)
{
	// Starts from an empty cache so that names cached earlier in this process cannot affect the
	// result.
	clear_username_cache();
	const char *root = get_cached_username(0);
	EXPECT_STREQ(root, "root");
	// Both sides are character pointers, so this compares addresses: the second lookup must hand
	// back the stored entry, not just equal text.
	EXPECT_EQ(get_cached_username(0), root);
	uid_t free_uid = unused_uid();
	EXPECT_EQ(std::string(get_cached_username(free_uid)), std::to_string(free_uid));
	EXPECT_STREQ(get_cached_groupname(0), "root");
	gid_t free_gid = unused_gid();
	EXPECT_EQ(std::string(get_cached_groupname(free_gid)), std::to_string(free_gid));

	// A long name is shown whole, not cut to a fixed width.
	setpwent();
	std::string long_name;
	uid_t long_uid = 0;
	while (struct passwd *pw = getpwent()) {
		// Eleven characters and a terminator fill a 12-byte buffer, so any longer name would
		// reveal a cut.
		if (strlen(pw->pw_name) > 11) {
			// Copied because getpwent's storage may be overwritten by the lookups that follow.
			long_name = pw->pw_name;
			long_uid = pw->pw_uid;
			break;
		}
	}
	endpwent();
	// Depends on the machine: with no such name in the database the check is skipped.
	if (!long_name.empty()) {
		EXPECT_EQ(get_cached_username(long_uid), long_name);
	}
	clear_username_cache();
	EXPECT_STREQ(get_cached_username(0), "root");
	clear_username_cache();
}

TEST(Identity, UserGroupTexts)
{
	group_ids ids = debian_ids();
	uid_t free_uid = unused_uid();
	const uid_t none = (uid_t)-1;
	// With numbers set, digits are ids; without it they are looked up as names, so "root:0" fails.
	// A user without a group gets the group of the passwd entry, and an id that has no entry is
	// used as the group id too.
	struct uidgid_case {
		std::string text;
		int numbers;
		int ok;
		uid_t uid;
		gid_t gid;
	} cases[] = {
		{"root", 1, 1, 0, ids.root_gid},
		{"nobody:nogroup", 0, 1, ids.nobody, ids.nogroup},
		{"0:" + std::to_string(ids.nogroup), 1, 1, 0, ids.nogroup},
		{std::to_string(ids.nobody), 1, 1, ids.nobody, ids.nobody_gid},
		{std::to_string(free_uid), 1, 1, free_uid, free_uid},
		{std::to_string(free_uid), 0, 0, none, none},
		{"root:0", 0, 0, none, none},
		{"no-such-user", 1, 0, none, none},
		{"root:no-such-group", 1, 0, none, none},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		px_uidgid ug = {none, none};
		EXPECT_EQ(get_uidgid(&ug, c.text.c_str(), c.numbers), c.ok);
		// After a failure the contents of ug are left unchecked, so the ids in those rows are mere
		// fillers.
		if (c.ok) {
			EXPECT_EQ(ug.uid, c.uid);
			EXPECT_EQ(ug.gid, c.gid);
		}
	}
}

TEST(Identity, ChownTexts)
{
	group_ids ids = debian_ids();
	const uid_t none = (uid_t)-1;
	// A part the text leaves out stays at none, so "root" sets no group, whereas "root:" asks for
	// root's login group. A dot separates as well as a colon.
	struct chown_case {
		std::string text;
		uid_t uid;
		gid_t gid;
	} cases[] = {
		{"root", 0, none},
		{":nogroup", none, ids.nogroup},
		{"root:", 0, ids.root_gid},
		{"nobody:", ids.nobody, ids.nobody_gid},
		{"root.nogroup", 0, ids.nogroup},
		{"nobody:nogroup", ids.nobody, ids.nogroup},
		{"1234:5678", 1234, 5678},
		{"1234", 1234, none},
		{":5678", none, 5678},
		{"root.5678", 0, 5678},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// The parser takes a writable char pointer, so it gets a copy and the table stays as it
		// is.
		std::string text = c.text;
		// No row expects 7, so a field the parser failed to set would show up, including one that
		// should become none.
		px_uidgid ug = {7, 7};
		parse_chown_usergroup_or_die(&ug, text.data());
		EXPECT_EQ(ug.uid, c.uid);
		EXPECT_EQ(ug.gid, c.gid);
	}
	// The message is rebuilt from the parts, not quoted from the input: "root.no-such-group" is
	// reported with a colon, and "no-such-user:" loses its own.
	struct dying_case {
		const char *text, *message;
	} dying[] = {
		{"no-such-user", "tst: unknown user name: no-such-user\n"},
		{":no-such-group", "tst: unknown group name: no-such-group\n"},
		{"root:no-such-group", "tst: unknown user/group root:no-such-group\n"},
		{"root.no-such-group", "tst: unknown user/group root:no-such-group\n"},
		{"no-such-user:", "tst: unknown user/group no-such-user\n"},
	};
	for (const auto &d : dying) {
		child_result r = px_in_child([&] {
			std::string text = d.text;
			px_uidgid ug;
			parse_chown_usergroup_or_die(&ug, text.data());
			return 0;
		});
		EXPECT_EQ(r.status, 1) << d.text;
		EXPECT_EQ(r.err, d.message);
	}
}

TEST(Terminal, SizeFromTerminalOrEnvironment)
{
	// Sizes from 2 to 29999 are accepted. Anything else, such as 1, 30000, a word or an empty
	// string, falls back to 80 columns or 24 lines, each decided separately.
	struct env_case {
		const char *columns, *lines;
		int width, height;
	} cases[] = {
		{"132", nullptr, 132, 24},
		{nullptr, "50", 80, 50},
		{"1", "30000", 80, 24},
		{"2", "29999", 2, 29999},
		{"wide", "", 80, 24},
		{nullptr, nullptr, 80, 24},
	};
	int fds[2];
	// A pipe has no window size, which forces the lookup onto the environment.
	ASSERT_EQ(pipe(fds), 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.columns ? c.columns : "-") + " " + (c.lines ? c.lines : "-"));
		child_result r = px_in_child([&] {
			c.columns ? setenv("COLUMNS", c.columns, 1) : unsetenv("COLUMNS");
			c.lines ? setenv("LINES", c.lines, 1) : unsetenv("LINES");
			int w = -1, h = -1;
			int rc = get_terminal_width_height(fds[0], &w, &h);
			// Null outputs must be accepted. A crash here would come before the printf and so fail
			// the comparison.
			get_terminal_width_height(fds[0], nullptr, nullptr);
			// The failure value is reduced to 0 or 1, as all that is expected of it is to be
			// nonzero.
			printf("%d %d %d", rc != 0, w, h);
			return 0;
		});
		EXPECT_EQ(r.out, "1 " + std::to_string(c.width) + " " + std::to_string(c.height));
	}
	close(fds[0]);
	close(fds[1]);

	int master = posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	ASSERT_GE(slave, 0);
	struct winsize ws = {};
	ws.ws_row = 40;
	ws.ws_col = 100;
	// Both ends of a pseudo-terminal share one window size, so setting it on the master is what
	// the slave reports.
	ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
	child_result r = px_in_child([&] {
		// These values differ from the 100 by 40 of the terminal, to prove that the terminal wins
		// over the environment.
		setenv("COLUMNS", "132", 1);
		setenv("LINES", "50", 1);
		int w = -1, h = -1;
		int rc = get_terminal_width_height(slave, &w, &h);
		printf("%d %d %d", rc, w, h);
		return 0;
	});
	EXPECT_EQ(r.out, "0 100 40");
	close(slave);
	close(master);
}

// The descriptors above 2 that are open, as a bit set (3..63).
static uint64_t open_above_stdio()
{
	uint64_t set = 0;
	for (int fd = 3; fd < 64; fd++) {
		// F_GETFD fails on a closed descriptor and changes nothing on an open one, so probing has
		// no side effects.
		if (fcntl(fd, F_GETFD) != -1)
			set |= 1ULL << fd;
	}
	return set;
}

TEST(Daemon, StdioOnlyReopensClosedDescriptors)
{
	// Reported through the exit status: standard output is closed.
	child_result r = px_in_child([] {
		pid_t before = getpid();
		uint64_t others = open_above_stdio();
		close(0);
		close(1);
		close(2);
		px_daemonize_or_rexec(DETACH_STDIO_ONLY);
		// Each failure has its own bit: 1, 2 and 4 for descriptors 0 to 2, then 8 and 16. A status
		// of 5 would mean that 0 and 2 are wrong.
		int bad = 0;
		for (int fd = 0; fd <= 2; fd++)
			bad |= !is_dev_null(fd) << fd;
		if (open_above_stdio() != others)
			bad |= 8; // the /dev/null descriptor itself must not stay behind
		if (getpid() != before)
			bad |= 16;
		return bad;
	});
	EXPECT_EQ(r.status, 0);

	r = px_in_child([] {
		uint64_t others = open_above_stdio();
		close(1);
		px_sanitize_stdio();
		// Descriptor 2 was open and must keep its target; just the closed one may be filled with
		// the null device.
		return is_dev_null(1) && !is_dev_null(2) && open_above_stdio() == others ? 0 : 1;
	});
	EXPECT_EQ(r.status, 0);
}

TEST(Daemon, CloseDescriptorsClosesEveryStrayOne)
{
	child_result r = px_in_child([] {
		int low = open("/dev/null", O_RDONLY);  // 3 or so: below /dev/null's
		int high = dup2(low, 40);               // above it
		px_daemonize_or_rexec(DETACH_STDIO_ONLY | DETACH_CLOSE_FDS);
		bool low_open = fcntl(low, F_GETFD) != -1, high_open = fcntl(high, F_GETFD) != -1;
		// Bit 1 means the low descriptor survived, 2 the high one, and 4 that standard error was
		// closed along with the strays.
		return (low_open ? 1 : 0) | (high_open ? 2 : 0) | (fcntl(2, F_GETFD) == -1 ? 4 : 0);
	});
	EXPECT_EQ(r.status, 0);
}

TEST(Daemon, DetachesIntoNewSession)
{
	// The daemon's standard output ends up on the null device, so it reports through this pipe.
	// That needs fds[1] to stay open, hence no DETACH_CLOSE_FDS below.
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	child_result r = px_in_child([&] {
		close(fds[0]);
		pid_t first = getpid();
		px_daemonize_or_rexec(DETACH_TO_ROOT);
		char cwd[64] = "";
		if (!getcwd(cwd, sizeof cwd))
			strcpy(cwd, "?");
		// Expected as "1 1 / 111": a new pid, leader of its own session, root as working
		// directory, and all three standard descriptors on the null device.
		dprintf(fds[1], "%d %d %s %d%d%d", getpid() != first, getsid(0) == getpid(), cwd, is_dev_null(0),
			is_dev_null(1), is_dev_null(2));
		return 0;
	});
	// A reader sees end of file once no write end is open, so this copy must go before the drain.
	close(fds[1]);
	// The first process exits 0 at once; the daemon reports and ends.
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(px_child_drain(fds[0]), "1 1 / 111");
}

TEST(Devices, OpenKeepsRequestedFlags)
{
	int fd = device_open("/dev/null", O_RDWR);
	ASSERT_GE(fd, 0);
	// The flag must show up in the result exactly when the caller asked for it, as the second open
	// checks from the other side.
	EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
	close(fd);
	fd = device_open("/dev/null", O_RDONLY | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	close(fd);
	EXPECT_LT(device_open("/dev/no-such-device", O_RDWR), 0);
}

TEST(Kernel, VersionCode)
{
	struct utsname u;
	ASSERT_EQ(uname(&u), 0);
	unsigned a = 0, b = 0, c = 0;
	// A release of "6.1.0-13" gives 6, 1 and 0, so the code is 6 * 65536 + 256 = 393472. A missing
	// third number stays 0.
	sscanf(u.release, "%u.%u.%u", &a, &b, &c);
	EXPECT_EQ(get_linux_version_code(), a * 65536 + b * 256 + c);
	// Catches the case where both sides agree because both came out as 0.
	EXPECT_GE(get_linux_version_code(), 2u * 65536);
}
