// cp and mv: copies compared with GNU cp, the copier's refusals (same file,
// into itself, link loops), and moves across real file systems that must
// never lose the source.
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>

#include "tests/support/fileutils_fs.h"

namespace {

// One line per file below root, sorted: type, mode, size, link target or
// content, and the modification time when asked for.
void list_tree(const std::string &root, const std::string &rel, bool times,
	std::vector<std::string> &lines)
{
	std::string path = rel.empty() ? root : root + "/" + rel;
	struct stat st;
	if (lstat(path.c_str(), &st) != 0) {
		lines.push_back("missing " + rel);
		return;
	}
	char head[128];
	snprintf(head, sizeof head, "%c %04o ", S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l'
		: S_ISFIFO(st.st_mode) ? 'p' : S_ISREG(st.st_mode) ? 'f' : '?',
		(unsigned)(st.st_mode & 07777));
	std::string line = head + (rel.empty() ? "." : rel);
	if (times && !S_ISLNK(st.st_mode))
		line += " @" + std::to_string((long long)st.st_mtime);
	if (S_ISREG(st.st_mode))
		line += " = " + px_read_file(path);
	if (S_ISLNK(st.st_mode)) {
		char target[512];
		ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
		line += " -> " + std::string(target, n > 0 ? (size_t)n : 0);
	}
	lines.push_back(line);
	if (!S_ISDIR(st.st_mode))
		return;
	DIR *d = opendir(path.c_str());
	if (!d)
		return;
	while (struct dirent *de = readdir(d)) {
		std::string name = de->d_name;
		if (name != "." && name != "..")
			list_tree(root, rel.empty() ? name : rel + "/" + name, times, lines);
	}
	closedir(d);
}

std::string tree(const std::string &root, bool times = false)
{
	std::vector<std::string> lines;
	list_tree(root, "", times, lines);
	std::sort(lines.begin(), lines.end());
	std::string out;
	for (const std::string &l : lines)
		out += l + "\n";
	return out;
}

// A source tree: files with modes and old times, a nested directory, and
// (optionally) links.
void make_source(const std::string &src, bool with_links)
{
	ASSERT_EQ(mkdir(src.c_str(), 0750), 0);
	ASSERT_EQ(mkdir((src + "/sub").c_str(), 0700), 0);
	px_write_file(src + "/a", "alpha\n");
	px_write_file(src + "/sub/b", "beta\n");
	chmod((src + "/a").c_str(), 0640);
	chmod((src + "/sub/b").c_str(), 0755);
	if (with_links) {
		ASSERT_EQ(symlink("a", (src + "/la").c_str()), 0);
		ASSERT_EQ(symlink("missing", (src + "/dangling").c_str()), 0);
	}
	fu_set_time(src + "/a", 1000000000);
	fu_set_time(src + "/sub/b", 1100000000);
	fu_set_time(src + "/sub", 1200000000);
	fu_set_time(src, 1300000000);
	chmod(src.c_str(), 0750);
}

struct copy_case {
	std::vector<std::string> args; // "SRC" is the source tree
	const char *result;            // the path to compare
	bool times;
	bool links;                    // the source tree holds links
};

// The same copies made by GNU cp and by ours must give the same trees.
const copy_case copy_cases[] = {
	{{"SRC/a", "copy"}, "copy", false, true},
	{{"SRC/a", "dir"}, "dir", false, true},
	{{"SRC/a", "SRC/sub/b", "dir"}, "dir", false, true},
	// GNU cp -R copies links inside the tree as links; this one follows
	// them, so these trees have none.
	{{"-R", "SRC", "copy"}, "copy", false, false},
	{{"-R", "SRC", "dir"}, "dir", false, false},
	{{"-r", "SRC/sub", "dir/"}, "dir", false, false},
	{{"-pR", "SRC", "copy"}, "copy", true, false},
	{{"-a", "SRC", "copy"}, "copy", true, true},
	{{"-a", "SRC", "dir"}, "dir", true, true},
	{{"-p", "SRC/a", "copy"}, "copy", true, true},
	{{"-d", "SRC/la", "copy"}, "copy", false, true},
	{{"-P", "SRC/dangling", "copy"}, "copy", false, true},
	{{"SRC/la", "copy"}, "copy", false, true},
	{{"-s", "SRC/a", "copy"}, "copy", false, true},
};

TEST(Cp, AgreesWithGnuCp)
{
	for (const copy_case &c : copy_cases) {
		std::string results[2];
		for (int peer = 0; peer < 2; peer++) {
			fu_temp_dir work;
			make_source(work / "SRC", c.links);
			ASSERT_EQ(mkdir((work / "dir").c_str(), 0755), 0);
			std::vector<std::string> argv{"cp"};
			argv.insert(argv.end(), c.args.begin(), c.args.end());
			run_options o = peer ? fu_peer_options("/bin/cp", work.path) : fu_options(work.path);
			run_result r = px_run(argv, o);
			EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args) << r.err;
			// The target directory existed before: its time is the moment
			// the copy went in, not something either cp chose.
			if (std::string(c.result) == "dir")
				fu_set_time(work / "dir", 1400000000);
			results[peer] = tree(work / c.result, c.times);
		}
		EXPECT_EQ(results[0], results[1]) << ::testing::PrintToString(c.args);
	}
}

// Inside a tree this cp follows links unless -d, -P or -a is given.
TEST(Cp, RecursiveCopyFollowsLinksWithoutD)
{
	fu_temp_dir work;
	make_source(work / "src", false);
	ASSERT_EQ(symlink("a", (work / "src/la").c_str()), 0);
	run_result r = px_run({"cp", "-R", "src", "copy"}, fu_options(work.path));
	EXPECT_EQ(r.status, 0) << r.err;
	struct stat st = fu_lstat(work / "copy/la");
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(px_read_file(work / "copy/la"), "alpha\n");
	// The new directories get the sources' modes once they are full.
	EXPECT_EQ(fu_lstat(work / "copy/sub").st_mode & 07777, 0700u);
}

TEST(Cp, Refusals)
{
	fu_temp_dir work;
	make_source(work / "src", false);
	ASSERT_EQ(link((work / "src/a").c_str(), (work / "hard").c_str()), 0);
	run_options o = fu_options(work.path);

	run_result r = px_run({"cp", "src", "copy"}, o);
	EXPECT_EQ(r.err, "cp: omitting directory 'src'\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_FALSE(fu_exists(work / "copy"));

	r = px_run({"cp", "src/a", "hard"}, o);
	EXPECT_EQ(r.err, "cp: 'src/a' and 'hard' are the same file\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(px_read_file(work / "src/a"), "alpha\n");

	r = px_run({"cp", "missing", "copy"}, o);
	EXPECT_EQ(r.err, "cp: cannot stat 'missing': No such file or directory\n");
	EXPECT_EQ(r.status, 1);

	// One source failing does not stop the others.
	ASSERT_EQ(mkdir((work / "dest").c_str(), 0755), 0);
	r = px_run({"cp", "missing", "src/a", "dest"}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(px_read_file(work / "dest/a"), "alpha\n");

	for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
			{"cp", "-l", "-s", "src/a", "x"}, {"cp", "-s", "-l", "src/a", "x"}, {"cp", "src/a"},
			{"cp"}}) {
		r = px_run(argv, o);
		EXPECT_TRUE(fu_is_usage(r)) << ::testing::PrintToString(argv);
	}
	EXPECT_FALSE(fu_exists(work / "x"));
}

// A source link that leads to the destination would replace the file with
// a link to itself: refused as GNU cp refuses it, the file untouched.
TEST(Cp, LinkOntoItsOwnTargetIsTheSameFile)
{
	for (const char *option : {"-a", "-d", "-P"}) {
		for (int peer = 0; peer < 2; peer++) {
			fu_temp_dir work;
			px_write_file(work / "f", "data\n");
			ASSERT_EQ(symlink("f", (work / "link").c_str()), 0);
			run_options o = peer ? fu_peer_options("/bin/cp", work.path) : fu_options(work.path);
			run_result r = px_run({"cp", option, "link", "f"}, o);
			std::string label = std::string(option) + (peer ? " GNU" : "");
			EXPECT_EQ(r.err, "cp: 'link' and 'f' are the same file\n") << label;
			EXPECT_EQ(r.status, 1) << label;
			EXPECT_TRUE(S_ISREG(fu_lstat(work / "f").st_mode)) << label;
			EXPECT_EQ(px_read_file(work / "f"), "data\n") << label;
		}
	}
	// A link onto another link to the same file replaces only a link.
	fu_temp_dir work;
	px_write_file(work / "f", "data\n");
	ASSERT_EQ(symlink("f", (work / "l1").c_str()), 0);
	ASSERT_EQ(symlink("./f", (work / "l2").c_str()), 0);
	run_result r = px_run({"cp", "-d", "l1", "l2"}, fu_options(work.path));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(work / "l2"), "data\n");
}

// A relative link made anywhere but in the current directory would not
// lead back to its source.
TEST(Cp, RelativeSymbolicLinksOnlyInTheCurrentDirectory)
{
	struct {
		std::vector<std::string> args; // "ABS" is the absolute path of a
		const char *err;
		int status;
	} cases[] = {
		{{"-s", "a", "sub/"}, "cp: sub/a: can make relative symbolic links only in current directory\n", 1},
		{{"-s", "a", "sub/b"}, "cp: sub/b: can make relative symbolic links only in current directory\n", 1},
		{{"-s", "a", "./c"}, "", 0},
		{{"-s", "a", "c"}, "", 0},
		{{"-s", "ABS", "sub/"}, "", 0},
	};
	for (const auto &c : cases) {
		for (int peer = 0; peer < 2; peer++) {
			fu_temp_dir work;
			px_write_file(work / "a", "a\n");
			ASSERT_EQ(mkdir((work / "sub").c_str(), 0755), 0);
			std::vector<std::string> argv{"cp"};
			for (const std::string &a : c.args)
				argv.push_back(a == "ABS" ? work / "a" : a);
			run_options o = peer ? fu_peer_options("/bin/cp", work.path) : fu_options(work.path);
			run_result r = px_run(argv, o);
			std::string label = ::testing::PrintToString(c.args) + (peer ? " GNU" : "");
			EXPECT_EQ(r.err, c.err) << label;
			EXPECT_EQ(r.status, c.status) << label;
			if (c.status == 0) {
				std::string made = c.args.back() == "sub/" ? work / "sub/a" : work / c.args.back();
				EXPECT_EQ(px_read_file(made), "a\n") << label;
			} else {
				EXPECT_FALSE(fu_exists(work / "sub/a")) << label;
				EXPECT_FALSE(fu_exists(work / "sub/b")) << label;
			}
		}
	}
}

// Each file of a copied tree: its name, the first name of the copy's inode
// (so that names of one file show as one group), its link count, and the
// modification time of links.
std::string link_groups(const std::string &root, const std::vector<std::string> &names)
{
	std::string out;
	std::vector<std::pair<ino_t, std::string>> seen;
	for (const std::string &n : names) {
		struct stat st = fu_lstat(root + "/" + n);
		std::string first = n;
		for (const auto &s : seen)
			if (s.first == st.st_ino)
				first = s.second;
		if (first == n)
			seen.emplace_back(st.st_ino, n);
		out += n + " = " + first + " x" + std::to_string((int)st.st_nlink);
		if (S_ISLNK(st.st_mode))
			out += " @" + std::to_string((long long)st.st_mtime);
		out += "\n";
	}
	return out;
}

// cp -a keeps the names of one file together, within one operand and
// across operands, and gives links their sources' times, as GNU cp does.
TEST(Cp, ArchiveKeepsHardLinksAndLinkTimes)
{
	const std::vector<std::string> names{"t/f", "t/sub/hl", "t/g", "t/sub/g2", "t/sub/g3", "t/l",
		"t/sub/l2", "a", "b", "single"};
	const char *expected =
		"t/f = t/f x2\nt/sub/hl = t/f x2\nt/g = t/g x3\nt/sub/g2 = t/g x3\n"
		"t/sub/g3 = t/g x3\nt/l = t/l x2 @1000000000\nt/sub/l2 = t/l x2 @1000000000\n"
		"a = a x2\nb = a x2\nsingle = single x1\n";
	for (int peer = 0; peer < 2; peer++) {
		fu_temp_dir work;
		ASSERT_EQ(mkdir((work / "src").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((work / "src/t").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((work / "src/t/sub").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((work / "copy").c_str(), 0755), 0);
		px_write_file(work / "src/t/f", "f\n");
		px_write_file(work / "src/t/g", "g\n");
		px_write_file(work / "src/a", "a\n");
		px_write_file(work / "src/single", "1\n");
		for (const char *l : {"t/f:t/sub/hl", "t/g:t/sub/g2", "t/g:t/sub/g3", "a:b"}) {
			std::string pair = l;
			size_t colon = pair.find(':');
			ASSERT_EQ(link((work / ("src/" + pair.substr(0, colon))).c_str(),
				(work / ("src/" + pair.substr(colon + 1))).c_str()), 0);
		}
		ASSERT_EQ(symlink("f", (work / "src/t/l").c_str()), 0);
		ASSERT_EQ(link((work / "src/t/l").c_str(), (work / "src/t/sub/l2").c_str()), 0);
		fu_set_time(work / "src/t/l", 1000000000);
		run_options o = peer ? fu_peer_options("/bin/cp", work.path) : fu_options(work.path);
		run_result r = px_run({"cp", "-a", "src/t", "src/a", "src/b", "src/single", "copy"}, o);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(link_groups(work / "copy", names), expected) << (peer ? "GNU" : "");
	}
}

// A copy into its own subtree would never end; so would a link loop.
TEST(Cp, IntoItselfAndLinkLoopsStop)
{
	fu_temp_dir work;
	make_source(work / "src", false);
	run_options o = fu_options(work.path);
	o.timeout_ms = 20000;

	run_result r = px_run({"cp", "-R", "src", "src/sub/inner"}, o);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "cp: cannot copy a directory, 'src', into itself, 'src/sub/inner'\n");
	EXPECT_FALSE(fu_exists(work / "src/sub/inner/sub"));

	ASSERT_EQ(mkdir((work / "into").c_str(), 0755), 0);
	r = px_run({"cp", "-R", "src", "src/sub"}, o);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("into itself"), std::string::npos) << r.err;

	ASSERT_EQ(symlink("..", (work / "src/sub/up").c_str()), 0);
	r = px_run({"cp", "-R", "src", "copy"}, o);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "cp: recursive directory loop at 'src/sub/up'\n");
	// The rest of the tree is copied.
	EXPECT_EQ(px_read_file(work / "copy/a"), "alpha\n");
	EXPECT_EQ(px_read_file(work / "copy/sub/b"), "beta\n");

	// Copying the link itself is no loop.
	r = px_run({"cp", "-a", "src", "archive"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(S_ISLNK(fu_lstat(work / "archive/sub/up").st_mode));
}

TEST(Cp, OverwritesAndAsks)
{
	fu_temp_dir work;
	px_write_file(work / "new", "new\n");
	px_write_file(work / "old", "old\n");
	chmod((work / "old").c_str(), 0444);
	run_options o = fu_options(work.path);

	o.no_stdin = false;
	o.input = "n\n";
	run_result r = px_run({"cp", "-i", "new", "old"}, o);
	EXPECT_EQ(r.err, "cp: overwrite 'old'? ");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(px_read_file(work / "old"), "old\n");

	o.input = "y\n";
	r = px_run({"cp", "-i", "new", "old"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(px_read_file(work / "old"), "new\n");

	// A read-only destination is replaced (as root the open would succeed
	// anyway, so this checks the content only).
	px_write_file(work / "newer", "newer\n");
	r = px_run({"cp", "newer", "old"}, fu_options(work.path));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(work / "old"), "newer\n");
}

TEST(Cp, UnwritableDestinationAsNobody)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to run as nobody";
	fu_temp_dir work;
	chmod(work.path.c_str(), 0755);
	px_write_file(work / "f", "data\n");
	chmod((work / "f").c_str(), 0644);
	ASSERT_EQ(mkdir((work / "closed").c_str(), 0755), 0);
	run_options o = fu_options(work.path);
	o.as_user = "nobody";
	run_result r = px_run({"cp", "f", "closed/f"}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
	EXPECT_FALSE(fu_exists(work / "closed/f"));
}

TEST(Mv, WithinOneFileSystem)
{
	fu_temp_dir work;
	make_source(work / "src", true);
	ASSERT_EQ(mkdir((work / "dir").c_str(), 0755), 0);
	run_options o = fu_options(work.path);
	std::string before = tree(work / "src", true);

	run_result r = px_run({"mv", "src", "moved"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(fu_exists(work / "src"));
	EXPECT_EQ(tree(work / "moved", true), before);

	r = px_run({"mv", "moved/a", "moved/sub/b", "dir"}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(work / "dir/a"), "alpha\n");
	EXPECT_EQ(px_read_file(work / "dir/b"), "beta\n");

	px_write_file(work / "x", "x\n");
	r = px_run({"mv", "x", "dir/a"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(px_read_file(work / "dir/a"), "x\n");

	r = px_run({"mv", "nothing", "dir"}, o);
	EXPECT_EQ(r.err, "mv: cannot rename 'nothing': No such file or directory\n");
	EXPECT_EQ(r.status, 1);

	for (const std::vector<std::string> &argv :
			std::vector<std::vector<std::string>>{{"mv"}, {"mv", "dir"}}) {
		r = px_run(argv, o);
		EXPECT_TRUE(fu_is_usage(r)) << ::testing::PrintToString(argv);
	}
}

// A link onto the file it leads to, or one name of a file onto another:
// rename would destroy the file or do nothing and report success.
TEST(Mv, SameFileIsRefused)
{
	struct {
		std::vector<std::string> args;
		const char *err;
	} cases[] = {
		{{"link", "f"}, "mv: 'link' and 'f' are the same file\n"},
		{{"f", "hl"}, "mv: 'f' and 'hl' are the same file\n"},
		{{"f", "./f"}, "mv: 'f' and './f' are the same file\n"},
	};
	for (const auto &c : cases) {
		for (int peer = 0; peer < 2; peer++) {
			fu_temp_dir work;
			px_write_file(work / "f", "data\n");
			ASSERT_EQ(symlink("f", (work / "link").c_str()), 0);
			ASSERT_EQ(link((work / "f").c_str(), (work / "hl").c_str()), 0);
			std::vector<std::string> argv{"mv"};
			argv.insert(argv.end(), c.args.begin(), c.args.end());
			run_options o = peer ? fu_peer_options("/bin/mv", work.path) : fu_options(work.path);
			run_result r = px_run(argv, o);
			std::string label = ::testing::PrintToString(c.args) + (peer ? " GNU" : "");
			EXPECT_EQ(r.err, c.err) << label;
			EXPECT_EQ(r.status, 1) << label;
			EXPECT_TRUE(S_ISREG(fu_lstat(work / "f").st_mode)) << label;
			EXPECT_EQ(px_read_file(work / "f"), "data\n") << label;
			EXPECT_TRUE(fu_exists(work / "link") && fu_exists(work / "hl")) << label;
		}
	}
}

// The later of -i and -f wins.
TEST(Mv, AskingFollowsTheLastOfIAndF)
{
	fu_temp_dir work;
	run_options o = fu_options(work.path);
	o.no_stdin = false;
	o.input = "n\n";
	px_write_file(work / "a", "a\n");
	px_write_file(work / "b", "b\n");
	run_result r = px_run({"mv", "-f", "-i", "a", "b"}, o);
	EXPECT_EQ(r.err, "mv: overwrite 'b'? ");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(px_read_file(work / "b"), "b\n");
	EXPECT_TRUE(fu_exists(work / "a"));

	r = px_run({"mv", "-i", "-f", "a", "b"}, o);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(px_read_file(work / "b"), "a\n");
	EXPECT_FALSE(fu_exists(work / "a"));
}

bool can_mount()
{
	return px_is_root() && access("/usr/bin/unshare", X_OK) == 0;
}

// Moves between two tmpfs file systems (the second one small) in a private
// mount namespace; the script prints what it finds.
const char cross_fs_setup[] =
	"mkdir A B C\n"
	"mount -t tmpfs fu_a A\n"
	"mount -t tmpfs -o size=1m fu_b B\n"
	"mount --bind A C\n"
	"P=\"$1\"\n"
	"run() { set +e; \"$P\" \"$@\"; echo \"rc=$?\"; set -e; }\n";

TEST(MvAcrossFileSystems, CopiesThenRemoves)
{
	if (!can_mount())
		GTEST_SKIP() << "needs root and unshare";
	fu_temp_dir work;
	run_result r = fu_run_in_mount_ns(std::string(cross_fs_setup) +
		"echo data > A/f; chmod 640 A/f; touch -d @1000000000 A/f\n"
		"mkdir -p A/t/sub; echo x > A/t/x; echo y > A/t/sub/y; ln -s x A/t/lx\n"
		"mkfifo A/t/fifo; touch -d @1000000000 A/t/fifo; touch -d @1100000000 A/t/sub\n"
		"run mv A/f B/f\n"
		"test ! -e A/f && echo source-gone\n"
		"stat -c '%a %Y %s' B/f; cat B/f\n"
		"run mv A/t B\n"
		"test ! -e A/t && echo tree-gone\n"
		"find B/t | sort; readlink B/t/lx; stat -c '%F %Y' B/t/fifo B/t/sub\n"
		"mkdir A/e B/e; run mv A/e B\n"
		"test -d B/e && test ! -e A/e && echo empty-dir-replaced\n",
		work.path);
	EXPECT_EQ(r.out,
		"rc=0\nsource-gone\n640 1000000000 5\ndata\n"
		"rc=0\ntree-gone\nB/t\nB/t/fifo\nB/t/lx\nB/t/sub\nB/t/sub/y\nB/t/x\nx\n"
		"fifo 1000000000\ndirectory 1100000000\n"
		"rc=0\nempty-dir-replaced\n");
	EXPECT_EQ(r.err, "") << r.err;
	EXPECT_EQ(r.status, 0);
}

TEST(MvAcrossFileSystems, TypeMismatchKeepsBoth)
{
	if (!can_mount())
		GTEST_SKIP() << "needs root and unshare";
	fu_temp_dir work;
	run_result r = fu_run_in_mount_ns(std::string(cross_fs_setup) +
		"echo file > A/x; mkdir B/x\n"
		"run mv A/x B\n"
		"mkdir A/y; echo file > B/y\n"
		"run mv A/y B\n"
		"cat A/x B/y; test -d A/y && test -d B/x && echo kept\n",
		work.path);
	EXPECT_EQ(r.out, "rc=1\nrc=1\nfile\nfile\nkept\n");
	EXPECT_EQ(r.err, "mv: cannot overwrite directory with non-directory\n"
		"mv: cannot overwrite non-directory with directory\n");
}

// Names of one file stay one file on the other side, within one operand
// and across operands, and links keep their times.
TEST(MvAcrossFileSystems, KeepsHardLinksAndLinkTimes)
{
	if (!can_mount())
		GTEST_SKIP() << "needs root and unshare";
	fu_temp_dir work;
	run_result r = fu_run_in_mount_ns(std::string(cross_fs_setup) +
		"mkdir -p A/t/sub; echo x > A/t/f; ln A/t/f A/t/sub/hl\n"
		"ln -s f A/t/l; touch -h -d @1000000000 A/t/l\n"
		"echo y > A/a; ln A/a A/b\n"
		"run mv A/t B\n"
		"run mv A/a A/b B\n"
		"same() { test \"$(stat -c %i \"$1\")\" = \"$(stat -c %i \"$2\")\" && echo \"$1 $2 one\"; }\n"
		"same B/t/f B/t/sub/hl; same B/a B/b\n"
		"stat -c '%h %n' B/t/f B/a; stat -c '%Y' B/t/l\n"
		"test ! -e A/t && test ! -e A/a && test ! -e A/b && echo sources-gone\n",
		work.path);
	EXPECT_EQ(r.out, "rc=0\nrc=0\nB/t/f B/t/sub/hl one\nB/a B/b one\n2 B/t/f\n2 B/a\n"
		"1000000000\nsources-gone\n");
	EXPECT_EQ(r.err, "");
}

// A copy that runs out of space leaves the source whole, and no half copy.
TEST(MvAcrossFileSystems, FullTargetKeepsTheSource)
{
	if (!can_mount())
		GTEST_SKIP() << "needs root and unshare";
	fu_temp_dir work;
	run_result r = fu_run_in_mount_ns(std::string(cross_fs_setup) +
		"head -c 3000000 /dev/urandom > A/big; cmp A/big A/big\n"
		"cp A/big orig\n"
		"run mv A/big B/big\n"
		"cmp A/big orig && echo file-intact\n"
		"test ! -e B/big && echo no-partial-file\n"
		"mkdir A/tree; echo small > A/tree/small; cp orig A/tree/big\n"
		"run mv A/tree B\n"
		"cmp A/tree/big orig && cat A/tree/small && echo tree-intact\n"
		"test ! -e B/tree && echo no-partial-tree\n",
		work.path);
	EXPECT_EQ(r.out, "rc=1\nfile-intact\nno-partial-file\nrc=1\nsmall\ntree-intact\n"
		"no-partial-tree\n");
	EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

// A link whose target cannot be read is not copied, so it must not be removed.
TEST(MvAcrossFileSystems, UnreadableLinkKeepsTheSource)
{
	if (!can_mount() || access("/usr/bin/strace", X_OK) != 0)
		GTEST_SKIP() << "needs root, unshare and strace";
	fu_temp_dir work;
	run_result r = fu_run_in_mount_ns(std::string(cross_fs_setup) +
		"ln -s target A/l\n"
		"set +e\n"
		"strace -qq -o /dev/null -e trace=readlink,readlinkat "
		"-e inject=readlink,readlinkat:error=EIO \"$P\" mv A/l B/l\n"
		"echo \"rc=$?\"\n"
		"readlink A/l; test ! -e B/l && test ! -L B/l && echo no-copy\n",
		work.path);
	EXPECT_EQ(r.out, "rc=1\ntarget\nno-copy\n");
	EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
}

// Two mounts of one file system: rename refuses, and the target is the very
// same file, which must not be removed to make room for a copy of itself.
TEST(MvAcrossFileSystems, SameFileThroughABindMount)
{
	if (!can_mount())
		GTEST_SKIP() << "needs root and unshare";
	fu_temp_dir work;
	run_result r = fu_run_in_mount_ns(std::string(cross_fs_setup) +
		"echo keep > A/s\n"
		"run mv A/s C/s\n"
		"cat A/s\n",
		work.path);
	EXPECT_EQ(r.out, "rc=1\nkeep\n");
	EXPECT_EQ(r.err, "mv: 'A/s' and 'C/s' are the same file\n");
}

} // namespace
