// renice by process, group and user; nice values read back from /proc.
#include <gtest/gtest.h>

#include <unistd.h>
#include <string>

#include "tests/support/procs_support.h"

namespace {

// Changes the nice value of running processes with renice and reads the result back, from stat
// field 19 through procs_stat_field or from ps inside a namespace. Each test starts its own
// sleeping targets and waits for them before the first call. Steps on one child build on each
// other, so their order matters.
TEST(Renice, ProcessPriorities)
{
	if (!px_is_root())
		GTEST_SKIP() << "lowering a nice value needs root";
	pid_t child = procs_start_child();
	ASSERT_TRUE(procs_wait_state(child, 'S'));
	std::string pid = std::to_string(child);
	// The child starts at 0 and each row continues from the last: 0 + 5 = 5, 5 + 2 = 7, then 3 as
	// an absolute value, 3 - 1 = 2, and 10. Naming the pid twice is harmless with an absolute
	// value.
	struct { std::vector<std::string> args; std::string nice; } steps[] = {
		{{"-n", "5", "-p", pid}, "5"},     // increment, separate
		{{"-n2", pid}, "7"},               // increment, joined; process is the default
		{{"3", "-p" + pid}, "3"},          // absolute, the ID joined to -p
		{{"-n", "-1", "-p", pid}, "2"},
		{{"10", pid, pid}, "10"},
	};
	for (const auto &s : steps) {
		std::vector<std::string> argv = {"renice"};
		argv.insert(argv.end(), s.args.begin(), s.args.end());
		run_result r = px_run(argv);
		EXPECT_EQ(r.status, 0) << s.args[0] << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(procs_stat_field(child, 19), s.nice) << s.args[0];
	}
	procs_reap(child);
}

TEST(Renice, Errors)
{
	pid_t child = procs_start_child();
	ASSERT_TRUE(procs_wait_state(child, 'S'));
	std::string pid = std::to_string(child);
	// With -n the old value is read first, so an absent pid fails in getpriority; an absolute
	// value goes straight to setpriority. An empty err_start marks the rows that must print the
	// usage text instead.
	struct { std::vector<std::string> args; int status; std::string err_start; } cases[] = {
		{{"1", "-u", "pxnosuchuser"}, 1, "renice: unknown user: pxnosuchuser\n"},
		{{"1", "-u", "0"}, 1, "renice: unknown user: 0\n"},    // users by name only
		{{"1", "-p", "abc"}, 1, "renice: bad value: abc\n"},
		{{"1", "-x"}, 1, "renice: bad value: -x\n"},
		{{"1", "2147483001"}, 1, "renice: setpriority: No such process\n"},
		{{"-n", "1", "2147483001"}, 1, "renice: getpriority: No such process\n"},
		// The failing ID does not stop the others.
		{{"4", "abc", pid}, 1, "renice: bad value: abc\n"},
		{{"1073741824", pid}, 1, "renice: number 1073741824 is not in -1073741824..1073741823 range\n"},
		{{"-n"}, 1, ""},
		{{}, 1, ""},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {"renice"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_result r = px_run(argv);
		std::string label = c.args.empty() ? "(none)" : c.args.back();
		EXPECT_EQ(r.status, c.status) << label;
		if (!c.err_start.empty()) {
			EXPECT_EQ(r.err, c.err_start) << label;
		} else {
			EXPECT_NE(r.err.find("Usage: renice"), std::string::npos) << r.err;
		}
	}
	// Only the row with abc may change the child, which shows that renice went on to the pid after
	// the bad ID. The out-of-range row comes later and must leave the 4 alone.
	EXPECT_EQ(procs_stat_field(child, 19), "4");
	procs_reap(child);
}

// setsid gives the first sleep a group of its own, so -g reaches it and not the script's shell.
// The self line confirms that the shell, which belongs to another user and group, stays at 0.
TEST(Renice, GroupsAndUsersInANamespace)
{
	PROCS_NEED_PIDNS();
	// -u touches every process of that user: only ours exist here.
	std::string script =
		"setsid sleep 100 & g=$!; named $g sleep; "
		"$PX renice -n 4 -g $g; echo \"g=$? $(ps -o ni= -p $g | tr -d ' ')\"; "
		"setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 100 & n=$!; "
		"setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 100 & m=$!; named $n sleep; named $m sleep; "
		"$PX renice 6 -u nobody; echo \"u=$? $(ps -o ni= -p $n,$m | tr -d ' ' | tr '\\n' ' ')\"; "
		"echo \"self=$(ps -o ni= -p $$ | tr -d ' ')\"";
	run_result r = procs_run_in_pidns(script);
	EXPECT_EQ(r.out, "g=0 4\nu=0 6 6 \nself=0\n") << r.err;
}

}  // namespace
