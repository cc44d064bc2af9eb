// mount and umount.  Neither writes a mount table: what is mounted is
// always read from /proc/mounts.  No loop devices are set up: a regular
// file given as the source goes to the kernel as it is.
#include <sys/mount.h>
#include <sys/stat.h>
#include <errno.h>
#include <mntent.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "storage/mount.h"
#include "storage/mount_options.h"

namespace {

// Mounts and unmounts file systems from command-line arguments, /etc/fstab and /proc/mounts.
// mount_main gathers the options into one string, then lists, changes propagation, or builds
// mount_entry values for single_mount, which parses their options and picks a type or tries the
// known ones through mount_attempt. umount_main works from a reversed copy of the kernel's table,
// so that newer mounts come first. Failures travel back as return values and end up in the exit
// status, except those that end the applet on the spot.
constexpr const char mount_opts[] = "o:t:rwanfvs";
constexpr const char umount_opts[] = "flDnravdt:";
constexpr uint32_t PROPAGATION = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;

const char proc_mounts[] = "/proc/mounts";
const char etc_fstab[] = "/etc/fstab";

struct mount_entry {
	std::string device, dir, type, options;
};

// The types to try when none is given: /etc/filesystems, then
// /proc/filesystems, read once.
const std::vector<std::string> &filesystem_types()
{
	static std::vector<std::string> types;
	static bool read;
	if (read)
		return types;
	// Set before reading, so that missing files are not looked for again on the next call.
	read = true;
	for (const char *path : {"/etc/filesystems", "/proc/filesystems"}) {
		FILE *f = fopen(path, "r");
		if (!f)
			continue;
		file_owner own(f);
		char line[256];
		while (fgets(line, sizeof line, f)) {
			std::string_view type = filesystem_list_line(line);
			// Stored as a string of its own, since line is overwritten by the next read.
			if (!type.empty())
				types.emplace_back(type);
		}
	}
	return types;
}

// False only when the table cannot be opened; an empty one gives true and adds nothing.
bool read_table(const char *path, std::vector<mount_entry> *entries)
{
	FILE *f = setmntent(path, "r");
	if (!f)
		return false;
	struct mntent m;
	char buf[4096];
	// The mntent fields point into buf, which the next call reuses, so each is copied into a
	// string.
	while (getmntent_r(f, &m, buf, sizeof buf))
		entries->push_back({m.mnt_fsname, m.mnt_dir, m.mnt_type, m.mnt_opts});
	endmntent(f);
	return true;
}

bool is_directory_path(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Mounts one entry: 0 or -1 after a message.  With ignore_busy, a file
// system that is already there counts as mounted.
int single_mount(const mount_entry &e, bool ignore_busy)
{
	uint32_t flags = MS_SILENT;
	std::string data;
	parse_mount_options(e.options, &flags, &data);
	// A null type means none was given, and "auto" counts as none.
	const char *type = e.type.empty() || e.type == "auto" ? nullptr : e.type.c_str();
	const char *dev = e.device.c_str(), *dir = e.dir.c_str();

	// A colon in the source, as in host:/dir, marks a network mount unless another type was named.
	if ((!type || e.type == "nfs") && strchr(dev, ':'))
		return nfs_mount(dev, dir, flags, data.c_str());

	// A directory cannot be mounted as a device, so without a type it is taken as a bind mount.
	if (is_directory_path(dev) && !(flags & (MS_REMOUNT | MS_BIND | MS_MOVE)) && !type)
		flags |= MS_BIND;
	int rc = -1;
	// Remount, bind and move need no type, as the kernel ignores it for them; null is passed on
	// then.
	if (type || (flags & (MS_REMOUNT | MS_BIND | MS_MOVE))) {
		rc = mount_attempt(dev, dir, type, flags, data.c_str());
	} else {
		// With no types to try, errno would be left from some earlier call, and a stale EBUSY
		// would pass for success under ignore_busy.
		errno = ENODEV;
		for (const std::string &t : filesystem_types())
			if ((rc = mount_attempt(dev, dir, t.c_str(), flags, data.c_str())) == 0)
				break;
	}
	if (rc == 0 || (errno == EBUSY && ignore_busy))
		return 0;
	px_error_msg("mounting %s on %s failed", dev, dir);
	return -1;
}

// Does not return: mount_main relies on this to go on without a check.
void list_mounts(const char *type)
{
	FILE *f = setmntent(proc_mounts, "r");
	if (!f)
		px_error_msg_and_die("no %s", proc_mounts);
	struct mntent m;
	char buf[4096];
	while (getmntent_r(f, &m, buf, sizeof buf))
		if (!type || strcmp(m.mnt_type, type) == 0)
			printf("%s on %s type %s (%s)\n", m.mnt_fsname, m.mnt_dir, m.mnt_type, m.mnt_opts);
	endmntent(f);
	fflush_stdout_and_exit(0);
}

}  // namespace

// Returns 0, or -1 with errno from the last try. It runs at most twice, since the retry sets
// MS_RDONLY and the test then fails. The flags are a copy, so the next type single_mount tries
// starts without the added read-only flag.
int mount_attempt(const char *device, const char *dir, const char *type, uint32_t flags,
	const void *data)
{
	for (;;) {
		if (mount(device, dir, type, flags, data) == 0)
			return 0;
		if ((errno == EACCES || errno == EROFS) && !(flags & MS_RDONLY)) {
			px_error_msg("%s is write-protected, mounting read-only", device);
			flags |= MS_RDONLY;
			continue;
		}
		if (errno == EPERM)
			px_error_msg_and_die("%s", px_msg_perm_denied_are_you_root);
		return -1;
	}
}

int mount_main(int argc, char **argv)
{
	// "--bind" and its kind are options of their own: taken out first.
	std::string options;
	// Compacts argv in place, keeping argv[0]: "mount --bind /a /b" leaves "mount /a /b" with
	// "bind" in options. kept never exceeds argc, so the closing null stays inside the array.
	int kept = 1;
	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], "--", 2) == 0)
			add_mount_options(&options, argv[i] + 2);
		else
			argv[kept++] = argv[i];
	}
	argv[kept] = nullptr;
	argc = kept;

	char *opt_o = nullptr, *opt_t = nullptr;
	uint32_t opts = getopt32(argc, argv, mount_opts, &opt_o, &opt_t);
	if (opt_o)
		add_mount_options(&options, opt_o);
	if (opts & opt_bit(mount_opts, 'r'))
		add_mount_options(&options, "ro");
	if (opts & opt_bit(mount_opts, 'w'))
		add_mount_options(&options, "rw");
	argv += optind;
	argc -= optind;
	if (argc > 2)
		px_show_usage();
	bool all = opts & opt_bit(mount_opts, 'a');

	if (argc == 0 && !all)
		list_mounts(opt_t);
	if (argc == 2)
		return single_mount({argv[0], argv[1], opt_t ? opt_t : "", options}, false) ? 1 : 0;

	uint32_t flags = MS_SILENT;
	std::string data;
	parse_mount_options(options, &flags, &data);
	// A propagation change concerns only an existing mount point, so no table is looked up.
	if ((flags & PROPAGATION) && argc == 1) {
		if (mount("", argv[0], "", flags, "") != 0)
			px_perror_msg_and_die("%s", argv[0]);
		return 0;
	}

	// A remount concerns what is mounted now, so its entry comes from the kernel's table.
	const char *table = (flags & MS_REMOUNT) ? proc_mounts : etc_fstab;
	std::vector<mount_entry> entries;
	if (!read_table(table, &entries))
		px_perror_msg_and_die("cannot read %s", table);

	if (all) {
		unsigned failed = 0;
		for (const mount_entry &e : entries) {
			if (opt_t && match_fstype(e.type, opt_t) < 0)
				continue;
			// Parsed here only to see the skip flags; single_mount parses the options again for
			// the mount itself.
			uint32_t own = 0;
			std::string ignored;
			parse_mount_options(e.options, &own, &ignored);
			if (own & (MOUNT_NOAUTO | MOUNT_SWAP))
				continue;
			// Busy counts as done, so file systems mounted earlier do not raise the failure count.
			if (single_mount(e, true) != 0)
				failed++;
		}
		// The count of failures, held below 256 so that it cannot wrap to 0.
		return failed > 255 ? 255 : (int)failed;
	}

	// Exactly one argument is left here, as the other counts have been dealt with above.
	heap_owner<> simple(px_simplify_path(argv[0]));
	const mount_entry *found = nullptr;
	// No break on a match: the last one wins, which in /proc/mounts is the most recent mount.
	for (const mount_entry &e : entries)
		for (const char *name : {(const char *)argv[0], (const char *)simple.p})
			if (e.device == name || e.dir == name)
				found = &e;
	if (!found)
		px_error_msg_and_die("can't find %s in %s", argv[0], table);
	mount_entry e = *found;
	if (opt_t)
		e.type = opt_t;
	// The command line's options go after the table's own.
	add_mount_options(&e.options, options);
	return single_mount(e, false) ? 1 : 0;
}

int umount_main(int argc, char **argv)
{
	char *types = nullptr;
	uint32_t opts = getopt32(argc, argv, umount_opts, &types);
	argv += optind;
	// -l wins when -f is given too.
	int force = (opts & opt_bit(umount_opts, 'l')) ? MNT_DETACH
		: (opts & opt_bit(umount_opts, 'f')) ? MNT_FORCE : 0;
	bool remount_ro = opts & opt_bit(umount_opts, 'r');

	// Most recent mount first.
	std::vector<mount_entry> table, list;
	// A failed read is no error: the list stays empty and each argument goes to umount as typed.
	read_table(proc_mounts, &table);
	for (size_t i = table.size(); i-- > 0;)
		if (match_fstype(table[i].type, types) == 0)
			list.push_back(table[i]);

	if (!types && !*argv)
		px_show_usage();
	// With -t the first pass takes the first listed mount; otherwise cur starts past the end, so
	// that it takes an argument.
	size_t cur = types && !list.empty() ? 0 : list.size();
	if (types && list.empty())
		return 0;
	int status = 0;
	std::string path;
	for (;;) {
		const char *target;
		if (cur < list.size()) {
			path = list[cur].dir;
			target = list[cur].dir.c_str();
		} else {
			if (!*argv)
				break;
			const char *arg = *argv++;
			char resolved[PATH_MAX];
			// The table holds resolved paths, so a symlink must be resolved to match. If that
			// fails, the argument is compared as typed.
			path = realpath(arg, resolved) ? resolved : arg;
			for (cur = 0; cur < list.size(); cur++)
				if (list[cur].dir == path || list[cur].device == path)
					break;
			target = cur < list.size() ? list[cur].dir.c_str() : arg;
		}

		int rc = umount(target);
		// Force or detach is used only after a plain umount has failed.
		if (rc != 0 && force) {
			rc = umount2(target, force);
			if (rc != 0)
				px_error_msg("forced umount of %s failed!", target);
		}
		if (rc != 0 && remount_ro && errno == EBUSY && cur < list.size()) {
			const char *dev = list[cur].device.c_str();
			rc = mount(dev, target, nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
			if (rc == 0)
				px_error_msg("%s busy - remounted read-only", dev);
			else
				px_error_msg("cannot remount %s read-only", dev);
		}
		if (rc != 0) {
			px_perror_msg("cannot umount %s", target);
			status = 1;
		}

		// Every earlier mount of the same device goes as well.
		size_t next = cur < list.size() ? cur + 1 : list.size();
		while (next < list.size() && list[next].device != path)
			next++;
		cur = next;
	}
	return status;
}
