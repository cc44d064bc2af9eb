// The test harness itself: a runaway case stops at the harness's limit on
// processes instead of filling the machine, and fails its own test.
#include <gtest/gtest.h>

#include <signal.h>
#include <string>

#include "tests/support/procs_support.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

namespace {

TEST(ChildLimits, ARunawayStopsAtTheLimit)
{
	if (!px_is_root())
		GTEST_SKIP() << "the limit on processes needs root";
	std::string group = px_child_cgroup();
	if (group.empty())
		GTEST_SKIP() << "no pids cgroup on this host";
	EXPECT_EQ(px_read_file(group + "/pids.max"), std::to_string(PX_CHILD_PIDS_MAX) + "\n");
	// Far more sleepers than the limit: the shell's fork fails and it gives up.
	run_options opts;
	opts.exe = "/bin/sh";
	opts.timeout_ms = 60000;
	int wanted = PX_CHILD_PIDS_MAX + 500;
	run_result r = px_run({"sh", "-c", "i=0; while [ $i -lt " + std::to_string(wanted) +
		" ]; do sleep 60 >/dev/null 2>&1 </dev/null & i=$((i+1)); done; echo all started"}, opts);
	EXPECT_FALSE(r.timed_out);
	EXPECT_NE(r.status, 0);
	EXPECT_EQ(r.out.find("all started"), std::string::npos);
	EXPECT_NE(r.err.find("fork"), std::string::npos) << r.err;
	std::string current = px_read_file(group + "/pids.current");
	EXPECT_LE(std::stol(current), PX_CHILD_PIDS_MAX);
	EXPECT_NE(px_read_file(group + "/pids.events").find("max "), std::string::npos);
	px_stop_children();
	EXPECT_EQ(px_read_file(group + "/pids.current"), "0\n") << "the sleepers outlived the stop";
}

// What a test leaves running ends with the test program.
TEST(ChildLimits, LeftoversEndWithTheProgram)
{
	if (!px_is_root())
		GTEST_SKIP() << "the limit on processes needs root";
	if (px_child_cgroup().empty())
		GTEST_SKIP() << "no pids cgroup on this host";
	// A program of the same harness, run with a filter that only starts a
	// sleeper in the background and leaves it there.  Under emulation it
	// starts through the emulator's wrapper, by the name the emulator
	// reports for it.
	run_options opts;
	opts.exe = "/proc/self/exe";
	if (px_emulated()) {
		char self[4096];
		ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
		ASSERT_GT(n, 0);
		opts.exe.assign(self, (size_t)n);
		opts.wrapper = px_binfmt_wrapper();
	}
	run_result r = px_run({"child_limits", "--gtest_also_run_disabled_tests",
		"--gtest_filter=ChildLimits.DISABLED_LeaveASleeper"}, opts);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	size_t at = r.out.find("sleeper=");
	ASSERT_TRUE(at != std::string::npos && isdigit((unsigned char)r.out[at + 8])) << r.out << r.err;
	pid_t sleeper = (pid_t)std::stol(r.out.substr(at + 8));
	size_t g = r.out.find("group=");
	ASSERT_NE(g, std::string::npos) << r.out;
	std::string group = r.out.substr(g + 6, r.out.find('\n', g) - g - 6);
	EXPECT_TRUE(wait_until([&] { return kill(sleeper, 0) != 0 || proc_state(sleeper) == 'Z'; }, 5000))
		<< "the sleeper outlived its test program";
	EXPECT_TRUE(wait_until([&] { return access(group.c_str(), F_OK) != 0; }, 5000))
		<< "the group " << group << " was not removed";
}

// A sandbox's namespaces (and under emulation the emulator's wrapper with
// its user namespace) leave its processes in the group: a runaway inside
// stops at the same limit.
TEST(ChildLimits, SandboxesStayInTheGroup)
{
	if (!px_is_root())
		GTEST_SKIP() << "the limit on processes needs root";
	std::string group = px_child_cgroup();
	if (group.empty())
		GTEST_SKIP() << "no pids cgroup on this host";
	PROCS_NEED_PIDNS();
	run_result r = procs_run_in_pidns("sleep 100 & cat /proc/$!/cgroup; kill $!");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(group.substr(group.rfind('/')) + "\n"), std::string::npos) << r.out;
}

// Run only by LeftoversEndWithTheProgram.
TEST(ChildLimits, DISABLED_LeaveASleeper)
{
	run_options opts;
	opts.exe = "/bin/sh";
	run_result r = px_run({"sh", "-c", "sleep 60 >/dev/null 2>&1 </dev/null & echo $!"}, opts);
	printf("sleeper=%s", r.out.c_str());
	printf("group=%s\n", px_child_cgroup().c_str());
}

}  // namespace
