// fdisk: crafted tables on plain image files (hostile chains, odd entries,
// 64-bit sizes), tables made by util-linux sfdisk on loop devices compared
// with sfdisk's own dump, and the no-argument mode on a private /proc and
// /dev in a mount namespace.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace {

// Owns a fresh directory and deletes the whole tree on scope exit. Tests that also use loop_device
// declare this first: destruction runs in reverse, so the device is detached before its image is
// deleted.
struct temp_dir {
	std::string path = px_make_temp_dir();
	~temp_dir() { px_remove_tree(path); }
};

// One 16-byte table entry.
struct entry {
	uint8_t boot = 0, type = 0;
	uint32_t start = 0, size = 0;
	// The defaults describe a partition ending on head 254, sector 63, which is a disk of 255
	// heads and 63 sectors per track. They are not derived from start and size, so a test that
	// cares about geometry sets them itself.
	uint8_t head = 1, sector = 1, cyl = 0, end_head = 254, end_sector = 63, end_cyl = 0;
};

// Stores v little-endian whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The four
// bytes must already exist in img, since nothing is resized here.
void put32(std::string &img, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		img[at + i] = (char)(v >> (8 * i));
}

// Writes a boot record with these entries at a sector of the image.
void put_record(std::string &img, uint64_t sector, const std::vector<entry> &entries,
	bool signature = true)
{
	size_t at = (size_t)sector * 512;
	// Growing fills the gap with zeros, and the image ends with the highest record written unless
	// it was longer before. A record at sector 14 gives 15 * 512 = 7680 bytes; reads past that
	// find nothing.
	if (img.size() < at + 512)
		img.resize(at + 512);
	for (size_t i = 0; i < entries.size(); i++) {
		const entry &e = entries[i];
		// The table starts at byte 446 and has room for four entries: 446 + 4 * 16 = 510, where
		// the signature begins. Callers must pass no more than four.
		size_t p = at + 446 + 16 * i;
		// On-disk order: boot flag, three bytes of start address, type, three bytes of end
		// address. The 32-bit start and size follow at offsets 8 and 12.
		const uint8_t bytes[8] = {e.boot, e.head, e.sector, e.cyl, e.type, e.end_head,
			e.end_sector, e.end_cyl};
		for (int b = 0; b < 8; b++)
			img[p + b] = (char)bytes[b];
		put32(img, p + 8, e.start);
		put32(img, p + 12, e.size);
	}
	img[at + 510] = signature ? (char)0x55 : 0;
	img[at + 511] = signature ? (char)0xaa : 0;
}

entry part(uint8_t type, uint32_t start, uint32_t size, uint8_t boot = 0)
{
	entry e;
	e.type = type;
	e.start = start;
	e.size = size;
	e.boot = boot;
	return e;
}

int count_of(const std::string &text, const std::string &what)
{
	int n = 0;
	// Moving on by one character, not by the length of the match, means overlapping matches count
	// too: "aa" is found twice in "aaa".
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

// One image and what fdisk must say about it. build receives an empty string and is a plain
// function pointer, so its lambda cannot capture. "IMG" in the texts stands for the path, and
// status is the exit code.
struct crafted_case {
	const char *name;
	void (*build)(std::string &img);
	std::vector<std::string> args;        // before the image path
	std::vector<std::string> expected;    // lines or pieces that must be there
	std::vector<std::string> unexpected;
	int status;
};

const crafted_case crafted_cases[] = {
	{"no signature", [](std::string &img) { img.assign(1024, '\0'); }, {"-l"},
		{"Disk IMG doesn't contain a valid partition table\n"}, {"Device Boot"}, 0},
	{"two extended primaries",
		[](std::string &img) {
			// Types 0x05 and 0x0f both count as extended. The chain is followed from entry 2 at
			// sector 20; entry 3 is named in the message yet still appears in the listing.
			put_record(img, 0, {part(0x83, 1, 10), part(0x05, 20, 10), part(0x0f, 40, 10)});
			// Sector 40 gets no record and lies beyond the 21 sectors of this image, so the
			// partition shown as 5 can only come from here.
			put_record(img, 20, {part(0x83, 1, 5)});
		},
		{"-u"},
		{"Ignoring extra extended partition 3\n", "IMGp5 ", "IMGp3 "},
		{"Ignoring extra extended partition 2"}, 0},
	{"a chain that links to itself ends at 60 slots",
		[](std::string &img) {
			put_record(img, 0, {part(0x05, 10, 100)});
			// Link starts count from the first extended partition, so start 0 means 10 + 0 = 10,
			// this same record. Each pass fills another slot until the limit of 60 is reached.
			put_record(img, 10, {part(0x83, 1, 2), part(0x05, 0, 100)});
		},
		{"-u"}, {"IMGp60 ", "IMGp5 "}, {"IMGp61"}, 0},
	{"a record without its signature is warned about",
		[](std::string &img) {
			put_record(img, 0, {part(0x05, 4, 100)});
			put_record(img, 4, {part(0x83, 1, 2)}, false);
		},
		{"-u"},
		{"Warning: invalid flag 0x00,0x00 of partition table 5 will be corrected by w(rite)\n",
			"IMGp5 "},
		{}, 0},
	{"extra links and extra data",
		[](std::string &img) {
			put_record(img, 0, {part(0x05, 4, 100)});
			// One data entry and one link are what a logical record may use. The 0x82 entry is
			// therefore the extra data, and 0x85, a further extended type, the extra link.
			put_record(img, 4, {part(0x83, 1, 2), part(0x82, 3, 2), part(0x05, 10, 5),
				part(0x85, 20, 5)});
			// The link's start of 10 is added to 4, giving sector 14. The partition's own start
			// counts from this record: 14 + 1 = 15, its end is 15 + 2 - 1 = 16, and two sectors
			// make one block.
			put_record(img, 14, {part(0x83, 1, 2)});
		},
		{"-u"},
		{"Warning: ignoring extra data in partition table 5\n",
			"Warning: extra link pointer in partition table 5\n",
			// The second logical record is at the first extended record plus its start.
			"IMGp6              15          16           1  83 Linux\n"},
		{}, 0},
	{"entries out of disk order, noted once",
		[](std::string &img) {
			put_record(img, 0, {part(0x83, 100, 10), part(0x83, 50, 10), part(0x83, 20, 10)});
		},
		{"-u"}, {"\nPartition table entries are not in disk order\n"}, {}, 0},
	{"starts and ends past 32 bits",
		[](std::string &img) {
			// 0xfffffff0 is 4294967280. The end is 4294967280 * 2 - 1 = 8589934559, which in 32
			// bits would wrap to 4294967263, so the sum has to be done in a wider type.
			put_record(img, 0, {part(0x83, 0xfffffff0u, 0xfffffff0u)});
		},
		{"-u"},
		{"IMGp1      4294967280  8589934559  2147483640  83 Linux\n"}, {}, 0},
	{"an end sector of 0 everywhere is no geometry",
		[](std::string &img) {
			entry e = part(0x83, 63, 1000);
			// Both entries share this value, so neither offers a usable sector count. The expected
			// 255 heads and 63 sectors must then come from elsewhere, and the 7 cylinders from -C.
			e.end_sector = 0;
			put_record(img, 0, {e, e});
		},
		{"-C", "7"},
		{"255 heads, 63 sectors/track, 7 cylinders\n"}, {"Unknown value(s)"}, 0},
	{"no size, no cylinders",
		[](std::string &img) { put_record(img, 0, {part(0x83, 63, 1000)}); },
		{}, {"Unknown value(s) for: cylinders\n"}, {}, 0},
	{"boot marks, odd half blocks and unknown types",
		[](std::string &img) {
			// Three sectors are 1.5 blocks, printed as "1+"; four are exactly 2, with no plus.
			// Flag 0x80 shows as "*", while 0x12 is neither set nor clear and shows as "?".
			put_record(img, 0, {part(0x83, 1, 3, 0x80), part(0x99, 10, 4, 0x12)});
		},
		{"-u"},
		{"IMGp1   *           1           3           1+ 83 Linux\n",
			"IMGp2   ?          10          13           2  99 Unknown\n"},
		{}, 0},
	{"a link past the end of a named disk",
		[](std::string &img) { put_record(img, 0, {part(0x05, 5000, 100)}); },
		{"-u"}, {"fdisk: cannot read from IMG\n"}, {"Device Boot"}, 1},
};

// The image path stands in for "IMG" in the expected texts.
std::string with_path(std::string text, const std::string &path)
{
	// Each search restarts at the beginning of the text, so the loop ends only if path does not
	// itself contain "IMG".
	for (size_t at; (at = text.find("IMG")) != std::string::npos;)
		text.replace(at, 3, path);
	return text;
}

// Every case rewrites the same file, so px_write_file has to replace the previous image completely
// before fdisk runs.
TEST(Fdisk, CraftedTables)
{
	temp_dir d;
	// A name that ends in a digit: partitions get a "p" before their number.
	std::string path = d.path + "/disk0";
	for (const crafted_case &c : crafted_cases) {
		SCOPED_TRACE(c.name);
		std::string img;
		c.build(img);
		px_write_file(path, img);
		std::vector<std::string> argv = {"fdisk"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		argv.push_back(path);
		run_result r = px_run(argv);
		// Listing and messages may arrive on different streams, so both are searched together.
		// Standard output comes first whatever the real timing, so an expected piece must lie
		// within a single stream.
		std::string all = r.out + r.err;
		EXPECT_EQ(r.status, c.status) << all;
		for (const std::string &want : c.expected)
			EXPECT_NE(all.find(with_path(want, path)), std::string::npos) << want << "\n" << all;
		for (const std::string &not_want : c.unexpected)
			EXPECT_EQ(all.find(with_path(not_want, path)), std::string::npos) << not_want << "\n" << all;
	}
}

// Here the name ends in a letter, so partition 5 is the path plus "5", without the "p" used in
// CraftedTables.
TEST(Fdisk, ChainLoopListsEachSlotOnce)
{
	temp_dir d;
	std::string path = d.path + "/disk";
	std::string img;
	put_record(img, 0, {part(0x05, 10, 100)});
	put_record(img, 10, {part(0x83, 1, 2), part(0x05, 0, 100)});
	px_write_file(path, img);
	run_result r = px_run({"fdisk", "-u", path});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(count_of(r.out, path + "5 "), 1);
	// Slots 1 to 4 belong to the primary table, which leaves 60 - 4 = 56 logical ones, each
	// showing the same Linux entry. The extended primary has another type and is not counted.
	EXPECT_EQ(count_of(r.out, " 83 Linux\n"), 56) << r.out;
	EXPECT_FALSE(r.timed_out);
}

TEST(Fdisk, OptionErrors)
{
	temp_dir d;
	std::string path = d.path + "/disk";
	std::string img;
	put_record(img, 0, {part(0x83, 1, 10)});
	px_write_file(path, img);
	EXPECT_EQ(px_run({"fdisk", "-b", "4096", path}).status, 1) << "sector size outside 512/1024/2048";
	// The same valid image is named twice: the warning depends on the number of devices, not on
	// what they contain.
	run_result two = px_run({"fdisk", "-b", "1024", path, path});
	EXPECT_NE(two.out.find("Warning: the -b (set sector size) option should be used with one specified device\n"),
		std::string::npos);
	run_result missing = px_run({"fdisk", "-l", d.path + "/none"});
	EXPECT_EQ(missing.status, 1);
	EXPECT_NE(missing.err.find("cannot open " + d.path + "/none"), std::string::npos) << missing.err;
}

// ---- beside util-linux, on loop devices --------------------------------

bool have(const char *exe)
{
	return access(exe, X_OK) == 0;
}

// Attaches an image to a free loop device for the lifetime of the object. dev stays empty when
// losetup fails, so callers check it first and the destructor then detaches nothing. Do not copy
// one: both copies would detach the same device.
struct loop_device {
	std::string dev;
	loop_device(const std::string &image, const char *flags)
	{
		dev = px_capture("losetup " + std::string(flags) + " -f --show " + image + " 2>/dev/null");
		// losetup ends the name with a newline, which would break the commands and expected texts
		// that dev is pasted into.
		while (!dev.empty() && dev.back() == '\n')
			dev.pop_back();
	}
	~loop_device()
	{
		if (!dev.empty())
			px_capture("losetup -d " + dev);
	}
};

struct dumped {
	int number;
	unsigned long long start, size;
	unsigned type;
	bool boot;
};

// sfdisk -d: "/dev/loop0p3 : start=        2048, size=       20480, type=83, bootable".
std::vector<dumped> sfdisk_dump(const std::string &device)
{
	std::vector<dumped> rows;
	std::istringstream in(px_capture("sfdisk -d " + device));
	std::string line;
	// Loop device names end in a digit, hence the "p". Matching it also skips the header lines of
	// the dump.
	std::string prefix = device + "p";
	while (std::getline(in, line)) {
		if (line.compare(0, prefix.size(), prefix) != 0)
			continue;
		dumped d = {};
		// The spaces in the format absorb sfdisk's padding, and the type is read as hexadecimal.
		// Lines that do not yield all four fields are dropped.
		if (sscanf(line.c_str() + prefix.size(), "%d : start= %llu, size= %llu, type=%x", &d.number,
			&d.start, &d.size, &d.type) != 4)
			continue;
		d.boot = line.find("bootable") != std::string::npos;
		rows.push_back(d);
	}
	return rows;
}

struct layout_case {
	const char *name;
	// Handed to the shell as a single-quoted printf format, so it must contain no single quote,
	// percent sign or backslash. The "\n" here are already real newlines.
	const char *script;        // sfdisk input
	unsigned sector_size;      // the loop device's
	const char *size;          // image size
};

const layout_case layouts[] = {
	{"primaries, extended and logicals",
		"label: dos\n,10M,83,*\n,10M,82\n,,5\n,5M,83\n,5M,83\n,,83\n", 512, "64M"},
	{"one primary", "label: dos\nstart=63,size=100000,type=c\n", 512, "64M"},
	{"odd starts and sizes",
		"label: dos\nstart=100,size=777,type=83\nstart=1000,size=33333,type=5\n"
		"start=1100,size=101,type=7\nstart=1300,size=1,type=82\n",
		512, "32M"},
	{"4096-byte sectors", "label: dos\n,4M,83\n,,5\n,2M,83\n", 4096, "64M"},
};

TEST(Fdisk, MatchesSfdiskOnLoopDevices)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root for loop devices";
	if (!have("/usr/sbin/sfdisk") && !have("/sbin/sfdisk"))
		GTEST_SKIP() << "needs util-linux sfdisk";
	temp_dir d;
	for (const layout_case &c : layouts) {
		SCOPED_TRACE(c.name);
		std::string image = d.path + "/img";
		// Deleting the file first keeps the previous layout's table out of this one. The earlier
		// loop device is already detached, because loop is destroyed at the end of each round.
		px_capture("rm -f " + image + "; truncate -s " + c.size + " " + image);
		std::string flags = c.sector_size != 512 ? "-b " + std::to_string(c.sector_size) : "";
		loop_device loop(image, flags.c_str());
		ASSERT_FALSE(loop.dev.empty()) << "no loop device";
		px_capture("printf '" + std::string(c.script) + "' | sfdisk -q " + loop.dev + " >/dev/null 2>&1");
		std::vector<dumped> rows = sfdisk_dump(loop.dev);
		// The output and status of sfdisk were discarded above, so an empty dump is how a failure
		// to write the table shows up.
		ASSERT_FALSE(rows.empty()) << "sfdisk made no table";
		run_result r = px_run({"fdisk", "-l", "-u", loop.dev});
		ASSERT_EQ(r.status, 0) << r.err;
		if (c.sector_size != 512) {
			EXPECT_NE(r.out.find("Note: sector size is " + std::to_string(c.sector_size) + " (not 512)\n"),
				std::string::npos) << r.out;
		}
		for (const dumped &row : rows) {
			char want[256];
			// Only 512-byte sectors can leave half a block: 777 sectors give 777 * 512 / 1024 =
			// 388 and a plus. With 4096-byte sectors each one is 4 whole blocks.
			bool odd = c.sector_size == 512 && (row.size & 1);
			// Rebuilds the row column by column from sfdisk's figures. Start and end are in the
			// device's own sectors, blocks in units of 1024 bytes. The text stops after the type,
			// so type names are not compared.
			snprintf(want, sizeof want, "%sp%-2d  %c %11llu %11llu %11llu%c %2x ", loop.dev.c_str(),
				row.number, row.boot ? '*' : ' ', row.start, row.start + row.size - 1,
				row.size * c.sector_size / 1024, odd ? '+' : ' ', row.type);
			EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
		}
	}
}

TEST(Fdisk, EightGigabyteSummary)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root for loop devices";
	temp_dir d;
	std::string image = d.path + "/big";
	px_capture("truncate -s 8G " + image);
	std::string img;
	// 63 + 16771797 = 16771860 = 1044 * 16065, so the partition ends exactly with cylinder 1044.
	// The odd size makes 8385898 and a half blocks, hence the "+" below.
	entry e = part(0x83, 63, 16771797, 0x80);
	e.end_cyl = 0xfe;
	e.end_sector = 0xff;  // cylinder 1023, sector 63
	put_record(img, 0, {e});
	// "r+" overwrites only the first sector and keeps the 8 GB length, which "w" would cut to
	// nothing. Closing the file flushes the record before the loop device is attached.
	FILE *f = fopen(image.c_str(), "r+");
	ASSERT_TRUE(f);
	fwrite(img.data(), 1, img.size(), f);
	fclose(f);
	loop_device loop(image, "");
	ASSERT_FALSE(loop.dev.empty());
	run_result r = px_run({"fdisk", "-l", loop.dev});
	EXPECT_NE(r.out.find("\nDisk " + loop.dev + ": 8589 MB, 8589934592 bytes\n"
		"255 heads, 63 sectors/track, 1044 cylinders\n"
		"Units = cylinders of 16065 * 512 = 8225280 bytes\n\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(loop.dev + "p1   *           1        1044     8385898+ 83 Linux\n"),
		std::string::npos) << r.out;
	run_result u = px_run({"fdisk", "-l", "-u", loop.dev});
	EXPECT_NE(u.out.find("255 heads, 63 sectors/track, 1044 cylinders, total 16777216 sectors\n"
		"Units = sectors of 1 * 512 = 512 bytes\n"), std::string::npos) << u.out;
}

// Without arguments: the whole disks of /proc/partitions, as /dev/NAME and
// /dev/usb/NAME, IDE CD-ROMs left out.  A private /proc and /dev hold the
// fixture; the disk node is a loop device.
TEST(Fdisk, ListsTheKernelsDisks)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root for namespaces and loop devices";
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "the sanitizer's runtime reads the real /proc, which this test replaces";
#endif
	temp_dir d;
	std::string image = d.path + "/img";
	px_capture("truncate -s 16M " + image);
	px_capture("printf 'label: dos\n,4M,83\n' | sfdisk -q " + image + " >/dev/null 2>&1");
	loop_device loop(image, "");
	ASSERT_FALSE(loop.dev.empty());
	// stat prints %t and %T in hexadecimal, so they are read with %x. mknod below gets them in
	// decimal from std::to_string.
	std::string numbers = px_capture("stat -c '%t %T' " + loop.dev);
	unsigned major = 0, minor = 0;
	ASSERT_EQ(sscanf(numbers.c_str(), "%x %x", &major, &minor), 2);
	const char *emu = getenv("PLEXORA_EMULATOR");
	// sda, sda1 and hdc all become nodes for the same loop device, so a disk wrongly picked from
	// the list would open and print its own "Disk" heading. With set -e a failed mount or mknod
	// ends the script before fdisk starts.
	std::string script =
		"set -e; mount -t tmpfs none /proc; mkdir -p /proc/ide/hdc; echo cdrom > /proc/ide/hdc/media;"
		"printf 'major minor  #blocks  name\\n\\n 7 0 16384 sda\\n 7 1 4096 sda1\\n 3 0 100 hdc\\n"
		" 8 0 1 " + std::string(200, 'x') + "\\n' > /proc/partitions;"
		"mount -t tmpfs none /dev; mknod /dev/sda b " + std::to_string(major) + " " +
		std::to_string(minor) + "; mknod /dev/hdc b " + std::to_string(major) + " " +
		std::to_string(minor) + "; mknod /dev/sda1 b " + std::to_string(major) + " " +
		std::to_string(minor) + "; mkdir /dev/usb;"
		"exec " + std::string(emu ? emu : "") + " " + px_binary() + " fdisk";
	run_options opts;
	opts.exe = "/usr/bin/unshare";
	// Private propagation keeps the two mounts inside the new namespace, away from the host's
	// /proc and /dev. The script's closing exec replaces the shell, so the status checked next is
	// that of fdisk.
	run_result r = px_run({"unshare", "--mount", "--propagation", "private", "sh", "-c", script}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\nDisk /dev/sda: 16 MB, 16777216 bytes\n"), std::string::npos) << r.out;
	// The partition must appear as a row in the table of sda, while the last check below rules out
	// a heading of its own.
	EXPECT_NE(r.out.find("/dev/sda1 "), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("Disk /dev/hdc"), std::string::npos) << "a CD-ROM was listed";
	EXPECT_EQ(r.out.find("Disk /dev/sda1"), std::string::npos) << "a partition was listed as a disk";
}

}  // namespace
