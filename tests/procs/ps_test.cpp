// ps against the real /proc: its own line format, pinned, and the values
// side by side with procps.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "tests/support/procs_support.h"

namespace {

// The line of `pid` in ps output, or "".
std::string line_of(const std::string &out, pid_t pid)
{
	char prefix[16];
	snprintf(prefix, sizeof(prefix), "%5d ", (int)pid);
	for (const std::string &line : split_lines(out)) {
		if (line.compare(0, strlen(prefix), prefix) == 0)
			return line;
	}
	return "";
}

// Starts "cat - ARG", which blocks on a pipe until it is killed, and waits
// until it shows that command line; *hold is the pipe's other end.
pid_t start_blocked_cat(const std::string &arg, int *hold)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	pid_t child = fork();
	if (child == 0) {
		dup2(fds[0], 0);
		execlp("cat", "cat", "-", arg.c_str(), (char *)nullptr);
		_exit(127);
	}
	close(fds[0]);
	*hold = fds[1];
	std::string nul(1, '\0');
	if (!procs_wait_cmdline(child, "cat" + nul + "-" + nul + arg + nul))
		ADD_FAILURE() << "cat never started";
	return child;
}

TEST(Ps, HeaderAndLineFormat)
{
	// A command line longer than the line: cut at 79 columns.
	std::string long_arg(200, 'x');
	int hold = -1;
	pid_t child = start_blocked_cat(long_arg, &hold);
	ASSERT_GT(child, 0);
	pid_t paused = procs_start_child(nullptr, 0, true);
	ASSERT_TRUE(procs_wait_state(paused, 'S'));
	ASSERT_TRUE(procs_wait_state(child, 'S')) << "cat never waited on its input";
	run_result r = px_run({"ps"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> lines = split_lines(r.out);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0], "  PID  Uid        VSZ Stat Command");
	for (const std::string &line : lines)
		EXPECT_LE(line.size(), 79u) << line;

	unsigned long vsz = std::stoul(procs_stat_field(paused, 23)) >> 10;
	char want[128];
	snprintf(want, sizeof(want), "%5d %-8s %6lu S   sleep 1000 ", (int)paused, "root", vsz);
	if (getuid() == 0) {
		EXPECT_EQ(line_of(r.out, paused), want);
	}

	std::string cut = line_of(r.out, child);
	ASSERT_FALSE(cut.empty());
	EXPECT_EQ(cut.size(), 79u);
	EXPECT_EQ(cut.substr(22), "S   cat - " + std::string(79 - 32, 'x'));
	procs_reap(child);
	close(hold);
	procs_reap(paused);
}

TEST(Ps, KernelThreadInBrackets)
{
	if (px_read_file("/proc/2/stat").find("(kthreadd)") == std::string::npos)
		GTEST_SKIP() << "no kernel threads visible";
	run_result r = px_run({"ps"});
	// Eight spaces stand in for a size of 0.
	EXPECT_EQ(line_of(r.out, 2), "    2 root            SW  [kthreadd]");
}

TEST(Ps, MatchesProcps)
{
	if (access("/usr/bin/ps", X_OK) != 0)
		GTEST_SKIP() << "no procps ps here";
	pid_t child = procs_start_child(nullptr, 0, true);
	ASSERT_TRUE(procs_wait_state(child, 'S'));
	run_options peer;
	peer.exe = "/usr/bin/ps";
	run_result theirs = px_run({"ps", "-o", "pid=,user=,vsz=,args=", "-p", std::to_string(child)}, peer);
	run_result mine = px_run({"ps"});
	char pid_text[16], user[64], args[256];
	unsigned long vsz;
	ASSERT_EQ(sscanf(theirs.out.c_str(), "%15s %63s %lu %255[^\n]", pid_text, user, &vsz, args), 4);
	char want[512];
	snprintf(want, sizeof(want), "%5s %-8s %6lu S   %s ", pid_text, user, vsz, args);
	EXPECT_EQ(line_of(mine.out, child), want);
	procs_reap(child);
}

// Names and arguments come from anyone: what could move the cursor or start
// an escape sequence shows as '?', and bytes from 0x80 as well unless the
// locale is UTF-8 (then only whole, printable characters pass).
TEST(Ps, ControlBytesShowAsQuestionMarks)
{
	const std::string arg = "x\n\033[2Jy\x7f\xc3\xa9\xff\xc2\x9b";
	int hold = -1;
	pid_t child = start_blocked_cat(arg, &hold);
	ASSERT_GT(child, 0);
	// A zombie has no command line: its name shows in brackets.
	pid_t zombie = fork();
	if (zombie == 0) {
		prctl(PR_SET_NAME, "z\033]0;t\x07");
		_exit(0);
	}
	ASSERT_TRUE(procs_wait_state(zombie, 'Z'));
	struct locale_case {
		std::vector<std::string> env;
		std::string args;
	};
	const locale_case cases[] = {
		{{}, "x??[2Jy??????"},
		{{"LANG=C.UTF-8"}, "x??[2Jy?\xc3\xa9???"},
		{{"LC_CTYPE=en_US.utf8", "LANG=C"}, "x??[2Jy?\xc3\xa9???"},
		{{"LC_ALL=C", "LANG=C.UTF-8"}, "x??[2Jy??????"},
	};
	for (const locale_case &c : cases) {
		run_options opts;
		opts.clear_env = true;
		opts.env = c.env;
		run_result r = px_run({"ps"}, opts);
		std::string line = line_of(r.out, child);
		ASSERT_NE(line.find("cat - "), std::string::npos) << r.out;
		EXPECT_EQ(line.substr(line.find("cat - ")), "cat - " + c.args + " ") << c.env.size();
		std::string z = line_of(r.out, zombie);
		ASSERT_FALSE(z.empty()) << r.out;
		EXPECT_EQ(z.substr(z.find('[')), "[z?]0;t?]");
		EXPECT_EQ(r.out.find('\033'), std::string::npos);
	}
	procs_reap(child);
	close(hold);
	procs_reap(zombie);
}

TEST(Ps, UserNamesAndNumbers)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to start a process as another user";
	// A uid without a name shows as its number.
	pid_t child = fork();
	if (child == 0) {
		if (setgid(54321) || setuid(54321))
			_exit(1);
		execlp("sleep", "sleep", "1000", (char *)nullptr);
		_exit(127);
	}
	ASSERT_TRUE(procs_wait_cmdline(child, std::string("sleep\0" "1000\0", 11))) << "the child never executed sleep";
	run_result r = px_run({"ps"});
	EXPECT_EQ(line_of(r.out, child).substr(6, 9), "54321    ");
	procs_reap(child);
}

}  // namespace
