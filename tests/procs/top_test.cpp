// top in batch mode and on a terminal, inside a PID namespace so that the
// process list is ours; /proc/meminfo and /proc/loadavg are replaced by
// fixtures in the namespace's private mounts where figures are pinned.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/procs_support.h"
#include "tests/support/wait.h"

namespace {

struct top_fixture : ::testing::Test {
	std::string dir;
	void SetUp() override
	{
		PROCS_NEED_PIDNS();
		dir = px_make_temp_dir();
		px_write_file(dir + "/meminfo",
			"MemTotal:        1000000 kB\nMemFree:          400000 kB\nMemAvailable:     700000 kB\n"
			"Buffers:           12345 kB\nCached:            67890 kB\nSwapCached:            0 kB\n");
		px_write_file(dir + "/loadavg", "0.50 0.25 0.10 1/123 4567\n");
	}
	void TearDown() override { px_remove_tree(dir); }

	// Starts `sleepers` sleeping children, binds the fixtures (unless
	// `real_proc`), then becomes top with `args`.
	std::string script(int sleepers, const std::string &args, bool real_proc = false) const
	{
		std::string s = "[ $$ = 1 ] || exit 99; i=0; while [ $i -lt " + std::to_string(sleepers) + " ]; do sleep 100 & i=$((i+1)); done; ";
		if (!real_proc)
			s += "mount --bind " + dir + "/meminfo /proc/meminfo && mount --bind " + dir
				+ "/loadavg /proc/loadavg || exit 99; ";
		return s + "exec $PX top " + args;
	}

	// Runs `before`, then top as in script() until its output holds `count`
	// whole reports; then top is stopped (it never ends by itself).
	run_result until_reports(const std::string &before, int sleepers, const std::string &args, int count,
		bool real_proc = false) const
	{
		run_options opts;
		opts.timeout_ms = 60000;
		opts.stop_when = [count](const run_result &r) {
			return count_of(r.out, "Mem: ") >= (size_t)count && r.out.back() == '\n';
		};
		return procs_run_in_pidns(before + script(sleepers, args, real_proc), opts);
	}
};

// The reports in a batch output, split at their first line.
std::vector<std::string> reports(const std::string &out)
{
	std::vector<std::string> all;
	size_t pos = out.find("Mem: ");
	while (pos != std::string::npos) {
		size_t next = out.find("Mem: ", pos + 1);
		all.push_back(out.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
		pos = next;
	}
	return all;
}

TEST_F(top_fixture, BatchReportPinned)
{
	run_result r = until_reports("", 30, "-b", 1);
	EXPECT_TRUE(r.stopped && !r.timed_out);  // -n or not, top runs until it is stopped
	std::vector<std::string> reps = reports(r.out);
	ASSERT_EQ(reps.size(), 1u) << r.out << r.err;
	EXPECT_EQ(r.out.find('\033'), std::string::npos);
	std::vector<std::string> lines = split_lines(reps[0]);
	ASSERT_GE(lines.size(), 3u);
	EXPECT_EQ(lines[0], "Mem: 600000K used, 400000K free, 0K shrd, 12345K buff, 67890K cached");
	EXPECT_EQ(lines[1], "Load average: 0.50 0.25 0.10");
	EXPECT_EQ(lines[2], "  PID USER     STATUS   VSZ  PPID %CPU %MEM COMMAND");
	// Every process of the namespace: top itself and the 30 sleepers.
	ASSERT_EQ(lines.size(), 3u + 31u) << reps[0];
	int sleepers = 0;
	for (size_t i = 3; i < lines.size(); i++) {
		const std::string &line = lines[i];
		// Under a sanitizer top's own size overflows its column.
		if (line.size() > 7 && line.compare(line.size() - 7, 7, "plexora") == 0)
			continue;
		unsigned pid, vsz, ppid, cpu, cpu_tenth, mem, mem_tenth;
		char user[16], state[4], name[16];
		int n = sscanf(line.c_str(), "%5u %8s %3c %7u%6u%3u.%1u%3u.%1u %15s", &pid, user, state, &vsz,
			&ppid, &cpu, &cpu_tenth, &mem, &mem_tenth, name);
		ASSERT_EQ(n, 10) << line;
		if (strcmp(name, "sleep") != 0)
			continue;
		sleepers++;
		EXPECT_EQ(ppid, 1u);
		EXPECT_EQ(line.substr(15, 4), "S   ");
		// The share of 1000000 KiB in tenths of a percent, to one tenth.
		int tenths = mem * 10 + mem_tenth;
		EXPECT_NEAR(tenths, vsz / 1000.0, 1.0) << line;
	}
	EXPECT_EQ(sleepers, 30);
}

TEST_F(top_fixture, FirstReportAfterASecondThenEveryInterval)
{
	run_options opts;
	opts.timeout_ms = 600;
	run_result early = procs_run_in_pidns(script(1, "-b -d 1"), opts);
	EXPECT_TRUE(early.timed_out);
	EXPECT_EQ(reports(early.out).size(), 0u) << early.out;

	// When each report arrives, until `count` have: a slow machine only
	// makes the gaps longer, so each is checked from below.
	auto arrivals = [&](const std::string &args, size_t count) {
		std::vector<long long> at;
		long long start = test_now_ms();
		run_options o;
		o.timeout_ms = 60000;
		o.stop_when = [&](const run_result &r) {
			while (at.size() < count_of(r.out, "Mem: "))
				at.push_back(test_now_ms() - start);
			return at.size() >= count;
		};
		run_result r = procs_run_in_pidns(script(1, args), o);
		EXPECT_TRUE(r.stopped) << r.out;
		return at;
	};
	std::vector<long long> fast = arrivals("-b -d 1", 3);
	ASSERT_EQ(fast.size(), 3u);
	EXPECT_GE(fast[0], 900);
	EXPECT_GE(fast[1] - fast[0], 500);
	EXPECT_GE(fast[2] - fast[1], 500);
	std::vector<long long> slow = arrivals("-b", 2);  // every 5 s
	ASSERT_EQ(slow.size(), 2u);
	EXPECT_GE(slow[1] - slow[0], 4000);
}

TEST_F(top_fixture, BusiestProcessFirst)
{
	// A spinning shell outruns 30 sleepers: first line, a real CPU share.
	run_result r = until_reports("sh -c 'while :; do :; done' & ", 30, "-b -d 1", 2);
	std::vector<std::string> reps = reports(r.out);
	ASSERT_GE(reps.size(), 1u) << r.out << r.err;
	for (const std::string &rep : reps) {
		std::vector<std::string> lines = split_lines(rep);
		ASSERT_GE(lines.size(), 4u);
		unsigned pid, vsz, ppid, cpu, cpu_tenth;
		char user[16], state[4], name[16];
		ASSERT_EQ(sscanf(lines[3].c_str(), "%5u %8s %3c %7u%6u%3u.%1u %*u.%*u %15s", &pid, user, state,
				  &vsz, &ppid, &cpu, &cpu_tenth, name), 8) << lines[3];
		EXPECT_STREQ(name, "sh");
		EXPECT_EQ(state[0], 'R');
		EXPECT_GT(cpu * 10 + cpu_tenth, 0u) << lines[3];
		// Sorted by share: nobody after the first has more.
		for (size_t i = 4; i < lines.size(); i++) {
			unsigned other, other_tenth;
			if (lines[i].compare(lines[i].size() - 7, 7, "plexora") == 0)
				continue;  // top itself: see above
			ASSERT_EQ(sscanf(lines[i].c_str() + 33, "%3u.%1u", &other, &other_tenth), 2) << lines[i];
			EXPECT_LE(other * 10 + other_tenth, cpu * 10 + cpu_tenth) << lines[i];
		}
	}
}

TEST_F(top_fixture, OldMeminfoLayout)
{
	px_write_file(dir + "/meminfo",
		"        total:    used:    free:  shared: buffers:  cached:\n"
		"Mem:  1048576000 524288000 524288000 1048576 10485760 20971520\n"
		"Swap:         0        0        0\n");
	run_result r = until_reports("", 0, "-b", 1);
	std::vector<std::string> reps = reports(r.out);
	ASSERT_EQ(reps.size(), 1u) << r.out;
	EXPECT_EQ(reps[0].substr(0, reps[0].find('\n')),
		"Mem: 512000K used, 512000K free, 1024K shrd, 10240K buff, 20480K cached");
}

TEST_F(top_fixture, RealMeminfoShowsBuffersAndCache)
{
	// Current kernels put MemAvailable between MemFree and Buffers.
	run_result r = until_reports("", 0, "-b", 1, true);
	std::vector<std::string> reps = reports(r.out);
	ASSERT_EQ(reps.size(), 1u) << r.out;
	long used, free_kib, shared, buffers, cached;
	ASSERT_EQ(sscanf(reps[0].c_str(), "Mem: %ldK used, %ldK free, %ldK shrd, %ldK buff, %ldK cached",
			  &used, &free_kib, &shared, &buffers, &cached), 5) << r.out;
	long total = 0, now_cached = 0;
	std::string meminfo = px_read_file("/proc/meminfo");
	sscanf(strstr(meminfo.c_str(), "MemTotal:"), "MemTotal: %ld", &total);
	sscanf(strstr(meminfo.c_str(), "\nCached:"), "\nCached: %ld", &now_cached);
	EXPECT_EQ(used + free_kib, total);
	EXPECT_GT(cached, 0);
	EXPECT_NEAR(cached, now_cached, now_cached * 0.2 + 1024);
}

TEST_F(top_fixture, LargeSizesInMegabytes)
{
	// A process mapping 300 MiB shows its size as "%6ldM".
	std::string s = "python3 -c 'import mmap,time; m=mmap.mmap(-1, 300<<20); time.sleep(100)' & "
		"p=$!; i=0; while [ $i -lt 100 ]; do set -- $(cat /proc/$p/stat); shift 22; "
		"[ $(($1 >> 10)) -gt 307200 ] && break; sleep 0.05; i=$((i+1)); done; "
		"echo \"VSZ $(($1 >> 10))\"; " + script(0, "-b");
	// top runs until it is stopped: here once its report shows python3.
	std::string out = dir + "/top.out";
	s.replace(s.find("exec $PX top -b"), 15, "$PX top -b > " + out + " & t=$!; i=0; "
		"until grep -q python3 " + out + "; do [ $i -lt 2000 ] || break; sleep 0.01; i=$((i+1)); done; "
		"kill $t; cat " + out);
	if (access("/usr/bin/python3", X_OK) != 0)
		GTEST_SKIP() << "no python3";
	run_options opts;
	opts.timeout_ms = 30000;
	run_result r = procs_run_in_pidns(s, opts);
	EXPECT_FALSE(r.timed_out);
	unsigned long vsz = 0;
	ASSERT_EQ(sscanf(r.out.c_str(), "VSZ %lu", &vsz), 1) << r.out;
	ASSERT_GT(vsz, 102399u);
	char want[32];
	snprintf(want, sizeof(want), " %6luM", vsz >> 10);
	bool found = false;
	for (const std::string &line : split_lines(r.out)) {
		if (line.find("python3") != std::string::npos)
			found = line.find(want) != std::string::npos;
	}
	EXPECT_TRUE(found) << want << "\n" << r.out;
}

TEST_F(top_fixture, ScreenOnATerminal)
{
	run_options opts;
	opts.exe = "/bin/sh";
	opts.wrapper = sandbox_command({"unshare", "--pid", "--fork", "--mount-proc"});
	opts.env.push_back("PX=" + px_binary());
	opts.timeout_ms = 8000;
	// Any key redraws at once; q ends top.  Each key once a screen is drawn.
	opts.type_after = {"\033[0m", "\033[0m"};
	run_result r = px_run_pty({"sh", "-c", script(30, "-d 100")}, {" ", "q"}, opts, 0);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.out;
	std::string home_clear = "\033[H\033[J";
	std::vector<std::string> screens;
	for (size_t pos = r.out.find(home_clear); pos != std::string::npos;) {
		size_t next = r.out.find(home_clear, pos + 1);
		screens.push_back(r.out.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
		pos = next;
	}
	ASSERT_EQ(screens.size(), 2u) << r.out;
	// Quitting ends the line, so that the shell's prompt starts below.
	ASSERT_GE(screens.back().size(), 2u);
	EXPECT_EQ(screens.back().substr(screens.back().size() - 2), "\r\n");
	screens.back().resize(screens.back().size() - 2);
	for (const std::string &screen : screens) {
		EXPECT_NE(screen.find("\033[7m  PID USER     STATUS   VSZ  PPID %CPU %MEM COMMAND\033[0m"),
			std::string::npos);
		// At most 21 process lines; the screen ends with a carriage return.
		size_t header = screen.find("\033[0m");
		int lines = 0;
		for (size_t i = header; i < screen.size(); i++)
			lines += screen[i] == '\n';
		EXPECT_EQ(lines, 21) << screen;
		EXPECT_EQ(screen.back(), '\r');
	}
}

// q or ctrl-C: the terminal's settings come back and the cursor is on a
// line of its own.  The shell around top ignores the ctrl-C itself and
// reports how top ended and how it left the terminal.
TEST(Top, QuitEndsTheLine)
{
	struct quit_case {
		const char *key;
		int status;
	};
	for (const quit_case &c : {quit_case{"q", 0}, quit_case{"\x03", 1}}) {
		run_options opts;
		opts.exe = "/bin/sh";
		opts.wrapper = px_binfmt_wrapper();
		opts.env.push_back("PX=" + px_binary());
		opts.timeout_ms = 8000;
		// The key once the first screen is drawn.
		opts.type_after = {"\033[0m"};
		run_result r = px_run_pty({"sh", "-c", "trap '' INT; $PX top -d 100; echo status=$?; stty -a"},
			{c.key}, opts, 0);
		EXPECT_FALSE(r.timed_out) << c.key;
		EXPECT_EQ(r.status, 0) << r.out;
		size_t end = r.out.find("status=");
		ASSERT_NE(end, std::string::npos) << r.out;
		EXPECT_EQ(r.out.substr(end, 8), "status=" + std::to_string(c.status)) << r.out;
		ASSERT_GE(end, 3u);
		// A line break ends the output.  q is read between screens: there
		// the last screen's carriage return comes first.  A ctrl-C may
		// come while a screen is being drawn.
		EXPECT_EQ(r.out.substr(end - 2, 2), "\r\n") << r.out;
		if (c.status == 0) {
			EXPECT_EQ(r.out.substr(end - 3, 3), "\r\r\n") << r.out;
		}
		EXPECT_NE(r.out.find(" icanon "), std::string::npos) << r.out;
		EXPECT_NE(r.out.find(" echo "), std::string::npos) << r.out;
	}
}

// Names come from anyone: a control byte never reaches the terminal.
TEST_F(top_fixture, ControlBytesInNamesShowAsQuestionMarks)
{
	run_result r = until_reports("n=$(printf 'x\\033[2Jy\\177'); ln -s /bin/sleep \"" + dir + "/$n\"; "
		"\"" + dir + "/$n\" 100 & named $! \"$n\" || exit 98; ", 0, "-b", 1);
	EXPECT_NE(r.out.find(" x?[2Jy?\n"), std::string::npos) << r.out << r.err;
	EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
}

TEST(Top, CountIsParsedButDoesNotStop)
{
	run_result bad = px_run({"top", "-b", "-n", "x"});
	EXPECT_EQ(bad.status, 1);
	EXPECT_EQ(bad.err, "top: invalid number 'x'\n");
	// -n 1, and still a second report comes.
	run_options opts;
	opts.timeout_ms = 30000;
	opts.stop_when = [](const run_result &r) { return count_of(r.out, "Load average: ") >= 2; };
	run_result one = px_run({"top", "-b", "-n", "1", "-d", "1"}, opts);
	EXPECT_TRUE(one.stopped && !one.timed_out) << one.out;
}

}  // namespace
