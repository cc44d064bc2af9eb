// start-stop-daemon: starting and stopping by pid file, name, executable and
// user.  Everything that stops runs inside a PID namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "tests/support/procs_support.h"

namespace {

// Starts and stops real daemons with start-stop-daemon and checks the messages and statuses that a
// shell script echoes. The fixture makes a temporary directory with a private copy of sleep, and
// run() puts shell helpers in front of each test's script and executes it in a PID namespace. $D
// is the directory, $X the copy and $PEER an optional second tool. Scripts call started after a
// background start, before they use the pid file, and gone after a stop, before they treat that
// file as stale.
struct ssd_fixture : ::testing::Test {
	std::string dir, daemon;
	void SetUp() override
	{
		PROCS_NEED_PIDNS();
		dir = px_make_temp_dir();
		chmod(dir.c_str(), 0755);  // the daemon may run as nobody
		daemon = dir + "/testd";
		// It has to be a copy, not a symlink: /proc/PID/exe shows the resolved file, so a link
		// would look like /bin/sleep and -x $X could not tell the daemon from a plain sleep.
		std::string copy = "cp /bin/sleep " + daemon;
		ASSERT_EQ(system(copy.c_str()), 0);
	}
	void TearDown() override { px_remove_tree(dir); }

	// Both helpers poll every 0.01 seconds and return 1 when they give up, after 300 * S rounds in
	// started and 500 * S in gone. started compares the executable too, because the pid file can
	// exist before the new process has executed $X.
	run_result run(const std::string &script, const std::string &peer = "")
	{
		run_options opts;
		opts.env.push_back("D=" + dir);
		opts.env.push_back("X=" + daemon);
		opts.env.push_back("SSD=$PX start-stop-daemon");
		if (!peer.empty())
			opts.env.push_back("PEER=" + peer);
		// started: waits until the pid file names a process running $X.
		return procs_run_in_pidns("SSD=\"$PX start-stop-daemon\"; "
			"started() { i=0; while [ $i -lt $((300 * S)) ]; do p=$(cat $D/pid 2>/dev/null); "
			"[ -n \"$p\" ] && [ \"$(readlink /proc/$p/exe)\" = \"$X\" ] && return 0; "
			"sleep 0.01; i=$((i+1)); done; return 1; }; "
			// gone: waits until the process has ended and been reaped.
			"gone() { i=0; while kill -0 $1 2>/dev/null; do [ $i -lt $((500 * S)) ] || return 1; "
			"sleep 0.01; i=$((i+1)); done; }; " + script, opts);
	}
};

// An assignment such as out=$(...) keeps the status of the command inside it, so $? is still
// start-stop-daemon's; a direct pipe into sed would give sed's. sed swaps the changing pid for PID
// to keep the expected text fixed. Stopping leaves the pid file in place, so the next -K finds a
// dead pid and returns 1, or 0 with -o.
TEST_F(ssd_fixture, StartInBackgroundAndStopByPidFile)
{
	run_result r = run(
		"$SSD -S -b -m -p $D/pid -x $X -- 100; echo \"start=$?\"; started; p=$(cat $D/pid); "
		"[ \"$(readlink /proc/$p/exe)\" = \"$X\" ] && echo \"exe ok\"; "
		"[ \"$(cat /proc/$p/cmdline | tr '\\0' ' ')\" = \"$X 100 \" ] && echo \"args ok\"; "
		"out=$($SSD -S -b -m -p $D/pid -x $X -- 100); echo \"again=$? [$out]\" | sed \"s/\\\\b$p\\\\b/PID/\"; "
		"$SSD -S -o -p $D/pid -x $X -- 100 >/dev/null; echo \"oknodo=$?\"; "
		"out=$($SSD -K -p $D/pid); echo \"stop=$? [$out]\" | sed \"s/\\\\b$p\\\\b/PID/\"; "
		"gone $p && echo gone; "
		"$SSD -K -p $D/pid; echo \"stale=$?\"; $SSD -K -q -o -p $D/pid; echo \"quiet=$?\"");
	std::string pidfile = dir + "/pid";
	EXPECT_EQ(r.out,
		"start=0\nexe ok\nargs ok\n"
		"again=1 [" + daemon + " already running\nPID]\n"
		"oknodo=0\n"
		"stop=0 [stopped process in pidfile '" + pidfile + "' (pid PID)]\n"
		"gone\n"
		"no process in pidfile '" + pidfile + "' found; none killed\nstale=1\n"
		"quiet=0\n") << r.err;
}

TEST_F(ssd_fixture, PidFileNeverNamesAGroupOrEveryone)
{
	// 0 would be our own process group, -1 or a wrapped number every process,
	// 1 init (here the script, which notes a TERM).  Nor does a pid file stop
	// the stopper itself.
	run_result r = run(
		"trap 'echo init signalled' TERM; "
		"sleep 100 & s=$!; named $s sleep; "
		"for v in 0 1 -1 4294967295 4294967296 99999999999 -$s abc '' ' ' \"$s junk\" 1x; do "
		"printf '%s\\n' \"$v\" > $D/bad; $SSD -K -p $D/bad >/dev/null; echo \"[$v] $?\"; done; "
		"sh -c 'echo $$ > $D/self; exec $SSD -K -p $D/self' >/dev/null; echo \"[self] $?\"; "
		"kill -0 $s && echo \"sleeper alive\"; "
		"printf '%s\\n' \"  $s \" > $D/ok; $SSD -K -p $D/ok >/dev/null; echo \"ok=$?\"");
	// Each refused value prints its status after a bracket, so this one search covers them all.
	// Cut to 32 bits, 4294967295 would become -1 and 4294967296 would become 0. The final ok=0
	// line has no bracket and does not match.
	EXPECT_EQ(r.out.find("] 0\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("[1] 1\n"), std::string::npos) << r.out;
	// sh writes its own pid and then uses exec, which keeps that pid, so the file names
	// start-stop-daemon itself.
	EXPECT_NE(r.out.find("[self] 1\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("init signalled"), std::string::npos) << r.out;
	// Blanks around a pid are accepted, while the same pid followed by junk was refused above.
	EXPECT_NE(r.out.find("sleeper alive\nok=0\n"), std::string::npos) << r.out << r.err;
}

// Each wait reaps the stopped process before the next search, so a later -K finds nothing and
// returns 1. The sleep owned by nobody is gone by the time -u 65534 runs. Messages repeat the
// criterion as it was typed, a name or a number, and the plain sleep must outlive all of it.
TEST_F(ssd_fixture, StopByNameExecutableAndUser)
{
	run_result r = run(
		"$X 100 & a=$!; $X 100 & b=$!; sleep 100 & c=$!; "
		"setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 100 & n=$!; "
		"named $a testd; named $b testd; named $c sleep; named $n sleep; "
		"out=$($SSD -K -n testd); echo \"name=$?\"; "
		"echo \"$out\" | grep -q \"^stopped testd (pid\" && echo \"$out\" | grep -qw $a && echo \"$out\" | grep -qw $b && echo listed; "
		"wait $a; echo \"a=$?\"; wait $b; echo \"b=$?\"; "
		"$SSD -K -n testd; echo \"none=$?\"; $SSD -K -o -n testd >/dev/null; echo \"oknodo=$?\"; "
		"$X 100 & d=$!; named $d testd; "
		"$SSD -K -s KILL -x $X | sed \"s/\\\\b$d\\\\b/PID/\"; wait $d; echo \"d=$?\"; "
		"$SSD -K -s 1 -u nobody | sed \"s/\\\\b$n\\\\b/PID/\"; wait $n; echo \"n=$?\"; "
		"$SSD -K -u 65534; echo \"u=$?\"; "
		"kill -0 $c && echo \"plain sleep alive\"");
	EXPECT_EQ(r.out,
		"name=0\nlisted\na=143\nb=143\n"
		"no testd found; none killed\nnone=1\noknodo=0\n"
		"stopped " + daemon + " (pid PID)\nd=137\n"
		"stopped process(es) owned by 'nobody' (pid PID)\nn=129\n"
		"no process(es) owned by '65534' found; none killed\nu=1\n"
		"plain sleep alive\n") << r.err;
}

// The cases are no action, both actions, -m without a pid file, a stop with no criterion, a start
// with no program, a bad signal, an unknown user and a missing program. Only the last two keep
// stderr, which is checked below.
TEST_F(ssd_fixture, UsageErrors)
{
	run_result r = run(
		"$SSD -x $X 2>/dev/null; echo $?; $SSD -K -S -x $X 2>/dev/null; echo $?; "
		"$SSD -S -m -x $X 2>/dev/null; echo $?; $SSD -K 2>/dev/null; echo $?; "
		"$SSD -S 2>/dev/null; echo $?; $SSD -K -s bogus -x $X 2>/dev/null; echo $?; "
		"$SSD -K -u pxnosuchuser; echo $?; "
		"$SSD -S -x $D/missing; echo $?");
	EXPECT_EQ(r.out, "1\n1\n1\n1\n1\n1\n1\n1\n") << r.err;
	EXPECT_NE(r.err.find("start-stop-daemon: unknown user name: pxnosuchuser\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("start-stop-daemon: cannot start " + dir + "/missing: No such file or directory\n"),
		std::string::npos) << r.err;
}

// The four numbers after Uid and Gid are the real, effective, saved and filesystem IDs; all must
// change together. show removes the pid file so that the next started waits for a new one. With
// :daemon only the group changes and the uid stays 0.
TEST_F(ssd_fixture, IdentityAndNice)
{
	// With a user alone the daemon gets the user's group and supplementary
	// groups, never root's.
	run_result r = run(
		"show() { p=$(cat $D/pid); grep -E '^(Uid|Gid|Groups)' /proc/$p/status | tr -s '\\t ' ' '; "
		"echo \"ni $(ps -o ni= -p $p | tr -d ' ')\"; kill $p; rm $D/pid; }; "
		"$SSD -S -b -m -p $D/pid -c nobody -x $X -- 100; started; show; "
		"$SSD -S -b -m -p $D/pid -c nobody:daemon -N 5 -x $X -- 100; started; show; "
		"$SSD -S -b -m -p $D/pid -c :daemon -x $X -- 100; started; show");
	EXPECT_EQ(r.out,
		"Uid: 65534 65534 65534 65534\nGid: 65534 65534 65534 65534\nGroups: 65534 \nni 0\n"
		"Uid: 65534 65534 65534 65534\nGid: 1 1 1 1\nGroups: 1 \nni 5\n"
		"Uid: 0 0 0 0\nGid: 1 1 1 1\nGroups: 1 \nni 0\n") << r.err;
}

// The second start adds a pid file and the third finds that process through it, so it reports the
// program as already running instead of starting another.
TEST_F(ssd_fixture, StartAsWithoutMatchCriterion)
{
	// -a alone has nothing to match: the program starts.
	run_result r = run(
		"$SSD -S -a /bin/echo -- started; echo \"st=$?\"; "
		"$SSD -S -a $X -b -m -p $D/pid -- 100; started; "
		"$SSD -S -a $X -p $D/pid -- 100 | sed \"s/^$(cat $D/pid)$/PID/\"; $SSD -K -q -p $D/pid");
	EXPECT_EQ(r.out, "started\nst=0\n" + daemon + " already running\nPID\n") << r.err;
}

TEST_F(ssd_fixture, StatusesMatchDpkg)
{
	if (access("/sbin/start-stop-daemon", X_OK) != 0)
		GTEST_SKIP() << "no dpkg start-stop-daemon";
	// Only valid pid files: the peer signals whatever a pid file says.
	std::string script;
	// The tool names stay as shell variables and are expanded only when the script runs. Each pass
	// prints seven statuses and ends with its daemon stopped, so the second tool starts from the
	// same state, a stale pid file included.
	for (const char *tool : {"$SSD", "$PEER"}) {
		std::string t = tool;
		script += t + " -S -b -m -p $D/pid -x $X -- 100; echo $?; started; "
			+ t + " -S -p $D/pid -x $X -- 100 >/dev/null; echo $?; "
			+ t + " -S -o -p $D/pid -x $X -- 100 >/dev/null; echo $?; "
			+ t + " -K -p $D/pid -x $X >/dev/null; echo $?; gone $(cat $D/pid); "
			+ t + " -K -p $D/pid -x $X >/dev/null; echo $?; "
			+ t + " -K -o -n testd >/dev/null; echo $?; "
			+ t + " -K -n testd >/dev/null; echo $?; ";
	}
	run_result r = run(script, "/sbin/start-stop-daemon");
	std::vector<std::string> lines = split_lines(r.out);
	ASSERT_EQ(lines.size(), 14u) << r.out << r.err;
	EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
		std::vector<std::string>(lines.begin() + 7, lines.end())) << r.out;
	// Two tools that failed alike would still agree, so the first start is pinned to 0 and the
	// second, with the daemon already running, to 1.
	EXPECT_EQ(lines[0], "0");
	EXPECT_EQ(lines[1], "1");
}

}  // namespace
