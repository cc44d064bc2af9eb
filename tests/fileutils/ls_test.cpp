// ls: the format word's option rules, the long and column layouts, sorting,
// indicators, colours, and the entry sets and order compared with GNU ls.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>
#include <grp.h>
#include <pwd.h>

#include "tests/support/fileutils_fs.h"

namespace {

// Runs ls on small temporary directories whose contents, modes and times are set beforehand, then
// checks its output and, in many tests, its error text and exit status. Expected text comes from
// three sources: fixed strings, lines that long_line and date_columns build from fu_lstat results,
// and a second run of the system's ls on the same directory. Most tests on ordinary entries share
// ls_fixture; those that need particular sizes, names, devices or links build a directory of their
// own. Tests that change owners, create devices or run as another user are skipped without root.
const time_t day = 86400;

struct ls_fixture {
	fu_temp_dir dir;
	// Read once, before the constructor body runs, so file ages and expected dates share one
	// reference. The ages stay minutes clear of the cut-offs, because ls reads the clock itself a
	// little later.
	time_t now = time(nullptr);
	ls_fixture()
	{
		// 200 days are 17280000 seconds, past the half-year limit in date_columns, so this one
		// shows a year.
		make_file("old", "0123456789", 0644, now - 200 * day);
		make_file("hour", "x", 0600, now - 3600);
		// 600 seconds ahead is still within the 899 allowed and shows the time of day; the 3600 of
		// "later" is not and shows the year.
		make_file("soon", "", 0644, now + 600);
		make_file("later", "", 0644, now + 3600);
		make_file("prog", "#!/bin/sh\n", 0755, now - 2 * day);
		make_file(".hidden", "h", 0644, now - 3 * day);
		EXPECT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
		make_file("d/inner", "i", 0644, now - 4 * day);
		// mkdir and mkfifo modes are cut by the umask, so chmod sets the exact bits that the
		// expected mode strings rely on.
		chmod((dir / "d").c_str(), 0755);
		// Has to come after d/inner is created, since adding an entry updates the directory's own
		// modification time.
		fu_set_time(dir / "d", now - 5 * day);
		EXPECT_EQ(mkfifo((dir / "ff").c_str(), 0644), 0);
		chmod((dir / "ff").c_str(), 0644);
		fu_set_time(dir / "ff", now - 6 * day);
		make_link("lnk", "old", now - 7 * day);
		make_link("dlnk", "d", now - 8 * day);
		make_link("dangling", "nothing", now - 9 * day);
	}
	// The time is set last because writing the data would reset it.
	void make_file(const char *name, const std::string &data, mode_t mode, time_t when)
	{
		px_write_file(dir / name, data);
		EXPECT_EQ(chmod((dir / name).c_str(), mode), 0);
		fu_set_time(dir / name, when);
	}
	// The time must land on the link itself: "dangling" has no target, and following "lnk" would
	// make "old" seven days old and lose its year.
	void make_link(const char *name, const char *target, time_t when)
	{
		EXPECT_EQ(symlink(target, (dir / name).c_str()), 0);
		fu_set_time(dir / name, when);
	}
};

// An id without a passwd entry comes back as its decimal number; group_name does the same for
// groups.
std::string user_name(uid_t uid)
{
	struct passwd *pw = getpwuid(uid);
	return pw ? pw->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
	struct group *gr = getgrgid(gid);
	return gr ? gr->gr_name : std::to_string(gid);
}

// The date columns as the long format shows them (TZ=UTC0).
std::string date_columns(time_t when, time_t now)
{
	struct tm tm;
	gmtime_r(&when, &tm);
	char md[16], rest[16];
	strftime(md, sizeof md, "%b %e", &tm);
	// The difference is the file's age, negative for a time in the future. Half of 365 days is
	// 15768000 seconds, so that age and above shows the year, as does a time 900 seconds or more
	// ahead. The space before %Y makes both forms five characters wide.
	if (now - when > 15767999 || now - when < -899)
		strftime(rest, sizeof rest, " %Y", &tm);
	else
		strftime(rest, sizeof rest, "%H:%M", &tm);
	return std::string(md) + " " + rest + " ";
}

// Builds the line ls -l should print for one entry. Link count, owners, size and time come from
// fu_lstat, so a link is described by itself, but the mode text is the caller's and is checked
// independently. With owners false both name columns vanish, as when -1 is combined with -l.
std::string long_line(const std::string &dir, const char *name, const char *mode, time_t now,
	bool owners = true)
{
	struct stat st = fu_lstat(dir + "/" + name);
	char buf[512];
	std::string owner;
	if (owners) {
		// Names are padded and also cut to eight characters, so a longer user name does not shift
		// the columns.
		snprintf(buf, sizeof buf, "%-8.8s %-8.8s", user_name(st.st_uid).c_str(),
			group_name(st.st_gid).c_str());
		// Copied out before the next snprintf reuses buf.
		owner = buf;
	}
	// The size follows the owners with no space of its own; its width of nine makes the gap. For a
	// link it is the length of the target text, 3 for "lnk" pointing to "old".
	snprintf(buf, sizeof buf, "%-10s %4llu %s%9lld ", mode, (unsigned long long)st.st_nlink,
		owner.c_str(), (long long)st.st_size);
	std::string line = buf + date_columns(st.st_mtime, now) + name;
	if (S_ISLNK(st.st_mode)) {
		char target[256];
		ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
		// readlink adds no terminator, hence the byte kept free in the call; on failure the index
		// is 0 and the target is empty.
		target[n > 0 ? n : 0] = '\0';
		line += std::string(" -> ") + target;
	}
	return line + "\n";
}

TEST(Ls, LongFormat)
{
	ls_fixture f;
	run_result r = px_run({"ls", "-l"}, fu_options(f.dir.path));
	std::string expected;
	// Listed in byte order, as ls should sort them. ".hidden" is absent because neither -a nor -A
	// is given, and no line with a total comes first.
	const std::pair<const char *, const char *> rows[] = {
		{"d", "drwxr-xr-x"}, {"dangling", "lrwxrwxrwx"}, {"dlnk", "lrwxrwxrwx"},
		{"ff", "prw-r--r--"}, {"hour", "-rw-------"}, {"later", "-rw-r--r--"},
		{"lnk", "lrwxrwxrwx"}, {"old", "-rw-r--r--"}, {"prog", "-rwxr-xr-x"},
		{"soon", "-rw-r--r--"},
	};
	for (const auto &row : rows)
		expected += long_line(f.dir.path, row.first, row.second, f.now);
	EXPECT_EQ(r.out, expected);
	EXPECT_EQ(r.status, 0) << r.err;
}

// The short date shows the year for files older than about half a year or
// more than a quarter of an hour in the future, otherwise the time of day.
TEST(Ls, DateColumns)
{
	ls_fixture f;
	// Whether the year shows is fixed by hand here instead of asking date_columns, so the cut-offs
	// are tested apart from that helper.
	struct {
		const char *name;
		bool shows_year;
	} cases[] = {{"old", true}, {"hour", false}, {"soon", false}, {"later", true}};
	for (const auto &c : cases) {
		run_result r = px_run({"ls", "-l", c.name}, fu_options(f.dir.path));
		struct stat st = fu_lstat(f.dir / c.name);
		struct tm tm;
		gmtime_r(&st.st_mtime, &tm);
		char expected[32];
		strftime(expected, sizeof expected, c.shows_year ? "%b %e  %Y " : "%b %e %H:%M ", &tm);
		EXPECT_NE(r.out.find(std::string(expected) + c.name + "\n"), std::string::npos)
			<< c.name << ": " << r.out;
	}
	run_result full = px_run({"ls", "-le", "old"}, fu_options(f.dir.path));
	struct stat st = fu_lstat(f.dir / "old");
	struct tm tm;
	gmtime_r(&st.st_mtime, &tm);
	char expected[64];
	strftime(expected, sizeof expected, "%a %b %e %H:%M:%S %Y old\n", &tm);
	EXPECT_NE(full.out.find(expected), std::string::npos) << full.out;
}

// Arguments and the exact standard output expected for them.
struct list_case {
	std::vector<std::string> args;
	const char *out;
};

// The option rules work in option-string order, not command-line order.
const list_case own_lists[] = {
	// -x clears -a (earlier in the option string) but not -A (later).
	{{"-ax"}, "d\ndangling\ndlnk\nff\nhour\nlater\nlnk\nold\nprog\nsoon\n"},
	{{"-Ax"}, ".hidden\nd\ndangling\ndlnk\nff\nhour\nlater\nlnk\nold\nprog\nsoon\n"},
	{{"-a", "d"}, ".\n..\ninner\n"},
	{{"-d", "d"}, "d\n"},
	{{"-dR", "d"}, "d\n"},
	{{"-d", "d", "old"}, "d\nold\n"},
	{{"-dp", "d", "ff", "lnk"}, "d/\nff\nlnk\n"},
	{{"-dF", "d", "ff", "lnk", "prog", "old"}, "d/\nff|\nlnk@\nold\nprog*\n"},
	{{"-p", "ff", "d"}, "ff\n\nd:\ninner\n"},
	{{"-R", "d"}, "d:\ninner\n"},
	{{"old", "d", "hour"}, "hour\nold\n\nd:\ninner\n"},
	{{"d", "missing"}, "d:\ninner\n"},
	{{"-r", "old", "hour", "ff"}, "old\nhour\nff\n"},
	{{"-t", "old", "hour", "ff"}, "hour\nff\nold\n"},
	{{"-S", "old", "hour", "ff"}, "old\nhour\nff\n"},
	{{"-Sr", "old", "hour", "ff"}, "ff\nhour\nold\n"},
	{{"-v", "prog", "old", "hour"}, "hour\nold\nprog\n"},
	{{"-X", "prog", "old", "hour"}, "hour\nold\nprog\n"},
};

// The orders follow from the fixture: -S gives old (10 bytes), hour (1), ff (0), while -t gives
// hour (an hour old), ff (6 days), old (200 days). Files named as arguments come before
// directories, and a directory gets a heading once a second argument is given, even if that one is
// missing.
TEST(Ls, OptionRulesAndOrder)
{
	ls_fixture f;
	for (const list_case &c : own_lists) {
		std::vector<std::string> argv{"ls"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_result r = px_run(argv, fu_options(f.dir.path));
		// Only standard output is compared, so the case naming "missing" says nothing about the
		// error text or status.
		EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
	}
}

TEST(Ls, LinkTargetsCarryTheTargetsIndicator)
{
	ls_fixture f;
	run_result r = px_run({"ls", "-lF", "dlnk", "lnk", "dangling", "prog"}, fu_options(f.dir.path));
	EXPECT_NE(r.out.find(" dlnk -> d/\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" lnk -> old\n"), std::string::npos) << r.out;
	// There is no target to classify, so the mark is the link's own @; "old" above is a plain file
	// and gets none.
	EXPECT_NE(r.out.find(" dangling -> nothing@\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" prog*\n"), std::string::npos) << r.out;
}

TEST(Ls, SingleAndLongOptionsInEitherOrder)
{
	ls_fixture f;
	run_result a = px_run({"ls", "-l", "-1", "old", "lnk"}, fu_options(f.dir.path));
	run_result b = px_run({"ls", "-1", "-l", "old", "lnk"}, fu_options(f.dir.path));
	// Equality alone would also hold if both runs failed alike, so the text itself is checked
	// next.
	EXPECT_EQ(a.out, b.out);
	// One entry per line with the long fields other than the owners.
	EXPECT_EQ(a.out, long_line(f.dir.path, "lnk", "lrwxrwxrwx", f.now, false)
		+ long_line(f.dir.path, "old", "-rw-r--r--", f.now, false));
}

// -c and -u decide the sort even when -S or -t is given too.
TEST(Ls, AccessTimeSortWinsOverSize)
{
	fu_temp_dir dir;
	time_t now = time(nullptr);
	// Sizes and access times rank the files differently: large, medium, small by size, but small,
	// large, medium by most recent access.
	const struct {
		const char *name;
		size_t size;
		time_t atime;
	} files[] = {{"small", 1, now - 10}, {"medium", 50, now - 30}, {"large", 900, now - 20}};
	for (const auto &file : files) {
		px_write_file(dir / file.name, std::string(file.size, 'x'));
		// The first element is the access time, the second the modification time. The latter is
		// the same for all three files, so sorting by it could not produce the expected access
		// order.
		struct timespec ts[2] = {{file.atime, 0}, {now - 1000, 0}};
		ASSERT_EQ(utimensat(AT_FDCWD, (dir / file.name).c_str(), ts, 0), 0);
	}
	run_result by_size = px_run({"ls", "-1S"}, fu_options(dir.path));
	EXPECT_EQ(by_size.out, "large\nmedium\nsmall\n");
	run_result by_atime = px_run({"ls", "-1S", "-u"}, fu_options(dir.path));
	EXPECT_EQ(by_atime.out, "small\nlarge\nmedium\n");
	run_result reversed = px_run({"ls", "-1Sur"}, fu_options(dir.path));
	EXPECT_EQ(reversed.out, "medium\nlarge\nsmall\n");
	// The time shown is the access time too.
	run_result shown = px_run({"ls", "-lu", "small"}, fu_options(dir.path));
	// The modification time is 990 seconds earlier and so falls in a different minute; showing it
	// by mistake would fail here.
	EXPECT_NE(shown.out.find(date_columns(now - 10, now) + "small"), std::string::npos)
		<< shown.out;
}

// The entry sets and the order agree with GNU ls in the C locale.
TEST(Ls, EntriesAgreeWithGnuLs)
{
	ls_fixture f;
	// The fixture's modification times all differ, but -1S meets ties, such as the empty "soon",
	// "later" and "ff", so the order among equals must match too.
	const std::vector<std::vector<std::string>> cases = {
		{"-1"}, {"-1a"}, {"-1A"}, {"-1t"}, {"-1S"}, {"-1r"}, {"-1tr"}, {"-1F"}, {"-1p"},
		{"-1R"}, {"-1", "old", "d", "ff"}, {"-1d", "d", "ff"}, {"-1R", "d", "old"},
		{"-1Ft", "d", "ff", "prog", "dlnk"}, {"-1", "d/"},
	};
	for (const auto &args : cases) {
		std::vector<std::string> argv{"ls"};
		argv.insert(argv.end(), args.begin(), args.end());
		run_result r = px_run(argv, fu_options(f.dir.path));
		run_result peer = px_run(argv, fu_peer_options("/usr/bin/ls", f.dir.path));
		EXPECT_EQ(r.out, peer.out) << ::testing::PrintToString(args);
		EXPECT_EQ(r.status, peer.status) << ::testing::PrintToString(args);
	}
}

TEST(Ls, Columns)
{
	fu_temp_dir dir;
	// Twelve names of ten characters: width 12, so six columns in 80.
	std::vector<std::string> names;
	for (char c = 'a'; c < 'a' + 12; c++) {
		names.push_back(std::string(10, c));
		px_write_file(dir / names.back(), "");
	}
	// A name is padded to the column width of 12, except the last in its row, which has no
	// trailing spaces.
	auto cell = [&](size_t i, bool last) {
		return last ? names[i] : names[i] + std::string(12 - names[i].size(), ' ');
	};
	std::string down, across;
	// Twelve names in six columns make two rows. Going down, row 0 takes names 0, 2, 4 and so on;
	// going across, it takes 0 to 5.
	for (size_t row = 0; row < 2; row++) {
		for (size_t col = 0; col < 6; col++) {
			down += cell(row + col * 2, col == 5);
			across += cell(row * 6 + col, col == 5);
		}
		down += "\n";
		across += "\n";
	}
	EXPECT_EQ(px_run({"ls", "-C"}, fu_options(dir.path)).out, down);
	EXPECT_EQ(px_run({"ls", "-Cx"}, fu_options(dir.path)).out, across);

	// An uneven count leaves the last column short.
	unlink((dir / names[11]).c_str());
	std::string uneven;
	for (size_t row = 0; row < 2; row++) {
		for (size_t col = 0; col < 6; col++) {
			// With eleven names, row 1 has nothing at index 11. Its last name is then index 9,
			// where i + 2 reaches 11, so that one is left unpadded.
			size_t i = row + col * 2;
			if (i < 11)
				uneven += cell(i, col == 5 || i + 2 >= 11);
		}
		uneven += "\n";
	}
	EXPECT_EQ(px_run({"ls", "-C"}, fu_options(dir.path)).out, uneven);

	// Inode numbers widen each column by eight.
	run_result r = px_run({"ls", "-Ci", names[0], names[1]}, fu_options(dir.path));
	struct stat a = fu_lstat(dir / names[0]), b = fu_lstat(dir / names[1]);
	char inode_a[32], inode_b[32];
	snprintf(inode_a, sizeof inode_a, "%7llu ", (unsigned long long)a.st_ino);
	snprintf(inode_b, sizeof inode_b, "%7llu ", (unsigned long long)b.st_ino);
	std::string first = inode_a + names[0];
	// The column is 8 + 12 = 20 wide: a seven-digit inode, a space and the name make 18, so two
	// spaces follow. An inode number long enough to fill the column gets no padding, and the test
	// keeps the unsigned subtraction from wrapping.
	first += std::string(first.size() < 20 ? 20 - first.size() : 0, ' ');
	EXPECT_EQ(r.out, first + inode_b + names[1] + "\n");
}

TEST(Ls, ColumnsOnATerminalByDefault)
{
	fu_temp_dir dir;
	for (const char *name : {"aa", "bb", "cc"})
		px_write_file(dir / name, "");
	run_result r = px_run_pty({"ls"}, {}, fu_options(dir.path));
	// The terminal turns each newline into a carriage return and newline.
	EXPECT_NE(r.out.find("aa  bb  cc\r\n"), std::string::npos) << r.out;
	run_result piped = px_run({"ls"}, fu_options(dir.path));
	EXPECT_EQ(piped.out, "aa\nbb\ncc\n");
}

TEST(Ls, Colours)
{
	ls_fixture f;
	run_options o = fu_options(f.dir.path);
	run_result r = px_run({"ls", "--color=always", "d", "dlnk", "ff", "old", "prog"}, o);
	// The directory's entries follow the files under an uncoloured heading, while the link to a
	// directory is listed as an entry and not opened.
	EXPECT_EQ(r.out, "\33[1;36mdlnk\33[0m\n\33[0;35mff\33[0m\n\33[0;0mold\33[0m\n"
		"\33[1;32mprog\33[0m\n\nd:\n\33[0;0minner\33[0m\n");
	// A link target takes the colour of the file it points to.
	r = px_run({"ls", "-l", "--color", "dlnk", "dangling"}, o);
	EXPECT_NE(r.out.find("\33[1;36mdlnk\33[0m -> \33[1;34md\33[0m\n"), std::string::npos) << r.out;
	// A missing target has no type of its own and takes the link's colour.
	EXPECT_NE(r.out.find("\33[1;36mdangling\33[0m -> \33[1;36mnothing\33[0m\n"), std::string::npos)
		<< r.out;
	// An unknown word is accepted without colour, just like "never".
	for (const char *off : {"--color=never", "--color=auto", "--color=sometimes"}) {
		r = px_run({"ls", off, "old"}, o);
		EXPECT_EQ(r.out, "old\n") << off;
	}
}

TEST(Ls, FailuresAreReportedAndListingGoesOn)
{
	ls_fixture f;
	run_result r = px_run({"ls", "old", "missing", "hour"}, fu_options(f.dir.path));
	EXPECT_EQ(r.out, "hour\nold\n");
	EXPECT_EQ(r.err, "ls: missing: No such file or directory\n");
	EXPECT_EQ(r.status, 1);
}

TEST(Ls, UnreadableDirectory)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to run as nobody";
	ls_fixture f;
	// The other user must be able to pass through the temporary directory to reach the entries
	// inside.
	chmod(f.dir.path.c_str(), 0755);
	// Mode 0 does not stop root from reading, which is why ls is run as nobody.
	ASSERT_EQ(mkdir((f.dir / "locked").c_str(), 0), 0);
	run_options o = fu_options(f.dir.path);
	o.as_user = "nobody";
	run_result r = px_run({"ls", "locked", "d"}, o);
	// The heading of the locked directory is still printed, in its sorted place, with nothing
	// under it.
	EXPECT_EQ(r.out, "d:\ninner\n\nlocked:\n");
	EXPECT_EQ(r.err, "ls: can't open 'locked': Permission denied\n");
	EXPECT_EQ(r.status, 1);
}

// Sizes and inode numbers are printed in full, whatever the width of long.
TEST(Ls, LargeSizesAndInodes)
{
	fu_temp_dir dir;
	std::string big = dir / "big";
	int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
	ASSERT_GE(fd, 0);
	// 5 GiB is 5368709120 bytes, more than 32 bits can hold; the LL keeps the shift from
	// overflowing int. Extending the file this way writes no data.
	int rc = ftruncate(fd, 5LL << 30);
	close(fd);
	if (rc != 0)
		GTEST_SKIP() << "no sparse 5 GiB file here";
	run_result r = px_run({"ls", "-li", "big"}, fu_options(dir.path));
	struct stat st = fu_lstat(big);
	char inode[32];
	snprintf(inode, sizeof inode, "%7llu ", (unsigned long long)st.st_ino);
	// Searching backwards from position 0 matches only at the very start, so the inode must be the
	// first field.
	EXPECT_EQ(r.out.rfind(inode, 0), 0u) << r.out;
	EXPECT_NE(r.out.find(" 5368709120 "), std::string::npos) << r.out;
	run_result sorted = px_run({"ls", "-S"}, fu_options(dir.path));
	EXPECT_EQ(sorted.out, "big\n");
}

// tmpfs keeps times that the C library cannot break down.
TEST(Ls, TimesOutOfRangeShowTheirSeconds)
{
	std::string path = fu_make_far_future_file("ls");
	if (path.empty())
		GTEST_SKIP() << "no file system here keeps such a time";
	run_result r = px_run({"ls", "-l", path}, fu_options());
	run_result full = px_run({"ls", "-le", path}, fu_options());
	// Removed before any check, because the file lies outside a fu_temp_dir and the branch below
	// returns early.
	unlink(path.c_str());
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(full.signal, 0);
	if (sizeof(time_t) < 8) {
		// A 32-bit time_t (the target's C library): stat refuses the file.
		std::string refused = "ls: " + path + ": Value too large for defined data type\n";
		EXPECT_EQ(r.err, refused);
		EXPECT_EQ(full.err, refused);
		EXPECT_EQ(r.status, 1);
		return;
	}
	// 10^17 seconds is over three billion years, more than the int year of struct tm can hold, so
	// the raw number stands in place of the date.
	EXPECT_NE(r.out.find(" 100000000000000000 " + path + "\n"), std::string::npos) << r.out;
	// Six spaces and eighteen digits make 24 characters, the width of the full date it replaces.
	EXPECT_NE(full.out.find("      100000000000000000 " + path + "\n"), std::string::npos)
		<< full.out;
	EXPECT_EQ(r.status, 0);
}

TEST(Ls, NumericIdsAndDevices)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to make device nodes and give files away";
	fu_temp_dir dir;
	px_write_file(dir / "owned", "");
	ASSERT_EQ(chown((dir / "owned").c_str(), 12345, 54321), 0);
	ASSERT_EQ(mknod((dir / "dev").c_str(), S_IFCHR | 0600, makedev(4, 64)), 0);
	ASSERT_EQ(mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(259, 1)), 0);
	run_result r = px_run({"ls", "-ln", "owned", "dev", "blk"}, fu_options(dir.path));
	// With -n the ids fill the same eight-character columns as names would.
	EXPECT_NE(r.out.find("-rw-r--r--    1 12345    54321           0 "), std::string::npos) << r.out;
	// A device shows its major and minor numbers, each four wide with a comma between, in the nine
	// characters otherwise used for the size.
	EXPECT_NE(r.out.find("crw-------    1 0        0          4,  64 "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("brw-------    1 0        0        259,   1 "), std::string::npos) << r.out;
}

// With -L a link back up the tree would be listed for ever.
TEST(Ls, FollowedLinkLoopIsNotEntered)
{
	fu_temp_dir dir;
	ASSERT_EQ(mkdir((dir / "top").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "top/sub").c_str(), 0755), 0);
	// "up" resolves to "top" itself, so following it would lead through top/sub/up/sub/up without
	// end.
	ASSERT_EQ(symlink("..", (dir / "top/sub/up").c_str()), 0);
	run_options o = fu_options(dir.path);
	// Turns an endless listing into a failed check instead of a hung test.
	o.timeout_ms = 10000;
	run_result r = px_run({"ls", "-RL", "top"}, o);
	EXPECT_FALSE(r.timed_out);
	// The looping link is still listed in its directory; it is only not entered.
	EXPECT_EQ(r.out, "top:\nsub\n\ntop/sub:\nup\n");
	EXPECT_EQ(r.err, "ls: recursive directory loop at 'top/sub/up'\n");
	EXPECT_EQ(r.status, 1);
	// Without -L the link is an entry like any other.
	r = px_run({"ls", "-R", "top"}, o);
	// The output is the same as with -L; the difference is the status, since no loop is met.
	EXPECT_EQ(r.out, "top:\nsub\n\ntop/sub:\nup\n");
	EXPECT_EQ(r.status, 0);
}

} // namespace
