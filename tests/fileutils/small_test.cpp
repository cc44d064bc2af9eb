// cat, echo, env, seq, sleep, sync, true, false, tty and nohup, beside the
// GNU programs (and dash's echo) where they agree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "fileutils/px_builtins.h"
#include "tests/support/run.h"

namespace {

// Each object owns one fresh directory: the initializer makes it and the destructor removes the
// whole tree. The destructor also runs when an ASSERT leaves a test early. Don't copy an object,
// as both copies would remove the same path.
struct temp_dir {
	std::string path = px_make_temp_dir();
	~temp_dir() { px_remove_tree(path); }
};

// opts is taken by value, so setting exe here leaves the caller's options as they were. The tests
// rely on this to give the peer the same input, directory and environment as px_run got.
run_result run_peer(const char *exe, const std::vector<std::string> &argv, run_options opts = {})
{
	opts.exe = exe;
	return px_run(argv, opts);
}

// On a machine without the peer program the comparison is left out, and the expected values in the
// tables are still checked.
bool can_compare(const char *exe)
{
	return access(exe, X_OK) == 0;
}

// Standard output on /dev/full, where every write fails.
run_result run_to_full(const std::vector<std::string> &argv)
{
	run_options opts;
	// The first word after the script becomes $0 and the rest "$@", so the command keeps its
	// arguments unsplit. exec replaces the shell, which makes the status seen by the test the
	// command's own.
	opts.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
	return px_run(argv, opts);
}

std::string describe(const std::vector<std::string> &args)
{
	// The quotes keep empty arguments visible in a failure message: {"a", "", "b"} becomes 'a' ''
	// 'b'.
	std::string s;
	for (const std::string &a : args)
		s += "'" + a + "' ";
	return s;
}

// ---- cat ---------------------------------------------------------------

// An input that is the file standard output appends to is skipped with a
// message (it would grow without end); the other inputs are still copied.
TEST(Cat, InputThatIsTheOutputIsSkipped)
{
	temp_dir d;
	// The first two runs copy nothing, so f still holds "data". The third skips f but copies g
	// twice, making f "data, more, more". The fourth only reads f, so it succeeds, and the last
	// line prints f and its copy h: six lines in all.
	const char script[] =
		"echo data > f; echo more > g\n"
		"$CAT f >> f; echo rc=$?\n"
		"$CAT - < f >> f; echo rc=$?\n"
		"$CAT g f g >> f; echo rc=$?\n"
		"$CAT f > h; echo rc=$?\n"
		"cat f h\n";
	for (int peer = 0; peer < 2; peer++) {
		run_options o;
		o.exe = "/bin/sh";
		o.wrapper = px_binfmt_wrapper();
		o.cwd = d.path;
		o.no_stdin = true;
		// $CAT stands unquoted in the script, so the shell splits it into program and applet name.
		// The path from px_binary() must therefore contain no blanks.
		o.env = {std::string("CAT=") + (peer ? std::string("cat") : px_binary() + " cat")};
		run_result r = px_run({"sh", "-c", script}, o);
		EXPECT_EQ(r.out, "rc=1\nrc=1\nrc=1\nrc=0\ndata\nmore\nmore\ndata\nmore\nmore\n") << peer;
		EXPECT_EQ(r.err, "cat: f: input file is output file\ncat: -: input file is output file\n"
			"cat: f: input file is output file\n") << peer;
	}
}

TEST(Cat, FilesAndStandardInput)
{
	temp_dir d;
	std::string a = d.path + "/a", b = d.path + "/b", big = d.path + "/big";
	px_write_file(a, "first\n");
	px_write_file(b, "second");
	std::string data;
	// The product stays below 2^32 (299999 * 7919 is about 2.38 billion), so nothing wraps. The
	// low byte of each shifted value is kept: 0, 221, 187 and so on. The data thus starts with a
	// NUL byte, and 300000 bytes are more than a default Linux pipe holds at once.
	for (unsigned i = 0; i < 300000; i++)
		data += (char)(i * 7919u >> 3);
	px_write_file(big, data);

	struct {
		std::vector<std::string> argv;
		std::string input, out;
	} cases[] = {
		{{"cat", a, "-", b}, "middle\n", "first\nmiddle\nsecond"},
		{{"cat"}, "from stdin", "from stdin"},
		{{"cat", "-u", "--", a}, "", "first\n"},
		{{"cat", b, b}, "", "secondsecond"},
		{{"cat", big}, "", data},
	};
	for (const auto &c : cases) {
		run_options opts;
		opts.input = c.input;
		run_result r = px_run(c.argv, opts);
		EXPECT_EQ(r.status, 0) << describe(c.argv) << r.err;
		EXPECT_EQ(r.out, c.out) << describe(c.argv);
		EXPECT_EQ(r.err, "");
		if (can_compare("/bin/cat")) {
			EXPECT_EQ(run_peer("/bin/cat", c.argv, opts).out, c.out);
		}
	}
}

TEST(Cat, FailedFilesDoNotStopTheRest)
{
	temp_dir d;
	std::string a = d.path + "/a", missing = d.path + "/missing";
	px_write_file(a, "here\n");
	run_result r = px_run({"cat", missing, a});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "here\n");
	EXPECT_EQ(r.err, "cat: can't open '" + missing + "': No such file or directory\n");

	// A directory can be opened for reading, but read() on it fails. That is why this expects a
	// read error and not the "can't open" message above.
	r = px_run({"cat", d.path, a});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "here\n");
	EXPECT_NE(r.err.find("read error"), std::string::npos) << r.err;

	r = run_to_full({"cat", a});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("write error"), std::string::npos) << r.err;

	EXPECT_EQ(px_run({"cat", "-x"}).status, 1);
}

// ---- echo --------------------------------------------------------------

TEST(Echo, ArgumentsAndEscapes)
{
	// Octal needs a leading 0: \0101 is A, while \101 stays as typed. At most three digits follow
	// the 0, and one that would pass 255 is left as text, so \0400 is 040 (a space) and then "0".
	// In \08 the 8 is no octal digit, which gives a NUL and "8". \c ends everything, the final
	// newline included, but the blank before its argument is already out.
	struct {
		std::vector<std::string> args;
		// Rows with a NUL byte pass an explicit length, because building a string from a bare
		// literal would stop at the first NUL.
		std::string out;
		// False where dash gives something else, as for -n, which dash takes as an option and this
		// echo prints.
		bool same_as_dash;
	} cases[] = {
		{{}, "\n", true},
		{{"a", "", "b"}, "a  b\n", true},
		{{"-n", "x"}, "-n x\n", false},
		{{"-e", "--", "-"}, "-e -- -\n", false},
		{{"a\\tb"}, "a\tb\n", true},
		{{"a\\cb", "more"}, "a", true},
		{{"x", "\\c"}, "x ", true},
		{{"\\101"}, "\\101\n", false},
		{{"\\1\\7x"}, "\\1\\7x\n", false},
		{{"\\0101"}, "A\n", true},
		{{"\\0"}, std::string("\0\n", 2), true},
		{{"\\08"}, std::string("\0" "8\n", 3), true},
		{{"\\400"}, "\\400\n", false},
		{{"\\0400"}, " 0\n", false},
		{{"\\x41\\x4a"}, "AJ\n", false},
		{{"\\x4G"}, "\x04G\n", false},
		{{"\\x"}, "\\x\n", false},
		{{"\\n\\\\"}, "\n\\\n", true},
		{{"\\a\\b\\f\\r\\v"}, "\a\b\f\r\v\n", true},
		{{"\\q\\8"}, "\\q\\8\n", true},
		{{"end\\"}, "end\\\n", true},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {"echo"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_result r = px_run(argv);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, c.out) << describe(c.args);
		if (c.same_as_dash && can_compare("/bin/dash")) {
			// echo is a builtin of dash, so it has to run through -c. The last "dash" fills $0;
			// without it the first argument of the case would be lost from "$@".
			std::vector<std::string> dash = {"dash", "-c", "echo \"$@\"", "dash"};
			dash.insert(dash.end(), c.args.begin(), c.args.end());
			EXPECT_EQ(run_peer("/bin/dash", dash).out, c.out) << "dash " << describe(c.args);
		}
	}
	EXPECT_EQ(run_to_full({"echo", "x"}).status, 255);
}

// Redirects this process's standard output into a file for a while.
struct stdout_capture {
	int saved;
	explicit stdout_capture(const std::string &path)
	{
		// Text already buffered belongs to the old output and must go out before descriptor 1 is
		// replaced.
		fflush(stdout);
		saved = dup(STDOUT_FILENO);
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, STDOUT_FILENO);
		// Descriptor 1 now refers to the file by itself, so the extra descriptor can go.
		close(fd);
	}
	~stdout_capture()
	{
		// Flush while descriptor 1 is still the file. After the dup2 below, captured text left in
		// the buffer would land on the real standard output.
		fflush(stdout);
		dup2(saved, STDOUT_FILENO);
		close(saved);
	}
};

// As the shell calls it: returns the status, and a failed write leaves
// nothing behind for the next command's output.
TEST(Echo, SharedWithTheShell)
{
	temp_dir d;
	std::string file = d.path + "/out";
	// These are arrays because a string literal can't be assigned to a char * in C++. The doubled
	// backslashes leave a real \t and \c for px_echo to interpret.
	char echo[] = "echo", hello[] = "hello", world[] = "wor\\tld", stop[] = "x\\cy";
	char *first[] = {echo, hello, world, nullptr};
	char *second[] = {echo, stop, nullptr};
	int s1, s2, s3;
	{
		stdout_capture cap("/dev/full");
		s1 = px_echo(first);
	}
	{
		// Both calls share one capture, since opening the file again would truncate it.
		stdout_capture cap(file);
		s2 = px_echo(second);
		s3 = px_echo(first);
	}
	EXPECT_EQ(s1, 255);
	EXPECT_EQ(s2, 0);
	EXPECT_EQ(s3, 0);
	// \c suppresses the newline after "x", so the next call's text follows directly. An extra
	// "hello" at the front would mean that output of the failed first call had stayed in the
	// buffer.
	EXPECT_EQ(px_read_file(file), "xhello wor\tld\n");
}

// ---- env ---------------------------------------------------------------


TEST(Env, EnvironmentChanges)
{
	struct {
		std::vector<std::string> args, env;
		std::string out;
	} cases[] = {
		{{}, {"A=1", "B=2"}, "A=1\nB=2\n"},
		{{"-i"}, {"A=1"}, ""},
		{{"-"}, {"A=1"}, ""},
		{{"-i", "X=1", "Y=2"}, {"A=1"}, "X=1\nY=2\n"},
		{{"-", "X=1"}, {"A=1"}, "X=1\n"},
		{{"--ignore-environment", "Q=1"}, {"A=1"}, "Q=1\n"},
		{{"-u", "X"}, {"X=1", "Y=2"}, "Y=2\n"},
		{{"--unset=X", "-u", "Y"}, {"X=1", "Y=2", "Z=3"}, "Z=3\n"},
		{{"-u", "NOT_SET"}, {"A=1"}, "A=1\n"},
		{{"A=2"}, {"A=1"}, "A=2\n"},
		{{"-i", "/usr/bin/env"}, {"A=1"}, ""},
		{{"-i", "A=1", "/usr/bin/env"}, {"B=1"}, "A=1\n"},
		// Options end at the first operand: the rest belongs to the command.
		{{"/bin/echo", "-i", "-u"}, {}, "-i -u\n"},
		{{"-u", "A", "/bin/sh", "-c", "echo ${A-unset} $B"}, {"A=1", "B=2", "PATH=/bin:/usr/bin"}, "unset 2\n"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {"env"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_options opts;
		// Without this, variables inherited from the test run would show up in the listings.
		opts.clear_env = true;
		opts.env = c.env;
		run_result r = px_run(argv, opts);
		EXPECT_EQ(r.status, 0) << describe(c.args) << r.err;
		// User-mode emulation hands the environment over in its own order.
		EXPECT_EQ(px_sorted_lines(r.out), c.out) << describe(c.args);
		// The listing is sorted before it is compared, so the expected text in the table must be
		// in sorted order too.
		if (can_compare("/usr/bin/env")) {
			EXPECT_EQ(px_sorted_lines(run_peer("/usr/bin/env", argv, opts).out), c.out) << "GNU " << describe(c.args);
		}
	}
}

TEST(Env, CommandFailures)
{
	temp_dir d;
	std::string plain = d.path + "/plain";
	px_write_file(plain, "#!/bin/sh\n");
	// With no execute bit at all even root may not run the file, so the expected 126 holds for
	// every user.
	chmod(plain.c_str(), 0644);
	struct {
		std::vector<std::string> argv;
		// 127 means the command was not found, 126 that it was found but could not be run.
		// Otherwise the command's own status comes through, such as 3.
		int status;
		std::string err;
	} cases[] = {
		{{"env", "no-such-command"}, 127, "env: no-such-command: No such file or directory\n"},
		{{"env", "-i", "A=1", d.path + "/missing"}, 127, "env: " + d.path + "/missing: No such file or directory\n"},
		{{"env", plain}, 126, "env: " + plain + ": Permission denied\n"},
		{{"env", "/bin/sh", "-c", "exit 3"}, 3, ""},
	};
	for (const auto &c : cases) {
		run_result r = px_run(c.argv);
		EXPECT_EQ(r.status, c.status) << describe(c.argv);
		EXPECT_EQ(r.err, c.err);
		if (can_compare("/usr/bin/env")) {
			EXPECT_EQ(run_peer("/usr/bin/env", c.argv).status, c.status) << "GNU " << describe(c.argv);
		}
	}
	// Usage errors and a failed listing exit 1 (GNU uses 125).
	run_result r = px_run({"env", "-u"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Usage: env [-iu] [-] [name=value]... [command]"), std::string::npos) << r.err;
	EXPECT_EQ(run_to_full({"env"}).status, 1);
}

// ---- seq ---------------------------------------------------------------

std::string lines(std::initializer_list<long long> values)
{
	// A newline follows every number, the last one too: {5, 3, 1} gives "5\n3\n1\n".
	std::string s;
	for (long long v : values)
		s += std::to_string(v) + "\n";
	return s;
}

TEST(Seq, Sequences)
{
	// Arguments are last, or first and last, or first, increment and last. In the row from
	// 2147483000 by 300, the step after 2147483600 would be 2147483900, beyond 32 bits. A sum that
	// wrapped to a negative number would look smaller than the last value, and the sequence would
	// go on.
	struct {
		std::vector<std::string> args;
		std::string out;
		bool same_as_gnu;
	} cases[] = {
		{{"3"}, lines({1, 2, 3}), true},
		{{"0"}, "", true},
		{{"-1"}, "", true},
		{{"2", "5"}, lines({2, 3, 4, 5}), true},
		{{"5", "2"}, "", true},
		{{"5", "-2", "1"}, lines({5, 3, 1}), true},
		{{"-3", "2", "3"}, lines({-3, -1, 1, 3}), true},
		{{"1", "3", "2"}, lines({1}), true},
		{{"1", "-1", "3"}, "", true},
		{{"7", "7"}, lines({7}), true},
		// Near the ends of the 32-bit range the next step leaves the sequence.
		{{"2147483000", "300", "2147483647"}, lines({2147483000, 2147483300, 2147483600}), true},
		{{"2147483646", "2147483647"}, lines({2147483646, 2147483647}), true},
		{{"-2147483000", "-300", "-2147483648"}, lines({-2147483000, -2147483300, -2147483600}), true},
		{{"-2147483648", "2147483647", "2147483647"}, lines({-2147483648LL, -1, 2147483646}), true},
		{{"2147483647", "-2147483648", "-2147483648"}, lines({2147483647, -1}), true},
		// An increment of 0 prints nothing (GNU refuses it).
		{{"1", "0", "5"}, "", false},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {"seq"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_result r = px_run(argv);
		// An empty sequence is a success as well: "5 2" prints nothing and exits 0.
		EXPECT_EQ(r.status, 0) << describe(c.args) << r.err;
		EXPECT_EQ(r.out, c.out) << describe(c.args);
		if (c.same_as_gnu && can_compare("/usr/bin/seq")) {
			EXPECT_EQ(run_peer("/usr/bin/seq", argv).out, c.out) << "GNU " << describe(c.args);
		}
	}
}

TEST(Seq, Errors)
{
	// Numbers outside 32 bits must be refused, not cut down: 4294967297 is 2^32 + 1, which would
	// turn into an increment of 1 and print 1, 2, 3.
	struct {
		std::vector<std::string> argv;
		std::string err; // a part of standard error
	} cases[] = {
		{{"seq"}, "Usage: seq [first [increment]] last"},
		{{"seq", "1", "2", "3", "4"}, "Usage: seq"},
		{{"seq", "abc"}, "seq: invalid number 'abc'"},
		{{"seq", "1", "2x"}, "seq: invalid number '2x'"},
		{{"seq", "2147483648"}, "seq: "},
		{{"seq", "1", "4294967297", "3"}, "seq: "},
		{{"seq", "-2147483649", "1"}, "seq: "},
		// Out of range numbers are named with their sign.
		{{"seq", "-2147483649"}, "seq: number -2147483649 is not in -2147483648..2147483647 range\n"},
		{{"seq", "1", "-99999999999999999999", "3"}, "seq: number -99999999999999999999 is not in"},
	};
	for (const auto &c : cases) {
		run_result r = px_run(c.argv);
		EXPECT_EQ(r.status, 1) << describe(c.argv);
		// No part of a sequence may appear before all arguments have been checked.
		EXPECT_EQ(r.out, "") << describe(c.argv);
		EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(c.argv) << r.err;
	}
	EXPECT_EQ(run_to_full({"seq", "3"}).status, 255);
}

// ---- sleep, sync, true, false ------------------------------------------

long long monotonic_ms()
{
	// The monotonic clock is used because setting the system time during a sleep would distort the
	// measured wait.
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// Rounding down to milliseconds can't make a full second look shorter: both readings are
	// rounded alike, so their difference is still at least 1000.
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Option errors name the applet, however it was started.
TEST(Options, ErrorsNameTheApplet)
{
	temp_dir d;
	for (const char *applet : {"ls", "grep", "cp"}) {
		// The link's full path is also passed as argv[0], yet the message must start with the bare
		// name, "ls" and not the directory before it.
		std::string path = d.path + "/" + applet;
		ASSERT_EQ(symlink(px_binary().c_str(), path.c_str()), 0);
		run_options o;
		o.exe = path;
		o.wrapper = px_binfmt_wrapper();
		run_result r = px_run({path, "-Z"}, o);
		// Only the first line is compared, so text after it doesn't matter. If there is no
		// newline, npos + 1 wraps to 0, the substring is empty and the check fails.
		EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
			std::string(applet) + ": invalid option -- 'Z'\n") << r.err;
		EXPECT_NE(r.status, 0);
	}
}

TEST(Sleep, WaitsAndChecksItsArgument)
{
	long long t0 = monotonic_ms();
	EXPECT_EQ(px_run({"sleep", "0"}).status, 0);
	long long t1 = monotonic_ms();
	EXPECT_EQ(px_run({"sleep", "1"}).status, 0);
	long long t2 = monotonic_ms();
	// The measured time includes starting the process, so the one-second sleep has only a lower
	// bound. The run with 0 shows that this overhead stays under a second.
	EXPECT_GE(t2 - t1, 1000);
	EXPECT_LT(t1 - t0, 1000);

	struct {
		std::vector<std::string> argv;
		// Looked for as a part of standard error. For 4294967296, which is 2^32, the status
		// matters most: cut to 32 bits it would be 0, and sleep would return at once with success.
		std::string err;
	} cases[] = {
		{{"sleep"}, "Usage: sleep N"},
		{{"sleep", "1", "2"}, "Usage: sleep N"},
		{{"sleep", "x"}, "sleep: invalid number 'x'\n"},
		{{"sleep", "-1"}, "sleep: invalid number '-1'\n"},
		{{"sleep", "4294967296"}, "sleep: "},
	};
	for (const auto &c : cases) {
		run_result r = px_run(c.argv);
		EXPECT_EQ(r.status, 1) << describe(c.argv);
		EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(c.argv) << r.err;
	}
}

TEST(Small, TrueFalseSync)
{
	struct {
		std::vector<std::string> argv;
		int status;
		std::string err;
	} cases[] = {
		{{"true"}, 0, ""},
		{{"true", "ignored", "-x"}, 0, ""},
		{{"false"}, 1, ""},
		{{"false", "-x"}, 1, ""},
		{{"sync"}, 0, ""},
		{{"sync", "now"}, 0, "sync: ignoring all arguments\n"},
	};
	for (const auto &c : cases) {
		run_result r = px_run(c.argv);
		EXPECT_EQ(r.status, c.status) << describe(c.argv);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.err);
	}
}

// ---- tty ---------------------------------------------------------------

TEST(Tty, NamesTheTerminal)
{
	run_options opts;
	opts.no_stdin = true;
	run_result r = px_run({"tty"}, opts);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "not a tty\n");
	if (can_compare("/usr/bin/tty")) {
		run_result g = run_peer("/usr/bin/tty", {"tty"}, opts);
		EXPECT_EQ(g.status, 1);
		EXPECT_EQ(g.out, r.out);
	}
	r = px_run({"tty", "extra"}, opts);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tty: ignoring all arguments\n");
	// 2 marks a failed write, which keeps it apart from 1, the answer for an input that is no
	// terminal.
	EXPECT_EQ(run_to_full({"tty"}).status, 2);

	r = px_run_pty({"tty"}, {});
	EXPECT_EQ(r.status, 0);
	// rfind with position 0 can match only at the start, so this is a prefix test. The number of
	// the terminal changes from run to run.
	EXPECT_EQ(r.out.rfind("/dev/pts/", 0), 0u) << r.out;
	// The program writes a plain "\n"; the terminal's output processing turns it into "\r\n".
	EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
}

// ---- nohup -------------------------------------------------------------

const char nohup_script[] =
	"echo out; echo err >&2; test -t 0 || echo stdin-not-tty; kill -HUP $$; echo survived";

TEST(Nohup, TerminalOutputGoesToNohupOut)
{
	temp_dir d;
	run_options opts;
	opts.cwd = d.path;
	// The script sends SIGHUP to its own shell, which would die by default. An ignored signal
	// stays ignored across exec, so "survived" shows that nohup set this before starting the
	// command. "stdin-not-tty" shows that the terminal was taken away as input.
	run_result r = px_run_pty({"nohup", "sh", "-c", nohup_script}, {}, opts);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out, "nohup: appending to nohup.out\r\n");
	std::string file = d.path + "/nohup.out";
	EXPECT_EQ(px_read_file(file), "out\nerr\nstdin-not-tty\nsurvived\n");
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	// The mask drops the file type and keeps the permission bits: the owner alone can read the
	// saved output.
	EXPECT_EQ(st.st_mode & 07777, 0600u);

	// Appends, and passes the command's status on.
	r = px_run_pty({"nohup", "sh", "-c", "echo again; exit 3"}, {}, opts);
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(px_read_file(file), "out\nerr\nstdin-not-tty\nsurvived\nagain\n");
}

TEST(Nohup, HomeWhenTheDirectoryIsNotWritable)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to run as another user";
	temp_dir cwd, home;
	// 0755 lets nobody enter the directory but not create a file in it, which is what forces the
	// fallback to HOME.
	chmod(cwd.path.c_str(), 0755);
	chmod(home.path.c_str(), 0755);
	// 65534 must be the id of the user nobody on this system; otherwise the home directory would
	// not be writable either.
	ASSERT_EQ(chown(home.path.c_str(), 65534, 65534), 0);
	run_options opts;
	opts.cwd = cwd.path;
	opts.as_user = "nobody";
	opts.env = {"HOME=" + home.path};
	run_result r = px_run_pty({"nohup", "sh", "-c", "echo in-home"}, {}, opts);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out, "nohup: appending to " + home.path + "/nohup.out\r\n");
	EXPECT_EQ(px_read_file(home.path + "/nohup.out"), "in-home\n");

	// Nowhere to write: fails rather than running with no standard output.
	opts.clear_env = true;
	// HOME is left out on purpose so that there is no second place to try. PATH stays so that sh
	// can be looked up.
	opts.env = {"PATH=/usr/bin:/bin"};
	r = px_run_pty({"nohup", "sh", "-c", "echo lost"}, {}, opts);
	EXPECT_EQ(r.status, 127);
	EXPECT_EQ(r.out, "nohup: can't open 'nohup.out': Permission denied\r\n");
}

TEST(Nohup, RedirectedOutputIsDiscarded)
{
	temp_dir d;
	run_options opts;
	opts.cwd = d.path;
	// With its output thrown away, the command can only prove that it outlived the signal by
	// writing a file, so the marker comes after the kill.
	run_result r = px_run({"nohup", "sh", "-c", "echo out; echo err >&2; kill -HUP $$; echo survived >marker"}, opts);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(px_read_file(d.path + "/marker"), "survived\n");
	// access() must fail here: nohup.out is not created when the output is no terminal.
	EXPECT_NE(access((d.path + "/nohup.out").c_str(), F_OK), 0);

	r = px_run({"nohup"}, opts);
	EXPECT_EQ(r.status, 127);
	EXPECT_NE(r.err.find("Usage: nohup COMMAND [ARGS]"), std::string::npos) << r.err;
	// 127 stands for a usage error and for a command that was not found alike, whereas 5 below is
	// the command's own status.
	EXPECT_EQ(px_run({"nohup", "no-such-command"}, opts).status, 127);
	EXPECT_EQ(px_run({"nohup", "sh", "-c", "exit 5"}, opts).status, 5);
}

} // namespace
