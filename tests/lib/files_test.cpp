// File-system helpers: copier, remover, walker, directory maker, modes, paths.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/files.h"
#include "tests/support/lib-b_child.h"
#include "tests/support/run.h"

namespace {

// Tests file operations on real files, each filesystem test in a temporary directory of its own
// that TearDown removes. Calls whose messages, exit status, input or privileges matter run through
// px_in_child, which hands back a status and the captured output; the parent then looks at what is
// left on disk. Because a result has to travel as an exit status, many child bodies return it plus
// 10, so 0 arrives as 10 and -1 as 9. Most tests loop over a table, with SCOPED_TRACE naming the
// case that failed. The umask is 022 throughout a fixture test, and expected modes such as 0755
// depend on it.
struct temp_dir_fixture : ::testing::Test {
	std::string dir;
	mode_t saved_umask = 0;
	void SetUp() override
	{
		dir = px_make_temp_dir();
		ASSERT_FALSE(dir.empty());
		saved_umask = umask(022);
	}
	void TearDown() override
	{
		umask(saved_umask);
		px_remove_tree(dir);
	}
	std::string path(const std::string &name) const { return dir + "/" + name; }
	// Lets the unprivileged user work in the directory.
	void open_to_all() const { chmod(dir.c_str(), 0777); }
};

// Uses lstat, so a symbolic link reports its own type and not that of its target. An existing file
// has type bits set, so the tests read 0 as "nothing there", for example to see that a refused
// copy created nothing.
mode_t mode_of(const std::string &p)
{
	struct stat st;
	return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// readlink does not terminate the text, so the string is built from the returned length. A failed
// read gives an empty string, and a target beyond 256 bytes would be cut.
std::string link_target(const std::string &p)
{
	char buf[256];
	ssize_t n = readlink(p.c_str(), buf, sizeof buf);
	return n < 0 ? "" : std::string(buf, (size_t)n);
}

// The pattern with every '@' replaced by the path.
std::string subst(const char *pattern, const std::string &p)
{
	std::string out;
	for (const char *c = pattern; *c; c++) {
		if (*c == '@')
			out += p;
		else
			out += *c;
	}
	return out;
}

bool make_socket(const std::string &p)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	// An exact fit is refused as well, because sun_path must also hold the terminating null that
	// strcpy writes below.
	if (fd < 0 || p.size() >= sizeof sun.sun_path)
		return false;
	strcpy(sun.sun_path, p.c_str());
	bool ok = bind(fd, (sockaddr *)&sun, sizeof sun) == 0;
	// bind has created the socket node by now, and the node stays on disk after the descriptor is
	// closed.
	close(fd);
	return ok;
}

// A device node of the given type and number, and the check that a copy
// is the same kind of node.
std::function<bool(const std::string &)> make_node(mode_t type, dev_t dev)
{
	// Captures by value, since the returned function is run long after type and dev have gone out
	// of scope.
	return [=](const std::string &p) { return mknod(p.c_str(), type | 0600, dev) == 0; };
}

std::function<void(const std::string &, const std::string &)> same_node(mode_t type, dev_t dev)
{
	return [=](const std::string &, const std::string &d) {
		struct stat st;
		// An ASSERT macro returns from the enclosing function, which must be void. Here that ends
		// just this lambda, and the calling test goes on to its next case.
		ASSERT_EQ(lstat(d.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & S_IFMT, type);
		EXPECT_EQ(st.st_rdev, dev);
	};
}

} // namespace

using CopyFile = temp_dir_fixture;
using RemoveFile = temp_dir_fixture;
using Walk = temp_dir_fixture;
using MakeDirectory = temp_dir_fixture;
using PathHelpers = temp_dir_fixture;

TEST_F(CopyFile, EachFileType)
{
	struct type_case {
		const char *name;
		bool needs_root;
		std::function<bool(const std::string &)> make;
		std::function<void(const std::string &src, const std::string &dst)> check;
	};
	// Each row pairs a maker for the source with a check on the copy. The modes chosen, 0640 and
	// 0604, contain no bit that umask 022 would clear, so a plain copy must show them unchanged.
	// The socket row checks the type alone.
	const type_case cases[] = {
		{"regular", false,
			[](const std::string &p) {
				// The distinct tail makes a copy that lost its last block, or stopped at a buffer
				// boundary, differ from the source.
				px_write_file(p, std::string(100000, 'x') + "end");
				return chmod(p.c_str(), 0640) == 0;
			},
			[](const std::string &, const std::string &d) {
				EXPECT_EQ(px_read_file(d), std::string(100000, 'x') + "end");
				EXPECT_EQ(mode_of(d), S_IFREG | 0640);
			}},
		{"symlink", false, [](const std::string &p) { return symlink("no/such/target", p.c_str()) == 0; },
			[](const std::string &, const std::string &d) {
				EXPECT_TRUE(S_ISLNK(mode_of(d)));
				EXPECT_EQ(link_target(d), "no/such/target");
			}},
		{"fifo", false, [](const std::string &p) { return mkfifo(p.c_str(), 0604) == 0; },
			[](const std::string &, const std::string &d) { EXPECT_EQ(mode_of(d), S_IFIFO | 0604); }},
		{"socket", false, make_socket,
			[](const std::string &, const std::string &d) { EXPECT_TRUE(S_ISSOCK(mode_of(d))); }},
		{"chardev", true, make_node(S_IFCHR, makedev(1, 3)), same_node(S_IFCHR, makedev(1, 3))},
		{"blockdev", true, make_node(S_IFBLK, makedev(7, 200)), same_node(S_IFBLK, makedev(7, 200))},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Creating device nodes needs root, so those rows are passed over in an ordinary run while
		// the others still count.
		if (c.needs_root && !px_is_root())
			continue;
		std::string src = path(std::string("src-") + c.name), dst = path(std::string("dst-") + c.name);
		ASSERT_TRUE(c.make(src));
		EXPECT_EQ(copy_file(src.c_str(), dst.c_str(), 0), 0);
		c.check(src, dst);
	}
}

TEST_F(CopyFile, TreeGetsSourceModeAfterCopying)
{
	// Unprivileged, so the temporary owner write permission really matters.
	open_to_all();
	std::string src = path("tree"), dst = path("copy");
	child_result r = px_in_child([&] {
		umask(022);
		mkdir(src.c_str(), 0755);
		mkdir((src + "/sub").c_str(), 0755);
		px_write_file(src + "/sub/file", "data");
		symlink("sub/file", (src + "/link").c_str());
		chmod((src + "/sub").c_str(), 0555);
		// The modes are tightened only after the tree has been filled, since nobody could not
		// create entries in a 0555 directory. The copier meets the same obstacle: it has to make
		// its directories writable, fill them and set 0555 last.
		chmod(src.c_str(), 0555);
		return copy_file(src.c_str(), dst.c_str(), FILEOP_RECURSE) == 0 ? 0 : 1;
	}, {.as_nobody = true});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(px_read_file(dst + "/sub/file"), "data");
	EXPECT_EQ(link_target(dst + "/link"), "sub/file");
	EXPECT_EQ(mode_of(dst), S_IFDIR | 0555);
	EXPECT_EQ(mode_of(dst + "/sub"), S_IFDIR | 0555);
	// Without write permission on a directory an unprivileged user cannot delete its entries, so
	// it is given back on both trees before TearDown.
	chmod(dst.c_str(), 0755);
	chmod((dst + "/sub").c_str(), 0755);
	chmod(src.c_str(), 0755);
	chmod((src + "/sub").c_str(), 0755);
}

TEST_F(CopyFile, RefusedCopies)
{
	px_write_file(path("f"), "f");
	// A second name for the same inode: comparing path strings would not reveal that f and hard
	// are one file.
	ASSERT_EQ(link(path("f").c_str(), path("hard").c_str()), 0);
	ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
	px_write_file(path("d/inner"), "i");
	struct refused_case {
		std::string source, dest;
		int flags;
		std::string message;
	} cases[] = {
		{path("f"), path("f"), 0, "tst: '" + path("f") + "' and '" + path("f") + "' are the same file\n"},
		{path("f"), path("hard"), 0, "tst: '" + path("f") + "' and '" + path("hard") + "' are the same file\n"},
		{path("d"), path("d2"), 0, "tst: omitting directory '" + path("d") + "'\n"},
		{path("d"), path("f"), FILEOP_RECURSE, "tst: target '" + path("f") + "' is not a directory\n"},
		{path("missing"), path("x"), 0, "tst: cannot stat '" + path("missing") + "': No such file or directory\n"},
		{path("d"), path("d/sub"), FILEOP_RECURSE,
			"tst: cannot copy a directory, '" + path("d") + "', into itself, '" + path("d/sub") + "'\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.dest);
		// The expected result is -1, so the child turns it into status 0 and anything else into 1.
		child_result r = px_in_child([&] { return copy_file(c.source.c_str(), c.dest.c_str(), c.flags) == -1 ? 0 : 1; });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, c.message);
	}
	// Copying a file onto itself could empty it by truncation, so the contents are checked again.
	// The two absent paths show that a refusal comes before the destination directory is created.
	EXPECT_EQ(px_read_file(path("f")), "f");
	EXPECT_EQ(mode_of(path("d2")), 0u);
	EXPECT_EQ(mode_of(path("d/sub")), 0u);
}

TEST_F(CopyFile, LinkLoopStopsWithError)
{
	// With links followed, d/e/up leads back to d: the copy must end.
	ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(path("d/e").c_str(), 0755), 0);
	px_write_file(path("d/e/file"), "x");
	ASSERT_EQ(symlink("..", path("d/e/up").c_str()), 0);
	std::string src = path("d"), dst = path("copy");
	child_result r = px_in_child([&] {
		return copy_file(src.c_str(), dst.c_str(), FILEOP_RECURSE | FILEOP_DEREFERENCE) == -1 ? 0 : 1;
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "tst: recursive directory loop at '" + path("d/e/up") + "'\n");
	// file and up are siblings, read in whatever order the directory gives them. Finding file in
	// the copy shows that the failed entry did not stop its neighbours from being copied.
	EXPECT_EQ(px_read_file(path("copy/e/file")), "x");

	// A link elsewhere that leads into the destination's own parent.
	ASSERT_EQ(mkdir(path("x").c_str(), 0755), 0);
	ASSERT_EQ(symlink(path("x").c_str(), path("d/e/tox").c_str()), 0);
	ASSERT_EQ(unlink(path("d/e/up").c_str()), 0);
	// Following tox would copy x into x/copy/e/tox, which lies inside x itself, so each level
	// would hold a further copy. The source d is not a parent of the destination, so this cannot
	// be noticed from the two starting paths alone.
	src = path("d"), dst = path("x/copy");
	r = px_in_child([&] {
		return copy_file(src.c_str(), dst.c_str(), FILEOP_RECURSE | FILEOP_DEREFERENCE) == -1 ? 0 : 1;
	});
	EXPECT_EQ(r.status, 0);
	// Just the end of the message is matched, naming the destination at which the copier stopped.
	EXPECT_NE(r.err.find("into itself, '" + path("x/copy/e/tox") + "'"), std::string::npos) << r.err;
}

TEST_F(CopyFile, UnreadableLinkIsAFailure)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to read another user's /proc link as nobody";
	open_to_all();
	std::string dst = path("exe");
	// As nobody the link exists (lstat) but its target cannot be read.
	child_result r = px_in_child([&] { return copy_file("/proc/1/exe", dst.c_str(), 0) == -1 ? 0 : 1; },
		{.as_nobody = true});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "tst: /proc/1/exe: Permission denied\n");
	EXPECT_EQ(mode_of(dst), 0u);
}

TEST_F(CopyFile, OverwritesReadOnlyDestination)
{
	std::string src = path("new"), dst = path("old");
	px_write_file(src, "new");
	// A null answer and an empty one both give the child empty input; they differ only in the
	// trace label. The rows show that without the interactive flag a read-only file is replaced
	// unasked, that blanks before "yes" are skipped, and that end of input counts as no.
	struct overwrite_case {
		int flags;
		const char *answer;
		const char *prompt;
		const char *result;
	} cases[] = {
		{0, nullptr, "", "new"},
		{FILEOP_INTERACTIVE, "n\n", "tst: overwrite '@'? ", "old"},
		{FILEOP_INTERACTIVE, "  yes\n", "tst: overwrite '@'? ", "new"},
		{FILEOP_INTERACTIVE, "", "tst: overwrite '@'? ", "old"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.answer ? c.answer : "(none)");
		// The previous round may have left a 0444 file, which an unprivileged run could not open
		// for writing, so each case starts from a new one.
		unlink(dst.c_str());
		px_write_file(dst, "old");
		chmod(dst.c_str(), 0444);
		// Replacing a file by removing and recreating it needs write permission on the directory,
		// not on the file. This is what lets nobody get past mode 0444.
		open_to_all();
		// Unprivileged, so the destination is really not writable.
		child_result r = px_in_child([&] { return copy_file(src.c_str(), dst.c_str(), c.flags) + 10; },
			{.input = c.answer ? c.answer : "", .as_nobody = true});
		// 10 stands for result 0 in each row: declining to overwrite is not reported as a failure.
		EXPECT_EQ(r.status, 10);
		EXPECT_EQ(r.err, subst(c.prompt, dst));
		EXPECT_EQ(px_read_file(dst), c.result);
	}
}

TEST_F(CopyFile, ReplacesOtherTypesAndLinks)
{
	px_write_file(path("src"), "s");
	ASSERT_EQ(symlink("elsewhere", path("lnk").c_str()), 0);
	// A symbolic link at the destination is replaced, never written through.
	EXPECT_EQ(copy_file(path("src").c_str(), path("lnk").c_str(), 0), 0);
	EXPECT_TRUE(S_ISREG(mode_of(path("lnk"))));
	// The link was dangling, so writing through it would have created elsewhere.
	EXPECT_EQ(mode_of(path("elsewhere")), 0u);

	px_write_file(path("old"), "old");
	EXPECT_EQ(copy_file(path("src").c_str(), path("old").c_str(), FILEOP_MAKE_HARDLINK), 0);
	struct stat a, b;
	ASSERT_EQ(stat(path("src").c_str(), &a), 0);
	ASSERT_EQ(stat(path("old").c_str(), &b), 0);
	// Both names are in one directory, so equal inode numbers mean the same file. This also proves
	// that the earlier "old" file was replaced.
	EXPECT_EQ(a.st_ino, b.st_ino);

	EXPECT_EQ(copy_file(path("src").c_str(), path("soft").c_str(), FILEOP_MAKE_SOFTLINK), 0);
	EXPECT_EQ(link_target(path("soft")), path("src"));
	// A link to a missing file is allowed.
	EXPECT_EQ(copy_file(path("nothing").c_str(), path("dangling").c_str(), FILEOP_MAKE_SOFTLINK), 0);
	EXPECT_EQ(link_target(path("dangling")), path("nothing"));

	// Directories are recreated, their files linked.
	ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
	px_write_file(path("d/f"), "f");
	EXPECT_EQ(copy_file(path("d").c_str(), path("d2").c_str(), FILEOP_RECURSE | FILEOP_MAKE_HARDLINK), 0);
	EXPECT_TRUE(S_ISDIR(mode_of(path("d2"))));
	ASSERT_EQ(stat(path("d/f").c_str(), &a), 0);
	ASSERT_EQ(stat(path("d2/f").c_str(), &b), 0);
	// The directory itself is new, while the file in it shares the source's inode.
	EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(CopyFile, PreserveAndSetIdBits)
{
	std::string src = path("prog");
	px_write_file(src, "#!/bin/sh\n");
	// The set-user-id bit goes on after the contents, because a write by an unprivileged user can
	// clear it.
	ASSERT_EQ(chmod(src.c_str(), 04755), 0);
	// The first entry is the access time and the second the modification time. Their values differ
	// so that a swap would show, and they are set last because writing the file would move them
	// again.
	struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
	ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

	EXPECT_EQ(copy_file(src.c_str(), path("kept").c_str(), FILEOP_PRESERVE), 0);
	struct stat st;
	ASSERT_EQ(stat(path("kept").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 04755u);
	EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
	// Reading the source may update its access time, so this value survives only if the copier
	// took it before reading the contents.
	EXPECT_EQ(st.st_atim.tv_sec, 1000000000);

	// A plain copy belongs to the copier and must not run as the source's owner.
	EXPECT_EQ(copy_file(src.c_str(), path("plain").c_str(), 0), 0);
	EXPECT_EQ(mode_of(path("plain")) & 07777, 0755u);

	if (!px_is_root())
		return;
	// Owned by root, copied by nobody: the ownership cannot be given away,
	// so the set-id bits go too.
	open_to_all();
	std::string dst = path("nobodys");
	child_result r = px_in_child([&] { return copy_file(src.c_str(), dst.c_str(), FILEOP_PRESERVE) + 10; },
		{.as_nobody = true});
	// Failing to pass on the ownership yields a message but still result 0. The copy stays with
	// uid 65534, loses 04000 from 04755, and keeps the modification time.
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "tst: cannot preserve ownership of '" + dst + "': Operation not permitted\n");
	ASSERT_EQ(stat(dst.c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 65534u);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
	EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
}

TEST_F(RemoveFile, Paths)
{
	struct remove_case {
		const char *what;
		int flags;
		int result;
		std::string message;
		bool gone;
	} cases[] = {
		{"missing", FILEOP_FORCE, 0, "", true},
		{"missing", 0, -1, "tst: cannot remove '" + path("missing") + "': No such file or directory\n", true},
		{"file", 0, 0, "", true},
		{"dir", 0, -1, "tst: " + path("dir") + ": is a directory\n", false},
		{"dir", FILEOP_RECURSE, 0, "", true},
		{"link", 0, 0, "", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.flags));
		// Clears just the entry under test; the lines below then rebuild whatever is absent. Their
		// mkdir and symlink calls may fail with "exists" for entries left from an earlier round,
		// which is why the results are ignored. Nothing recreates "missing", so it stays absent.
		px_remove_tree(path(c.what));
		px_write_file(path("file"), "x");
		mkdir(path("dir").c_str(), 0755);
		mkdir(path("dir/sub").c_str(), 0755);
		px_write_file(path("dir/sub/f"), "x");
		symlink("dir", path("link").c_str());
		std::string p = path(c.what);
		child_result r = px_in_child([&] { return remove_file(p.c_str(), c.flags) + 10; }, {.input = ""});
		// A result of -1 arrives as 9. Passed on directly it would become 255, since an exit
		// status keeps only eight bits.
		EXPECT_EQ(r.status, 10 + c.result);
		EXPECT_EQ(r.err, c.message);
		EXPECT_EQ(mode_of(p) == 0, c.gone);
	}
	// Removing the link leaves what it points to.
	EXPECT_TRUE(S_ISDIR(mode_of(path("dir"))));
}

TEST_F(RemoveFile, InteractiveAnswers)
{
	// The full dialogue for a directory holding one file: a question before entering, one for the
	// file, and one for the directory once its contents are done. An early "n" ends it after the
	// first question.
	const char *all = "tst: descend into directory '@'? tst: remove '@/f'? tst: remove directory '@'? ";
	struct answer_case {
		const char *answers;
		std::string messages; // '@' is the directory
		int result;
		bool dir_gone, file_gone;
	} cases[] = {
		{"y\ny\ny\n", all, 0, true, true},
		// The kept entry makes the directory impossible to remove.
		{"y\nn\ny\n", std::string(all) + "tst: cannot remove '@': Directory not empty\n", -1, false, false},
		{"y\ny\nn\n", all, 0, false, true},
		{"n\n", "tst: descend into directory '@'? ", 0, false, false},
		{"", "tst: descend into directory '@'? ", 0, false, false},
	};
	std::string d = path("d");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.answers);
		// Fails harmlessly when the previous case kept the directory; the file is written again
		// either way.
		mkdir(d.c_str(), 0755);
		px_write_file(d + "/f", "x");
		child_result r = px_in_child(
			[&] { return remove_file(d.c_str(), FILEOP_RECURSE | FILEOP_INTERACTIVE) + 10; }, {.input = c.answers});
		EXPECT_EQ(r.status, 10 + c.result);
		EXPECT_EQ(r.err, subst(c.messages.c_str(), d));
		// The two are checked apart because answers y, y, n remove the file but keep the
		// directory.
		EXPECT_EQ(mode_of(d) == 0, c.dir_gone);
		EXPECT_EQ(mode_of(d + "/f") == 0, c.file_gone);
	}
}

TEST_F(RemoveFile, AsksForWriteProtectedOnlyAtTerminal)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to run unprivileged, and a terminal";
	open_to_all();
	std::string f = path("ro");
	// The question appears only when input is a terminal and force is off. In the last two rows
	// the "n" is never asked for, so the file goes in spite of it.
	struct terminal_case {
		bool terminal;
		int flags;
		const char *answer;
		const char *prompt;
		bool gone;
	} cases[] = {
		{true, 0, "n\n", "tst: remove '@'? ", false},
		{true, 0, "y\n", "tst: remove '@'? ", true},
		{true, FILEOP_FORCE, "n\n", "", true},
		{false, 0, "n\n", "", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.terminal) + c.answer);
		// Created as nobody so that nobody owns the file and may set its mode. The child's own
		// result is not looked at; the assertion below checks that the file is there.
		px_in_child([&] {
			px_write_file(f, "x");
			return chmod(f.c_str(), 0444);
		}, {.as_nobody = true});
		ASSERT_TRUE(S_ISREG(mode_of(f)));
		child_result r = px_in_child([&] { return remove_file(f.c_str(), c.flags) + 10; },
			{.input = c.answer, .terminal_input = c.terminal, .as_nobody = true});
		EXPECT_EQ(r.status, 10);
		EXPECT_EQ(r.err, subst(c.prompt, f));
		EXPECT_EQ(mode_of(f) == 0, c.gone);
	}
}

namespace {

// Passed through the walker's data pointer to both callbacks below. skip and fail hold one
// complete path each, compared with the path as the walker reports it.
struct visit_log {
	std::vector<std::string> visits; // "F path depth" or "D path depth"
	std::string skip;                // directory whose callback says WALK_SKIP
	std::string fail;                // path whose callback says 0
};

int log_file(const char *path, struct stat *, void *data, int depth)
{
	auto *log = (visit_log *)data;
	log->visits.push_back(std::string("F ") + path + " " + std::to_string(depth));
	// The visit is recorded before the verdict, so a failing entry is still counted.
	return log->fail == path ? 0 : 1;
}

int log_dir(const char *path, struct stat *st, void *data, int depth)
{
	auto *log = (visit_log *)data;
	EXPECT_TRUE(S_ISDIR(st->st_mode));
	log->visits.push_back(std::string("D ") + path + " " + std::to_string(depth));
	// Skipping is tested first and would win if one directory were named in both fields.
	if (log->skip == path)
		return WALK_SKIP;
	return log->fail == path ? 0 : 1;
}

// Returns -1 for an entry that was not visited. An absent entry would therefore pass as "earlier"
// in an order check, so the number of visits is asserted before positions are compared.
long position(const visit_log &log, const std::string &entry)
{
	auto it = std::find(log.visits.begin(), log.visits.end(), entry);
	return it == log.visits.end() ? -1 : it - log.visits.begin();
}

} // namespace

TEST_F(Walk, OrderSkipAndFailures)
{
	std::string top = path("top");
	mkdir(top.c_str(), 0755);
	mkdir((top + "/d").c_str(), 0755);
	px_write_file(top + "/f", "x");
	px_write_file(top + "/d/g", "x");
	// The order of d and f inside top is up to the file system. The checks therefore compare only
	// positions that the walk itself fixes: a directory against its own contents.
	const std::string D0 = "D " + top + " 0", D1 = "D " + top + "/d 1", F1 = "F " + top + "/f 1",
			  G2 = "F " + top + "/d/g 2";

	visit_log pre;
	EXPECT_EQ(recursive_action(top.c_str(), WALK_RECURSE, log_file, log_dir, &pre, 0), 1);
	ASSERT_EQ(pre.visits.size(), 4u);
	EXPECT_EQ(position(pre, D0), 0);
	EXPECT_LT(position(pre, D1), position(pre, G2));
	EXPECT_GE(position(pre, F1), 1);

	visit_log post;
	EXPECT_EQ(recursive_action(top.c_str(), WALK_RECURSE | WALK_DEPTH_FIRST, log_file, log_dir, &post, 0), 1);
	ASSERT_EQ(post.visits.size(), 4u);
	// Contents come before their directory here, so the top is the last of four entries, at index
	// 3.
	EXPECT_EQ(position(post, D0), 3);
	EXPECT_LT(position(post, G2), position(post, D1));

	visit_log skip;
	skip.skip = top + "/d";
	EXPECT_EQ(recursive_action(top.c_str(), WALK_RECURSE, log_file, log_dir, &skip, 0), 1);
	// The skipped directory is itself recorded, but g below it is not, leaving three visits. The
	// result stays 1, since skipping is no failure.
	EXPECT_EQ(position(skip, D1) >= 0 && position(skip, G2) < 0, true);
	EXPECT_EQ(skip.visits.size(), 3u);

	visit_log flat;
	EXPECT_EQ(recursive_action(top.c_str(), 0, log_file, log_dir, &flat, 5), 1);
	// Without WALK_RECURSE the contents are not visited, and the starting depth of 5 reaches the
	// callback unchanged.
	EXPECT_EQ(flat.visits, std::vector<std::string>{"D " + top + " 5"});

	// A failing file makes the result 0, but every entry is still walked.
	visit_log fail;
	fail.fail = top + "/f";
	EXPECT_EQ(recursive_action(top.c_str(), WALK_RECURSE, log_file, log_dir, &fail, 0), 0);
	EXPECT_EQ(fail.visits.size(), 4u);

	// Missing callbacks count as success.
	EXPECT_EQ(recursive_action(top.c_str(), WALK_RECURSE, nullptr, nullptr, nullptr, 0), 1);

	std::string missing = path("missing");
	child_result r = px_in_child([&] { return recursive_action(missing.c_str(), 0, log_file, log_dir, &fail, 0); });
	// The walker reports failure as 0, unlike the copier with its -1, so status 0 here means the
	// walk failed.
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "tst: " + missing + ": No such file or directory\n");
}

namespace {

// Records each file's type letter and what walk_open reads from it while
// in another directory: only an open by name in the directory being read
// still finds a relative path.
int type_and_content(const char *path, struct stat *st, void *data, int)
{
	auto *log = (std::vector<std::string> *)data;
	// Holds on to the current directory so that fchdir can return to it. The walk was started with
	// a relative path and may still depend on where it stands.
	int here = open(".", O_RDONLY | O_DIRECTORY);
	EXPECT_EQ(chdir("/"), 0);
	std::string seen = std::string(S_ISREG(st->st_mode) ? "f " : S_ISLNK(st->st_mode) ? "l " : "? ")
		+ path;
	if (S_ISREG(st->st_mode)) {
		int fd = walk_open(path, O_RDONLY);
		// The zeroed buffer is read one byte short, so the text is always terminated.
		char buf[16] = {};
		seen += fd >= 0 && read(fd, buf, sizeof buf - 1) > 0 ? std::string(" = ") + buf : " unopened";
		if (fd >= 0)
			close(fd);
	}
	EXPECT_EQ(fchdir(here), 0);
	close(here);
	log->push_back(seen);
	return 1;
}

} // namespace

TEST_F(Walk, TypeOnlyFromTheDirectoryAndOpenByName)
{
	std::string top = path("top");
	mkdir(top.c_str(), 0755);
	mkdir((top + "/d").c_str(), 0755);
	px_write_file(top + "/f", "one");
	px_write_file(top + "/d/g", "two");
	ASSERT_EQ(symlink("f", (top + "/l").c_str()), 0);
	std::string parent = top.substr(0, top.rfind('/'));
	child_result r = px_in_child([&] {
		std::vector<std::string> log;
		if (chdir(parent.c_str()) != 0)
			return 90;
		int rc = recursive_action("top", WALK_RECURSE | WALK_TYPE_ONLY, type_and_content, nullptr,
			&log, 0);
		// Directory order is not fixed, so the lines are sorted before they are joined. The
		// directories do not appear because no directory callback is given.
		std::sort(log.begin(), log.end());
		std::string all;
		for (const std::string &l : log)
			all += l + ";";
		printf("%s", all.c_str());
		// Outside a walk it is a plain open.
		int fd = walk_open((top + "/f").c_str(), O_RDONLY);
		// Both results share one status: a walk result of 1 and a successful open give 1 * 10 + 1
		// = 11, and 90 is kept for a failed chdir.
		return rc * 10 + (fd >= 0);
	});
	EXPECT_EQ(r.status, 11);
	EXPECT_EQ(r.out, "f top/d/g = two;f top/f = one;l top/l;");
	EXPECT_EQ(r.err, "");
}

TEST_F(Walk, LinksFollowedOnlyOnRequestAndLoopsEnd)
{
	std::string top = path("top");
	mkdir(top.c_str(), 0755);
	mkdir((top + "/d").c_str(), 0755);
	ASSERT_EQ(symlink("..", (top + "/d/up").c_str()), 0);

	visit_log plain;
	EXPECT_EQ(recursive_action(top.c_str(), WALK_RECURSE, log_file, log_dir, &plain, 0), 1);
	// An unfollowed link to a directory goes to the file callback, at the depth of its own name.
	EXPECT_GE(position(plain, "F " + top + "/d/up 2"), 0);

	child_result r = px_in_child([&] {
		visit_log followed;
		int rc = recursive_action(top.c_str(), WALK_RECURSE | WALK_FOLLOW_LINKS, log_file, log_dir, &followed, 0);
		// Packs the result and the number of visits into one status. A walk that succeeded after
		// two visits would give 12, not 2.
		return rc * 10 + (int)followed.visits.size();
	});
	EXPECT_EQ(r.status, 2); // result 0; top and top/d visited
	EXPECT_EQ(r.err, "tst: recursive directory loop at '" + top + "/d/up'\n");
}

TEST_F(MakeDirectory, ParentsAndModes)
{
	px_write_file(path("file"), "x");
	mkdir(path("exists").c_str(), 0700);
	// The rows run in order and build on each other: c/d/e fails without its parents, then
	// succeeds when they are made too. A mode of -1 means none was given, so 0777 less umask 022
	// yields 0755, while an explicit mode is applied exactly. An existing directory is accepted
	// with FILEOP_RECURSE but keeps its 0700. For file/x the message names the component in the
	// way, not the whole path.
	struct mkdir_case {
		const char *name;
		long mode;
		int flags;
		int result;
		mode_t final_mode; // 0: not checked
		const char *message; // '@' is the path reported
		const char *reported;
	} cases[] = {
		{"a", -1, 0, 0, 0755, "", nullptr},
		{"b", 0700, 0, 0, 0700, "", nullptr},
		{"c/d/e", -1, 0, -1, 0, "tst: cannot create directory '@': No such file or directory\n", "c/d/e"},
		{"c/d/e", 01750, FILEOP_RECURSE, 0, 01750, "", nullptr},
		{"p//q///r/", -1, FILEOP_RECURSE, 0, 0755, "", nullptr},
		{"exists", -1, 0, -1, 0700, "tst: cannot create directory '@': File exists\n", "exists"},
		{"exists", 0755, FILEOP_RECURSE, 0, 0700, "", nullptr},
		{"file/x", -1, FILEOP_RECURSE, -1, 0, "tst: cannot create directory '@': File exists\n", "file"},
		{"file", -1, FILEOP_RECURSE, -1, 0, "tst: cannot create directory '@': File exists\n", "file"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string p = path(c.name);
		child_result r = px_in_child([&] {
			// The function takes a writable path, so it gets a copy that can be compared with p
			// afterwards.
			std::vector<char> buf(p.begin(), p.end());
			buf.push_back('\0');
			int rc = px_make_directory(buf.data(), c.mode, c.flags);
			// The path is given back whole and the umask unchanged.
			if (p != buf.data() || umask(0) != 022)
				return 99;
			// 99 cannot be confused with 9 or 10, the two expected outcomes. The umask is read
			// above by replacing it with 0, which matters little as the child ends here.
			return rc + 10;
		});
		EXPECT_EQ(r.status, 10 + c.result);
		EXPECT_EQ(r.err, c.reported ? subst(c.message, path(c.reported)) : "");
		if (c.final_mode) {
			EXPECT_EQ(mode_of(p), S_IFDIR | c.final_mode);
		}
	}
	// The explicit 01750 applied to the last component only; the parent got the default mode.
	EXPECT_EQ(mode_of(path("c/d")), S_IFDIR | 0755);

	// Made without a mode inside a set-group-id directory, it keeps the
	// inherited bit, as the directories around it do.
	ASSERT_EQ(mkdir(path("shared").c_str(), 0755), 0);
	// The umask would cut 02775 to 02755 in mkdir, which may also ignore the set-group-id bit, so
	// the mode is set separately.
	ASSERT_EQ(chmod(path("shared").c_str(), 02775), 0);
	std::string sub = path("shared/sub");
	EXPECT_EQ(px_make_directory(sub.data(), -1, 0), 0);
	EXPECT_EQ(mode_of(sub), S_IFDIR | 02755);
}

TEST_F(MakeDirectory, ParentsStayUsableUnderStrictUmask)
{
	std::string p = path("x/y/z");
	child_result r = px_in_child([&] {
		umask(0777);
		std::vector<char> buf(p.begin(), p.end());
		buf.push_back('\0');
		return px_make_directory(buf.data(), 0750, FILEOP_RECURSE) + 10;
	}, {.as_nobody = false});
	EXPECT_EQ(r.status, 10) << r.err;
	// With umask 0777 a parent would get mode 0, and its owner could not create anything inside.
	// Write and search for the owner are added regardless, giving 0300, while the last directory
	// gets exactly the 0750 asked for.
	EXPECT_EQ(mode_of(path("x")), S_IFDIR | 0300);
	EXPECT_EQ(mode_of(path("x/y")), S_IFDIR | 0300);
	EXPECT_EQ(mode_of(p), S_IFDIR | 0750);
	// Mode 0300 lacks read permission, so an unprivileged clean-up could not list these
	// directories.
	chmod(path("x").c_str(), 0755);
	chmod(path("x/y").c_str(), 0755);
}

TEST(Modes, Parse)
{
	// X adds execute only for a directory or when some execute bit is already set, so a=rX turns a
	// file's 0644 into 0444 but a directory's into 0555. Actions after one "who" run in turn:
	// ug+rw-x takes 0711 to 0771 and then to 0661. Octal text replaces the permission bits,
	// including the special ones, but keeps the file type, and anything above 07777 is refused.
	struct mode_case {
		const char *text;
		mode_t start;
		int ok;
		mode_t result;
	} cases[] = {
		{"u+x", 0644, 1, 0744},
		{"go-r", 0644, 1, 0600},
		{"a=rX", S_IFREG | 0644, 1, S_IFREG | 0444},
		{"a=rX", S_IFDIR | 0644, 1, S_IFDIR | 0555},
		{"a+X", 0744, 1, 0755},
		{"g=u", 0644, 1, 0664},
		{"o=g", 0640, 1, 0644},
		{"u+s", 0644, 1, 04644},
		{"g+s", 0644, 1, 02644},
		{"+t", 0644, 1, 01644},
		{"755", 0644, 1, 0755},
		{"0", 04777, 1, 0},
		{"7777", 0, 1, 07777},
		{"755", S_IFDIR | 0700, 1, S_IFDIR | 0755},
		{"+w", 0644, 1, 0644},
		{"+x", 0644, 1, 0755},
		{"u=rw,go=", 0777, 1, 0600},
		{"ug+rw-x", 0711, 1, 0661},
		{"=", 0644, 1, 0},
		{"u+", 0644, 1, 0644},
		{",,", 0644, 1, 0644},
		{"", 0644, 1, 0644},
		{"8", 0644, 0, 0},
		{"u", 0644, 0, 0},
		{"u,", 0644, 0, 0},
		{"10000", 0644, 0, 0},
		{"75x", 0644, 0, 0},
		{"759", 0644, 0, 0},
		{"u+rg", 0644, 0, 0},
		{"u*x", 0644, 0, 0},
		{"a+q", 0644, 0, 0},
	};
	// A clause without a "who" obeys the umask: +w would add 0222, but 022 leaves just 0200, which
	// 0644 already has. +x loses nothing to this mask and gives 0755.
	mode_t saved = umask(022);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		mode_t mode = c.start;
		EXPECT_EQ(px_parse_mode(c.text, &mode), c.ok);
		// On failure the mode must be untouched, even for text such as u+rg whose beginning is
		// valid.
		EXPECT_EQ(mode, c.ok ? c.result : c.start);
	}
	// Restores the caller's mask and, through the returned old value, shows that parsing did not
	// alter it.
	EXPECT_EQ(umask(saved), 022u);
}

TEST(Modes, String)
{
	// A special bit takes the place of the execute letter: lower case if execute is set beneath
	// it, upper case if not. So 04755 shows rws and 04644 shows rwS. A mode without a known type
	// starts with a question mark.
	struct string_case {
		mode_t mode;
		const char *text;
	} cases[] = {
		{S_IFDIR | 01777, "drwxrwxrwt"},
		{S_IFREG | 04644, "-rwSr--r--"},
		{S_IFREG | 04755, "-rwsr-xr-x"},
		{S_IFREG | 02710, "-rwx--s---"},
		{S_IFREG | 02700, "-rwx--S---"},
		{S_IFDIR | 01770, "drwxrwx--T"},
		{S_IFLNK | 0777, "lrwxrwxrwx"},
		{S_IFCHR | 0620, "crw--w----"},
		{S_IFBLK | 0660, "brw-rw----"},
		{S_IFIFO | 0600, "prw-------"},
		{S_IFSOCK | 0755, "srwxr-xr-x"},
		{0, "?---------"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(px_mode_string(c.mode), c.text) << std::oct << c.mode;
}

TEST(Confirmation, Answers)
{
	// The first character that is not blank decides, in either case, so "x y" is a no. One whole
	// line is used up whatever follows the answer, and the next line stays for the next reader. A
	// missing final newline does no harm.
	struct answer_case {
		const char *input;
		int yes;
		const char *left; // what the next read sees
	} cases[] = {
		{"y\nrest", 1, "rest"}, {"  Yes please\nrest", 1, "rest"}, {"\t y", 1, ""},
		{"n\ny\n", 0, "y\n"}, {"\n", 0, ""}, {"", 0, ""}, {"x y\n", 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		child_result r = px_in_child([&] {
			int yes = px_ask_confirmation();
			char rest[64] = "";
			// Reads through stdio, which still holds whatever was buffered while the answer was
			// read; a read on the descriptor would miss it.
			size_t n = fread(rest, 1, sizeof rest - 1, stdin);
			rest[n] = '\0';
			printf("%s", rest);
			return yes;
		}, {.input = c.input});
		EXPECT_EQ(r.status, c.yes);
		EXPECT_EQ(r.out, c.left);
	}
}

TEST_F(PathHelpers, Strings)
{
	// One slash is put between the parts only if the directory does not end in one, and leading
	// slashes of the name are dropped. Other slashes stay as given, as in "a//b/". A null
	// directory acts like an empty one.
	struct concat_case {
		const char *dir, *name, *result;
	} concat[] = {
		{"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "//b", "a/b"}, {"", "b", "/b"},
		{nullptr, "b", "/b"}, {"/", "b", "/b"}, {"a//", "b/", "a//b/"},
	};
	for (const auto &c : concat) {
		char *s = concat_path_file(c.dir, c.name);
		EXPECT_STREQ(s, c.result);
		free(s);
	}
	// The two special entries give null, so a loop over a directory can pass them over. A name
	// that merely starts with dots is treated as ordinary.
	EXPECT_EQ(concat_subpath_file("a", ".."), nullptr);
	EXPECT_EQ(concat_subpath_file("a", "."), nullptr);
	char *s = concat_subpath_file("a", "..x");
	EXPECT_STREQ(s, "a/..x");
	free(s);

	struct last_case {
		const char *path, *last, *whole;
	} last[] = {
		{"a/b//", "b", "a/b"}, {"///", "/", "/"}, {"", "", ""}, {"abc", "abc", "abc"},
		{"/abc", "abc", "/abc"}, {"a/", "a", "a"},
	};
	for (const auto &c : last) {
		// The function shortens the path in place, so it needs a writable copy. For "a/b//" the
		// buffer becomes "a/b" and the result is "b"; a path of slashes alone keeps one.
		char buf[32];
		strcpy(buf, c.path);
		EXPECT_STREQ(px_get_last_path_component(buf), c.last) << c.path;
		EXPECT_STREQ(buf, c.whole) << c.path;
	}

	// Works on the text alone, as these directories need not exist. A ".." at the root stays at
	// the root, while "..b" and "..." are ordinary names.
	struct simplify_case {
		const char *path, *result;
	} simple[] = {
		{"/a/./b//c/../d/", "/a/b/d"}, {"/..", "/"}, {"/", "/"}, {"//", "/"}, {"/a/..", "/"},
		{"/../a/../../b", "/b"}, {"/a/..b/...", "/a/..b/..."}, {"/a/b/.", "/a/b"},
	};
	for (const auto &c : simple) {
		char *r = px_simplify_path(c.path);
		EXPECT_STREQ(r, c.result) << c.path;
		free(r);
	}
	char *cwd = xrealloc_getcwd_or_warn(nullptr);
	ASSERT_NE(cwd, nullptr);
	char *rel = px_simplify_path("x/./../y/");
	// In the root directory the prefix is left out, or the expected text would start with two
	// slashes.
	EXPECT_EQ(std::string(rel), std::string(strcmp(cwd, "/") ? cwd : "") + "/y");
	free(rel);
	// A buffer from an earlier call can be passed back.
	cwd = xrealloc_getcwd_or_warn(cwd);
	char real[4096];
	EXPECT_STREQ(cwd, getcwd(real, sizeof real));
	free(cwd);
}

TEST_F(PathHelpers, FileQueries)
{
	px_write_file(path("f"), "x");
	mkdir(path("d").c_str(), 0755);
	symlink("d", path("ld").c_str());
	// symlink stores its target as plain text without looking it up, so a 300-byte name is
	// accepted. Comparing whole strings below would reveal a result that was cut short or not
	// terminated.
	std::string long_target(300, 't');
	symlink(long_target.c_str(), path("long").c_str());
	symlink(std::string(80, 'e').c_str(), path("eighty").c_str());

	struct stat st;
	EXPECT_EQ(is_directory(path("d").c_str(), 0, &st), 1);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	// The second argument decides whether a link is followed: ld counts as a directory with 1 but
	// not with 0.
	EXPECT_EQ(is_directory(path("ld").c_str(), 1, nullptr), 1);
	EXPECT_EQ(is_directory(path("ld").c_str(), 0, nullptr), 0);
	EXPECT_EQ(is_directory(path("f").c_str(), 1, nullptr), 0);
	EXPECT_EQ(is_directory(path("none").c_str(), 1, nullptr), 0);

	for (const std::string &target : {long_target, std::string(80, 'e')}) {
		std::string name = target.size() == 300 ? "long" : "eighty";
		char *t = xmalloc_readlink_or_warn(path(name).c_str());
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(std::string(t), target);
		free(t);
	}
	std::string f = path("f");
	child_result r = px_in_child([&] { return xmalloc_readlink_or_warn(f.c_str()) == nullptr ? 0 : 1; });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "tst: " + f + ": Invalid argument\n");

	// The result is 0 for nothing there, 1 for something other than a directory and 3 for a
	// directory. Links are followed unless lstat is passed in, which turns ld from 3 into 1.
	EXPECT_EQ(cp_mv_stat(path("none").c_str(), &st), 0);
	EXPECT_EQ(cp_mv_stat(path("f").c_str(), &st), 1);
	EXPECT_EQ(cp_mv_stat(path("d").c_str(), &st), 3);
	EXPECT_EQ(cp_mv_stat(path("ld").c_str(), &st), 3);
	EXPECT_EQ(cp_mv_stat2(path("ld").c_str(), &st, lstat), 1);
	std::string below_file = path("f/x");
	r = px_in_child([&] {
		struct stat s;
		return cp_mv_stat(below_file.c_str(), &s) + 10;
	});
	// 9 is -1 plus 10. A path below a regular file is an error with a message, whereas a merely
	// missing name above gave a quiet 0.
	EXPECT_EQ(r.status, 9);
	EXPECT_EQ(r.err, "tst: cannot stat '" + below_file + "': Not a directory\n");
}

TEST(FifoNodMode, Option)
{
	// Without -m the mode is 0666 and the umask stays in force for the later node creation. With
	// -m the umask is cleared, so the chosen mode will apply exactly. Symbolic modes start from
	// 0666, which makes a+x 0777.
	struct option_case {
		std::vector<std::string> args;
		int mode;
		int mask_after;
	} cases[] = {
		{{"mkfifo", "f"}, 0666, 022},
		{{"mkfifo", "-m", "600", "f"}, 0600, 0},
		{{"mknod", "-m", "u=rw,go=", "n", "p"}, 0600, 0},
		{{"mknod", "-m", "a+x", "n", "p"}, 0777, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[1]);
		child_result r = px_in_child([&] {
			umask(022);
			std::vector<char *> argv;
			// The pointers refer to strings owned by the table, which outlives the call.
			for (const auto &a : c.args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			mode_t mode = getopt_mk_fifo_nod((int)c.args.size(), argv.data());
			printf("%o %o", (unsigned)mode, (unsigned)umask(0));
			return 0;
		});
		char expect[32];
		snprintf(expect, sizeof expect, "%o %o", (unsigned)c.mode, (unsigned)c.mask_after);
		EXPECT_EQ(r.out, expect);
	}
	child_result r = px_in_child([] {
		char *argv[] = {(char *)"mkfifo", (char *)"-m", (char *)"64x", (char *)"f", nullptr};
		getopt_mk_fifo_nod(4, argv);
		return 0;
	});
	// The body would return 0, so status 1 shows that the function itself ended the process on the
	// bad mode.
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tst: invalid mode '64x'\n");
}

TEST(DeviceNumbers, MatchTheCLibrary)
{
	// The values sit around the points where the number is split. In glibc's layout the low 8 bits
	// of the minor and 12 bits of the major lie together, and the higher bits are placed
	// elsewhere: 8,17 gives 0x811 and 256,256 gives 0x110000. The large values check that no upper
	// bits are lost.
	const unsigned values[][2] = {
		{0, 0}, {1, 3}, {8, 17}, {255, 255}, {256, 256}, {4095, 1048575}, {4096, 0}, {0xfffff, 0xfff00},
		{0xffffffffu, 0xffffffffu}, {0x12345678u, 0x9abcdef0u},
	};
	for (const auto &v : values) {
		dev_t dev = makedev(v[0], v[1]);
		EXPECT_EQ(px_makedev(v[0], v[1]), (unsigned long long)dev) << v[0] << "," << v[1];
		EXPECT_EQ(px_major(dev), major(dev)) << v[0] << "," << v[1];
		EXPECT_EQ(px_minor(dev), minor(dev)) << v[0] << "," << v[1];
	}
}
