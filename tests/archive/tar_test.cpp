// tar against GNU tar and gzip, in both directions, and against hand-made
// archives: hostile names and links, unusual header fields, damage.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include "tests/support/archive_testing.h"

namespace {

const char gnu_tar[] = "/usr/bin/tar";

// Each test gets its own temporary directory, which is also the working directory of tar() and
// gnu() unless a call names another. Tests therefore use short relative names such as "a.tar", and
// whatever they create below dir goes away in TearDown, after failed assertions too.
struct tar_test : ::testing::Test {
	std::string dir;
	void SetUp() override
	{
		dir = px_make_temp_dir();
		// tar may stop reading its input early (a damaged archive): the
		// harness's write must then fail instead of killing the test.
		signal(SIGPIPE, SIG_IGN);
	}
	void TearDown() override
	{
		// dir is still empty if SetUp did not get as far as making the directory; the tree removal
		// must not be handed an empty path.
		if (!dir.empty())
			px_remove_tree(dir);
	}

	run_result tar(const std::vector<std::string> &args, const std::string &cwd = "",
		const std::string &input = "", std::vector<std::string> env = {})
	{
		run_options o;
		o.cwd = cwd.empty() ? dir : cwd;
		o.input = input;
		o.env = env;
		// Listings print local time, and the tests hold fixed strings such as "2020-09-13
		// 12:26:40" that are right only in UTC. gnu() sets the same zone, so that the dates of
		// both tools can be compared. The zone is added after the caller's own variables.
		o.env.push_back("TZ=UTC");
		std::vector<std::string> argv = {"tar"};
		argv.insert(argv.end(), args.begin(), args.end());
		return px_run(argv, o);
	}
	run_result gnu(const std::vector<std::string> &args, const std::string &cwd = "")
	{
		run_options o;
		// The two runners differ here: gnu() names its executable, while tar() leaves the field at
		// its default. Both programs see "tar" as their argv[0].
		o.exe = gnu_tar;
		o.cwd = cwd.empty() ? dir : cwd;
		o.env = {"TZ=UTC"};
		std::vector<std::string> argv = {"tar"};
		argv.insert(argv.end(), args.begin(), args.end());
		return px_run(argv, o);
	}
	std::string mkdir_in(const std::string &name)
	{
		std::string path = dir + "/" + name;
		// A non-fatal check, because googletest's ASSERT macros cannot be used in a function that
		// returns a value. A name used twice in one test is reported here, as mkdir fails on an
		// existing directory; loops therefore build a different name for each round.
		EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
		return path;
	}
	void expect_read_as_gnu_reads(const std::string &work, const std::string &archive, const std::string &what);
};

void set_mtime(const std::string &path, time_t t)
{
	// Access and modification time both become t, in whole seconds, so no fraction is left that an
	// archive format without fractions would lose. utime follows symbolic links, so this serves
	// files and directories, not links. Call it after the last write to the path, which would set
	// the time anew.
	struct utimbuf u = {t, t};
	utime(path.c_str(), &u);
}

// A tree with what archives carry: empty and block-sized files, nested and
// empty directories, a relative link, a hard link, a FIFO, modes, times, and
// a long path that ustar can still split into prefix and name.
void make_sample_tree(const std::string &root, bool gnu_only_names)
{
	// Callers pass a path ending in "/tree" and archive it as "tree", so the file below this
	// directory is stored under 4 + 1 + 60 + 1 + 80 = 146 characters. That is more than the 100
	// bytes of ustar's name field, but the slash before the last component splits it into a prefix
	// of 65 and a name of 80.
	std::string long_dir = root + "/" + std::string(60, 'd');
	mkdir(root.c_str(), 0755);
	mkdir((root + "/sub").c_str(), 0750);
	mkdir((root + "/sub/deeper").c_str(), 0755);
	mkdir((root + "/empty").c_str(), 0700);
	mkdir(long_dir.c_str(), 0755);
	px_write_file(root + "/zero", "");
	px_write_file(root + "/one", "1");
	// 512 bytes fill one data block exactly, with no padding; the 513 of the next file need a
	// second block that is nearly all padding. An error in rounding sizes up to blocks shows at
	// one of the two.
	px_write_file(root + "/sub/block", archive_test_text(512, 1));
	px_write_file(root + "/sub/block+1", archive_test_text(513, 2));
	px_write_file(root + "/sub/deeper/random", archive_test_random(100000, 3));
	px_write_file(long_dir + "/" + std::string(80, 'f'), "long path");
	chmod((root + "/one").c_str(), 0750);
	symlink("sub/block", (root + "/link").c_str());
	// The same inode under two names: whichever name the archiver meets first carries the data,
	// and the other is stored as a link to it.
	link((root + "/sub/block").c_str(), (root + "/hard").c_str());
	mkfifo((root + "/fifo").c_str(), 0640);
	// Neither of these fits ustar: a single component of 120 characters has no slash to split at,
	// and a link target has 100 bytes and no prefix field. Callers that go on to write the ustar
	// format must pass false.
	if (gnu_only_names) {
		px_write_file(root + "/" + std::string(120, 'n'), "one long component");
		symlink(std::string(120, 't').c_str(), (root + "/long-target").c_str());
	}
	// Times come after everything has been created, since writing a file sets its own time and
	// adding an entry changes that of its directory. Giving "/sub/deeper" its time before the file
	// inside it was written would lose that time again.
	for (const char *p : {"/zero", "/one", "/sub/block", "/sub/block+1", "/sub/deeper/random", "/fifo"})
		set_mtime(root + p, 1500000000);
	set_mtime(root + "/empty", 1400000000);
	set_mtime(root + "/sub/deeper", 1400000001);
}

// Fields of a verbose listing line that both tools print alike: mode
// (without the type letter, which differs for hard links), owner, size,
// date, hours:minutes and the name without the link part.
std::vector<std::string> listing_fields(const std::string &listing)
{
	std::vector<std::string> out;
	size_t start = 0;
	while (start < listing.size()) {
		size_t end = listing.find('\n', start);
		std::string line = listing.substr(start, end - start);
		// When the last line has no newline, find returns npos: the substr above then takes the
		// rest of the text, and start moves to the end to stop the loop.
		start = end == std::string::npos ? listing.size() : end + 1;
		char mode[16], owner[64], date[16], time[16];
		unsigned long long size;
		int used = 0;
		// The widths are one less than the arrays, leaving room for the NUL. %n is not counted in
		// the result, so five conversions mean a complete line, and the space before %n moves past
		// the blanks so that `used` is the offset of the name.
		if (sscanf(line.c_str(), "%15s %63s %llu %15s %15s %n", mode, owner, &size, date, time, &used) < 5) {
			// A line that does not parse stays in the result with its text, so a tool that prints
			// something unexpected makes the comparison fail visibly instead of having the line
			// dropped.
			out.push_back("unparsed: " + line);
			continue;
		}
		std::string name = line.substr((size_t)used);
		// The tools may word the link part differently, so the name is cut at the first " -> " or
		// " link to ". A test file must not have either of these in its own name.
		for (const char *sep : {" -> ", " link to "}) {
			size_t at = name.find(sep);
			if (at != std::string::npos)
				name.resize(at);
		}
		out.push_back(std::string(mode + 1) + " " + owner + " " + std::to_string(size) + " " + date + " " +
			std::string(time, 5) + " " + name);
	}
	return out;
}

// Lists (t, tv) and extracts an archive in `work` (into px/ and gnu/) as
// GNU tar does.
void tar_test::expect_read_as_gnu_reads(const std::string &work, const std::string &archive, const std::string &what)
{
	// Plain listings must agree byte for byte, order included, as both tools read the same
	// archive. Only the verbose ones go through listing_fields, with GNU tar told to print numeric
	// ids as this tar does.
	run_result ours = tar({"tf", archive}, work), theirs = gnu({"tf", archive}, work);
	EXPECT_EQ(ours.status, 0) << what << ours.err;
	EXPECT_EQ(ours.out, theirs.out) << what;
	ours = tar({"tvf", archive}, work);
	theirs = gnu({"tvf", archive, "--numeric-owner"}, work);
	EXPECT_EQ(listing_fields(ours.out), listing_fields(theirs.out)) << what;

	// The names px and gnu are fixed, so each archive needs a work directory of its own; leftovers
	// of an earlier extraction would show up in the tree comparison. Some callers look into
	// px/tree afterwards.
	mkdir((work + "/px").c_str(), 0755);
	mkdir((work + "/gnu").c_str(), 0755);
	run_result x = tar({"-xf", archive, "-C", "px"}, work);
	EXPECT_EQ(x.status, 0) << what << x.err;
	EXPECT_EQ(x.err, "") << what;
	// In this helper a failed ASSERT returns only from the helper, and the calling test carries on
	// with its next step or format.
	ASSERT_EQ(gnu({"-xf", archive, "-C", "gnu"}, work).status, 0) << what;
	EXPECT_EQ(describe_tree(work + "/px"), describe_tree(work + "/gnu")) << what;
}

TEST_F(tar_test, GnuArchivesListAndExtractAlike)
{
	// f.format + 9 skips "--format=" and leaves "gnu", "oldgnu" or "ustar" as the name of the work
	// directory. Only ustar gets the tree without the long component and the long link target.
	struct {
		const char *format;
		bool gnu_names;
	} formats[] = {{"--format=gnu", true}, {"--format=oldgnu", true}, {"--format=ustar", false}};
	for (const auto &f : formats) {
		std::string work = mkdir_in(std::string(f.format + 9));
		make_sample_tree(work + "/tree", f.gnu_names);
		ASSERT_EQ(gnu({f.format, "-cf", "a.tar", "tree"}, work).status, 0);
		expect_read_as_gnu_reads(work, "a.tar", f.format);
	}
}

// Python's tarfile writes its numbers with a NUL and no space, splits ustar
// names into prefix and name itself, and in the GNU format turns to base-256
// for what octal cannot hold (times before 1970, large ids).
TEST_F(tar_test, PythonTarfileArchives)
{
	const char python[] = "/usr/bin/python3";
	if (!archive_have(python))
		GTEST_SKIP() << "python3 is not installed";
	// With python3 -c, sys.argv[0] is "-c", so argv[1] is the archive and argv[2] the name of the
	// tarfile constant that getattr looks up. 'tree' is relative, so the script has to run in the
	// work directory.
	const char script[] = "import sys, tarfile\n"
			      "with tarfile.open(sys.argv[1], 'w', format=getattr(tarfile, sys.argv[2])) as t:\n"
			      "    t.add('tree')\n";
	struct {
		const char *format;
		bool gnu_only;  // long components and links, base-256 numbers
	} formats[] = {{"GNU_FORMAT", true}, {"USTAR_FORMAT", false}};
	for (const auto &f : formats) {
		std::string work = mkdir_in(f.format);
		make_sample_tree(work + "/tree", f.gnu_only);
		// Large enough to span many of tar's reads and writes.
		px_write_file(work + "/tree/large", archive_test_random((3 << 20) + 77, 12));
		// Both numbers are out of reach for octal: a negative time has no octal form here, and
		// 3000000 is more than the 2097151 (7777777 octal) that seven digits hold. Giving a file
		// away needs root, so the id part is left out for other users.
		if (f.gnu_only) {
			px_write_file(work + "/tree/before-1970", "old");
			set_mtime(work + "/tree/before-1970", -300000000);
			if (px_is_root()) {
				ASSERT_EQ(chown((work + "/tree/large").c_str(), 3000000, 3000000), 0);
			}
		}
		run_result c = archive_peer(python, {"python3", "-c", script, "p.tar", f.format}, "", work);
		ASSERT_EQ(c.status, 0) << f.format << ": " << c.err;
		expect_read_as_gnu_reads(work, "p.tar", f.format);
		// Agreeing with GNU tar is not enough, as both tools might misread an archive alike. The
		// extracted tree is therefore also compared with the one that was archived, and the
		// listing below with literal values.
		EXPECT_EQ(describe_tree(work + "/px/tree"), describe_tree(work + "/tree")) << f.format;
		if (f.gnu_only) {
			std::string listing = tar({"tvf", "p.tar"}, work).out;
			// -300000000 seconds is 1960-06-29 18:40:00 UTC, so this date appears only if the
			// negative base-256 time was decoded with its sign.
			EXPECT_NE(listing.find(" 1960-06-29 "), std::string::npos) << listing;
			if (px_is_root()) {
				EXPECT_NE(listing.find(" 3000000/3000000 "), std::string::npos) << listing;
			}
		}
	}
}

TEST_F(tar_test, GzipCompressedGnuArchives)
{
	make_sample_tree(dir + "/tree", true);
	ASSERT_EQ(gnu({"-czf", "default.tgz", "tree"}).status, 0);
	for (const char *level : {"-1", "-9"}) {
		// level + 1 drops the dash, so the commands write 1.tgz and 9.tgz. Together with the
		// archive GNU tar compressed itself, the same tree arrives through three compressed
		// streams and must come out the same each time.
		run_result r = archive_peer("/bin/sh", {"sh", "-c", std::string("tar cf - tree | gzip ") + level + " > " +
			(level + 1) + ".tgz"}, "", dir);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	std::string want = describe_tree(dir + "/tree");
	for (const char *name : {"default.tgz", "1.tgz", "9.tgz"}) {
		std::string out = mkdir_in(std::string("out-") + name);
		run_result r = tar({"xzf", name, "-C", out});
		EXPECT_EQ(r.status, 0) << name << ": " << r.err;
		EXPECT_EQ(describe_tree(out + "/tree"), want) << name;
		r = tar({"tzf", name});
		EXPECT_EQ(r.out, gnu({"tzf", name}).out) << name;
	}
}

// From a pipe, tar reads ahead in pieces of its own size: members whose
// data and headers (long names, extended headers among them) end just
// before, on and just after such a piece's edge, and ones larger than a
// piece, listed and extracted from standard input and through the
// decompressor.
TEST_F(tar_test, StreamedArchivesAcrossReadAheadEdges)
{
	std::string tree = dir + "/tree";
	mkdir(tree.c_str(), 0755);
	// Most sizes lie around 16384, counted with or without the member's 512-byte header: 512 +
	// 15872 is exactly 16384, and 15871 and 15873 fall on either side of it once padding is taken
	// into account. 40000 and 70000 span several such stretches.
	const size_t sizes[] = {0, 1, 511, 512, 513, 15871, 15872, 15873, 16383, 16384, 16385, 16896, 40000, 70000, 3};
	uint32_t seed = 20;
	for (size_t size : sizes) {
		std::string name = std::to_string(size);
		px_write_file(tree + "/" + name, archive_test_random(size, seed++));
		// The prefix of 130 characters makes the name too long for the header, so the gnu format
		// puts a long-name entry before the member and the posix format an extended header, which
		// shifts everything behind it. Each file has a seed of its own, so data that ends up in
		// the wrong member is noticed.
		px_write_file(tree + "/" + std::string(130, 'n') + name, archive_test_random(size % 1000, seed++));
	}
	for (const char *format : {"--format=gnu", "--format=posix"}) {
		std::string work = mkdir_in(std::string(format + 9));
		ASSERT_EQ(gnu({format, "-cf", work + "/a.tar", "tree"}).status, 0) << format;
		ASSERT_EQ(archive_peer("/bin/sh", {"sh", "-c", "gzip -c a.tar > a.tgz"}, "", work).status, 0);
		std::string archive = px_read_file(work + "/a.tar");
		run_result listed = tar({"-tf", "-"}, work, archive);
		EXPECT_EQ(listed.status, 0) << format << listed.err;
		// Members are stored in the order the directory yields them, not that of the sizes array.
		// The expected listing is therefore GNU tar's reading of the same file instead of a fixed
		// list.
		EXPECT_EQ(listed.out, gnu({"-tf", "a.tar"}, work).out) << format;
		// The last argument of each run is also the directory to extract into, which the loop
		// takes from args.back() and creates first. The first run gets the archive on standard
		// input, the second opens the compressed file by name.
		struct {
			std::vector<std::string> args;
			std::string input;
		} runs[] = {{{"-xf", "-", "-C", "piped"}, archive}, {{"-xzf", "a.tgz", "-C", "unzipped"}, ""}};
		for (const auto &r : runs) {
			std::string out = work + "/" + r.args.back();
			mkdir(out.c_str(), 0755);
			run_result x = tar(r.args, work, r.input);
			EXPECT_EQ(x.status, 0) << format << " " << r.args[0] << ": " << x.err;
			EXPECT_EQ(describe_tree(out + "/tree"), describe_tree(tree)) << format << " " << r.args[0];
		}
	}
}

// A GNU tar archive compressed by each of the other gzip encoders.
struct tar_encoders : tar_test, ::testing::WithParamInterface<gzip_encoder> {};

TEST_P(tar_encoders, ExtractCompressedArchives)
{
	// Runs once for each entry of archive_gzip_encoders(). The archive is made once by GNU tar and
	// then compressed by the encoder under test, so a difference in the result points to
	// decompression and not to the tar format.
	const gzip_encoder &e = GetParam();
	if (!archive_have(e.exe))
		GTEST_SKIP() << e.exe << " is not installed";
	make_sample_tree(dir + "/tree", true);
	px_write_file(dir + "/tree/text", archive_test_text(150000, 13));
	ASSERT_EQ(gnu({"-cf", "a.tar", "tree"}).status, 0);
	run_result z = archive_compress(e, px_read_file(dir + "/a.tar"));
	ASSERT_EQ(z.status, 0) << z.err;
	px_write_file(dir + "/a.tgz", z.out);
	std::string out = mkdir_in("out");
	run_result r = tar({"-xzf", "a.tgz", "-C", out});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(describe_tree(out + "/tree"), describe_tree(dir + "/tree"));
	r = tar({"tzf", "a.tgz"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, gnu({"tf", "a.tar"}).out);

	// An empty file compressed is no archive (GNU tar fails too).
	z = archive_compress(e, "");
	// The encoder has to succeed on empty input first, so that the failure checked next belongs to
	// tar: it decompresses a stream of no bytes and finds no header where the first one should be.
	ASSERT_EQ(z.status, 0) << z.err;
	r = tar({"-tzf", "-"}, "", z.out);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("short read"), std::string::npos) << r.err;
	EXPECT_EQ(r.out, "");
}

// Each encoder's name becomes the last part of the test's name. googletest accepts only letters,
// digits and underscores there and wants the names unique, which a new encoder's name has to
// respect.
INSTANTIATE_TEST_SUITE_P(Peers, tar_encoders, ::testing::ValuesIn(archive_gzip_encoders()),
	[](const ::testing::TestParamInfo<gzip_encoder> &p) { return std::string(p.param.name); });

TEST_F(tar_test, OwnArchivesReadByGnuTar)
{
	make_sample_tree(dir + "/tree", true);
	for (const char *how : {"cf", "czf"}) {
		std::string name = std::string(how) + ".tar";
		run_result c = tar({how, name, "tree"});
		ASSERT_EQ(c.status, 0) << c.err;
		EXPECT_EQ(c.err, "");
		// "cf" has 'f' at index 1 and "czf" has 'z', which picks the matching options for reading.
		// The archives are called cf.tar and czf.tar and lie beside the tree, so writing them
		// leaves the tree as it was for the comparison with the file system.
		bool z = how[1] == 'z';
		run_result listed = gnu({z ? "tzf" : "tf", name});
		EXPECT_EQ(listed.status, 0) << listed.err;
		EXPECT_EQ(listed.out, tar({z ? "tzf" : "tf", name}).out);
		// GNU tar compares every member with the file system: contents,
		// sizes, modes, owners, times and link targets.
		run_result d = gnu({z ? "-dzf" : "-df", name});
		EXPECT_EQ(d.status, 0) << how << ": " << d.out << d.err;
		std::string out = mkdir_in(std::string("gnu-") + how);
		ASSERT_EQ(gnu({z ? "-xzf" : "-xf", name, "-C", out}).status, 0);
		EXPECT_EQ(describe_tree(out + "/tree"), describe_tree(dir + "/tree")) << how;
	}
}

TEST_F(tar_test, BsdtarArchivesBothWays)
{
	const char bsdtar[] = "/usr/bin/bsdtar";
	if (!archive_have(bsdtar))
		GTEST_SKIP() << "bsdtar is not installed";
	make_sample_tree(dir + "/tree", false);
	std::string want = describe_tree(dir + "/tree");
	// bsdtar ends numeric fields with a space.
	for (const char *format : {"--format=ustar", "--format=gnutar"}) {
		// b.tar is written anew for each format, while format + 9 gives each extraction a
		// directory of its own, "outustar" and "outgnutar". As ustar is one of the formats, the
		// tree is made without the names that ustar cannot hold.
		ASSERT_EQ(archive_peer(bsdtar, {"bsdtar", format, "-cf", "b.tar", "tree"}, "", dir).status, 0);
		std::string out = mkdir_in(std::string("out") + (format + 9));
		run_result r = tar({"xf", "b.tar", "-C", out});
		EXPECT_EQ(r.status, 0) << format << ": " << r.err;
		EXPECT_EQ(describe_tree(out + "/tree"), want) << format;
	}
	// The other direction: bsdtar has to extract this tar's archive into the same tree.
	ASSERT_EQ(tar({"cf", "p.tar", "tree"}).status, 0);
	std::string out = mkdir_in("bsd");
	run_result r = archive_peer(bsdtar, {"bsdtar", "-xf", "p.tar", "-C", out}, "", dir);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(describe_tree(out + "/tree"), want);
}

TEST_F(tar_test, NumbersBeyondOctalFields)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to give files away";
	std::string tree = mkdir_in("tree");
	// The ids step through the forms of an 8-byte field. 2097151 is 7777777 octal, the last with
	// seven digits and a terminator; 3000000 is 13343300 octal and fills all eight bytes; 20000000
	// is beyond 8^8 - 1 = 16777215 and needs base-256. The negative time does the same for the
	// time field.
	struct {
		const char *name;
		uid_t uid;
		time_t mtime;
	} files[] = {
		{"seven-digits", 2097151, 1500000000},
		{"eight-digits", 3000000, 1500000000},
		{"base256-uid", 20000000, 1500000000},
		{"before-1970", 0, -300000000},
	};
	for (const auto &f : files) {
		std::string p = tree + "/" + f.name;
		px_write_file(p, f.name);
		ASSERT_EQ(chown(p.c_str(), f.uid, f.uid), 0);
		set_mtime(p, f.mtime);
	}
	ASSERT_EQ(tar({"cf", "n.tar", "tree"}).status, 0);
	run_result ours = tar({"tvf", "n.tar"}), theirs = gnu({"tvf", "n.tar", "--numeric-owner"});
	EXPECT_EQ(theirs.status, 0) << theirs.err;
	EXPECT_EQ(theirs.err, "");
	EXPECT_EQ(listing_fields(ours.out), listing_fields(theirs.out));
	// These look at GNU tar's output for literal values: the comparison above would also pass if
	// the archive held wrong numbers that both tools read alike.
	EXPECT_NE(theirs.out.find("20000000/20000000"), std::string::npos) << theirs.out;
	EXPECT_NE(theirs.out.find("1960-06-29"), std::string::npos) << theirs.out;
	std::string out = mkdir_in("gnu");
	// --numeric-owner makes GNU tar apply the stored numbers; otherwise it would prefer a stored
	// user or group name that exists on the system.
	ASSERT_EQ(gnu({"xf", "n.tar", "-C", out, "--numeric-owner"}).status, 0);
	EXPECT_EQ(describe_tree(out + "/tree"), describe_tree(tree));
	// And GNU tar's own archive of the same tree reads back the same way.
	ASSERT_EQ(gnu({"cf", "g.tar", "tree"}).status, 0);
	std::string back = mkdir_in("back");
	run_result x = tar({"xf", "g.tar", "-C", back});
	EXPECT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(describe_tree(back + "/tree"), describe_tree(tree));
}

TEST_F(tar_test, OptionsAndMemberSelection)
{
	make_sample_tree(dir + "/tree", false);
	ASSERT_EQ(tar({"cf", "a.tar", "tree"}).status, 0);

	// Old style, no dash: one -v lists names while extracting.
	std::string out = mkdir_in("old");
	// Relative archive names are looked up from the working directory, here dir/old, hence the
	// "../".
	run_result r = tar({"xvf", "../a.tar"}, out);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, tar({"tf", "a.tar"}).out);
	EXPECT_NE(r.out.find("tree/sub/\n"), std::string::npos);

	r = tar({"-xOf", "a.tar", "tree/sub/deeper/random"});
	EXPECT_EQ(r.status, 0) << r.err;
	// The same size and seed as in make_sample_tree give the expected bytes again. EXPECT_TRUE on
	// the comparison keeps a failure from printing 100000 random bytes, as EXPECT_EQ would.
	EXPECT_TRUE(r.out == archive_test_random(100000, 3));

	// A directory's name selects the directory and everything below it, a pattern is matched
	// against member names, and several operands add up. "tree/sub/b*" takes block and block+1 but
	// neither tree/sub/ nor tree/sub/deeper/. The expected lists are in sorted order.
	struct {
		std::vector<std::string> names;
		std::string listed;
	} picks[] = {
		{{"tree/sub/"}, "tree/sub/\ntree/sub/block\ntree/sub/block+1\ntree/sub/deeper/\ntree/sub/deeper/random\n"},
		{{"tree/sub/b*"}, "tree/sub/block\ntree/sub/block+1\n"},
		{{"tree/one", "tree/zero"}, "tree/one\ntree/zero\n"},
	};
	for (const auto &p : picks) {
		std::vector<std::string> args = {"tf", "a.tar"};
		args.insert(args.end(), p.names.begin(), p.names.end());
		r = tar(args);
		EXPECT_EQ(r.status, 0) << p.names[0] << r.err;
		std::string got = r.out;
		std::vector<std::string> lines;
		for (size_t s = 0, e; s < got.size(); s = e + 1) {
			e = got.find('\n', s);
			lines.push_back(got.substr(s, e - s));
		}
		// The archive keeps the order in which the directory was read, which depends on the file
		// system. Sorting the lines makes them comparable with the fixed lists.
		std::sort(lines.begin(), lines.end());
		std::string sorted;
		for (auto &l : lines)
			sorted += l + "\n";
		EXPECT_EQ(sorted, p.listed) << p.names[0];
	}

	// A name that is not there is reported after the whole archive.
	out = mkdir_in("missing");
	// The name that does exist is extracted although the other is missing; the missing one only
	// turns the exit status into 1.
	r = tar({"-x", "-f", "../a.tar", "tree/one", "nothing"}, out);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("nothing: not found in archive"), std::string::npos) << r.err;
	EXPECT_EQ(px_read_file(out + "/tree/one"), "1");

	// A directory that has no entry of its own still takes its members.
	std::string bare = tar_archive({{.name = "dir/a", .data = "A"}});
	r = tar({"-xf", "-", "dir"}, out, bare);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(out + "/dir/a"), "A");

	// Replacing existing files, or keeping them with -k.
	px_write_file(out + "/dir/b", "old");
	symlink("elsewhere", (out + "/dir/c").c_str());
	std::string again = tar_archive({{.name = "dir/b", .data = "new"}, {.name = "dir/c", .data = "C"}});
	r = tar({"-xf", "-"}, out, again);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(out + "/dir/b"), "new");
	EXPECT_EQ(px_read_file(out + "/dir/c"), "C");
	r = tar({"-xkf", "-"}, out, again);
	EXPECT_NE(r.status, 0);

	r = tar({"cf", "x.tar"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("empty archive"), std::string::npos);
	// Listing and extracting exclude each other, so naming both is an error.
	r = tar({"-tx", "-f", "a.tar"});
	EXPECT_EQ(r.status, 1);
}

TEST_F(tar_test, CreationSkipsAndWarnings)
{
	std::string tree = mkdir_in("tree");
	px_write_file(tree + "/f", "f");
	int sock = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	std::string sock_path = tree + "/sock";
	// sun_path holds only about a hundred bytes and snprintf cuts what is longer, so the temporary
	// directory's path has to be short for the socket to appear as tree/sock.
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock_path.c_str());
	ASSERT_EQ(bind(sock, (struct sockaddr *)&sa, sizeof(sa)), 0);

	// The archive is written inside the tree it archives. Without the check for its own file, tar
	// would read back what it is writing. Both the socket and the archive are passed over with a
	// message, and the exit status stays 0.
	run_result r = tar({"cvf", "tree/self.tar", "tree"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("tree/sock: socket ignored"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("tree/self.tar: file is the archive; skipping"), std::string::npos) << r.err;
	EXPECT_NE(r.out.find("tree/\n"), std::string::npos) << r.out;
	EXPECT_EQ(gnu({"tf", "tree/self.tar"}).out.find("sock"), std::string::npos);
	close(sock);

	// Absolute names lose their '/', with one notice for the whole run; the
	// archive goes to standard output, so the names go to standard error.
	r = tar({"cvf", "-", tree + "/f", tree + "/f"});
	EXPECT_EQ(r.status, 0);
	std::string notice = "removing leading '/' from member names";
	size_t first = r.err.find(notice);
	EXPECT_NE(first, std::string::npos) << r.err;
	EXPECT_EQ(r.err.find(notice, first + 1), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(tree.substr(1) + "/f\n"), std::string::npos) << r.err;
	px_write_file(dir + "/abs.tar", r.out);
	EXPECT_EQ(gnu({"tf", "abs.tar"}).out, tree.substr(1) + "/f\n" + tree.substr(1) + "/f\n");

	// The archive is created like any file: the umask decides its mode.
	mode_t old = umask(077);
	r = tar({"cf", "private.tar", "tree/f"});
	umask(old);
	struct stat st;
	ASSERT_EQ(stat((dir + "/private.tar").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	// A file that holds less than its size says (as it shrank while being
	// read; sysfs files claim a page) cannot be archived whole.
	const char *shrinking = "/sys/kernel/mm/transparent_hugepage/enabled";
	// The file belongs to the kernel and need not exist everywhere, so this part runs only where
	// it is there and reports a size of 4096.
	if (stat(shrinking, &st) == 0 && st.st_size == 4096) {
		r = tar({"cf", "short.tar", shrinking});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(std::string(shrinking) + ": short read"), std::string::npos) << r.err;
	}
}

TEST_F(tar_test, CompressorFailures)
{
	std::string tree = mkdir_in("tree");
	px_write_file(tree + "/f", "data");
	std::string bin = mkdir_in("bin");
	// PATH holds nothing but the test's bin directory, so gzip is either missing or the script
	// from the table. An empty message is found in any output, so the last two cases rest on the
	// exit status: a compressor that exits with 1 or dies from a signal must make tar fail.
	struct {
		const char *script;  // the fake gzip, or null for none on PATH
		const char *message;
	} cases[] = {
		{nullptr, "cannot exec gzip"},
		{"#!/bin/sh\ncat > /dev/null\nexit 1\n", ""},
		{"#!/bin/sh\nkill -9 $$\n", ""},
	};
	for (const auto &c : cases) {
		// Removes the script of the round before. In the first round there is none, and the
		// failure does not matter.
		unlink((bin + "/gzip").c_str());
		if (c.script) {
			px_write_file(bin + "/gzip", c.script);
			chmod((bin + "/gzip").c_str(), 0755);
		}
		run_result r = tar({"czf", "x.tgz", "tree"}, "", "", {"PATH=" + bin});
		EXPECT_EQ(r.status, 1) << (c.script ? c.script : "no gzip");
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

TEST_F(tar_test, DamagedArchivesFail)
{
	std::string tree = mkdir_in("tree");
	px_write_file(tree + "/big", archive_test_text(200000, 9));
	px_write_file(tree + "/small", "small");
	ASSERT_EQ(gnu({"cf", "a.tar", "tree"}).status, 0);
	ASSERT_EQ(gnu({"czf", "a.tgz", "tree"}).status, 0);
	std::string plain = px_read_file(dir + "/a.tar"), gz = px_read_file(dir + "/a.tgz");

	// A gzip stream ends with four bytes of CRC and four of uncompressed length, low byte first.
	// size() - 8 is the first byte of the CRC. size() - 2 is the third byte of the length, so
	// flipping its lowest bit changes the length by 65536 while the CRC still matches, and the
	// length check alone must notice.
	std::string bad_crc = gz;
	bad_crc[bad_crc.size() - 8] ^= 1;
	std::string bad_len = gz;
	bad_len[bad_len.size() - 2] ^= 1;
	// Cutting 3 bytes leaves a whole CRC and one byte of length. The plain cuts work whichever
	// file comes first: 512 + 1000 ends inside the first file's data or its padding, 700 is 188
	// bytes into the second header, and 512 * 3 ends on a block edge, either within big's data or
	// just after small's only data block.
	struct {
		const char *what;
		std::string data;
		bool z;
		const char *message;
	} cases[] = {
		{"gzip crc", bad_crc, true, "crc error"},
		{"gzip length", bad_len, true, "incorrect length"},
		{"gzip cut in the trailer", gz.substr(0, gz.size() - 3), true, "short read"},
		{"gzip cut in the data", gz.substr(0, gz.size() / 2), true, "unexpected end of file"},
		{"tar cut inside a member", plain.substr(0, 512 + 1000), false, "short read"},
		{"tar cut inside a header", plain.substr(0, 700), false, "short read"},
		{"tar without its end blocks", plain.substr(0, 512 * 3), false, "short read"},
		{"not gzip", plain, true, "invalid gzip magic"},
	};
	for (const auto &c : cases) {
		// c has to be a reference for this subtraction to give the index of the case, which names
		// its directory.
		std::string out = mkdir_in(std::string("out-") + std::to_string(&c - cases));
		run_result r = tar({c.z ? "xzf" : "xf", "-"}, out, c.data);
		EXPECT_EQ(r.status, 1) << c.what;
		// Damage must end in a reported error, not in a crash: an exit by itself with status 1,
		// with no signal involved.
		EXPECT_EQ(r.signal, 0) << c.what;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
	}
}

// Hand-made archives: each must leave everything outside the target
// directory as it was.
TEST_F(tar_test, HostileArchivesStayInside)
{
	std::string outside = mkdir_in("outside");
	px_write_file(outside + "/sentinel", "keep");
	// The sentinel's mode and time differ from what the archives carry (0666 or 0777 as mode), so
	// changing its attributes shows as well as overwriting it.
	chmod((outside + "/sentinel").c_str(), 0600);
	set_mtime(outside + "/sentinel", 1000000000);
	std::string abs_outside = outside;
	// Status 1 stands for members that must be refused, 0 for archives that extract without
	// touching the outside: an absolute name loses its '/', and a link may point anywhere as long
	// as nothing passes through it. Eleven octal sevens are 2^33 - 1 bytes, and "37777777777" is
	// 2^32 - 1, where one byte more would wrap a 32-bit count to 0. In the base-256 size, 0x80
	// marks the form and 0x40 in the fifth of twelve bytes gives 2^62.
	struct {
		const char *what;
		std::vector<test_member> members;
		int status;
	} cases[] = {
		{"../ in front", {{.name = "../escape", .data = "x"}}, 1},
		{"../ inside", {{.name = "a/../../escape", .data = "x"}}, 1},
		{"directory ..", {{.name = "..", .type = '5', .mode = 0777}}, 1},
		{"trailing ..", {{.name = "a/..", .type = '5', .mode = 0777}}, 1},
		{"absolute name", {{.name = abs_outside + "/sentinel", .data = "overwritten", .mode = 0666}}, 0},
		{"file through an archive link",
			{{.name = "d", .type = '2', .link = "../outside"}, {.name = "d/pwned", .data = "x"}}, 1},
		{"file through an absolute archive link",
			{{.name = "d", .type = '2', .link = abs_outside}, {.name = "./d//sentinel", .data = "x"}}, 1},
		{"directory mode through an archive link",
			{{.name = "d", .type = '2', .link = abs_outside}, {.name = "d/", .type = '5', .mode = 0777}}, 0},
		{"link replaced by a file",
			{{.name = "d", .type = '2', .link = abs_outside + "/sentinel"}, {.name = "d", .data = "inside"}}, 0},
		{"link's mode and time", {{.name = "s", .type = '2', .link = abs_outside + "/sentinel", .mode = 0777}}, 0},
		{"hard link to an absolute path", {{.name = "h", .type = '1', .link = abs_outside + "/sentinel", .mode = 0666}}, 1},
		{"hard link out of the tree", {{.name = "h", .type = '1', .link = "../outside/sentinel", .mode = 0666}}, 1},
		{"hard link to an archive link, then through it",
			{{.name = "s", .type = '2', .link = abs_outside}, {.name = "h", .type = '1', .link = "s"},
				{.name = "h/pwned", .data = "x"}}, 1},
		{"hard link through an archive link",
			{{.name = "s", .type = '2', .link = abs_outside}, {.name = "h", .type = '1', .link = "s/sentinel", .mode = 0666}}, 1},
		{"long name of 8 GiB", {{.name = "././@LongLink", .type = 'L', .size_field = "77777777777"}}, 1},
		{"long name of 4 GiB - 1", {{.name = "././@LongLink", .type = 'L', .size_field = "37777777777"}}, 1},
		{"base-256 size of 2^62", {{.name = "f", .size_field = std::string("\x80\0\0\0\x40\0\0\0\0\0\0\0", 12)}}, 1},
	};
	std::string before = describe_tree(dir + "/outside");
	struct stat dir_before;
	ASSERT_EQ(stat(outside.c_str(), &dir_before), 0);
	for (const auto &c : cases) {
		std::string target = dir + "/target";
		// Every case starts with an empty target, so a link left by one case cannot decide the
		// outcome of the next. In the first round there is nothing to remove.
		px_remove_tree(target);
		mkdir(target.c_str(), 0755);
		run_result r = tar({"-xf", "-"}, target, tar_archive(c.members));
		EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
		EXPECT_EQ(r.signal, 0) << c.what;
		EXPECT_EQ(describe_tree(dir + "/outside"), before) << c.what;
		struct stat st;
		ASSERT_EQ(stat(outside.c_str(), &st), 0);
		// The mode of the outside directory itself is checked on its own, because two of the cases
		// carry a directory entry of mode 0777 whose name leads there or upwards.
		EXPECT_EQ(st.st_mode, dir_before.st_mode) << c.what;
		// "../escape" and "a/../../escape", taken from the target, would both create this file.
		EXPECT_EQ(access((dir + "/escape").c_str(), F_OK), -1) << c.what;
		struct stat parent;
		ASSERT_EQ(stat(dir.c_str(), &parent), 0);
		// The ".." entry with mode 0777 would change the target's parent, which is the test's
		// temporary directory. That directory is expected to have kept the mode 0700.
		EXPECT_EQ(parent.st_mode & 07777, 0700u) << c.what;
	}
	// What stayed inside did arrive there.
	std::string target = dir + "/target";
	px_remove_tree(target);
	mkdir(target.c_str(), 0755);
	run_result r = tar({"-xf", "-"}, target, tar_archive({{.name = abs_outside + "/sentinel", .data = "inside"}}));
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find("removing leading '/' from member names"), std::string::npos) << r.err;
	// The whole absolute path is rebuilt below the target, so the file lies at target +
	// abs_outside and not at the place its name gave.
	EXPECT_EQ(px_read_file(target + abs_outside + "/sentinel"), "inside");
}

// Links that were there before the extraction, such as /var pointing into a
// RAM disk, are followed as always.
TEST_F(tar_test, ExistingSystemLinksStillWork)
{
	std::string ramdisk = mkdir_in("ramdisk");
	// 0711 differs from the 0700 of the archive's "var/" entry, so a mode applied through the link
	// would be seen. The entry must neither replace the link with a directory nor change what the
	// link points to, while the members below it still arrive there.
	chmod(ramdisk.c_str(), 0711);
	std::string target = mkdir_in("target");
	ASSERT_EQ(symlink(ramdisk.c_str(), (target + "/var").c_str()), 0);
	std::string archive = tar_archive({
		{.name = "var/", .type = '5', .mode = 0700},
		{.name = "var/log/", .type = '5', .mode = 0755},
		{.name = "var/log/messages", .data = "log"},
	});
	run_result r = tar({"-xf", "-"}, target, archive);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(ramdisk + "/log/messages"), "log");
	struct stat st;
	ASSERT_EQ(lstat((target + "/var").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(stat(ramdisk.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(tar_test, HeaderFieldForms)
{
	auto listed = [&](const std::vector<test_member> &members) { return tar({"tvf", "-"}, "", tar_archive(members)); };
	// Worked values: 0x03e8 is 1000. The time 0xfe1e2c80 with leading 0xff bytes is -31576960, one
	// year of 365 days and 11:22:40 before 1970, hence 1968-12-31 12:37:20. 0x01312d00 is the uid
	// 20000000. The lengths passed to std::string are needed because the fields contain NULs, and
	// the split literal "ustar\0" "00" keeps the zeros from joining the escape.
	struct {
		const char *what;
		test_member member;
		const char *expect;  // in the long listing, or the error
		int status;
	} cases[] = {
		{"octal fields ended by a space", {.name = "f", .data = "abcdef", .size_field = std::string("00000000006 ", 12)},
			"-rw-r--r-- 0/0         6 2020-09-13 12:26:40 f", 0},
		{"octal fields with leading spaces", {.name = "f", .data = "abc", .size_field = std::string("          3\0", 12)},
			" 3 2020-09-13", 0},
		{"base-256 size", {.name = "f", .data = std::string(1000, 'x'), .size_field = std::string("\x80\0\0\0\0\0\0\0\0\0\x03\xe8", 12)},
			" 1000 2020-09-13", 0},
		{"base-256 time before 1970",
			{.name = "f", .mtime_field = std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xfe\x1e\x2c\x80", 12)},
			" 1968-12-31 12:37:20 f", 0},
		{"base-256 uid", {.name = "f", .uid_field = std::string("\x80\0\0\0\x01\x31\x2d\0", 8)}, " 20000000/0 ", 0},
		{"signed checksum", {.name = "caf\xe9", .signed_checksum = true}, " caf\xe9", 0},
		{"volume header skipped", {.name = "volume", .type = 'V'}, "skipping header 'V'", 0},
		{"POSIX magic", {.name = "posix", .magic = std::string("ustar\0" "00", 8)}, " posix", 0},
		{"bad magic", {.name = "f", .magic = "nottar"}, "invalid tar magic", 1},
		{"bad octal digit", {.name = "f", .size_field = "0000000001x"}, "corrupted octal value in tar header", 1},
		{"unknown type", {.name = "f", .type = 'Z'}, "unknown typeflag: 0x5a", 1},
	};
	// The name "caf\xe9" has a byte above 127, which adds 233 to an unsigned checksum but -23 to a
	// signed one, so the two sums differ by 256 and tar has to accept either.
	for (const auto &c : cases) {
		run_result r = listed({c.member});
		EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
		// The expected text may be a listing line or a message, so both streams are searched
		// together.
		EXPECT_NE((r.out + r.err).find(c.expect), std::string::npos) << c.what << ": " << r.out << r.err;
	}

	std::string archive = tar_archive({{.name = "a", .data = "1"}});
	// The checksum field starts at offset 148. Flipping the lowest bit turns one octal digit into
	// another ('4' into '5'), so the field still reads as a number and only the comparison with
	// the computed sum fails.
	archive[148 + 2] ^= 1;
	run_result r = tar({"tf", "-"}, "", archive);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("invalid tar header checksum"), std::string::npos) << r.err;

	// One zero block is skipped; two end the archive.
	std::string lone = tar_member({.name = "a"}) + std::string(512, '\0') + tar_member({.name = "b"}) +
		std::string(1024, '\0') + tar_member({.name = "after-the-end"});
	r = tar({"tf", "-"}, "", lone);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "a\nb\n");

	// Long names and long link targets from 'L' and 'K' entries.
	std::string name(300, 'n'), target(200, 't');
	std::string longs = tar_archive({
		{.name = "././@LongLink", .type = 'L', .data = name + '\0'},
		{.name = "././@LongLink", .type = 'K', .data = target + '\0'},
		{.name = "short", .type = '2', .link = "short"},
	});
	r = tar({"tvf", "-"}, "", longs);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(" " + name + " -> " + target + "\n"), std::string::npos) << r.out;
}

TEST_F(tar_test, DevicesAndModes)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root for device nodes and owners";
	std::string tree = mkdir_in("tree");
	// Major 259 does not fit in one byte and minor 300000 does not fit in two, so a device number
	// that is packed or split too narrowly comes back changed.
	ASSERT_EQ(mknod((tree + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
	ASSERT_EQ(mknod((tree + "/blk").c_str(), S_IFBLK | 0600, makedev(259, 300000)), 0);
	px_write_file(tree + "/suid", "s");
	// The owner is set before the mode, because a change of owner clears the set-user-ID bit.
	chown((tree + "/suid").c_str(), 1, 1);
	chmod((tree + "/suid").c_str(), 04755);
	std::string ro = tree + "/readonly";
	// The directory has no write permission, yet a file is created in it here and again on
	// extraction. The test runs as root, for whom the mode does not stand in the way.
	mkdir(ro.c_str(), 0555);
	px_write_file(ro + "/inside", "i");
	ASSERT_EQ(tar({"cf", "d.tar", "tree"}).status, 0);
	run_result d = gnu({"-df", "d.tar"});
	EXPECT_EQ(d.status, 0) << d.out << d.err;
	std::string out = mkdir_in("out");
	run_result r = tar({"xf", "d.tar", "-C", out});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(describe_tree(out + "/tree"), describe_tree(tree));
}

// A file named twice is stored the second time as a hard link to itself
// (by GNU tar and by this tar): extracting it keeps the file.
TEST_F(tar_test, FileListedTwiceSurvivesExtraction)
{
	px_write_file(dir + "/f", "content");
	ASSERT_EQ(tar({"cf", "own.tar", "f", "f"}).status, 0);
	ASSERT_EQ(gnu({"cf", "gnu.tar", "f", "f"}).status, 0);
	for (const char *archive : {"own.tar", "gnu.tar"}) {
		// The second entry is a link from f to f. Clearing the way for it by removing the existing
		// "f" would delete the data the first entry has just written. The run over an older file
		// checks that replacing still happens for the first entry.
		for (bool existing : {false, true}) {
			std::string out = mkdir_in(std::string("out-") + archive + (existing ? "-over" : "-fresh"));
			if (existing)
				px_write_file(out + "/f", "old");
			run_result r = tar({"-xf", dir + "/" + archive}, out);
			EXPECT_EQ(r.status, 0) << archive << existing << ": " << r.err;
			EXPECT_EQ(r.err, "") << archive;
			EXPECT_EQ(px_read_file(out + "/f"), "content") << archive << (existing ? " over a file" : "");
		}
	}
	// A link to a name that is not there is still an error.
	std::string out = mkdir_in("alone");
	// Here the archive has the link but no earlier member that brought the file, so there is
	// nothing to link to.
	run_result r = tar({"-xf", "-"}, out, tar_archive({{.name = "f", .type = '1', .link = "f"}}));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cannot create 'f'"), std::string::npos) << r.err;
}

// Links that were in the target before are followed; a link this extraction
// made is never passed through, whichever way the path reaches it.
TEST_F(tar_test, NothingIsCreatedThroughLinksTheArchiveMade)
{
	std::string outside = mkdir_in("outside");
	px_write_file(outside + "/sentinel", "keep");
	struct {
		const char *what;
		// An empty second string means a directory, anything else the target of a symbolic link.
		// The entries are made in the order given, so a parent such as "releases/" has to stand
		// before "releases/v2/".
		std::vector<std::pair<std::string, std::string>> before;  // links already in the target
		std::vector<test_member> members;
	} cases[] = {
		{"through a link to a directory that was there",
			{{"releases/", ""}, {"releases/v2/", ""}, {"current", "releases/v2"}},
			{{.name = "releases/v2/conf", .type = '2', .link = outside},
				{.name = "current/conf/passwd", .data = "x"}}},
		{"an archive link reached through an existing one", {{"here", "."}},
			{{.name = "l", .type = '2', .link = outside}, {.name = "here/l/pwned", .data = "x"}}},
		{"a chain of archive links",
			{},
			{{.name = "a", .type = '2', .link = "b"}, {.name = "b", .type = '2', .link = outside},
				{.name = "a/pwned", .data = "x"}}},
		{"an existing link to an archive link", {{"x", "y"}},
			{{.name = "y", .type = '2', .link = outside}, {.name = "x/pwned", .data = "x"}}},
		{"an archive link to an existing link to an archive link", {{"mid", "last"}},
			{{.name = "last", .type = '2', .link = outside}, {.name = "first", .type = '2', .link = "mid"},
				{.name = "first/pwned", .data = "x"}}},
		{"'..' through an existing link", {{"sub/", ""}, {"back", "sub/.."}},
			{{.name = "l", .type = '2', .link = outside}, {.name = "back/l/pwned", .data = "x"}}},
		{"'..' inside an archive link's target", {{"sub/", ""}},
			{{.name = "sub/up", .type = '2', .link = "../../outside"}, {.name = "sub/up/pwned", .data = "x"}}},
		{"parent directories through an archive link", {{"here", "."}},
			{{.name = "l", .type = '2', .link = outside}, {.name = "here/l/new/deeper/pwned", .data = "x"}}},
		{"a hard link to a path through an archive link", {{"here", "."}},
			{{.name = "l", .type = '2', .link = outside}, {.name = "h", .type = '1', .link = "here/l/sentinel"}}},
		{"a hard link made through an archive link", {{"here", "."}},
			{{.name = "l", .type = '2', .link = outside}, {.name = "f", .data = "x"},
				{.name = "here/l/h", .type = '1', .link = "f"}}},
		{"a hard link to an archive link, then through it", {{"here", "."}},
			{{.name = "l", .type = '2', .link = outside}, {.name = "h", .type = '1', .link = "l"},
				{.name = "here/h/pwned", .data = "x"}}},
	};
	std::string before = describe_tree(outside);
	for (const auto &c : cases) {
		std::string target = dir + "/target";
		px_remove_tree(target);
		ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
		for (const auto &[name, link] : c.before) {
			std::string path = target + "/" + name;
			if (link.empty())
				ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
			else
				ASSERT_EQ(symlink(link.c_str(), path.c_str()), 0) << path;
		}
		run_result r = tar({"-xf", "-"}, target, tar_archive(c.members));
		// Status and message are checked together: a case that fails for some other reason, such
		// as a missing directory, must not count as the refusal meant here.
		EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
		EXPECT_NE(r.err.find("not extracting through the symbolic link"), std::string::npos) << c.what << ": " << r.err;
		EXPECT_EQ(describe_tree(outside), before) << c.what;
	}

	// The links themselves arrive, and so does what goes past them.
	std::string target = dir + "/target";
	px_remove_tree(target);
	ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
	// The counterpart to the cases above: a link to the outside is itself allowed, and so are
	// members and hard links whose paths do not run through it.
	run_result r = tar({"-xf", "-"}, target, tar_archive({
		{.name = "l", .type = '2', .link = outside},
		{.name = "d/", .type = '5', .mode = 0755},
		{.name = "d/f", .data = "inside"},
		{.name = "d/h", .type = '1', .link = "d/f"},
	}));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(target + "/d/h"), "inside");
	char buf[256] = {};
	// readlink returns the length of the target and adds no NUL. Only this length is compared,
	// which shows that "l" is a link with a target as long as the path of outside.
	EXPECT_EQ(readlink((target + "/l").c_str(), buf, sizeof(buf) - 1), (ssize_t)outside.size());
}

TEST_F(tar_test, OperandsAfterDoubleDash)
{
	px_write_file(dir + "/-leading", "dash");
	px_write_file(dir + "/a.txt", "a");
	// Without the "--", "-leading" would be taken for a group of option letters. On extraction the
	// same rule must make it an operand that selects just the one member, so a.txt has to stay
	// away.
	run_result r = tar({"-cf", "x.tar", "--", "-leading", "a.txt"});
	ASSERT_EQ(r.status, 0) << r.err;
	r = tar({"-tf", "x.tar"});
	EXPECT_EQ(r.out, "-leading\na.txt\n");
	std::string out = mkdir_in("out");
	r = tar({"-xf", "../x.tar", "--", "-leading"}, out);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(px_read_file(out + "/-leading"), "dash");
	EXPECT_NE(access((out + "/a.txt").c_str(), F_OK), 0);
}

// What a message says about one member names it; ids are unsigned.
TEST_F(tar_test, MessagesAndListingOfOneMember)
{
	std::string cut = tar_member({.name = "first", .data = "1"}) + tar_member({.name = "cut", .data = std::string(5000, 'c')});
	// The 5000 bytes take 5120 with their padding, so cutting 3000 leaves the second header whole
	// with 2120 bytes of data. The message must name "cut" and not "first", also when listing,
	// where the data is only passed over.
	cut.resize(cut.size() - 3000);
	for (const char *how : {"-xf", "-tf", "-xOf"}) {
		std::string out = mkdir_in(std::string("cut") + how);
		run_result r = tar({how, "-"}, out, cut);
		EXPECT_EQ(r.status, 1) << how;
		EXPECT_NE(r.err.find("cut: short read"), std::string::npos) << how << ": " << r.err;
	}

	std::string out = mkdir_in("busy");
	ASSERT_EQ(mkdir((out + "/d").c_str(), 0755), 0);
	// The directory is not empty, so it cannot be removed to make room for the file of the same
	// name.
	px_write_file(out + "/d/inside", "i");
	run_result r = tar({"-xf", "-"}, out, tar_archive({{.name = "d", .data = "file"}}));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cannot remove old file 'd'"), std::string::npos) << r.err;

	// 3000000000: beyond a signed 32-bit id (base-256, as octal cannot hold it).
	r = tar({"-tvf", "-"}, "", tar_archive({{.name = "big-ids", .uid_field = std::string("\x80\0\0\0\xb2\xd0\x5e\0", 8)}}));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(" 3000000000/0 "), std::string::npos) << r.out;
}

// POSIX extended headers: the records of an 'x' entry replace the next
// member's fields; a global 'g' entry is passed over in silence.
TEST_F(tar_test, ExtendedHeaders)
{
	std::string long_name = std::string(150, 'p') + "/" + std::string(120, 'q');
	// A record's length counts itself, the space and the newline, so "path=x" needs 9: 5 is too
	// short, 99 runs past the data, and "9 pathxy" has the right length but no '='. The time
	// -300000000.5 goes down to the second before, 18:39:59, where cutting off the fraction would
	// give 18:40:00. The null entries check only for success and silence.
	struct {
		const char *what;
		std::string records;
		test_member member;
		const char *listed;  // in the long listing, or the error
		int status;
	} cases[] = {
		{"path", pax_record("path", long_name), {.name = "short", .data = "d"}, nullptr, 0},
		{"link path", pax_record("linkpath", std::string(200, 't')), {.name = "l", .type = '2', .link = "t"},
			nullptr, 0},
		{"times, with a fraction, before 1970", pax_record("mtime", "-300000000.5") + pax_record("atime", "1.25"),
			{.name = "old"}, " 1960-06-29 18:39:59 old", 0},
		{"ids beyond the octal fields", pax_record("uid", "3000000000") + pax_record("gid", "4000000000") +
			pax_record("uname", "someone") + pax_record("SCHILY.xattr.user.x", "v"),
			{.name = "ids"}, " 3000000000/4000000000 ", 0},
		{"size beyond the header's", pax_record("size", "1000"), {.name = "big", .data = std::string(1000, 'b'),
			.size_field = "00000000000"}, " 1000 2020-09-13", 0},
		{"an empty value keeps the header's", pax_record("path", ""), {.name = "kept"}, " kept\n", 0},
		{"length too short", "5 path=x\n", {.name = "f"}, "corrupted extended header", 1},
		{"length beyond the data", "99 path=x\n", {.name = "f"}, "corrupted extended header", 1},
		{"no '='", "9 pathxy\n", {.name = "f"}, "corrupted extended header", 1},
		{"not a number", pax_record("size", "12x"), {.name = "f"}, "corrupted extended header", 1},
		{"negative size", pax_record("size", "-1"), {.name = "f"}, "corrupted extended header", 1},
		{"size beyond 64 bits", pax_record("size", "99999999999999999999"), {.name = "f"},
			"corrupted extended header", 1},
		{"no digits", " path=x\n", {.name = "f"}, "corrupted extended header", 1},
	};
	for (const auto &c : cases) {
		std::string archive = tar_member({.name = "././@PaxHeader", .type = 'x', .data = c.records}) +
			tar_member(c.member) + std::string(1024, '\0');
		run_result r = tar({"-tvf", "-"}, "", archive);
		EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
		if (c.listed) {
			EXPECT_NE((r.out + r.err).find(c.listed), std::string::npos) << c.what << ": " << r.out << r.err;
		}
		// A good header must not cause any message, including the one with a record for an
		// extended attribute.
		if (c.status == 0) {
			EXPECT_EQ(r.err, "") << c.what;
		}
	}

	// Applied to the next member only, through a global header and a long
	// name; what they name is held to the target like any name.
	std::string archive = tar_member({.name = "g", .type = 'g', .data = pax_record("comment", "all")}) +
		tar_member({.name = "x", .type = 'x', .data = pax_record("path", long_name) + pax_record("mtime", "1234567890")}) +
		tar_member({.name = "short", .data = "first"}) + tar_member({.name = "second", .data = "2"}) +
		tar_member({.name = "x", .type = 'x', .data = pax_record("path", "/abs/../escape")}) +
		tar_member({.name = "third", .data = "3"}) + std::string(1024, '\0');
	std::string out = mkdir_in("out");
	run_result r = tar({"-xvf", "-"}, out, archive);
	EXPECT_EQ(r.status, 1);
	// Listed before the name is refused.
	EXPECT_EQ(r.out, long_name + "\nsecond\n/abs/../escape\n") << r.err;
	EXPECT_NE(r.err.find("name with '..' encountered"), std::string::npos) << r.err;
	EXPECT_EQ(px_read_file(out + "/" + long_name), "first");
	EXPECT_EQ(px_read_file(out + "/second"), "2");
	struct stat st;
	ASSERT_EQ(stat((out + "/" + long_name).c_str(), &st), 0);
	// The time comes from the same extended header as the path, so one entry must be able to
	// replace several fields.
	EXPECT_EQ(st.st_mtime, 1234567890);
	EXPECT_NE(access((dir + "/escape").c_str(), F_OK), 0);

	// An extended header is bounded like a long name.
	r = tar({"-tf", "-"}, "", tar_archive({{.name = "x", .type = 'x', .size_field = "77777777777"}}));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("extended header of"), std::string::npos) << r.err;
}

// Archives in the POSIX format as three producers write them, with names
// and link targets beyond ustar's fields, times before 1970 and ids beyond
// the octal fields: extracted as GNU tar extracts them.
TEST_F(tar_test, PaxArchivesOfThreeProducers)
{
	const char python[] = "/usr/bin/python3", bsdtar[] = "/usr/bin/bsdtar";
	const char script[] = "import sys, tarfile\n"
			      "with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:\n"
			      "    t.add('tree')\n";
	// All three write p.tar from 'tree' and run in a work directory of their own, so the checks in
	// the loop are the same for each. argv[0] is listed explicitly because the executable is given
	// apart from it.
	struct {
		const char *name;
		const char *exe;
		std::vector<std::string> argv;
	} producers[] = {
		{"python", python, {"python3", "-c", script, "p.tar"}},
		{"gnu", gnu_tar, {"tar", "--format=pax", "-cf", "p.tar", "tree"}},
		{"bsdtar", bsdtar, {"bsdtar", "--format=pax", "-cf", "p.tar", "tree"}},
	};
	for (const auto &p : producers) {
		if (!archive_have(p.exe)) {
			// A missing producer is a failure here and not a skip as in the tests above, but the
			// loop goes on to the other producers.
			ADD_FAILURE() << p.exe << " is not installed (tools/packages.txt lists it)";
			continue;
		}
		std::string work = mkdir_in(p.name);
		make_sample_tree(work + "/tree", true);
		// "tree" and three components of 90 make 4 + 3 * 91 = 277 characters. Ustar's prefix and
		// name hold at most 155 + 1 + 100 = 256, so the path needs an extended header. The target
		// of deep-link, 90 + 1 + 90 = 181 characters, exceeds the 100-byte link field in the same
		// way.
		std::string deep = work + "/tree/" + std::string(90, 'a');
		ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
		deep += "/" + std::string(90, 'b');
		ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
		px_write_file(deep + "/" + std::string(90, 'c'), "deep");
		symlink((std::string(90, 'a') + "/" + std::string(90, 'b')).c_str(), (work + "/tree/deep-link").c_str());
		px_write_file(work + "/tree/caf\xc3\xa9", "utf-8 name");
		px_write_file(work + "/tree/before-1970", "old");
		set_mtime(work + "/tree/before-1970", -300000000);
		if (px_is_root()) {
			// 3000000000 is beyond both the octal field and a signed 32-bit id, so it has to
			// travel as an extended record and be applied as an unsigned number.
			ASSERT_EQ(lchown((work + "/tree/one").c_str(), 3000000000u, 3000000000u), 0);
		}
		run_result c = archive_peer(p.exe, p.argv, "", work);
		ASSERT_EQ(c.status, 0) << p.name << ": " << c.err;
		expect_read_as_gnu_reads(work, "p.tar", p.name);
		// Besides agreeing with GNU tar, the extracted tree must equal the original, so an entry
		// both tools misread would still be noticed.
		EXPECT_EQ(describe_tree(work + "/px/tree"), describe_tree(work + "/tree")) << p.name;
	}
}

}  // namespace
