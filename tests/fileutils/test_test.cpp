// test, [ and [[ against GNU test where they agree, and the shared
// evaluator called in-process as the shell calls it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>
#include <string>
#include <vector>

#include "fileutils/px_builtins.h"
#include "tests/support/run.h"

namespace {

// Drives test, [ and [[ from tables of words and expected results. run_cases puts the program name
// in front of a row, replaces the '@' paths, runs it as a child process and, for rows marked as
// agreeing, repeats the run with GNU's program. File tests take their paths from file_fixture,
// which needs root, so those tests skip before building it. The last test calls px_test directly
// in this process, where an error has to come back as a return value.
struct test_case {
	std::vector<std::string> args; // a leading '@' stands for the fixture directory
	int status;
	const char *err;   // exact standard error, or null for none
	bool same_as_gnu;  // GNU test gives the same status
};

struct fixture_dir {
	std::string path = px_make_temp_dir();
	// Removes the tree also when a test returns early, as AccessRule does without setpriv.
	~fixture_dir() { px_remove_tree(path); }
};

// With dir "/tmp/x", "@/reg" becomes "/tmp/x/reg". The empty check comes first because empty
// operands are common in these tables, and they must pass through as they are.
std::vector<std::string> expand(const std::vector<std::string> &args, const std::string &dir)
{
	std::vector<std::string> out;
	for (const std::string &a : args)
		out.push_back(!a.empty() && a[0] == '@' ? dir + a.substr(1) : a);
	return out;
}

// Callers pass the words before expansion, so messages show "@/reg" and not a directory name that
// changes with each run.
std::string describe(const std::vector<std::string> &args)
{
	std::string s;
	for (const std::string &a : args)
		s += "'" + a + "' ";
	return s;
}

// Runs each case as `name ARGS`, and beside GNU's program where they agree.
void run_cases(const char *name, const char *gnu, const std::vector<test_case> &cases,
	const std::string &dir = "", run_options opts = {})
{
	for (const test_case &c : cases) {
		// The name goes in as argv[0], which decides whether a closing bracket is required.
		std::vector<std::string> argv = {name};
		for (const std::string &a : expand(c.args, dir))
			argv.push_back(a);
		run_result r = px_run(argv, opts);
		// EXPECT and not ASSERT, so one failing row does not hide the rows after it.
		EXPECT_EQ(r.status, c.status) << name << " " << describe(c.args) << r.err;
		EXPECT_EQ(r.err, c.err ? c.err : "") << describe(c.args);
		EXPECT_EQ(r.out, "");
		if (c.same_as_gnu && gnu) {
			// A copy, so that exe set for GNU does not leak into the next row's run of our
			// program. A null gnu skips the comparison for the whole table.
			run_options g = opts;
			g.exe = gnu;
			EXPECT_EQ(px_run(argv, g).status, c.status) << "GNU " << name << " " << describe(c.args);
		}
	}
}

// The number of words decides before their meaning does. A single word is true if not empty, even
// "!" or "-n", and three words with a binary operator in the middle are a comparison, so "-f = -f"
// compares two strings and looks at no file. Status 2 marks a bad expression, apart from 1 for
// false.
TEST(Test, ArgumentCountsAndGrammar)
{
	run_cases("test", "/usr/bin/test", {
		{{}, 1, nullptr, true},
		{{""}, 1, nullptr, true},
		{{"-n"}, 0, nullptr, true},
		{{"!"}, 0, nullptr, true},
		{{"-a"}, 0, nullptr, true},
		{{"!", ""}, 0, nullptr, true},
		{{"!", "x"}, 1, nullptr, true},
		{{"-z", ""}, 0, nullptr, true},
		{{"-n", ""}, 1, nullptr, true},
		{{"-f", "=", "-f"}, 0, nullptr, true},
		{{"-o", "!=", "-a"}, 0, nullptr, true},
		{{"!", "!", "x"}, 0, nullptr, true},
		{{"!", "a", "=", "a"}, 1, nullptr, true},
		{{"!", "a", "=", "b"}, 0, nullptr, true},
		{{"(", "a", ")"}, 0, nullptr, true},
		{{"(", "", ")"}, 1, nullptr, true},
		{{"a", "-a", "b"}, 0, nullptr, true},
		{{"a", "-a", ""}, 1, nullptr, true},
		{{"", "-o", "b"}, 0, nullptr, true},
		// -a binds tighter: a or (b and "").
		{{"a", "-o", "b", "-a", ""}, 0, nullptr, true},
		{{"", "-a", "b", "-o", "c"}, 0, nullptr, true},
		{{"!", "", "-a", "x"}, 0, nullptr, true},
		{{"(", "a", "=", "b", "-o", "c", "=", "c", ")", "-a", "d"}, 0, nullptr, true},
		{{"(", "1", "=", "1"}, 2, "test: closing paren expected\n", true},
		{{"1", "=", "1", "extra"}, 2, "test: extra: unknown operand\n", true},
		{{"a", "-a"}, 2, "test: argument expected\n", true},
		{{"x", "-a", "-n"}, 2, "test: -n: argument expected\n", false},
		{{"x", "-o", "y", "="}, 2, "test: =: argument expected\n", true},
		{{"(", ")"}, 2, "test: closing paren expected\n", true},
		// Words after a direct comparison under a leading "!" are ignored.
		{{"!", "a", "=", "b", "junk"}, 0, nullptr, false},
	});
}

// The -gt row with 2 and 10 is false as numbers although "2" sorts after "10" as text. The < and >
// operators do compare text, by character code: "B" is 66 and "a" 97, so B comes first.
TEST(Test, StringsAndIntegers)
{
	run_cases("test", "/usr/bin/test", {
		{{"abc", "=", "abc"}, 0, nullptr, true},
		{{"abc", "==", "abc"}, 0, nullptr, true},
		{{"abc", "!=", "abd"}, 0, nullptr, true},
		{{"abc", "<", "abd"}, 0, nullptr, false},
		{{"b", ">", "abc"}, 0, nullptr, false},
		{{"B", "<", "a"}, 0, nullptr, false},
		{{"5", "-eq", "5"}, 0, nullptr, true},
		{{"5", "-ne", "5"}, 1, nullptr, true},
		{{"-3", "-lt", "2"}, 0, nullptr, true},
		{{"2", "-le", "2"}, 0, nullptr, true},
		{{"2", "-gt", "10"}, 1, nullptr, true},
		{{"10", "-ge", "2"}, 0, nullptr, true},
		{{" 7", "-eq", "+7"}, 0, nullptr, true},
		{{"007", "-eq", "7"}, 0, nullptr, true},
		{{"2147483647", "-gt", "-2147483648"}, 0, nullptr, true},
		{{"a", "=", "a", "-a", "1", "-lt", "2"}, 0, nullptr, true},
		{{"abc", "-eq", "1"}, 2, "test: abc: bad number\n", true},
		{{"1", "-eq", "1x"}, 2, "test: 1x: bad number\n", true},
		{{"1", "-eq"}, 2, "test: -eq: argument expected\n", true},
		// Numbers are 32-bit here, on every target.
		{{"99999999999", "-gt", "1"}, 2, "test: 99999999999: out of range\n", false},
		{{"2147483648", "-eq", "0"}, 2, "test: 2147483648: out of range\n", false},
		{{"1", "-eq", "-2147483649"}, 2, "test: -2147483649: out of range\n", false},
		// An empty operand reads as 0, trailing blanks are allowed.
		{{"", "-eq", "0"}, 0, nullptr, false},
		{{"3 ", "-eq", "3"}, 0, nullptr, false},
	});
}

TEST(Test, Brackets)
{
	// The closing word is taken off before the rest is judged. "]" alone leaves nothing, which is
	// false, and "-n ]" leaves the single word -n, which is true.
	run_cases("[", "/usr/bin/[", {
		{{"1", "-eq", "1", "]"}, 0, nullptr, true},
		{{"1", "-eq", "2", "]"}, 1, nullptr, true},
		{{"]"}, 1, nullptr, true},
		{{"-n", "]"}, 0, nullptr, true},
		{{"1", "-eq", "1"}, 2, "[: missing ]\n", true},
		{{}, 2, "[: missing ]\n", true},
		{{"a", "]]"}, 2, "[: missing ]\n", true},
	});
	// No GNU program is given for [[, so these rows stand on their own. Each form accepts just its
	// own closing word.
	run_cases("[[", nullptr, {
		{{"1", "-eq", "1", "]]"}, 0, nullptr, false},
		{{"a", "=", "b", "]]"}, 1, nullptr, false},
		{{"1", "-eq", "1", "]"}, 2, "[[: missing ]]\n", false},
		{{}, 2, "[[: missing ]]\n", false},
	});
	// The command name counts by its last path component.
	run_result r = px_run({"/usr/local/bin/[", "x"});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("missing ]\n"), std::string::npos) << r.err;
	// With the bracket closed, the remaining x is a single non-empty word and so true.
	EXPECT_EQ(px_run({"/usr/local/bin/[", "x", "]"}).status, 0);
}

// Builds one file for each property the tables ask about. The directory is a member, so it exists
// before the constructor body runs and is removed with the fixture. Setting owners and making
// device nodes needs root, which the callers check first.
struct file_fixture {
	fixture_dir dir;
	file_fixture()
	{
		std::string d = dir.path;
		px_write_file(d + "/reg", "data");
		px_write_file(d + "/empty", "");
		px_write_file(d + "/ro", "x");
		chmod((d + "/ro").c_str(), 0444);
		px_write_file(d + "/exec", "x");
		// Execute for the owner alone: root passes -x on it, nobody does not.
		chmod((d + "/exec").c_str(), 0100);
		px_write_file(d + "/noexec", "x");
		chmod((d + "/noexec").c_str(), 0644);
		px_write_file(d + "/private", "x");
		chmod((d + "/private").c_str(), 0600);
		px_write_file(d + "/group", "x");
		chown((d + "/group").c_str(), 0, 4242);
		// Read for group 4242 and nothing for anyone else, so access depends on membership of that
		// group.
		chmod((d + "/group").c_str(), 0040);
		px_write_file(d + "/nogroup", "x");
		chown((d + "/nogroup").c_str(), 0, 65534);
		chmod((d + "/nogroup").c_str(), 0070);
		px_write_file(d + "/others", "x");
		chmod((d + "/others").c_str(), 0007);
		px_write_file(d + "/group_denies", "x");
		chown((d + "/group_denies").c_str(), 0, 65534);
		// The owner and others have full access but group 65534 has none. A member of that group
		// must be refused, even though the bits for others would let it in.
		chmod((d + "/group_denies").c_str(), 0707);
		px_write_file(d + "/suid", "x");
		chmod((d + "/suid").c_str(), 04755);
		px_write_file(d + "/sgid", "x");
		chmod((d + "/sgid").c_str(), 02755);
		mkdir((d + "/sticky").c_str(), 01777);
		// mkdir's mode is reduced by the umask, 01777 becoming 01755 under 022, so chmod sets the
		// exact bits afterwards.
		chmod((d + "/sticky").c_str(), 01777);
		mkdir((d + "/dir").c_str(), 0755);
		// The target is relative and resolves from the link's own directory. "nothing" is not
		// created, which leaves the second link dangling.
		symlink("reg", (d + "/link").c_str());
		symlink("nothing", (d + "/dangling").c_str());
		// A second name for the same inode, so -ef must call the two the same file.
		link((d + "/reg").c_str(), (d + "/hard").c_str());
		mkfifo((d + "/fifo").c_str(), 0644);
		mknod((d + "/chr").c_str(), S_IFCHR | 0644, makedev(1, 3));
		mknod((d + "/blk").c_str(), S_IFBLK | 0644, makedev(7, 0));
		int s = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof sun.sun_path, "%s/sock", d.c_str());
		// bind() creates the socket's name in the file system, and it stays after close(), which
		// is what -S needs.
		bind(s, (struct sockaddr *)&sun, sizeof sun);
		close(s);
		px_write_file(d + "/old", "x");
		px_write_file(d + "/new", "x");
		// Fixed times 100 seconds apart, because two files written one after the other could carry
		// the same time stamp.
		struct utimbuf old_t = {1000000000, 1000000000}, new_t = {1000000100, 1000000100};
		utime((d + "/old").c_str(), &old_t);
		utime((d + "/new").c_str(), &new_t);
		// Other users need search permission on the directory to reach the files; without it the
		// rows run as nobody would fail for the wrong reason.
		chmod(d.c_str(), 0755);
	}
};

TEST(Test, FileTypesAndTimes)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root (device nodes, owners)";
	file_fixture f;
	// Links are followed except by -h and -L: the dangling link exists for -L but not for -e, and
	// -f on a link to reg is true. -G on the file of group 4242 is false, since the group must be
	// the caller's effective one.
	run_cases("test", "/usr/bin/test", {
		{{"-e", "@/reg"}, 0, nullptr, true},
		{{"-e", "@/missing"}, 1, nullptr, true},
		{{"-f", "@/reg"}, 0, nullptr, true},
		{{"-f", "@/dir"}, 1, nullptr, true},
		{{"-f", "@/link"}, 0, nullptr, true},
		{{"-d", "@/dir"}, 0, nullptr, true},
		{{"-c", "@/chr"}, 0, nullptr, true},
		{{"-c", "@/blk"}, 1, nullptr, true},
		{{"-b", "@/blk"}, 0, nullptr, true},
		{{"-p", "@/fifo"}, 0, nullptr, true},
		{{"-S", "@/sock"}, 0, nullptr, true},
		{{"-S", "@/fifo"}, 1, nullptr, true},
		{{"-h", "@/link"}, 0, nullptr, true},
		{{"-L", "@/dangling"}, 0, nullptr, true},
		{{"-e", "@/dangling"}, 1, nullptr, true},
		{{"-h", "@/reg"}, 1, nullptr, true},
		{{"-u", "@/suid"}, 0, nullptr, true},
		{{"-u", "@/sgid"}, 1, nullptr, true},
		{{"-g", "@/sgid"}, 0, nullptr, true},
		{{"-k", "@/sticky"}, 0, nullptr, true},
		{{"-k", "@/dir"}, 1, nullptr, true},
		{{"-s", "@/reg"}, 0, nullptr, true},
		{{"-s", "@/empty"}, 1, nullptr, true},
		{{"-s", "@/missing"}, 1, nullptr, true},
		{{"-O", "@/reg"}, 0, nullptr, true},
		{{"-G", "@/reg"}, 0, nullptr, true},
		{{"-G", "@/group"}, 1, nullptr, true},
		{{"@/new", "-nt", "@/old"}, 0, nullptr, true},
		{{"@/old", "-nt", "@/new"}, 1, nullptr, true},
		{{"@/old", "-ot", "@/new"}, 0, nullptr, true},
		{{"@/reg", "-ef", "@/hard"}, 0, nullptr, true},
		{{"@/reg", "-ef", "@/link"}, 0, nullptr, true},
		{{"@/reg", "-ef", "@/empty"}, 1, nullptr, true},
		// A file that cannot be examined makes the comparison false (GNU
		// compares against the one that exists).
		{{"@/new", "-nt", "@/missing"}, 1, nullptr, false},
		{{"@/missing", "-ot", "@/new"}, 1, nullptr, false},
		{{"@/missing", "-ef", "@/missing"}, 1, nullptr, true},
		{{"-f", "@/reg", "-a", "-d", "@/dir"}, 0, nullptr, true},
		{{"!", "-d", "@/reg"}, 0, nullptr, true},
	}, f.dir.path);
}

// The permission bits decide, with root reading and writing anything and
// executing what has any execute bit.
TEST(Test, AccessRule)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root";
	file_fixture f;
	// Root may write the 0444 file, but -x still wants an execute bit somewhere: 0100 is enough
	// and 0644 is not.
	run_cases("test", "/usr/bin/test", {
		{{"-w", "@/ro"}, 0, nullptr, true},
		{{"-r", "@/others"}, 0, nullptr, true},
		{{"-x", "@/noexec"}, 1, nullptr, true},
		{{"-x", "@/exec"}, 0, nullptr, true},
		{{"-x", "@/dir"}, 0, nullptr, true},
		{{"-r", "@/missing"}, 1, nullptr, true},
	}, f.dir.path);

	run_options nobody;
	nobody.as_user = "nobody";
	// One class of bits applies: the owner's, else the group's, else the others'. Mode 0070 with
	// nobody's own group grants read and write, while the 0040 file of group 4242 leaves nobody
	// with the empty bits for others.
	run_cases("test", "/usr/bin/test", {
		{{"-r", "@/reg"}, 0, nullptr, true},
		{{"-w", "@/reg"}, 1, nullptr, true},
		{{"-r", "@/private"}, 1, nullptr, true},
		{{"-x", "@/exec"}, 1, nullptr, true},
		{{"-x", "@/suid"}, 0, nullptr, true},
		{{"-r", "@/group"}, 1, nullptr, true},
		{{"-r", "@/nogroup"}, 0, nullptr, true},
		{{"-w", "@/nogroup"}, 0, nullptr, true},
		{{"-r", "@/others"}, 0, nullptr, true},
		{{"-r", "@/group_denies"}, 1, nullptr, true}, // the group's bits, not the others'
		{{"-O", "@/reg"}, 1, nullptr, true},
	}, f.dir.path, nobody);

	// A supplementary group grants its bits.
	run_options member;
	// Runs with user and group 65534 and 4242 as the one supplementary group. That group's 0040
	// allows reading but not writing, and -G stays false because it compares the effective group.
	member.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--groups=4242"};
	// setpriv may not be installed; the rows above have been checked by then, so the test just
	// ends.
	if (access("/usr/bin/setpriv", X_OK) != 0)
		return;
	run_cases("test", "/usr/bin/test", {
		{{"-r", "@/group"}, 0, nullptr, true},
		{{"-w", "@/group"}, 1, nullptr, true},
		{{"-G", "@/group"}, 1, nullptr, true},
	}, f.dir.path, member);
}

TEST(Test, TerminalDescriptor)
{
	// 99 stands for a number with no open descriptor behind it, which is false and not an error. A
	// word that is no number is an error.
	run_cases("test", "/usr/bin/test", {
		{{"-t", "0"}, 1, nullptr, true},
		{{"-t", "99"}, 1, nullptr, true},
		{{"-t", "zero"}, 2, "test: zero: bad number\n", true},
	});
	// On a pseudo-terminal the three standard descriptors are all terminals.
	for (const char *fd : {"0", "1", "2"})
		EXPECT_EQ(px_run_pty({"test", "-t", fd}, {}).status, 0) << fd;
	EXPECT_EQ(px_run_pty({"test", "-t", "7"}, {}).status, 1);
}

// As the shell's built-ins call it: in this process, several times, with
// errors returned instead of ending the process.
TEST(Test, SharedEvaluator)
{
	// Taking the words by value gives writable strings that live until px_test returns. The count
	// leaves out the closing null pointer, as for a program's argc.
	auto call = [](std::vector<std::string> words) {
		std::vector<char *> argv;
		for (std::string &w : words)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		return px_test((int)words.size(), argv.data());
	};
	// The failing calls come first on purpose: state left over from an error in this process would
	// spoil the valid ones after them.
	EXPECT_EQ(call({"test", "abc", "-eq", "1"}), 2);
	EXPECT_EQ(call({"test", "(", "x"}), 2);
	EXPECT_EQ(call({"[", "x"}), 2);
	EXPECT_EQ(call({"[", "x", "]"}), 0);
	EXPECT_EQ(call({"/usr/bin/[[", "x", "]]"}), 0);
	EXPECT_EQ(call({"test", "1", "-lt", "2", "-a", "b", "<", "c"}), 0);
	EXPECT_EQ(call({"test", "-d", "/"}), 0);
	EXPECT_EQ(call({"test", "-r", "/"}), 0);
	EXPECT_EQ(call({"test", "-x", "/"}), 0);
	EXPECT_EQ(call({"test", "!", "-d", "/"}), 1);
	EXPECT_EQ(call({"test"}), 1);
	// With a count of 0 there is no name to look at, since argv[0] is null. The result is plain
	// false, as for test without operands.
	std::vector<char *> empty = {nullptr};
	EXPECT_EQ(px_test(0, empty.data()), 1);
}

} // namespace
