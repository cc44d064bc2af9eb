// The text side of mount: option lists, type lists and the NFS options,
// parsed apart from any system call so that fstab lines and command-line
// options of any shape can be fed to them directly (the fuzz target does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Flags of mount's own, kept in the flags word: -a leaves such entries out.
enum : uint32_t {
	MOUNT_NOAUTO = 0x20000000,
	MOUNT_SWAP = 0x40000000,
};

// Applies a comma-separated options text to *flags (which starts from
// MS_SILENT) and appends every option the table does not know to *data,
// comma-separated, in order.
void parse_mount_options(std::string_view options, uint32_t *flags, std::string *data);

// Adds each comma-separated option of more that is not already an item of
// *text, after a comma; runs of commas are skipped.
void add_mount_options(std::string *text, std::string_view more);

// 0 when a type is wanted by a -t list ("ext2,tmpfs", "nonfs,tmpfs"),
// -1 when not.  No list: wanted.
int match_fstype(std::string_view type, const char *list);

// One line of /etc/filesystems or /proc/filesystems as a type to try, or
// an empty view for "nodev" lines, comments and blank lines.
std::string_view filesystem_list_line(std::string_view line);

// The options of an NFS mount, defaults filled in, as the data text gives
// them.
struct nfs_options {
	unsigned rsize = 0, wsize = 0, timeo = 0, retrans = 3;
	unsigned acregmin = 3, acregmax = 60, acdirmin = 30, acdirmax = 60;
	unsigned namlen = 255;
	unsigned retry = 10000;            // minutes
	unsigned port = 0, mountport = 0;
	unsigned mountprog = 100005, mountvers = 0, nfsprog = 100003, nfsvers = 0;
	std::string mounthost;
	bool bg = false, soft = false, intr = false, posix = false;
	bool nocto = false, noac = false, tcp = false, nolock = false;
};

// Parses the data text for the given kernel record version.  Warnings go
// out through px_error_msg; false (after a message) for an unknown name
// or flag.  Numbers that are not numbers end the applet, as xatoi_u does.
bool parse_nfs_options(std::string_view data, int record_version, nfs_options *o);

// The kernel record version for a kernel version code (KERNEL_VERSION
// form, 0 when unknown).
int nfs_record_version(unsigned kernel_version);
