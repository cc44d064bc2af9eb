// kill and killall: signal names and numbers, pids, names; statuses side by
// side with procps kill and psmisc killall.  Signals by name, group or to
// "all" are sent inside a PID namespace only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <string>

#include "core/applets.h"
#include "lib/process.h"
#include "tests/support/procs_support.h"

namespace {

// Runs kill and killall and checks exit status, output and error text against fixed strings and,
// where installed, against the system's own tools. Listing, bad arguments and plain pids go
// through px_run, which starts a command and returns its results; one test calls kill_main
// directly. Tests that signal by name, group or -1 build a shell script for procs_run_in_pidns,
// and the lines it echoes are compared as one string. Those scripts confirm a process's name
// before signalling it, then wait for it to end before counting or reporting.
TEST(Kill, ListsSignals)
{
	run_result all = px_run({"kill", "-l"});
	EXPECT_EQ(all.status, 0);
	std::vector<std::string> names = split_lines(all.out);
	ASSERT_FALSE(names.empty());
	EXPECT_EQ(names[0], "HUP");
	// Each printed name must convert back through get_signum to a positive number, so a name the
	// parser does not know fails here.
	for (const std::string &name : names)
		EXPECT_EQ(get_signum(name.c_str()) > 0, true) << name;
	// procps lists the same names (on lines of its own layout).
	if (access("/usr/bin/kill", X_OK) == 0 && !px_emulated()) {
		run_options peer;
		peer.exe = "/usr/bin/kill";
		run_result theirs = px_run({"kill", "-l"}, peer);
		for (const std::string &name : names)
			EXPECT_NE((" " + theirs.out + " ").find(name), std::string::npos) << name;
	}

	// A number turns into a name and a name into a number, in either case and with or without SIG.
	// 128 + 9 = 137 also gives KILL. In the last row the bad name ends the run: HUP prints 1, and
	// the 9 after bogus prints nothing.
	struct { std::vector<std::string> args; int status; std::string out, err; } cases[] = {
		{{"-l", "9"}, 0, "KILL\n", ""},
		{{"-l", "TERM"}, 0, std::to_string(SIGTERM) + "\n", ""},
		{{"-l", "sigint"}, 0, std::to_string(SIGINT) + "\n", ""},
		{{"-l", std::to_string(128 + SIGKILL)}, 0, "KILL\n", ""},  // a shell's status
		{{"-l", "HUP", "bogus", "9"}, 1, std::to_string(SIGHUP) + "\n", "kill: unknown signal 'bogus'\n"},
	};
	// args[0] is -l in each row, so args[1] is what tells the rows apart in a failure message.
	for (const auto &c : cases) {
		std::vector<std::string> argv = {"kill"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_result r = px_run(argv);
		EXPECT_EQ(r.status, c.status) << c.args[1];
		EXPECT_EQ(r.out, c.out) << c.args[1];
		EXPECT_EQ(r.err, c.err) << c.args[1];
	}
}

// The exit status is the number of operands that failed: abc, 12x and an absent pid give 3. A bad
// signal name ends the run with 1 before any pid is tried, and the usage text goes to stdout, not
// stderr.
TEST(Kill, ErrorsAndStatuses)
{
	// 2147483000 and up are never pids: the system's limit is far below.
	struct { std::vector<std::string> args; int status; std::string out, err; } cases[] = {
		{{}, 1, "You need to specify whom to kill\n", ""},
		{{"-9"}, 1, "You need to specify whom to kill\n", ""},
		{{"-FOO", "1"}, 1, "", "kill: bad signal name 'FOO'\n"},
		{{"-", "1"}, 1, "", "kill: bad signal name ''\n"},
		{{"-9", "2147483001"}, 1, "", "kill: cannot kill pid 2147483001: No such process\n"},
		{{"abc", "12x", "2147483002"}, 3, "",
			"kill: bad pid 'abc'\nkill: bad pid '12x'\nkill: cannot kill pid 2147483002: No such process\n"},
		{{"%1"}, 1, "", "kill: bad pid '%1'\n"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {"kill"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_result r = px_run(argv);
		// The first row has no arguments, so args[0] may only be read after this check.
		std::string label = c.args.empty() ? "(none)" : c.args[0];
		EXPECT_EQ(r.status, c.status) << label;
		EXPECT_EQ(r.out, c.out) << label;
		EXPECT_EQ(r.err, c.err) << label;
	}
	// Only the status is compared with the system's kill here, not the wording of its message.
	if (access("/usr/bin/kill", X_OK) == 0 && !px_emulated()) {
		run_options peer;
		peer.exe = "/usr/bin/kill";
		EXPECT_EQ(px_run({"kill", "-9", "2147483001"}, peer).status, 1);
	}
}

// An exit status keeps 8 bits, so an uncapped count of 300 would show as 300 - 256 = 44. 255 is
// the largest count that fits and must come through unchanged.
TEST(Kill, FailureCountSaturates)
{
	// 256 failures must not wrap to 0 (success).
	for (int count : {255, 256, 300}) {
		std::vector<std::string> argv = {"kill", "-0"};
		// The highest pid used is 2147483000 + 299 = 2147483299, still below the 32-bit limit of
		// 2147483647, so each operand parses as a valid number and fails only because no such
		// process exists.
		for (int i = 0; i < count; i++)
			argv.push_back(std::to_string(2147483000 + i));
		run_result r = px_run(argv);
		EXPECT_EQ(r.status, 255) << count;
	}
}

// This runs outside a namespace because the targets are exact pids of children the test started
// itself.
TEST(Kill, SignalsChildren)
{
	pid_t term = procs_start_child();
	pid_t usr1 = procs_start_child();
	pid_t hup = procs_start_child();
	ASSERT_TRUE(procs_wait_state(term, 'S'));
	ASSERT_TRUE(procs_wait_state(usr1, 'S'));
	ASSERT_TRUE(procs_wait_state(hup, 'S'));
	// The rows cover the default signal, a signal by name and a signal by number. The last one
	// also puts a space before the pid, which must still be accepted.
	struct { std::vector<std::string> args; pid_t pid; int signo; } cases[] = {
		{{"kill", std::to_string(term)}, term, SIGTERM},
		{{"kill", "-USR1", std::to_string(usr1)}, usr1, SIGUSR1},
		{{"kill", "-" + std::to_string(SIGHUP), " " + std::to_string(hup)}, hup, SIGHUP},
	};
	for (const auto &c : cases) {
		run_result r = px_run(c.args);
		EXPECT_EQ(r.status, 0) << r.err;
		int status = 0;
		// waitpid both reaps the child and yields its status, so no procs_reap follows. WTERMSIG
		// means something only if WIFSIGNALED holds.
		ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
		EXPECT_TRUE(WIFSIGNALED(status));
		EXPECT_EQ(WTERMSIG(status), c.signo);
	}
}

TEST(Kill, InsideTheShellProcess)
{
	// The shell's built-in calls kill_main in its own process: every path
	// returns, and a second call works like the first.
	const char *saved = applet_name;
	// applet_name is shared by the whole test program, so the old value goes back at the end;
	// otherwise later tests would run under the name kill.
	applet_name = "kill";
	pid_t child = procs_start_child();
	ASSERT_TRUE(procs_wait_state(child, 'S'));
	std::string pid_text = std::to_string(child);
	// The repeated -0 row shows that one call leaves nothing behind that upsets the next. STOP
	// comes before CONT so that the child is running again when it is reaped.
	struct { std::vector<std::string> args; int status; } cases[] = {
		{{"kill"}, 1},
		{{"kill", "-l", "9"}, 0},
		{{"kill", "-l", "bogus"}, 1},
		{{"kill", "-BOGUS", pid_text}, 1},
		{{"kill", "notapid"}, 1},
		{{"kill", "-q", pid_text}, 1},  // -q is killall's: a bad signal name here
		{{"kill", "-0", pid_text}, 0},
		{{"kill", "-0", pid_text}, 0},
		{{"kill", "-STOP", pid_text}, 0},
		{{"kill", "-CONT", pid_text}, 0},
	};
	// kill_main writes to this process's own streams. Both captures are ended after the loop and
	// their text is dropped, since only the return values matter here.
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	for (const auto &c : cases) {
		std::vector<char *> argv;
		for (const std::string &a : c.args)
			argv.push_back(const_cast<char *>(a.c_str()));
		// The closing null pointer is not counted in argc, which is taken from args.size().
		argv.push_back(nullptr);
		EXPECT_EQ(kill_main((int)c.args.size(), argv.data()), c.status) << c.args.back();
	}
	testing::internal::GetCapturedStdout();
	testing::internal::GetCapturedStderr();
	procs_reap(child);
	applet_name = saved;
}

// A shell reports a signalled child as 128 plus the signal: 143 for TERM (15), 137 for KILL (9),
// 129 for HUP (1). killall's own status counts the names without a process, so pxnosuch alone
// gives 1 and two unknown names give 2.
TEST(Killall, ByNameInANamespace)
{
	PROCS_NEED_PIDNS();
	std::string dir = px_make_temp_dir();
	// Command names come from the executable's file name.
	symlink("/bin/sleep", (dir + "/pxvictim").c_str());
	// The kernel keeps 15 characters of a command name, here pxabcdefghijklm. The script kills it
	// as pxabcdefghijklmnXYZ, which differs only after that point and must still match.
	symlink("/bin/sleep", (dir + "/pxabcdefghijklmnop").c_str());
	symlink("/bin/sleep", (dir + "/pxbystander").c_str());
	std::string d = dir;
	std::string script =
		d + "/pxvictim 100 & a=$!; " + d + "/pxvictim 100 & b=$!; " + d + "/pxbystander 100 & c=$!; "
		+ d + "/pxabcdefghijklmnop 100 & e=$!; "
		"named $a pxvictim; named $b pxvictim; named $c pxbystander; named $e pxabcdefghijklm; "
		"$PX killall pxvictim; echo \"st=$?\"; wait $a; echo \"a=$?\"; wait $b; echo \"b=$?\"; "
		"$PX killall -KILL pxabcdefghijklmnXYZ; echo \"st=$?\"; wait $e; echo \"e=$?\"; "
		"kill -0 $c && echo bystander alive; "
		"$PX killall pxnosuch; echo \"st=$?\"; "
		"$PX killall -q pxnosuch other; echo \"st=$?\"; "
		"$PX killall -q -HUP pxbystander; echo \"st=$?\"; wait $c; echo \"c=$?\"; "
		"$PX killall plexora; echo \"self=$?\"; "
		"$PX killall -q; echo \"usage=$?\"";
	run_result r = procs_run_in_pidns(script);
	EXPECT_EQ(r.out,
		"st=0\na=143\nb=143\nst=0\ne=137\nbystander alive\nst=1\nst=2\nst=0\nc=129\nself=0\nusage=1\n");
	EXPECT_NE(r.err.find("killall: pxnosuch: no process killed\n"), std::string::npos) << r.err;
	// The name other is used only in the call with -q, so finding it would mean that -q let a
	// message through.
	EXPECT_EQ(r.err.find("other"), std::string::npos) << r.err;
	px_remove_tree(dir);
}

// Each check prints the peer's status and then ours, so the expected lines come in equal pairs. -0
// sends no signal, which lets one sleep serve both tools.
TEST(Killall, StatusesMatchPsmisc)
{
	PROCS_NEED_PIDNS();
	if (access("/usr/bin/killall", X_OK) != 0)
		GTEST_SKIP() << "no psmisc killall";
	std::string script = "sleep 100 & s=$!; named $s sleep; "
		"$PEER pxnosuch 2>/dev/null; echo $?; $PX killall pxnosuch 2>/dev/null; echo $?; "
		"$PEER -q pxnosuch; echo $?; $PX killall -q pxnosuch; echo $?; "
		"$PEER -0 sleep; echo $?; $PX killall -0 sleep; echo $?";
	run_options opts;
	opts.env.push_back("PEER=/usr/bin/killall");
	run_result r = procs_run_in_pidns(script, opts);
	EXPECT_EQ(r.out, "1\n1\n1\n1\n0\n0\n") << r.err;
}

// The script waits for 200 processes named sleep before it calls killall: a forked child carries
// the shell's name until it executes sleep, and a search by name would miss it.
TEST(Killall, SaturatesAndKillsEveryInstance)
{
	PROCS_NEED_PIDNS();
	// 300 names without a process: status 255, not 300 mod 256.
	std::string names;
	for (int i = 0; i < 300; i++)
		names += " pxnone" + std::to_string(i);
	std::string script = "$PX killall -q" + names + "; echo \"none=$?\"; "
		"i=0; while [ $i -lt 200 ]; do sleep 100 & p=\"$p $!\"; i=$((i+1)); done; "
		"upto '[ $(cat /proc/[0-9]*/comm 2>/dev/null | grep -cx sleep) -eq 200 ]'; "
		"$PX killall sleep; echo \"st=$?\"; "
		"for s in $p; do upto \"! kill -0 $s 2>/dev/null\"; done; "
		"n=0; for d in /proc/[0-9]*; do n=$((n+1)); done; echo $n";
	run_result r = procs_run_in_pidns(script);
	// Left: the shell alone (counted by the shell itself, so no counting
	// process of its own can race the count).
	EXPECT_EQ(r.out, "none=255\nst=0\n1\n") << r.err;
}

// setsid makes its sh the leader of a new group, so the group ID equals $!. If it did not, the
// script would echo an extra line and the comparison would fail.
TEST(Kill, GroupsAndEveryProcessInANamespace)
{
	PROCS_NEED_PIDNS();
	// A negative pid is a process group; -1 is every process but ourselves.
	std::string script =
		"setsid sh -c 'sleep 100 & sleep 100 & wait' & "
		"upto \"[ \\$(ps -o comm= -g $! | grep -c sleep) -eq 2 ]\"; "
		"g=$(ps -o pgid= -p $! | tr -d ' '); "
		"[ \"$g\" = \"$!\" ] || echo \"group $g is not $!\"; "
		"$PX kill -TERM -$g; echo \"group=$?\"; "
		"upto \"[ \\$(ps -o pid= -g $g | wc -l) -eq 0 ]\"; "
		"ps -o pid= -g $g | wc -l; "
		"sleep 100 & sleep 100 & named $! sleep; "
		"$PX kill -9 -1; echo \"all=$?\"; "
		"upto '[ $(ps -e -o comm= | grep -c sleep) -eq 0 ]'; "
		"ps -e -o comm= | grep -c sleep";
	run_result r = procs_run_in_pidns(script);
	// The two bare zeros count what is left of the group and of the sleeps. The shell can still
	// print after kill -9 -1 because it is pid 1 of the namespace, which Linux leaves out of that
	// broadcast.
	EXPECT_EQ(r.out, "group=0\n0\nall=0\n0\n") << r.err;
}

}  // namespace
