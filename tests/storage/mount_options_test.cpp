// mount's option texts, type lists and NFS options, without system calls.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <string>

#include "storage/mount_options.h"

namespace {

// The parser edits flags and data in place: a known option sets or clears bits, other text is
// collected in data. Later items win, so "noatime,atime,nodiratime,sync" ends with MS_NODIRATIME
// and MS_SYNCHRONOUS but without MS_NOATIME.
TEST(MountOptions, FlagsAndData)
{
	const struct {
		const char *options;
		uint32_t flags;
		const char *data;
	} cases[] = {
		{"", MS_SILENT, ""},
		{"defaults", MS_SILENT, ""},
		{"ro,noexec,size=1m,mode=755", MS_SILENT | MS_RDONLY | MS_NOEXEC, "size=1m,mode=755"},
		{"RO,NoSuid", MS_SILENT | MS_RDONLY | MS_NOSUID, ""},
		{"ro,rw", MS_SILENT, ""},
		{"loud,nodev,dev", 0, ""},
		{"rshared", MS_SILENT | MS_SHARED | MS_REC, ""},
		{"runbindable,bind", MS_SILENT | MS_UNBINDABLE | MS_REC | MS_BIND, ""},
		{"noauto,sw", MS_SILENT | (uint32_t)MOUNT_NOAUTO | (uint32_t)MOUNT_SWAP, ""},
		{"rw,relatime,lazytime", MS_SILENT | MS_RELATIME | MS_LAZYTIME, ""},
		{",,uid=0,,remount,", MS_SILENT | MS_REMOUNT, "uid=0"},
		{"noatime,atime,nodiratime,sync", MS_SILENT | MS_NODIRATIME | MS_SYNCHRONOUS, ""},
	};
	for (const auto &c : cases) {
		// Starting with MS_SILENT set is what lets the "loud" case show that the bit is cleared,
		// down to 0.
		uint32_t flags = MS_SILENT;
		std::string data;
		parse_mount_options(c.options, &flags, &data);
		EXPECT_EQ(flags, c.flags) << c.options;
		EXPECT_EQ(data, c.data) << c.options;
	}
}

// Items are compared as whole strings, so "size=2m" joins "size=1m" instead of replacing it.
// Adding "ro,,noexec" to "rw,noexec" appends just "ro": the empty item and the repeat are dropped.
TEST(MountOptions, AddingOptions)
{
	const struct {
		const char *text, *more, *result;
	} cases[] = {
		{"", "bind", "bind"},
		{"", ",,ro,,", ",,ro,,"},           // an empty text takes a copy as it is
		{"rw,noexec", "ro,,noexec", "rw,noexec,ro"},
		{"size=1m", "size=2m", "size=1m,size=2m"},
		{"remount", "remount,ro", "remount,ro"},
		{"rox", "ro", "rox,ro"},            // whole items only
	};
	for (const auto &c : cases) {
		std::string text = c.text;
		add_mount_options(&text, c.more);
		EXPECT_EQ(text, c.result) << c.text << " + " << c.more;
	}
}

TEST(MountOptions, TypeLists)
{
	const struct {
		const char *type, *list;
		// 0 is a match and -1 is none, so the result must not be read as a bool. A leading "no"
		// turns the whole list around: "nonfs,tmpfs" refuses tmpfs as well as nfs.
		int wanted;
	} cases[] = {
		{"ext2", nullptr, 0},
		{"ext2", "ext2", 0},
		{"ext2", "tmpfs,ext2", 0},
		{"ext2", "ext", -1},
		{"nfs", "nonfs", -1},
		{"tmpfs", "nonfs", 0},
		{"tmpfs", "nonfs,tmpfs", -1},
		{"nfs", "nonfs,tmpfs", -1},
		{"proc", "noproc,sysfs", -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(match_fstype(c.type, c.list), c.wanted) << c.type << " in " << (c.list ? c.list : "-");

	// An empty result means that the line gives no type to try. "nodev" counts only as a whole
	// word, so "nodevfs" comes back as a type.
	const struct {
		const char *line, *type;
	} lines[] = {
		{"ext2\n", "ext2"}, {"\text4\n", "ext4"}, {"nodev\tproc\n", ""}, {"nodevfs\n", "nodevfs"},
		{"# vfat\n", ""}, {"  *\n", ""}, {"\n", ""}, {"   ", ""},
	};
	for (const auto &l : lines)
		EXPECT_EQ(std::string(filesystem_list_line(l.line)), l.type) << l.line;
}

TEST(MountOptions, NfsOptions)
{
	nfs_options o;
	ASSERT_TRUE(parse_nfs_options("rsize=8192,proto=tcp,actimeo=7,nolock,soft,nocto,mounthost=srv,vers=3",
		4, &o));
	EXPECT_EQ(o.rsize, 8192u);
	EXPECT_TRUE(o.tcp);
	EXPECT_EQ(o.acregmin, 7u);
	EXPECT_EQ(o.acdirmax, 7u);
	EXPECT_TRUE(o.nolock);
	EXPECT_TRUE(o.soft);
	EXPECT_TRUE(o.nocto);
	EXPECT_EQ(o.mounthost, "srv");
	EXPECT_EQ(o.nfsvers, 3u);
	EXPECT_EQ(o.retrans, 3u) << "defaults stay";
	EXPECT_EQ(o.mountprog, 100005u);

	// Options too new for the record version are accepted without effect: parsing succeeds, yet
	// namlen stays 255 in spite of "namlen=100".
	nfs_options old;
	ASSERT_TRUE(parse_nfs_options("namlen=100,nolock,udp,hard", 1, &old));
	EXPECT_EQ(old.namlen, 255u) << "namlen needs record version 2";
	EXPECT_FALSE(old.nolock) << "nolock needs record version 3";

	const char *refused[] = {"bogus=1", "bogus=x", "nobogus", "frobnicate"};
	for (const char *bad : refused) {
		nfs_options r;
		EXPECT_FALSE(parse_nfs_options(bad, 4, &r)) << bad;
	}
}

// The record version does not rise steadily with the kernel: 2.2.18 gives 4, 2.3.0 falls back to
// 3, and 4 returns at 2.3.99.
TEST(MountOptions, NfsRecordVersion)
{
	auto kv = [](unsigned a, unsigned b, unsigned c) { return a << 16 | b << 8 | c; };
	const struct {
		unsigned kernel;
		int record;
	} cases[] = {
		{0, 4}, {kv(2, 0, 36), 1}, {kv(2, 1, 31), 1}, {kv(2, 1, 32), 3}, {kv(2, 2, 17), 3},
		{kv(2, 2, 18), 4}, {kv(2, 3, 0), 3}, {kv(2, 3, 98), 3}, {kv(2, 3, 99), 4}, {kv(6, 1, 0), 4},
	};
	for (const auto &c : cases)
		EXPECT_EQ(nfs_record_version(c.kernel), c.record) << std::hex << c.kernel;
}

}  // namespace
