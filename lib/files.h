// File-system helpers: copying, removing and walking trees, modes, paths.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

enum {
	FILEOP_PRESERVE = 1,
	FILEOP_DEREFERENCE = 2,
	FILEOP_RECURSE = 4,
	FILEOP_FORCE = 8,
	FILEOP_INTERACTIVE = 16,
	FILEOP_MAKE_HARDLINK = 32,
	FILEOP_MAKE_SOFTLINK = 64,
};

enum {
	WALK_RECURSE = 1,
	WALK_FOLLOW_LINKS = 2,
	WALK_DEPTH_FIRST = 4,
	// The file callback needs only the type (st_mode's type bits) of what
	// is below a directory: where the directory entry tells it, nothing
	// else of the status record is filled in.
	WALK_TYPE_ONLY = 8,
};

enum { WALK_SKIP = 2 };

// Returns 0 on failure, 1 to go on, WALK_SKIP (directories) to not descend.
typedef int (*walk_callback)(const char *path, struct stat *st, void *data, int depth);

// Copies one file or (with FILEOP_RECURSE) a tree: 0 on success or a
// declined overwrite, -1 after a message.  A symbolic link whose target
// cannot be read is a failure.  A directory is never copied into itself:
// a destination inside the source tree (found by device and inode along
// the destination's parent chain and the directories the copy entered)
// fails with "cannot copy a directory, '%s', into itself, '%s'", and a
// directory reached again below itself (followed links, bind mounts)
// fails with "recursive directory loop at '%s'"; the rest goes on.
// Without FILEOP_PRESERVE a regular file's copy loses its set-id bits.
// A destination that is the source itself, or the file that a source link
// leads to, is refused: "'%s' and '%s' are the same file".
// Inside a copy_run, a source with several names that was copied already
// (not followed through links) is linked to its first copy.
int copy_file(const char *source, const char *dest, int flags);
// Whether putting SOURCE (a link as it is) in place of the existing
// destination would destroy it: the two are one file, or SOURCE is a
// symbolic link that leads to it.  Both statuses from lstat.
bool px_replaces_itself(const char *source, const struct stat &src_st, const struct stat &dest_st);

// One run of copies (a cp, or the moves of one mv): while it lasts,
// copy_file keeps hard links together, and forgets them at its end.
struct copied_link {
	dev_t dev;
	ino_t ino;
	char *dest;
};
struct copy_run {
	copied_link *links = nullptr;
	size_t count = 0, room = 0;
	copy_run();
	~copy_run();
	copy_run(const copy_run &) = delete;
	copy_run &operator=(const copy_run &) = delete;
};
// 0 on success or a declined removal, -1 after a message.
int remove_file(const char *path, int flags);
// 1 if every callback succeeded, 0 otherwise.  A directory met again
// below itself is reported ("recursive directory loop at '%s'") and not
// entered, so followed links cannot make the walk endless.
int recursive_action(const char *path, unsigned flags, walk_callback file_action,
	walk_callback dir_action, void *data, unsigned depth);
// Opens PATH as open(2) would; the path a walk's file callback was given is
// opened by its name in the directory being read, which spares the kernel
// the lookup of the whole path.
int walk_open(const char *path, int flags);
// Mode -1: 0777 less the umask, as mkdir made it (an inherited set-group-id
// bit stays).  FILEOP_RECURSE makes missing parents and accepts an existing
// directory (its mode unchanged).  0 or -1 after a message.
int px_make_directory(char *path, long mode, int flags);
int px_parse_mode(const char *s, mode_t *mode);
const char *px_mode_string(mode_t mode);
int px_ask_confirmation();
char *concat_path_file(const char *dir, const char *name);
char *concat_subpath_file(const char *dir, const char *name);
char *px_get_last_path_component(char *path);
char *px_simplify_path(const char *path);
int is_directory(const char *path, int follow_links, struct stat *st);
char *xmalloc_readlink_or_warn(const char *path);
char *xrealloc_getcwd_or_warn(char *buf);
int cp_mv_stat2(const char *path, struct stat *st, int (*statfn)(const char *, struct stat *));
int cp_mv_stat(const char *path, struct stat *st);
// The creation mode from -m (0666 without it); a mode that does not parse
// dies with "invalid mode '%s'".
mode_t getopt_mk_fifo_nod(int argc, char **argv);
// Device numbers as the C library encodes them (12 bits of major and 20 of
// minor in the old places, the rest above), computed here: the library's
// functions cost every start a symbol version to check.
inline unsigned long long px_makedev(unsigned major, unsigned minor)
{
	unsigned long long maj = major, min = minor;
	return (min & 0xffULL) | ((maj & 0xfffULL) << 8) | ((min & ~0xffULL) << 12) |
		((maj & ~0xfffULL) << 32);
}
inline unsigned px_major(unsigned long long dev)
{
	return (unsigned)(((dev >> 8) & 0xfffULL) | ((dev >> 32) & ~0xfffULL));
}
inline unsigned px_minor(unsigned long long dev)
{
	return (unsigned)((dev & 0xffULL) | ((dev >> 12) & ~0xffULL));
}
