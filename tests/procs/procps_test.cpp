// The /proc scanner: literal stat lines, then the real /proc with children
// the test starts, side by side with procps ps.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "procs/procps.h"
#include "tests/support/procs_support.h"

namespace {

struct parse_case {
	const char *stat;
	int ok;
	const char *name, *state, *tty;
	unsigned ppid, pgid, sid;
	unsigned long utime, stime, vsz;
};

// Field layout: pid (comm) state ppid pgrp session tty_nr tpgid flags minflt
// cminflt majflt cmajflt utime stime cutime cstime priority nice threads
// itrealvalue starttime vsize rss ...
const parse_case parse_cases[] = {
	{"42 (sleep) S 1 42 42 34817 42 0 0 0 0 0 7 3 0 0 20 0 1 0 100 2101248 200 18446744073709551615",
		1, "sleep", "S  ", "136,1", 1, 42, 42, 7, 3, 2052},
	// The last ')' ends the name, whatever it holds.
	{"43 (a) b) R 2 3 4 0 0 0 0 0 0 0 1 2 0 0 20 5 1 0 100 1048576 10 0", 1, "a) b", "R N", "?",
		2, 3, 4, 1, 2, 1024},
	// A kernel thread: no virtual size.
	{"2 (kthreadd) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 -20 1 0 1 0 0 0", 1, "kthreadd", "SW<", "?",
		0, 0, 0, 0, 0, 0},
	// A zombie has no size either, but is no 'W'.
	{"44 (defunct) Z 1 44 44 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0 0", 1, "defunct", "Z  ", "?",
		1, 44, 44, 0, 0, 0},
	// Names are cut to 15 characters.
	{"45 (abcdefghijklmnopqrst) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 4096 1 0", 1,
		"abcdefghijklmno", "S  ", "?", 1, 1, 1, 0, 0, 4},
	// Large minors use the high bits: major 136, minor 256 + 5.
	{"46 (sh) S 1 1 1 1083397 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 4096 1 0", 1, "sh", "S  ",
		"136,261", 1, 1, 1, 0, 0, 4},
	{"47 (cut) S 1 1 1 0", 0, "cut", "", "", 1, 1, 1, 0, 0, 0},
	{"48 (noclose S 1 1 1 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 1 4096 1 0", 0, "", "", "", 0, 0, 0, 0, 0, 0},
	{"49 (nospace)S 1 1 1 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 1 4096 1 0", 0, "", "", "", 0, 0, 0, 0, 0, 0},
};

TEST(ProcpsParse, StatLines)
{
	for (const parse_case &c : parse_cases) {
		SCOPED_TRACE(c.stat);
		process_record rec = {};
		char buf[1024];
		strcpy(buf, c.stat);
		EXPECT_EQ(procps_parse_stat(&rec, buf), c.ok);
		EXPECT_STREQ(rec.name, c.name);
		if (!c.ok)
			continue;
		EXPECT_STREQ(rec.state, c.state);
		EXPECT_STREQ(rec.tty, c.tty);
		EXPECT_EQ(rec.ppid, c.ppid);
		EXPECT_EQ(rec.pgid, c.pgid);
		EXPECT_EQ(rec.sid, c.sid);
		EXPECT_EQ(rec.utime, c.utime);
		EXPECT_EQ(rec.stime, c.stime);
		EXPECT_EQ(rec.vsz, c.vsz);
	}
}

// One full scan; the record for `pid` copied out (pid 0 if not seen).
process_record scan_for(pid_t pid, int flags, std::string *cmdline = nullptr, bool *had_cmdline = nullptr)
{
	process_record found = {};
	process_record *sp = nullptr;
	while ((sp = procps_scan(sp, flags))) {
		if (sp->pid != (unsigned)pid)
			continue;
		found = *sp;
		found.dir = nullptr;
		found.cmdline = nullptr;
		if (had_cmdline)
			*had_cmdline = sp->cmdline != nullptr;
		if (cmdline && sp->cmdline)
			*cmdline = sp->cmdline;
	}
	return found;
}

TEST(ProcpsScan, ChildrenAsTheKernelShowsThem)
{
	pid_t plain = procs_start_child("a) b", 0);
	pid_t niced = procs_start_child("niced", 5);
	pid_t stopped = procs_start_child("stopped");
	pid_t zombie = fork();
	if (zombie == 0)
		_exit(0);
	kill(stopped, SIGSTOP);
	ASSERT_TRUE(procs_wait_state(stopped, 'T'));
	ASSERT_TRUE(procs_wait_state(zombie, 'Z'));
	ASSERT_TRUE(procs_wait_state(plain, 'S'));

	const int all = SCAN_PID | SCAN_PPID | SCAN_PGID | SCAN_SID | SCAN_OWNER | SCAN_NAME
		| SCAN_STATE | SCAN_VSZ | SCAN_STIME | SCAN_UTIME | SCAN_TTY | SCAN_CMDLINE;
	process_record r = scan_for(plain, all);
	EXPECT_EQ(r.pid, (unsigned)plain);
	EXPECT_STREQ(r.name, "a) b");
	EXPECT_EQ(r.ppid, (unsigned)getpid());
	EXPECT_EQ(r.pgid, (unsigned)getpgrp());
	EXPECT_EQ(r.sid, (unsigned)getsid(0));
	EXPECT_EQ(r.uid, getuid());
	EXPECT_EQ(r.gid, getgid());
	EXPECT_STREQ(r.state, "S  ");
	EXPECT_EQ(std::to_string(r.vsz), std::to_string(std::stoul(procs_stat_field(plain, 23)) >> 10));

	// A negative nice value needs root; a positive one does not.
	EXPECT_STREQ(scan_for(niced, all).state, "S N");
	EXPECT_STREQ(scan_for(stopped, all).state, "T  ");
	process_record z = scan_for(zombie, all);
	EXPECT_STREQ(z.state, "Z  ");
	EXPECT_EQ(z.vsz, 0u);

	if (px_is_root()) {
		pid_t high = procs_start_child("high", -5);
		ASSERT_TRUE(procs_wait_state(high, 'S'));
		EXPECT_STREQ(scan_for(high, all).state, "S <");
		procs_reap(high);
	}
	procs_reap(plain);
	procs_reap(niced);
	procs_reap(stopped);
	procs_reap(zombie);
}

TEST(ProcpsScan, CommandLineHasSpacesForSeparators)
{
	pid_t child = procs_start_child(nullptr, 0, true);
	ASSERT_TRUE(procs_wait_state(child, 'S'));
	std::string cmdline;
	bool had = false;
	process_record r = scan_for(child, SCAN_PID | SCAN_CMDLINE, &cmdline, &had);
	EXPECT_TRUE(had);
	EXPECT_EQ(cmdline, "sleep 1000 ");
	// Only the command line was asked for: nothing from stat.
	EXPECT_STREQ(r.name, "");
	EXPECT_EQ(r.ppid, 0u);
	procs_reap(child);
}

TEST(ProcpsScan, KernelThreadHasNoCommandLine)
{
	// Kernel threads are children of kthreadd, pid 2, where it is visible.
	std::string stat = px_read_file("/proc/2/stat");
	if (stat.find("(kthreadd)") == std::string::npos)
		GTEST_SKIP() << "no kernel threads visible";
	bool had = true;
	process_record r = scan_for(2, SCAN_PID | SCAN_CMDLINE | SCAN_VSZ | SCAN_STATE, nullptr, &had);
	EXPECT_FALSE(had);
	EXPECT_EQ(r.vsz, 0u);
	EXPECT_EQ(r.state[1], 'W');
	EXPECT_STREQ(r.name, "kthreadd");
}

TEST(ProcpsScan, MatchesProcps)
{
	if (access("/usr/bin/ps", X_OK) != 0)
		GTEST_SKIP() << "no procps ps here";
	pid_t child = procs_start_child("sidebyside");
	ASSERT_TRUE(procs_wait_state(child, 'S'));
	run_options opts;
	opts.exe = "/usr/bin/ps";
	run_result ps = px_run({"ps", "-o", "pid=,ppid=,pgid=,sid=,vsz=,comm=", "-p", std::to_string(child)}, opts);
	ASSERT_EQ(ps.status, 0) << ps.err;
	process_record r = scan_for(child, SCAN_PID | SCAN_PPID | SCAN_PGID | SCAN_SID | SCAN_VSZ | SCAN_NAME);
	char mine[128];
	snprintf(mine, sizeof(mine), "%u %u %u %u %lu %s", r.pid, r.ppid, r.pgid, r.sid, r.vsz, r.name);
	std::string theirs;
	for (const char *p = ps.out.c_str(); *p && *p != '\n'; p++) {
		if (*p == ' ' && (theirs.empty() || theirs.back() == ' '))
			continue;
		theirs += *p;
	}
	EXPECT_EQ(std::string(mine), theirs);
	procs_reap(child);
}

TEST(ProcpsFindByName, MatchesOnFifteenCharacters)
{
	// Names of this test program alone: other runs of it scan the same /proc.
	char own[16], long_name[24];
	snprintf(own, sizeof own, "pxf%07d", (int)getpid() % 10000000);
	snprintf(long_name, sizeof long_name, "pxl%07dabcdefgh", (int)getpid() % 10000000);
	std::string prefix15(long_name, 15);  // kept as 15 characters
	pid_t a = procs_start_child(own);
	pid_t b = procs_start_child(own);
	pid_t longer = procs_start_child(long_name);
	ASSERT_TRUE(procs_wait_state(a, 'S'));
	ASSERT_TRUE(procs_wait_state(b, 'S'));
	ASSERT_TRUE(procs_wait_state(longer, 'S'));

	pid_t *pids = find_pid_by_name(own);
	std::vector<pid_t> got;
	for (pid_t *p = pids; *p; p++)
		got.push_back(*p);
	free(pids);
	std::sort(got.begin(), got.end());
	std::vector<pid_t> want = {a, b};
	std::sort(want.begin(), want.end());
	EXPECT_EQ(got, want);

	struct { std::string name; pid_t want; } cases[] = {
		{prefix15, longer},
		{prefix15 + "XYZ", longer},       // only 15 characters count
		{prefix15.substr(0, 14), 0},      // a prefix is no match
		{"pxnosuchprocess", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pid_t *found = find_pid_by_name(c.name.c_str());
		EXPECT_EQ(found[0], c.want);
		if (found[0]) {
			EXPECT_EQ(found[1], 0);
		}
		free(found);
	}
	procs_reap(a);
	procs_reap(b);
	procs_reap(longer);
}

int open_descriptors()
{
	int count = 0;
	DIR *d = opendir("/proc/self/fd");
	while (readdir(d))
		count++;
	closedir(d);
	return count;
}

TEST(ProcpsScan, RacingChildrenNoLeaks)
{
	int before = open_descriptors();
	// Children come and go while the table is read: partial records are
	// fine, descriptors and crashes are not.
	for (int round = 0; round < 200; round++) {
		pid_t quick = fork();
		if (quick == 0)
			_exit(0);
		process_record *sp = nullptr;
		int seen = 0;
		while ((sp = procps_scan(sp, SCAN_PID | SCAN_OWNER | SCAN_CMDLINE | SCAN_STATE | SCAN_VSZ)))
			seen++;
		EXPECT_GT(seen, 0);
		waitpid(quick, nullptr, 0);
	}
	// A caller that stops early releases the record itself.
	for (int i = 0; i < 100; i++) {
		process_record *sp = procps_scan(nullptr, SCAN_PID | SCAN_CMDLINE);
		ASSERT_NE(sp, nullptr);
		free_procps_scan(sp);
	}
	EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
