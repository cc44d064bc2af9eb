// mount and umount for real, each case in a mount namespace of its own:
// tmpfs, bind and move mounts, ext2 images on loop devices, a private
// /etc/fstab and /etc/filesystems bound over the host's, busy file systems.
// Nothing here can unmount anything of the host: every umount runs inside
// the namespace.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/run.h"

namespace {

// Removing the tree in the destructor covers early returns from a test too. Mounts made by a
// script stay in its own namespace, so the removal here meets plain directories.
struct temp_dir {
	std::string path = px_make_temp_dir();
	~temp_dir() { px_remove_tree(path); }
};

// Runs a shell script in a new mount namespace, with $PX standing for
// plexora (through the emulator where there is one) and $T for a fresh
// directory.
run_result in_namespace(const std::string &script, const std::string &dir)
{
	// PX may hold two words, emulator and program, so scripts must write $PX unquoted for the
	// shell to split it. With no emulator it just begins with a space.
	const char *emu = getenv("PLEXORA_EMULATOR");
	run_options opts;
	opts.exe = "/usr/bin/unshare";
	opts.env = {"PX=" + std::string(emu ? emu : "") + " " + px_binary(), "T=" + dir};
	opts.timeout_ms = 60000;
	// Private propagation keeps the mounts from spreading back to the host. With -u an unset
	// variable ends the script, so a mistyped name cannot turn "$T/a" into "/a".
	return px_run({"unshare", "--mount", "--propagation", "private", "sh", "-uc", script}, opts);
}

bool have(const char *exe)
{
	return access(exe, X_OK) == 0;
}

// A macro and not a function, since GTEST_SKIP returns from the function it stands in and has to
// leave the test itself.
#define NEEDS_ROOT() \
	do { \
		if (!px_is_root()) \
			GTEST_SKIP() << "needs root for mount namespaces"; \
	} while (0)

struct script_case {
	const char *name;
	const char *script;   // its standard output is compared
	const char *out;
	// 0 leaves the exit status unchecked; anything else asks for some failure, not for that
	// number. Scripts ending in grep -c exit with 1 when they count nothing.
	int status;
	const char *err;      // a piece of standard error, or ""
};

// In the first -a case only "one" of six fstab lines is mounted: "two" is noauto, nonfs excludes
// the nfs line, swap is left out, and the two missing directories fail, hence status=2. An exit
// status keeps just 8 bits, so 256 failures would read as 0, and 255 is expected instead.
const script_case cases[] = {
	{"the listing is /proc/mounts",
		"mkdir $T/a; mount -t tmpfs -o size=1m tagged $T/a;"
		"$PX mount | grep '^tagged ' | sed \"s|$T|T|\"",
		"tagged on T/a type tmpfs (rw,relatime,size=1024k)\n", 0, ""},
	{"the listing by type",
		"mkdir $T/a; mount -t tmpfs one $T/a; mount -t ramfs two $T/a;"
		"$PX mount -t ramfs | grep -c . ; $PX mount -t ramfs | grep -c '^two on '",
		"1\n1\n", 0, ""},
	{"tmpfs with flags and data options",
		"mkdir $T/a; $PX mount -t tmpfs -o size=2m,noexec -r mine $T/a;"
		"grep '^mine ' /proc/mounts | cut -d' ' -f4",
		"ro,noexec,relatime,size=2048k\n", 0, ""},
	{"a directory is bound without a type",
		"mkdir $T/a $T/b; echo hi > $T/a/f; $PX mount $T/a $T/b; cat $T/b/f",
		"hi\n", 0, ""},
	{"--bind and -o move",
		"mkdir $T/a $T/b $T/c; echo hi > $T/a/f; $PX mount --bind $T/a $T/b;"
		"$PX mount -o move $T/b $T/c; cat $T/c/f; test -e $T/b/f || echo moved",
		"hi\nmoved\n", 0, ""},
	{"remount read-only from /proc/mounts",
		"mkdir $T/a; mount -t tmpfs rem $T/a; $PX mount -o remount,ro $T/a;"
		"grep '^rem ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1",
		"ro\n", 0, ""},
	{"propagation only",
		"mkdir $T/a; mount -t tmpfs prop $T/a; mount --make-shared $T/a;"
		"$PX mount -o private $T/a; grep \" $T/a \" /proc/self/mountinfo | grep -c shared:",
		"0\n", 0, ""},
	{"fstab: -a with -t nonfs, noauto and swap left out, the failure count as status",
		"echo \"one $T/a tmpfs size=1m 0 0\" > $T/fstab;"
		"echo \"two $T/b tmpfs noauto 0 0\" >> $T/fstab;"
		"echo \"srv:/x $T/c nfs defaults 0 0\" >> $T/fstab;"
		"echo \"three $T/missing tmpfs defaults 0 0\" >> $T/fstab;"
		"echo \"four $T/missing2 tmpfs defaults 0 0\" >> $T/fstab;"
		"echo \"/dev/sw none swap sw 0 0\" >> $T/fstab;"
		"mkdir $T/a $T/b $T/c; mount --bind $T/fstab /etc/fstab;"
		"$PX mount -a -t nonfs; echo status=$?; grep -c \"^one $T/a \" /proc/mounts;"
		"grep -c \"^two \" /proc/mounts",
		"status=2\n1\n0\n", 0, "mounting three on"},
	{"fstab: -a with 256 failures does not report success",
		"for i in $(seq 256); do echo \"x$i $T/none$i tmpfs defaults 0 0\"; done > $T/fstab;"
		"mount --bind $T/fstab /etc/fstab; $PX mount -a 2>/dev/null; echo status=$?",
		"status=255\n", 0, ""},
	{"fstab: one argument, the last match wins, options added",
		"printf 'a %s/a tmpfs size=1m 0 0\\nb %s/a tmpfs size=3m 0 0\\n' $T $T > $T/fstab;"
		"mkdir $T/a; mount --bind $T/fstab /etc/fstab;"
		"$PX mount -o noexec $T//a/; grep \"^b $T/a \" /proc/mounts | cut -d' ' -f4",
		"rw,noexec,relatime,size=3072k\n", 0, ""},
	{"fstab: no match",
		": > $T/fstab; mount --bind $T/fstab /etc/fstab; $PX mount /nowhere",
		"", 1, "can't find /nowhere in /etc/fstab"},
	{"no types to try",
		": > $T/fs; mount --bind $T/fs /etc/filesystems 2>/dev/null || { touch /etc/filesystems; mount --bind $T/fs /etc/filesystems; };"
		"mount --bind $T/fs /proc/filesystems; mkdir $T/a; $PX mount /dev/null $T/a",
		"", 1, "mounting /dev/null on"},
	{"umount of a device mounted twice, most recent first",
		"mkdir $T/a $T/b; mount -t tmpfs twice $T/a; mount -t tmpfs twice $T/b;"
		"$PX umount twice; grep -c '^twice ' /proc/mounts",
		"0\n", 1, ""},
	{"umount -t: the most recent of that type",
		"mkdir $T/a $T/b; mount -t ramfs r1 $T/a; mount -t ramfs r2 $T/b;"
		"$PX umount -t ramfs; grep -c '^r1 ' /proc/mounts; grep -c '^r2 ' /proc/mounts",
		"1\n0\n", 1, ""},
	{"umount -r remounts a busy file system read-only",
		"mkdir $T/a; mount -t tmpfs busy $T/a; cd $T/a;"
		"$PX umount -r $T/a; echo status=$?; grep '^busy ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1",
		"status=0\nro\n", 0, "busy busy - remounted read-only"},
	{"umount of what is not mounted",
		"$PX umount $T", "", 1, "cannot umount "},
};

TEST(Mount, InNamespaces)
{
	NEEDS_ROOT();
	for (const script_case &c : cases) {
		SCOPED_TRACE(c.name);
		// Made anew for each case, so that mkdir $T/a starts from an empty directory.
		temp_dir d;
		run_result r = in_namespace(c.script, d.path);
		EXPECT_EQ(r.out, c.out) << r.err;
		// The scripts whose status is not their last command's report it.
		if (c.status) {
			EXPECT_NE(r.status, 0) << r.out << r.err;
		}
		// An empty c.err is found at position 0 of any text, so such cases demand nothing of
		// standard error.
		EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
	}
}

// An ext2 image on a loop device: found through the type list, and
// mounted read-only with a warning when the device is read-only.
TEST(Mount, Ext2ImagesOnLoopDevices)
{
	NEEDS_ROOT();
	if (!have("/sbin/mke2fs") && !have("/usr/sbin/mke2fs"))
		GTEST_SKIP() << "needs e2fsprogs";
	temp_dir d;
	// Loop devices are not part of the mount namespace, so the EXIT traps detach them; the second
	// trap replaces the first and therefore names both. In the type list vfat does not take the
	// image and ext4 does, hence "ext4" although mke2fs made ext2. The file is written and
	// unmounted before the read-only device is set up on the same image, so that it can be read
	// back there.
	std::string script =
		"set -e; truncate -s 8M $T/img; mke2fs -q -t ext2 -F $T/img;"
		"L=$(losetup -f --show $T/img); trap 'losetup -d $L' EXIT;"
		"printf '# comment\\nnodev\\tproc\\n*\\nvfat\\n\\text4\\n' > $T/fs;"
		"touch /etc/filesystems 2>/dev/null || true; mount --bind $T/fs /etc/filesystems;"
		"mkdir $T/a; $PX mount $L $T/a; grep \"^$L \" /proc/mounts | cut -d' ' -f3;"
		"echo data > $T/a/f; $PX umount $T/a;"
		"R=$(losetup -r -f --show $T/img); trap 'losetup -d $L; losetup -d $R' EXIT;"
		"$PX mount -t ext2 $R $T/a; grep \"^$R \" /proc/mounts | cut -d' ' -f4 | cut -d, -f1;"
		"cat $T/a/f; $PX umount $R";
	run_result r = in_namespace(script, d.path);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "ext4\nro\ndata\n") << r.err;
	EXPECT_NE(r.err.find("is write-protected, mounting read-only"), std::string::npos) << r.err;
}

// Root is needed to make the namespace, then setpriv drops to user 65534. The chmod lets that user
// reach $T/a, and exec makes the status that of mount itself.
TEST(Mount, NeedsPrivilege)
{
	NEEDS_ROOT();
	if (!have("/usr/bin/setpriv"))
		GTEST_SKIP() << "needs setpriv";
	temp_dir d;
	run_result r = in_namespace(
		"chmod 755 $T; mkdir $T/a; exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "
		"$PX mount -t tmpfs none $T/a", d.path);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("permission denied. (are you root?)"), std::string::npos) << r.err;
}

// No root or namespace here: both calls are expected to fail on their arguments alone, three being
// too many for mount and none too few for umount.
TEST(Mount, Usage)
{
	run_result r = px_run({"mount", "a", "b", "c"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
	EXPECT_EQ(px_run({"umount"}).status, 1);
}

}  // namespace
