// rm, ln, mkdir, mknod, mkfifo and chmod: what they make, change and remove,
// their messages and exit statuses.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "tests/support/fileutils_fs.h"

namespace {

// lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
// set-id and sticky bits along with the permissions.
mode_t mode_of(const std::string &path)
{
	return fu_lstat(path).st_mode & 07777;
}

TEST(Rm, RemovesFilesAndTrees)
{
	fu_temp_dir work;
	fu_temp_dir outside;
	run_options o = fu_options(work.path);
	px_write_file(work / "a", "");
	px_write_file(work / "b", "");
	px_write_file(outside / "keep", "keep\n");
	ASSERT_EQ(mkdir((work / "d").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((work / "d/sub").c_str(), 0755), 0);
	px_write_file(work / "d/sub/f", "");
	// The link leads to a directory in a separate tree, so a removal that followed it would delete
	// the keep file there.
	ASSERT_EQ(symlink(outside.path.c_str(), (work / "d/out").c_str()), 0);

	// The missing name stands between two real ones, so the loss of b shows that rm goes on after
	// an error and reports it in the status at the end.
	run_result r = px_run({"rm", "a", "missing", "b"}, o);
	EXPECT_EQ(r.err, "rm: cannot remove 'missing': No such file or directory\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_FALSE(fu_exists(work / "a"));
	EXPECT_FALSE(fu_exists(work / "b"));

	r = px_run({"rm", "-f", "missing"}, o);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);

	r = px_run({"rm", "d"}, o);
	EXPECT_EQ(r.err, "rm: d: is a directory\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(fu_exists(work / "d"));

	// The link inside the tree goes; what it points to stays.
	r = px_run({"rm", "-r", "d/"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(fu_exists(work / "d"));
	EXPECT_EQ(px_read_file(outside / "keep"), "keep\n");
}

TEST(Rm, DotsAndUsage)
{
	fu_temp_dir work;
	ASSERT_EQ(mkdir((work / "d").c_str(), 0755), 0);
	run_options o = fu_options(work.path);
	// The check has to see through trailing slashes, as in d/./ and d/..//, and it holds even with
	// -f, which silences other complaints.
	for (const char *path : {".", "..", "d/.", "d/..", "d/./", "d/..//"}) {
		run_result r = px_run({"rm", "-rf", path}, o);
		EXPECT_EQ(r.err, "rm: cannot remove '.' or '..'\n") << path;
		EXPECT_EQ(r.status, 1) << path;
	}
	EXPECT_TRUE(fu_exists(work / "d"));
	// With -f an empty list of names is a success; without it the same call is a usage error.
	EXPECT_EQ(px_run({"rm", "-f"}, o).status, 0);
	EXPECT_TRUE(fu_is_usage(px_run({"rm"}, o)));
	EXPECT_TRUE(fu_is_usage(px_run({"rm", "-x", "d"}, o)));
}

TEST(Rm, AsksWithIAndTheLaterOfIAndFWins)
{
	fu_temp_dir work;
	run_options o = fu_options(work.path);
	// The prompt is answered from o.input, so standard input has to be open for these runs.
	o.no_stdin = false;
	px_write_file(work / "f", "");
	o.input = "n\n";
	run_result r = px_run({"rm", "-i", "f"}, o);
	// The prompt goes to stderr without a newline. Declining is no error: the file stays and the
	// status is 0.
	EXPECT_EQ(r.err, "rm: remove 'f'? ");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(fu_exists(work / "f"));

	// Both orders are tried on the same file. It must survive -f -i, which asks and gets the n
	// still set in o.input, so that -i -f has something to remove.
	r = px_run({"rm", "-f", "-i", "f"}, o);
	EXPECT_EQ(r.err, "rm: remove 'f'? ");
	EXPECT_TRUE(fu_exists(work / "f"));

	r = px_run({"rm", "-i", "-f", "f"}, o);
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(fu_exists(work / "f"));

	px_write_file(work / "g", "");
	// A blank before the y does not spoil the answer.
	o.input = " y\n";
	r = px_run({"rm", "-i", "g"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_FALSE(fu_exists(work / "g"));
}

// The root directory is never removed recursively.  Run as nobody and with
// -i (answered "no") so that even a failing check could remove nothing.
TEST(Rm, RefusesTheRootDirectory)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to run as nobody";
	run_options o = fu_options("/");
	o.as_user = "nobody";
	o.no_stdin = false;
	o.input = "n\nn\nn\n";
	for (const char *path : {"/", "///"}) {
		run_result r = px_run({"rm", "-ri", path}, o);
		// The text must match in full, so a prompt before the refusal would fail the test too. The
		// /// form shows that other spellings of the root are caught.
		EXPECT_EQ(r.err, "rm: it is dangerous to operate recursively on '/'\n") << path;
		EXPECT_EQ(r.status, 1);
	}
}

TEST(Ln, MakesLinks)
{
	fu_temp_dir work;
	run_options o = fu_options(work.path);
	ASSERT_EQ(mkdir((work / "dir").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((work / "other").c_str(), 0755), 0);
	px_write_file(work / "other/file", "data\n");
	px_write_file(work / "f", "f\n");

	// One argument: the link is made here, under the target's last name.
	run_result r = px_run({"ln", "-s", "other/file"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(work / "file"), "data\n");

	// A symbolic link may name a target that does not exist, while the hard link tried next needs
	// an existing one.
	r = px_run({"ln", "-s", "nowhere", "dangling"}, o);
	EXPECT_EQ(r.status, 0);
	// lstat is needed because following the link would fail.
	EXPECT_TRUE(S_ISLNK(fu_lstat(work / "dangling").st_mode));

	r = px_run({"ln", "nowhere", "hard"}, o);
	EXPECT_EQ(r.err, "ln: nowhere: No such file or directory\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_FALSE(fu_exists(work / "hard"));

	// A hard link to a link is allowed even when the link dangles.
	r = px_run({"ln", "dangling", "hard_to_link"}, o);
	EXPECT_EQ(r.status, 0) << r.err;

	// With several names the last must be a directory, and each link in it takes the last part of
	// its target's path, so other/file becomes dir/file. Equal inode numbers prove that these are
	// hard links and not copies.
	r = px_run({"ln", "f", "other/file", "dir"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(fu_lstat(work / "dir/f").st_ino, fu_lstat(work / "f").st_ino);
	EXPECT_EQ(fu_lstat(work / "dir/file").st_ino, fu_lstat(work / "other/file").st_ino);

	// Here dir/f is already a hard link to f, and without -f even that is refused.
	r = px_run({"ln", "f", "dir/f"}, o);
	EXPECT_EQ(r.err, "ln: dir/f: File exists\n");
	EXPECT_EQ(r.status, 1);

	EXPECT_TRUE(fu_is_usage(px_run({"ln"}, o)));
}

// The steps build on each other, so their order matters. In particular old2 has already become a
// link to new when the -S step moves it aside, which is why old2.bak reads as new and not as old2.
TEST(Ln, ForceBackupAndNoDereference)
{
	fu_temp_dir work;
	run_options o = fu_options(work.path);
	px_write_file(work / "new", "new\n");
	px_write_file(work / "old", "old\n");
	px_write_file(work / "old2", "old2\n");
	ASSERT_EQ(mkdir((work / "dir").c_str(), 0755), 0);
	ASSERT_EQ(symlink("dir", (work / "dlnk").c_str()), 0);

	run_result r = px_run({"ln", "-f", "new", "old"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(work / "old"), "new\n");

	// -b alone is enough to replace an existing name, since the old file is first moved to old2~.
	r = px_run({"ln", "-b", "new", "old2"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(work / "old2"), "new\n");
	EXPECT_EQ(px_read_file(work / "old2~"), "old2\n");

	r = px_run({"ln", "-s", "-b", "-S", ".bak", "new", "old2"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(S_ISLNK(fu_lstat(work / "old2").st_mode));
	EXPECT_EQ(px_read_file(work / "old2.bak"), "new\n");

	// A link to a directory is followed unless -n is given.
	r = px_run({"ln", "-s", "new", "dlnk"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	// The link dir/new holds the relative text new, which from inside dir leads back to the link
	// itself, so it can be examined by lstat but not read.
	EXPECT_TRUE(S_ISLNK(fu_lstat(work / "dir/new").st_mode));
	// With -n the name dlnk itself is replaced, and -f allows that. Reading it now reaches the new
	// file beside it.
	r = px_run({"ln", "-sfn", "new", "dlnk"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(work / "dlnk"), "new\n");
}

// With -f, a link that would take the place of the very file it is to lead
// to is refused, and the file stays; a link that only replaces another name
// of the same file is made, as GNU ln makes it.
TEST(Ln, RefusesToReplaceItsOwnTarget)
{
	// Where gnu_agrees is true the case is run a second time with /bin/ln and must give the same
	// messages and status there.
	struct {
		std::vector<std::string> args;
		const char *err;
		int status;
		bool gnu_agrees;
	} cases[] = {
		{{"-f", "p", "p"}, "ln: 'p' and 'p' are the same file\n", 1, true},
		{{"-f", "p", "./p"}, "ln: 'p' and './p' are the same file\n", 1, true},
		{{"-sf", "q", "."}, "ln: 'q' and './q' are the same file\n", 1, true},
		{{"-sf", "../q", "dir/q"}, "", 0, true},
		{{"-f", "p", "hl"}, "", 0, true},
		{{"-sf", "s", "sl"}, "", 0, true},
		// GNU ln makes s a second name of the link to s here.
		{{"-f", "sl", "s"}, "ln: 'sl' and 's' are the same file\n", 1, false},
		{{"-bf", "p", "p"}, "ln: 'p' and 'p' are the same file\n", 1, false},
	};
	for (const auto &c : cases) {
		// The second round, if there is one, runs the peer. Each round builds its own tree,
		// because a link that succeeds changes it.
		for (int peer = 0; peer < (c.gnu_agrees ? 2 : 1); peer++) {
			fu_temp_dir work;
			px_write_file(work / "p", "p\n");
			px_write_file(work / "q", "q\n");
			px_write_file(work / "s", "s\n");
			ASSERT_EQ(mkdir((work / "dir").c_str(), 0755), 0);
			ASSERT_EQ(symlink("s", (work / "sl").c_str()), 0);
			// hl is a second name of p, and sl is a symbolic link to s. Replacing either takes
			// away only a name, so the data stays reachable. In contrast, q replaced by a link to
			// q would lead to itself and its data would be lost.
			ASSERT_EQ(link((work / "p").c_str(), (work / "hl").c_str()), 0);
			std::vector<std::string> argv{"ln"};
			argv.insert(argv.end(), c.args.begin(), c.args.end());
			run_options o = peer ? fu_peer_options("/bin/ln", work.path) : fu_options(work.path);
			run_result r = px_run(argv, o);
			std::string label = ::testing::PrintToString(c.args) + (peer ? " GNU" : "");
			EXPECT_EQ(r.err, c.err) << label;
			EXPECT_EQ(r.status, c.status) << label;
			// All three files are read after each case, so a lost file fails the test even when
			// message and status are right.
			EXPECT_EQ(px_read_file(work / "p"), "p\n") << label;
			EXPECT_EQ(px_read_file(work / "q"), "q\n") << label;
			EXPECT_EQ(px_read_file(work / "s"), "s\n") << label;
		}
	}
}

TEST(Mkdir, MakesDirectories)
{
	fu_temp_dir work;
	run_options o = fu_options(work.path);
	// The failing name comes last, and the two before it must have been made all the same.
	run_result r = px_run({"mkdir", "a", "b", "missing/c"}, o);
	EXPECT_EQ(r.err, "mkdir: cannot create directory 'missing/c': No such file or directory\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(fu_exists(work / "a"));
	EXPECT_TRUE(fu_exists(work / "b"));

	r = px_run({"mkdir", "a"}, o);
	EXPECT_EQ(r.err, "mkdir: cannot create directory 'a': File exists\n");
	EXPECT_EQ(r.status, 1);
	// An existing directory is no error with -p, unlike in the call just before.
	EXPECT_EQ(px_run({"mkdir", "-p", "a"}, o).status, 0);

	// Missing parents are made on the way, and doubled or trailing slashes add no empty names, so
	// a/b//c/ yields a/b/c.
	r = px_run({"mkdir", "-p", "x/y/z", "a/b//c/"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(S_ISDIR(fu_lstat(work / "x/y/z").st_mode));
	EXPECT_TRUE(S_ISDIR(fu_lstat(work / "a/b/c").st_mode));

	// A file in the way is no directory, even with -p.
	px_write_file(work / "file", "");
	r = px_run({"mkdir", "-p", "file/sub"}, o);
	EXPECT_EQ(r.status, 1);

	EXPECT_TRUE(fu_is_usage(px_run({"mkdir"}, o)));
	// The mode is checked before anything is made, so m must not exist afterwards.
	r = px_run({"mkdir", "-m", "bad", "m"}, o);
	EXPECT_EQ(r.err, "mkdir: invalid mode 'bad'\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_FALSE(fu_exists(work / "m"));
}

// Modes come out as GNU mkdir makes them.
TEST(Mkdir, ModesAgreeWithGnuMkdir)
{
	const std::vector<std::vector<std::string>> cases = {
		{"d"}, {"-m", "700", "d"}, {"-m", "u=rwx,g=rx", "d"}, {"-m", "1777", "d"},
		{"-m", "a-w", "d"}, {"-p", "-m", "700", "d/e/f"}, {"-p", "d/e"},
	};
	for (const auto &args : cases) {
		// Index 0 holds the modes made by this mkdir and index 1 those made by GNU mkdir.
		std::string modes[2];
		for (int peer = 0; peer < 2; peer++) {
			fu_temp_dir work;
			std::vector<std::string> argv{"mkdir"};
			argv.insert(argv.end(), args.begin(), args.end());
			run_options o = peer ? fu_peer_options("/bin/mkdir", work.path) : fu_options(work.path);
			run_result r = px_run(argv, o);
			EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
			// Only directories that exist are listed, so one missing on either side makes the two
			// texts differ as well. The modes appear in decimal: 0700 reads as 448 in a failure.
			for (const char *p : {"d", "d/e", "d/e/f"})
				if (fu_exists(work / p))
					modes[peer] += std::string(p) + " " + std::to_string(mode_of(work / p)) + "\n";
		}
		EXPECT_EQ(modes[0], modes[1]) << ::testing::PrintToString(args);
	}
}

TEST(Mkfifo, MakesFifos)
{
	fu_temp_dir work;
	run_options o = fu_options(work.path);
	run_result r = px_run({"mkfifo", "-m", "600", "p1", "p2"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	for (const char *p : {"p1", "p2"}) {
		EXPECT_TRUE(S_ISFIFO(fu_lstat(work / p).st_mode));
		EXPECT_EQ(mode_of(work / p), 0600u);
	}
	// p1 exists already, and p3 must still be made after that error.
	r = px_run({"mkfifo", "p1", "p3"}, o);
	EXPECT_EQ(r.err, "mkfifo: p1: File exists\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(S_ISFIFO(fu_lstat(work / "p3").st_mode));
	EXPECT_TRUE(fu_is_usage(px_run({"mkfifo"}, o)));
}

TEST(Mknod, ArgumentsAndRanges)
{
	fu_temp_dir work;
	run_options o = fu_options(work.path);
	// A fifo takes no numbers, and a device needs exactly two, so p with 1 2 and c with just 1 are
	// both usage errors, as is the unknown type x.
	for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
			{"mknod"}, {"mknod", "n"}, {"mknod", "n", "p", "1", "2"}, {"mknod", "n", "c"},
			{"mknod", "n", "c", "1"}, {"mknod", "n", "x", "1", "2"}, {"mknod", "n", "b", "1", "2", "3"}}) {
		run_result r = px_run(argv, o);
		EXPECT_TRUE(fu_is_usage(r)) << ::testing::PrintToString(argv) << r.err;
	}
	EXPECT_FALSE(fu_exists(work / "n"));

	// Linux has 12 bits for a major and 20 for a minor number, so 4095 and 1048575 are the largest
	// and these calls go one past each. The number in the message shows that the range check
	// refused it, and not the kernel for lack of rights.
	run_result r = px_run({"mknod", "n", "c", "4096", "0"}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("4096"), std::string::npos) << r.err;
	r = px_run({"mknod", "n", "c", "1", "1048576"}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("1048576"), std::string::npos) << r.err;
	EXPECT_FALSE(fu_exists(work / "n"));

	// A fifo needs no special rights, so this part runs for any user.
	r = px_run({"mknod", "-m", "640", "fifo", "p"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(S_ISFIFO(fu_lstat(work / "fifo").st_mode));
	EXPECT_EQ(mode_of(work / "fifo"), 0640u);

	// The word pipe gets as far as the attempt to make the node, which shows that it is accepted
	// as a type like p. A rejected type would give the usage text.
	r = px_run({"mknod", "fifo", "pipe"}, o);
	EXPECT_EQ(r.err, "mknod: fifo: File exists\n");
	EXPECT_EQ(r.status, 1);
}

TEST(Mknod, Devices)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to make device nodes";
	fu_temp_dir work;
	run_options o = fu_options(work.path);
	struct {
		std::vector<std::string> args;
		mode_t type;
		// major and minor are also macros in sys/sysmacros.h, but they take an argument, so a
		// plain name with no bracket after it is left alone.
		unsigned major, minor;
	} cases[] = {
		{{"null", "c", "1", "3"}, S_IFCHR, 1, 3},
		{{"tty", "u", "4", "64"}, S_IFCHR, 4, 64},
		{{"loop", "b", "7", "0"}, S_IFBLK, 7, 0},
		{{"wide", "c", "4095", "1048575"}, S_IFCHR, 4095, 1048575},
		{{"wider", "c", "4095", "524287"}, S_IFCHR, 4095, 524287},
	};
	for (const auto &c : cases) {
		// qemu-user passes a device number with bit 31 set on as a negative
		// one, which the host kernel refuses.
		if (px_emulated() && c.minor >= (1u << 19))
			continue;
		std::vector<std::string> argv{"mknod", "-m", "600"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_result r = px_run(argv, o);
		EXPECT_EQ(r.status, 0) << r.err;
		struct stat st = fu_lstat(work / c.args[0]);
		EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.args[0];
		EXPECT_EQ(major(st.st_rdev), c.major) << c.args[0];
		EXPECT_EQ(minor(st.st_rdev), c.minor) << c.args[0];
		EXPECT_EQ(st.st_mode & 07777, 0600u);
	}
}

// Each mode text applied to the same start by this chmod and by GNU chmod.
TEST(Chmod, ModesAgreeWithGnuChmod)
{
	// Some texts depend on more than the bits they name: X sets execute on a directory, or on a
	// file that has an execute bit already, and clauses without a class, such as +w or =r, are
	// limited by the umask.
	const char *const modes[] = {
		"u+x", "go-r", "a=rX", "g=u", "u+s", "g+s", "+t", "755", "4755", "0",
		"-w", "+w", "=r", "o=", "a-x", "u=rwx,go=", "ug+rw", "u-w,g+x,o=rx", "a+X", "+x",
		"u=g", "o=u,g-r", "=",
	};
	for (const char *mode : modes) {
		for (bool dir : {false, true}) {
			mode_t results[2];
			for (int peer = 0; peer < 2; peer++) {
				fu_temp_dir work;
				std::string path = work / "t";
				if (dir)
					ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
				else
					px_write_file(path, "");
				// The mode given to mkdir is cut by the umask, so the common start of 0644 is set
				// explicitly for the directory as well as the file.
				chmod(path.c_str(), 0644);
				run_options o = peer ? fu_peer_options("/bin/chmod", work.path) : fu_options(work.path);
				run_result r = px_run({"chmod", mode, "t"}, o);
				EXPECT_EQ(r.status, 0) << mode << r.err;
				results[peer] = mode_of(path);
			}
			EXPECT_EQ(results[0], results[1]) << mode << (dir ? " on a directory" : " on a file");
		}
	}
}

// Where the mode language differs from GNU's: a class only reaches the bits
// it owns (o+t is nothing), and empty clauses are skipped.
TEST(Chmod, OwnModeRules)
{
	const struct {
		const char *mode;
		mode_t result;
	} cases[] = {{"o+t", 0644}, {"u+t", 0644}, {"a+t", 01644}, {",u+x,", 0744}, {"", 0644}};
	// Starting from 0644, o+t and u+t change nothing, while a+t sets the sticky bit and gives
	// 01644. In ,u+x, the empty clauses are passed over and the owner's execute bit makes it 0744.
	// An empty mode is accepted and changes nothing.
	for (const auto &c : cases) {
		fu_temp_dir work;
		px_write_file(work / "t", "");
		chmod((work / "t").c_str(), 0644);
		run_result r = px_run({"chmod", c.mode, "t"}, fu_options(work.path));
		EXPECT_EQ(r.status, 0) << c.mode << r.err;
		EXPECT_EQ(mode_of(work / "t"), c.result) << c.mode;
	}
}

TEST(Chmod, RecursionLinksAndErrors)
{
	fu_temp_dir work;
	fu_temp_dir outside;
	run_options o = fu_options(work.path);
	ASSERT_EQ(mkdir((work / "d").c_str(), 0755), 0);
	px_write_file(work / "d/f", "");
	// The target lies outside the tree, so a change to it can only have come through one of the
	// two links.
	px_write_file(outside / "target", "");
	chmod((outside / "target").c_str(), 0644);
	ASSERT_EQ(symlink((outside / "target").c_str(), (work / "d/link").c_str()), 0);
	ASSERT_EQ(symlink((outside / "target").c_str(), (work / "arglink").c_str()), 0);

	// Links found inside the tree are left alone.
	run_result r = px_run({"chmod", "-R", "700", "d"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(mode_of(work / "d"), 0700u);
	EXPECT_EQ(mode_of(work / "d/f"), 0700u);
	EXPECT_EQ(mode_of(outside / "target"), 0644u);

	// A link named on the command line means its target.
	r = px_run({"chmod", "600", "arglink"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(mode_of(outside / "target"), 0600u);

	// A mode that looks like an option, before and after -R.
	r = px_run({"chmod", "-R", "-x", "d"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	// The file had 0700 from the recursive call above, so taking the execute bit away leaves 0600.
	EXPECT_EQ(mode_of(work / "d/f"), 0600u);
	r = px_run({"chmod", "-w", "d/f"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	// Only the owner's write bit is checked, since a mode without a class depends on the umask for
	// the rest.
	EXPECT_EQ(mode_of(work / "d/f") & 0200, 0u);

	// The missing name comes first, so the new mode of d/f shows that chmod goes on after the
	// error.
	r = px_run({"chmod", "644", "missing", "d/f"}, o);
	EXPECT_EQ(r.err, "chmod: missing: No such file or directory\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(mode_of(work / "d/f"), 0644u);

	r = px_run({"chmod", "bad", "d/f"}, o);
	EXPECT_EQ(r.err, "chmod: invalid mode: bad\n");
	EXPECT_EQ(r.status, 1);
	// Still the mode from the call before: a bad mode text is refused before any file is changed.
	EXPECT_EQ(mode_of(work / "d/f"), 0644u);

	// A single word is taken as the mode, so 755 alone names no file and is a usage error, with or
	// without -R.
	for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
			{"chmod"}, {"chmod", "755"}, {"chmod", "-R", "755"}}) {
		EXPECT_TRUE(fu_is_usage(px_run(argv, o))) << ::testing::PrintToString(argv);
	}
}

TEST(Chmod, NotTheOwner)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to run as nobody";
	fu_temp_dir work;
	// The directory is opened to others so that nobody can reach f in it. Without this the call
	// could fail on the path instead of on the ownership.
	chmod(work.path.c_str(), 0755);
	px_write_file(work / "f", "");
	chmod((work / "f").c_str(), 0644);
	run_options o = fu_options(work.path);
	o.as_user = "nobody";
	run_result r = px_run({"chmod", "777", "f"}, o);
	// The file belongs to root, and only the owner or a privileged process may change a mode, so
	// the kernel refuses and 0644 must remain.
	EXPECT_EQ(r.err, "chmod: f: Operation not permitted\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(mode_of(work / "f"), 0644u);
}

} // namespace
