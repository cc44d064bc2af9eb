// time: its three report formats pinned, statuses, and figures side by side
// with GNU time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <regex.h>
#include <string>

#include "procs/time.h"
#include "tests/support/procs_support.h"

namespace {

bool matches(const std::string &text, const char *pattern)
{
	regex_t re;
	if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
		return false;
	bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
	regfree(&re);
	return ok;
}

// The report for synthetic figures, as time prints it.
std::string report(const char *fmt, const time_result &r, std::vector<std::string> command = {"cmd"})
{
	std::vector<char *> argv;
	for (std::string &a : command)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	testing::internal::CaptureStdout();
	time_summarize(fmt, argv.data(), &r);
	fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

TEST(TimeReport, Layouts)
{
	time_result r = {};
	r.elapsed = {7200, 0};
	r.ru.ru_utime = {3661, 500000};
	r.ru.ru_stime = {59, 994999};
	EXPECT_EQ(report(time_default_format, r), "real\t2h 0m 00s\nuser\t1h 1m 01s\nsys\t0m 59.99s\n");
	EXPECT_EQ(report(time_posix_format, r), "real 7200.00\nuser 3661.50\nsys 59.99\n");
	r.elapsed = {65, 70000};
	EXPECT_EQ(report(time_default_format, r).substr(0, 15), "real\t1m 5.07s\nu");

	// CPU share: (3661.5 + 59.994) s of CPU in 65.07 s of wall-clock time.
	r.waitstatus = 3 << 8;
	r.ru.ru_maxrss = 12345;
	r.ru.ru_minflt = 7;
	r.ru.ru_majflt = 2;
	r.ru.ru_nvcsw = 11;
	r.ru.ru_nivcsw = 13;
	std::string v = report(time_long_format, r, {"sh", "-c", "exit 3"});
	std::vector<std::string> lines = split_lines(v);
	ASSERT_EQ(lines.size(), 24u) << v;
	EXPECT_EQ(lines[0], "Command exited with non-zero status 3");
	EXPECT_EQ(lines[1], "\tCommand being timed: \"sh -c exit 3\"");
	EXPECT_EQ(lines[4], "\tPercent of CPU this job got: 5719%");
	EXPECT_EQ(lines[5], "\tElapsed (wall clock) time (h:mm:ss or m:ss): 1m 5.07s");
	EXPECT_EQ(lines[10], "\tMaximum resident set size (kbytes): 12345");  // already KiB
	EXPECT_EQ(lines[12], "\tMajor (requiring I/O) page faults: 2");
	EXPECT_EQ(lines[13], "\tMinor (reclaiming a frame) page faults: 7");
	EXPECT_EQ(lines[14], "\tVoluntary context switches: 11");
	EXPECT_EQ(lines[15], "\tInvoluntary context switches: 13");
	EXPECT_EQ(lines[22], "\tPage size (bytes): " + std::to_string(getpagesize()));
	EXPECT_EQ(lines[23], "\tExit status: 3");

	// No elapsed time: the share is unknown; no CPU time: averages are 0.
	time_result zero = {};
	zero.waitstatus = SIGKILL;
	std::string z = report(time_long_format, zero);
	EXPECT_EQ(split_lines(z)[0], "Command terminated by signal " + std::to_string(SIGKILL));
	EXPECT_NE(z.find("\tPercent of CPU this job got: ?%\n"), std::string::npos);
	EXPECT_NE(z.find("\tAverage total size (kbytes): 0\n"), std::string::npos);
}

TEST(Time, RunsCommands)
{
	run_result sleep = px_run({"time", "sleep", "1"});
	EXPECT_EQ(sleep.status, 0);
	EXPECT_EQ(sleep.out, "");
	EXPECT_TRUE(matches(sleep.err, "^real\t0m 1\\.[0-9]{2}s\nuser\t0m 0\\.[0-9]{2}s\nsys\t0m 0\\.[0-9]{2}s\n$"))
		<< sleep.err;

	struct { std::vector<std::string> args; int status; const char *err; } cases[] = {
		{{"sh", "-c", "exit 3"}, 3, "^Command exited with non-zero status 3\nreal\t"},
		{{"pxnosuchcommand"}, 127, "^time: cannot run pxnosuchcommand\nCommand exited with non-zero status 127\n"},
		{{"/etc/passwd"}, 126, "^time: cannot run /etc/passwd\nCommand exited with non-zero status 126\n"},
		{{"sh", "-c", "kill -9 $$"}, SIGKILL, "^Command terminated by signal 9\nreal\t"},
		{{"-p", "true"}, 0, "^real [0-9]+\\.[0-9]{2}\nuser [0-9]+\\.[0-9]{2}\nsys [0-9]+\\.[0-9]{2}\n$"},
		{{"-vp", "true"}, 0, "^real [0-9]+\\.[0-9]{2}\nuser"},
		{{"-pv", "true"}, 0, "^\tCommand being timed: \"true\"\n\tUser time \\(seconds\\): 0\\.[0-9]{2}\n.*\tExit status: 0\n$"},
		{{"-x", "true"}, 1, "Usage: time"},
		{{"-p"}, 1, "Usage: time"},
		{{}, 1, "Usage: time"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {"time"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_result r = px_run(argv);
		std::string label = c.args.empty() ? "(none)" : c.args[0];
		EXPECT_EQ(r.status, c.status) << label;
		// User-mode emulators run vfork as fork: the child's mark of a
		// failed exec never reaches the parent there.
		if (px_emulated() && c.status >= 126 && c.status <= 127)
			continue;
		EXPECT_TRUE(matches(r.err, c.err)) << label << ": " << r.err;
		EXPECT_EQ(r.out, "") << label;
	}
	// The command's own output is left alone.
	run_result echo = px_run({"time", "echo", "hello"});
	EXPECT_EQ(echo.out, "hello\n");
}

TEST(Time, MatchesGnuTime)
{
	if (access("/usr/bin/time", X_OK) != 0)
		GTEST_SKIP() << "no GNU time here";
	// A command that touches about 64 MiB: maximum resident size within 15%.
	std::vector<std::string> hog = {"-v", "sh", "-c", "head -c 67108864 /dev/zero | dd bs=64M count=1 iflag=fullblock of=/dev/null 2>/dev/null"};
	std::vector<std::string> mine_args = {"time"};
	mine_args.insert(mine_args.end(), hog.begin(), hog.end());
	run_options peer;
	peer.exe = "/usr/bin/time";
	run_result theirs = px_run(mine_args, peer);
	run_result mine = px_run(mine_args);
	auto maxrss = [](const std::string &text) {
		size_t at = text.find("Maximum resident set size (kbytes): ");
		return at == std::string::npos ? -1L : std::stol(text.substr(at + 36));
	};
	long m = maxrss(mine.err), t = maxrss(theirs.err);
	ASSERT_GT(t, 60000) << theirs.err;
	EXPECT_NEAR(m, t, t * 0.15) << mine.err;
	EXPECT_EQ(mine.status, theirs.status);

	// -p has the same layout; sleep 0.5 shows the same wall-clock figure.
	run_result mp = px_run({"time", "-p", "sleep", "0.5"});
	run_result tp = px_run({"time", "-p", "sleep", "0.5"}, peer);
	double mr = 0, tr = 0;
	ASSERT_EQ(sscanf(mp.err.c_str(), "real %lf", &mr), 1);
	ASSERT_EQ(sscanf(tp.err.c_str(), "real %lf", &tr), 1);
	// Under emulation time's vfork is the emulator's fork of itself.
	EXPECT_NEAR(mr, tr, px_emulated() ? 0.3 : 0.1);
	EXPECT_GE(mr, 0.5);
	// GNU time exits 128 + signal; this one exits with the signal number.
	EXPECT_EQ(px_run({"time", "sh", "-c", "kill -9 $$"}, peer).status, 128 + SIGKILL);
}

TEST(Time, IgnoresInterruptsWhileWaiting)
{
	// SIGINT to time alone: the command runs on and is reported.  Under
	// emulation through the emulator's wrapper, whose commands each execute
	// the next in the same process: the pid is the applet's in the end.
	std::vector<std::string> words = sandbox_command({px_binary(), "time", "sleep", "0.6"});
	std::vector<char *> argv;
	for (std::string &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	const char *limits = px_child_limits();
	pid_t pid = fork();
	if (pid == 0) {
		px_enter_limits(limits);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		if (px_emulated())
			execvp(argv[0], argv.data());
		else
			execl(px_binary().c_str(), "time", "sleep", "0.6", (char *)nullptr);
		_exit(127);
	}
	// Waiting, and for sleep: the wrapper's shell waits for commands too.
	auto waits_for_sleep = [&] {
		std::string children = px_read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
		long child = strtol(children.c_str(), nullptr, 10);
		return child > 0 && px_read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n" &&
		       proc_wchan(pid) == "do_wait";
	};
	ASSERT_TRUE(wait_until(waits_for_sleep, 5000 * sandbox_slowdown())) << "time never waited for its command";
	kill(pid, SIGINT);
	kill(pid, SIGQUIT);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Time, ChildOnlyExecsAndExits)
{
	// Under emulation the emulator's own trace shows the calls of the
	// program it runs (strace would show the emulator's).
	const char *emulator = getenv("PLEXORA_EMULATOR");
	if (!px_emulated() && access("/usr/bin/strace", X_OK) != 0)
		GTEST_SKIP() << "no strace here";
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's own _exit makes calls of its own";
#endif
	// Between vfork and its end the child makes no call but execve and
	// _exit: no stdio, no exit handlers in memory it shares with us.
	std::string dir = px_make_temp_dir();
	std::string log = dir + "/trace";
	run_options opts;
	opts.env.push_back("PATH=/nonexistent:/usr/bin:/bin");
	std::vector<std::string> argv;
	if (px_emulated()) {
		// "qemu-mips -L SYSROOT": each word, then the trace's options.
		for (const char *p = emulator; *p;) {
			size_t n = strcspn(p, " ");
			if (n)
				argv.emplace_back(p, n);
			p += n + (p[n] == ' ');
		}
		opts.exe = argv[0];
		argv.insert(argv.end(), {"-strace", "-D", log, "-0", "time", px_binary(), "pxnosuchcommand"});
	} else {
		opts.exe = "/usr/bin/strace";
		argv = {"strace", "-f", "-qq", "-o", log, px_binary(), "time", "pxnosuchcommand"};
	}
	run_result r = px_run(argv, opts);
	EXPECT_EQ(r.status, 127) << r.err;
	std::string trace = px_read_file(log);
	// The first pid in the trace is time; the only other one its child.
	int parent = 0, child = 0;
	for (const std::string &line : split_lines(trace)) {
		int pid;
		if (sscanf(line.c_str(), "%d", &pid) != 1)
			continue;
		if (!parent)
			parent = pid;
		else if (pid != parent && !child)
			child = pid;
	}
	// The emulator names the call by its flags.
	EXPECT_NE(trace.find(px_emulated() ? "CLONE_VFORK" : "vfork("), std::string::npos) << trace;
	ASSERT_NE(child, 0) << trace;
	int calls = 0;
	for (const std::string &line : split_lines(trace)) {
		int pid;
		char call[64];
		if (sscanf(line.c_str(), "%d %63[a-z_0-9]", &pid, call) != 2 || pid != child)
			continue;
		calls++;
		EXPECT_TRUE(std::string(call) == "execve" || std::string(call) == "exit_group") << line;
	}
	EXPECT_GE(calls, 3);  // two execve attempts along PATH, then _exit
	EXPECT_NE(parent, child);
	px_remove_tree(dir);
}

}  // namespace
