// grep: selection, output forms and exit statuses against GNU grep; -o, -F
// and the recursive walk where this grep defines its own behaviour.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <algorithm>

#include "tests/support/fileutils_fs.h"

namespace {

struct grep_fixture {
	fu_temp_dir dir;
	grep_fixture()
	{
		px_write_file(dir / "one", "alpha\nbeta\ngamma\nalphabet\n\nBETA\n");
		px_write_file(dir / "two", "delta\nbeta max\nomega");
		px_write_file(dir / "three", "nothing here\n");
		px_write_file(dir / "pats", "gam\n^del\n");
		px_write_file(dir / "dots", "a.c\nabc\nA.C\n");
		px_write_file(dir / "high", "caf\xc3\xa9\n\xff\xfe bytes\nplain\n");
		// Bytes that differ from a letter's or from each other only in bit 5.
		px_write_file(dir / "punct", "`\n@\n{\n[\n~\n^x\n_\n\x7f\n}\n]\n1-2\nA_b\n\xe9\xc9\n");
		px_write_file(dir / "many", "alp\nmax\nomeg\nzzz\nBeT\nga.ma\n");
		px_write_file(dir / "he", "ushers\n");
		px_write_file(dir / "nul", std::string("ab\0zebra\nzebra\0x\nZEBRA\n", 22));
		// More than one buffer of lines, and one line longer than the buffer.
		std::string text;
		for (int i = 0; i < 6000; i++)
			text += "line " + std::to_string(i) + " word\n";
		text += std::string(100000, 'a') + "Zebra\nlast zebra";
		px_write_file(dir / "long", text);
	}
};

struct grep_case {
	std::vector<std::string> args;
	std::string input;
};

// Everything here behaves as GNU grep does (basic regular expressions).
const grep_case common_cases[] = {
	{{"beta", "one"}, ""},
	// A pattern of several lines is one pattern per line.
	{{"-e", "beta\ngam", "one"}, ""},
	{{"-c", "alpha\nzzz\nph", "one"}, ""},
	{{"-c", "-e", "beta\n", "one"}, ""},
	{{"-F", "-e", "ta\nmm", "-e", "zz", "one"}, ""},
	{{"beta", "one", "two"}, ""},
	{{"-n", "a", "one", "two"}, ""},
	{{"-v", "a", "one"}, ""},
	{{"-c", "beta", "one", "two", "three"}, ""},
	{{"-c", "-n", "beta", "one"}, ""},
	{{"-l", "a", "one", "two", "three"}, ""},
	{{"-L", "alpha", "one", "two", "three"}, ""},
	{{"-h", "beta", "one", "two"}, ""},
	{{"-H", "beta", "one"}, ""},
	{{"-i", "beta", "one"}, ""},
	{{"-i", "-c", "B.TA", "one"}, ""},
	{{"-e", "alpha", "-e", "omega", "one", "two"}, ""},
	{{"-f", "pats", "one", "two"}, ""},
	{{"-f", "pats", "-e", "beta", "one", "two"}, ""},
	{{"^al.*t$", "one"}, ""},
	{{"a\\{2\\}", "one"}, ""},
	{{"\\(al\\).*\\1", "one"}, ""},
	{{"a|b", "one"}, ""},
	{{"a+", "one"}, ""},
	{{"^$", "one"}, ""},
	{{"-n", "-v", ".", "one"}, ""},
	{{"omega", "two"}, ""},
	{{"x"}, "x1\ny\nx2\n"},
	{{"-c", "x", "-"}, "x1\ny\nx2\n"},
	{{"-H", "x", "-", "three"}, "x1\n"},
	{{"-q", "beta", "one"}, ""},
	{{"-q", "zzz", "one"}, ""},
	{{"zzz", "one"}, ""},
	{{"-s", "beta", "missing", "one"}, ""},
	{{"-s", "zzz", "missing"}, ""},
	{{"-q", "beta", "one", "missing"}, ""},
	{{"-F", "a.c", "dots"}, ""},
	{{"a.c", "dots"}, ""},
	{{"-F", "-e", "abc", "-e", ".", "dots"}, ""},
	{{"-c", "", "one"}, ""},
	{{"caf", "high"}, ""},
	{{"-c", "\xff", "high"}, ""},
	{{"-n", "pl.in", "high"}, ""},
	{{"-a", "-I", "beta", "one"}, ""},
	// Expressions whose literal parts are optional or not literal at all.
	{{"alx*pha", "one"}, ""},
	{{"alp\\{0,1\\}ha", "one"}, ""},
	{{"alpx\\{0,2\\}ha", "one"}, ""},
	{{"alph\\?a", "one"}, ""},
	{{"be\\+ta", "one"}, ""},
	{{"[]a]lpha", "one"}, ""},
	{{"[^x]eta", "one"}, ""},
	{{"[[:alpha:]]eta", "one"}, ""},
	{{"[[:upper:]]ETA", "one"}, ""},
	{{"x*beta", "one"}, ""},
	{{"*beta", "one"}, ""},
	{{"\\(al\\)pha", "one"}, ""},
	{{"alpha\\|omega", "one", "two"}, ""},
	{{"a\\.c", "dots"}, ""},
	{{"^alpha$", "one"}, ""},
	{{"-i", "AL.HA", "one"}, ""},
	{{"-i", "-n", "eTa", "one"}, ""},
	{{"-i", "-c", "", "one"}, ""},
	{{"-i", "CAF\xc3", "high"}, ""},
	{{"-i", "-e", "zz", "-e", "Bet", "one", "two"}, ""},
	{{"-i", "-c", "bEt*A", "one"}, ""},
	{{"bet\\)", "one"}, ""},
	{{"-c", "zzz\\)", "one"}, ""},
	// Literals without case: only letters fold.
	{{"-i", "@", "punct"}, ""},
	{{"-i", "{", "punct"}, ""},
	{{"-i", "~", "punct"}, ""},
	{{"-i", "_", "punct"}, ""},
	{{"-i", "}", "punct"}, ""},
	{{"-i", "-c", "\x7f", "punct"}, ""},
	{{"-i", "\xe9", "punct"}, ""},
	{{"-i", "a_B", "punct"}, ""},
	{{"-i", "-n", "1-2", "punct"}, ""},
	{{"-i", "-e", "@", "-e", "{", "-e", "_", "punct"}, ""},
	// Many patterns at once, literal and not.
	{{"-f", "many", "one", "two"}, ""},
	{{"-i", "-f", "many", "one", "two"}, ""},
	{{"-F", "-f", "many", "one", "two"}, ""},
	{{"-c", "-f", "many", "one", "two", "three"}, ""},
	{{"-v", "-n", "-f", "many", "one", "two"}, ""},
	{{"-l", "-f", "many", "one", "two", "three"}, ""},
	{{"-L", "-i", "-f", "many", "one", "two", "three"}, ""},
	{{"-q", "-f", "many", "three", "one"}, ""},
	{{"-q", "-f", "many", "three"}, ""},
	{{"-i", "-e", "ALPHA", "-e", "OMEGA", "one", "two"}, ""},
	{{"-e", "hers", "-e", "she", "-e", "he", "he"}, ""},
	{{"-e", "hex", "-e", "e", "he"}, ""},
	{{"-F", "-e", "a.c", "-e", "[x", "-e", "\\", "-e", "*", "dots"}, ""},
	{{"-c", "-e", "", "-e", "beta", "one"}, ""},
	{{"-v", "-e", "", "-e", "zz", "one"}, ""},
	{{"-F", "-c", "-e", "", "-e", "x", "one"}, ""},
	{{"-f", "-", "-"}, "gam\n"},
	// Lines across buffer boundaries.
	{{"-n", "-i", "WORD", "long"}, ""},
	{{"-n", "line 5999 ", "long"}, ""},
	{{"-c", "-i", "zebra", "long"}, ""},
	{{"-n", "-e", "line 1 ", "-e", "5998", "-e", "Zebra", "long"}, ""},
	{{"-v", "-c", "line", "long"}, ""},
	{{"-n", "5.99 w", "long"}, ""},
	{{"-n", "-i", "5.99 W", "long"}, ""},
	{{"-c", "^a*Zeb", "long"}, ""},
	{{"-l", "-e", "5998", "-e", "9995", "long", "one"}, ""},
	{{"-n", "-i", "-e", "ZEBRA", "-e", "5999 W", "-e", "INE 3 ", "long"}, ""},
	{{"-c", "-e", "aZ", "-e", "aaaZe", "-e", "t z", "long"}, ""},
	// A line is searched and printed whole, NUL bytes included.
	{{"-a", "-i", "zebra", "nul"}, ""},
	{{"-c", "zebra", "nul"}, ""},
	{{"-a", "-n", "ebr*a", "nul"}, ""},
	{{"-c", "-i", "ebr*a", "nul"}, ""},
	{{"-c", "-e", "zebra", "-e", "qq", "nul"}, ""},
	{{"-c", "-i", "-e", "zebra", "-e", "qq", "nul"}, ""},
	{{"-c", "-i", "-e", "x", "nul"}, ""},
	{{"-a", "-v", "-e", "ab", "-e", "qq", "nul"}, ""},
	{{"-a", "-o", "-e", "zeb", "-e", "qq", "nul"}, ""},
	// Empty matches print nothing, not even empty lines.
	{{"-o", "", "one"}, ""},
	{{"-o", "-n", "-H", "q*", "one", "three"}, ""},
};

TEST(Grep, AgreesWithGnuGrep)
{
	grep_fixture f;
	for (const grep_case &c : common_cases) {
		std::vector<std::string> argv{"grep"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_options o = fu_options(f.dir.path);
		o.no_stdin = c.input.empty();
		o.input = c.input;
		run_result r = px_run(argv, o);
		o.exe = "/bin/grep";
		run_result peer = px_run(argv, o);
		std::string label = ::testing::PrintToString(c.args);
		EXPECT_EQ(r.out, peer.out) << label;
		EXPECT_EQ(r.status, peer.status) << label << r.err;
	}
}

struct own_case {
	std::vector<std::string> args;
	const char *out;
	int status;
};

// Where this grep has its own rules: -o prints the one match of the pattern
// that matched, -F never folds case, -o with -v prints only the prefixes.
const own_case own_cases[] = {
	{{"-o", "b.d", "-"}, "bcd\n", 0},
	{{"-o", "a", "one"}, "a\na\na\na\n", 0},
	{{"-o", "-e", "zzz", "-e", "et.", "one"}, "eta\n", 0},
	{{"-o", "-e", "gam", "-e", "^al", "-e", "bet", "one"}, "al\nbet\ngam\nal\n", 0},
	{{"-oF", "-e", "zz", "-e", "ph", "one"}, "ph\nph\n", 0},
	{{"-oF", "ga", "one"}, "ga\n", 0},
	{{"-o", "-n", "-H", "ph", "one"}, "one:1:ph\none:4:ph\n", 0},
	{{"-o", "-i", "ALPHA", "one"}, "alpha\nalpha\n", 0},
	{{"-o", "-v", "x", "two"}, "\n\n", 0},
	{{"-o", "-v", "a", "two"}, "", 1},
	{{"-o", "-v", "-n", "a", "one"}, "5:\n6:\n", 0},
	{{"-F", "-i", "beta", "one"}, "beta\n", 0},
	{{"-F", "-i", "-c", "BETA", "one"}, "1\n", 0},
	{{"-i", "-c", "BETA", "one"}, "2\n", 0},
	{{"-H", "-h", "beta", "one"}, "beta\n", 0},
	{{"-h", "-H", "beta", "one"}, "one:beta\n", 0},
	{{"-n", "-l", "beta", "one"}, "one\n", 0},
	{{"-f", "-", "one"}, "gamma\n", 0},
	// Among many literal patterns, too, the first one given wins.
	{{"-o", "-e", "hers", "-e", "she", "-e", "he", "he"}, "hers\n", 0},
	{{"-o", "-e", "he", "-e", "hers", "he"}, "he\n", 0},
	{{"-o", "-e", "she", "-e", "hers", "he"}, "she\n", 0},
	{{"-o", "-e", "hex", "-e", "e", "he"}, "e\n", 0},
	{{"-o", "-i", "-e", "HERS", "-e", "SHE", "he"}, "hers\n", 0},
	{{"-o", "-e", "s.e", "-e", "he", "-e", "rs", "he"}, "she\n", 0},
	{{"-o", "-e", "rs", "-e", "s.e", "-e", "zz", "he"}, "rs\n", 0},
	{{"-o", "-e", "zzz", "-e", "", "-e", "ers", "he"}, "", 0},
	{{"-o", "-e", "ph", "-e", "al", "-e", "ta", "one"}, "ph\nta\nph\n", 0},
	{{"-o", "-n", "-e", "ga", "-e", "MM", "-e", "mma", "one"}, "3:ga\n", 0},
	{{"-F", "-i", "-c", "-e", "BETA", "-e", "ALPHA", "one"}, "1\n", 0},
	// After a NUL byte, too; -F still never folds case.
	{{"-F", "-c", "-i", "ZEBRA", "nul"}, "1\n", 0},
	{{"-o", "-i", "-e", "qq", "-e", "ZEB", "nul"}, "zeb\nzeb\nZEB\n", 0},
};

TEST(Grep, OwnCases)
{
	grep_fixture f;
	for (const own_case &c : own_cases) {
		std::vector<std::string> argv{"grep"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_options o = fu_options(f.dir.path);
		o.no_stdin = false;
		o.input = c.args[0] == "-f" ? "gam\n" : "abcde\n";
		run_result r = px_run(argv, o);
		std::string label = ::testing::PrintToString(c.args);
		EXPECT_EQ(r.out, c.out) << label;
		EXPECT_EQ(r.status, c.status) << label;
		EXPECT_EQ(r.err, "") << label;
	}
}

// The case-insensitive literal search at every offset, against a plain
// reference: the pattern in either case at the start, middle and end of
// lines of every length, and pieces of it that must not match.
TEST(Grep, CaseInsensitiveLiteralsAtEveryOffset)
{
	fu_temp_dir dir;
	std::string text;
	for (int len = 0; len < 40; len++) {
		for (const char *piece : {"QuIz", "quiz", "qui", "uiz", "zq", "Z", "qUzqUiZ"}) {
			std::string line(len, len % 3 ? 'x' : 'Q');
			size_t at = len ? (size_t)(len * 7) % (size_t)len : 0;
			line.insert(at, piece);
			text += line + "\n";
		}
	}
	px_write_file(dir / "text", text);
	auto lower = [](std::string s) {
		for (char &c : s)
			c = (char)tolower((unsigned char)c);
		return s;
	};
	for (const char *pattern : {"quiz", "QUIZ", "z", "Zq", "xq", "iz", "xxxxxxxxxxxxxxxxxq"}) {
		std::string expected;
		size_t start = 0, nl;
		while ((nl = text.find('\n', start)) != std::string::npos) {
			std::string line = text.substr(start, nl - start);
			if (lower(line).find(lower(pattern)) != std::string::npos)
				expected += line + "\n";
			start = nl + 1;
		}
		run_options o = fu_options(dir.path);
		run_result r = px_run({"grep", "-i", pattern, "text"}, o);
		EXPECT_EQ(r.out, expected) << pattern;
		// The same through the automaton for many patterns.
		r = px_run({"grep", "-i", "-e", pattern, "-e", "nowhere", "text"}, o);
		EXPECT_EQ(r.out, expected) << pattern;
	}
}

TEST(Grep, ErrorsAndUsage)
{
	grep_fixture f;
	run_options o = fu_options(f.dir.path);
	run_result r = px_run({"grep", "beta", "missing", "one"}, o);
	EXPECT_EQ(r.err, "grep: missing: No such file or directory\n");
	EXPECT_EQ(r.out, "one:beta\n");
	EXPECT_EQ(r.status, 2);

	r = px_run({"grep", "-s", "zzz", "missing"}, o);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 2);

	r = px_run({"grep", "a\\(", "one"}, o);
	EXPECT_EQ(r.err.rfind("grep: xregcomp: ", 0), 0u) << r.err;
	EXPECT_EQ(r.status, 2);

	// An expression is compiled when it is first tried: lines that an
	// earlier pattern matched never get to it, and an empty file neither.
	px_write_file(f.dir / "empty", "");
	r = px_run({"grep", "-e", "a", "-e", "e", "-e", "x\\(", "he"}, o);
	EXPECT_EQ(r.out, "ushers\n");
	EXPECT_EQ(r.status, 0);
	r = px_run({"grep", "-e", "x\\(", "-e", "e", "-e", "a", "he"}, o);
	EXPECT_EQ(r.err.rfind("grep: xregcomp: ", 0), 0u) << r.err;
	EXPECT_EQ(r.status, 2);
	r = px_run({"grep", "-c", "x\\(", "empty"}, o);
	EXPECT_EQ(r.out, "0\n");
	EXPECT_EQ(r.status, 1);

	r = px_run({"grep", "-f", "nopats", "one"}, o);
	EXPECT_EQ(r.err, "grep: can't open 'nopats': No such file or directory\n");
	EXPECT_EQ(r.status, 2);

	r = px_run({"grep"}, o);
	EXPECT_NE(r.err.find("Usage: grep [-HhrilLnqvsoeF] PATTERN [FILEs...]"), std::string::npos);
	EXPECT_EQ(r.status, 2);

	// A directory named without -r cannot be read as a file.
	r = px_run({"grep", "x", "."}, o);
	EXPECT_EQ(r.err, "grep: .: Is a directory\n");
	EXPECT_EQ(r.status, 2);
}

TEST(Grep, QuietStopsAtTheFirstMatch)
{
	grep_fixture f;
	// A FIFO without a writer would block: -q must never get to it.
	ASSERT_EQ(mkfifo((f.dir / "fifo").c_str(), 0600), 0);
	run_options o = fu_options(f.dir.path);
	o.timeout_ms = 5000;
	run_result r = px_run({"grep", "-q", "beta", "one", "fifo"}, o);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
}

// A tree with everything that is not a regular file: only regular files are
// searched, and links inside the tree are not followed.
struct grep_tree {
	fu_temp_dir dir;
	fu_temp_dir outside;
	grep_tree()
	{
		mkdir((dir / "t").c_str(), 0755);
		mkdir((dir / "t/sub").c_str(), 0755);
		px_write_file(dir / "t/a", "needle one\nhay\n");
		px_write_file(dir / "t/sub/b", "hay\nneedle two\n");
		px_write_file(outside / "far", "needle far away\n");
		EXPECT_EQ(mkfifo((dir / "t/fifo").c_str(), 0644), 0);
		EXPECT_EQ(symlink("/dev/zero", (dir / "t/zero").c_str()), 0);
		EXPECT_EQ(symlink((outside / "far").c_str(), (dir / "t/far").c_str()), 0);
		EXPECT_EQ(symlink(outside.path.c_str(), (dir / "t/outdir").c_str()), 0);
		EXPECT_EQ(symlink("..", (dir / "t/sub/up").c_str()), 0);
		int s = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		std::string sock = dir / "t/sock";
		if (sock.size() < sizeof(sa.sun_path)) {
			strcpy(sa.sun_path, sock.c_str());
			EXPECT_EQ(bind(s, (struct sockaddr *)&sa, sizeof sa), 0);
		}
		close(s);
		if (px_is_root()) {
			EXPECT_EQ(mknod((dir / "t/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
		}
	}
};

TEST(GrepRecursive, SearchesOnlyRegularFilesOfTheTree)
{
	grep_tree t;
	run_options o = fu_options(t.dir.path);
	o.timeout_ms = 10000;
	run_result r = px_run({"grep", "-r", "needle", "t"}, o);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.err, "");
	// The walk's order is the directory's; compare the lines as a set.
	std::vector<std::string> lines;
	size_t start = 0, nl;
	while ((nl = r.out.find('\n', start)) != std::string::npos) {
		lines.push_back(r.out.substr(start, nl - start));
		start = nl + 1;
	}
	std::sort(lines.begin(), lines.end());
	EXPECT_EQ(lines, (std::vector<std::string>{"t/a:needle one", "t/sub/b:needle two"}));
	EXPECT_EQ(r.status, 0);

	r = px_run({"grep", "-r", "-c", "needle", "t/sub"}, o);
	EXPECT_EQ(r.out, "t/sub/b:1\n");

	r = px_run({"grep", "-r", "-h", "needle", "t/sub"}, o);
	EXPECT_EQ(r.out, "needle two\n");

	r = px_run({"grep", "-r", "-l", "needle", "t/sub"}, o);
	EXPECT_EQ(r.out, "t/sub/b\n");

	r = px_run({"grep", "-r", "zzz", "t"}, o);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 1);
}

TEST(GrepRecursive, ArgumentsAreSearchedAsGiven)
{
	grep_tree t;
	run_options o = fu_options(t.dir.path);
	o.timeout_ms = 10000;
	// A link to a file, and a link to a directory, named on the command line.
	run_result r = px_run({"grep", "-r", "needle", "t/far"}, o);
	EXPECT_EQ(r.out, "needle far away\n");
	EXPECT_EQ(r.status, 0);
	r = px_run({"grep", "-r", "needle", "t/outdir"}, o);
	EXPECT_EQ(r.out, "t/outdir/far:needle far away\n");
	EXPECT_EQ(r.status, 0);

	// A FIFO named on the command line is read.
	run_options sh = fu_shell_options(t.dir.path);
	sh.timeout_ms = 10000;
	r = px_run({"sh", "-c", "echo needle in a pipe > t/fifo & \"$0\" grep -r needle t/fifo; wait",
		px_binary()}, sh);
	EXPECT_EQ(r.out, "needle in a pipe\n");
	EXPECT_EQ(r.status, 0);
}

TEST(GrepRecursive, UnreadableFileIsReported)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to run as nobody";
	grep_tree t;
	chmod(t.dir.path.c_str(), 0755);
	chmod((t.dir / "t/a").c_str(), 0);
	run_options o = fu_options(t.dir.path);
	o.as_user = "nobody";
	run_result r = px_run({"grep", "-r", "needle", "t/sub", "t/a"}, o);
	EXPECT_EQ(r.err, "grep: t/a: Permission denied\n");
	EXPECT_EQ(r.out, "t/sub/b:needle two\n");
	EXPECT_EQ(r.status, 2);

	r = px_run({"grep", "-r", "-s", "needle", "t"}, o);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 2);
}

} // namespace
