// File-system helpers: the copier, the remover, the tree walker, the
// directory maker, permission modes and small path functions.
#include "lib/files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/applet.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/xfuncs.h"

namespace {

struct dir_id {
	dev_t dev;
	ino_t ino;
	bool is(const struct stat &st) const { return dev == st.st_dev && ino == st.st_ino; }
};

// One directory level of a copy or a walk.  The chain lets a deeper level
// see every directory above it, so a tree that reaches itself again
// (through followed links, bind mounts, or a destination inside the
// source) is caught instead of being descended without end.
struct dir_level {
	dir_id source;
	dir_id dest;
	const dir_level *up;
};

bool dot_or_dotdot(const char *name)
{
	return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

// The next entry other than "." and "..", or null at the end or, with
// errno set, after a read error: an unreadable directory must not pass
// for an empty one.
struct dirent *next_entry(DIR *dir)
{
	for (;;) {
		errno = 0;
		struct dirent *ent = readdir(dir);
		if (!ent || !dot_or_dotdot(ent->d_name))
			return ent;
	}
}

// Prompts on standard error: "<applet>: <what> '<path>'? ".
int ask(const char *what, const char *path)
{
	fprintf(stderr, "%s: %s '%s'? ", applet_name, what, path);
	return px_ask_confirmation();
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The copies of sources with several names made in the current run.
copy_run *current_run;

// Its other names may be gone already: mv removes each source once moved.
const char *copied_before(const struct stat &st)
{
	if (current_run && !S_ISDIR(st.st_mode))
		for (size_t i = 0; i < current_run->count; i++)
			if (current_run->links[i].dev == st.st_dev && current_run->links[i].ino == st.st_ino)
				return current_run->links[i].dest;
	return nullptr;
}

void remember_copy(const struct stat &st, const char *dest)
{
	copy_run *run = current_run;
	if (!run || S_ISDIR(st.st_mode) || st.st_nlink < 2)
		return;
	if (run->count == run->room) {
		run->room = run->room ? run->room * 2 : 16;
		run->links = (copied_link *)xrealloc(run->links, run->room * sizeof *run->links);
	}
	run->links[run->count++] = {st.st_dev, st.st_ino, xstrdup(dest)};
}

mode_t current_umask()
{
	mode_t mask = umask(0);
	umask(mask);
	return mask;
}

// The directories that contain `path` (itself excluded), found by
// following ".." from its parent up to the root.
std::vector<dir_id> containing_dirs(const char *path)
{
	std::vector<dir_id> dirs;
	std::string dir(path);
	while (dir.size() > 1 && dir.back() == '/')
		dir.pop_back();
	size_t slash = dir.rfind('/');
	if (slash == std::string::npos)
		dir = ".";
	else
		dir.resize(slash ? slash : 1);
	struct stat st;
	while (stat(dir.c_str(), &st) == 0) {
		if (!dirs.empty() && dirs.back().is(st))
			break; // the root is its own parent
		dirs.push_back({st.st_dev, st.st_ino});
		dir += "/..";
	}
	return dirs;
}

// The overwrite rule: 0 the destination is gone and the caller retries,
// 1 the user declined, -1 it could not be removed.
int make_room(const char *dest, int flags)
{
	if ((flags & FILEOP_INTERACTIVE) && !ask("overwrite", dest))
		return 1;
	if (unlink(dest) < 0) {
		px_perror_msg("cannot remove '%s'", dest);
		return -1;
	}
	return 0;
}

int copy_tree(const char *source, const char *dest, int flags, const dir_level *up,
	const std::vector<dir_id> *dest_parents);

// A relative link target is read from the link's own directory: made
// anywhere but in the current directory, it would not lead to the source.
bool relative_link_elsewhere(const char *source, const char *dest)
{
	const char *slash = strrchr(dest, '/');
	if (source[0] == '/' || !slash)
		return false;
	std::string dir(dest, slash == dest ? 1 : (size_t)(slash - dest));
	struct stat here, there;
	return stat(".", &here) != 0 || stat(dir.c_str(), &there) != 0 || !same_file(here, there);
}

int make_link(const char *source, const char *dest, int flags)
{
	if ((flags & FILEOP_MAKE_SOFTLINK) && relative_link_elsewhere(source, dest)) {
		px_error_msg("%s: can make relative symbolic links only in current directory", dest);
		return -1;
	}
	auto link_fn = (flags & FILEOP_MAKE_SOFTLINK) ? symlink : link;
	if (link_fn(source, dest) == 0)
		return 0;
	if (errno == EEXIST) {
		int room = make_room(dest, flags);
		if (room)
			return room > 0 ? 0 : -1;
		if (link_fn(source, dest) == 0)
			return 0;
	}
	px_perror_msg("cannot create link '%s'", dest);
	return -1;
}

// How one step of a copy ended.
enum copy_step {
	STEP_FAILED = -1,  // nothing more to do: the copy failed
	STEP_DONE = 0,     // made: preserve the status, success
	STEP_FINISHED = 1, // nothing more to do: success (or declined)
	STEP_PARTIAL = 2,  // made: preserve the status, but the copy failed
};

// Copies the entries of one directory; the caller has checked for loops.
copy_step copy_dir(const char *source, const char *dest, const struct stat &src_st,
	bool dest_exists, int flags, const dir_level *up, const std::vector<dir_id> *dest_parents)
{
	bool created = false;
	mode_t mask = current_umask();
	if (!dest_exists) {
		mode_t mode = src_st.st_mode & 07777;
		if (!(flags & FILEOP_PRESERVE))
			mode &= ~mask;
		umask(0);
		int rc = mkdir(dest, mode | S_IRWXU);
		umask(mask);
		if (rc < 0) {
			px_perror_msg("cannot create directory '%s'", dest);
			return STEP_FAILED;
		}
		created = true;
	}
	struct stat dest_st;
	if (stat(dest, &dest_st) < 0) {
		px_perror_msg("cannot stat '%s'", dest);
		return STEP_FAILED;
	}
	dir_level level = {{src_st.st_dev, src_st.st_ino}, {dest_st.st_dev, dest_st.st_ino}, up};

	copy_step status = STEP_DONE;
	{
		dir_owner d;
		d.dir = warn_opendir(source);
		if (!d.dir)
			return STEP_PARTIAL;
		while (struct dirent *ent = next_entry(d.dir)) {
			heap_owner<> sub_source{concat_path_file(source, ent->d_name)};
			heap_owner<> sub_dest{concat_path_file(dest, ent->d_name)};
			if (copy_tree(sub_source.p, sub_dest.p, flags, &level, dest_parents) < 0)
				status = STEP_PARTIAL;
		}
		if (errno) {
			px_perror_msg("cannot read directory '%s'", source);
			status = STEP_PARTIAL;
		}
	}
	if (created && chmod(dest, src_st.st_mode & 07777 & ~mask) < 0) {
		px_perror_msg("cannot change permissions of '%s'", dest);
		status = STEP_PARTIAL;
	}
	return status;
}

// A symbolic link gets the times and owner of its source, never its mode
// (links have none); nothing is done through it to the file it names.  A
// regular file still open as fd is changed through the descriptor, which
// spares the kernel three lookups of its path.
void preserve_status(const char *dest, const struct stat &src_st, int fd = -1)
{
	struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
	bool is_link = S_ISLNK(src_st.st_mode);
	int rc = fd >= 0 ? futimens(fd, times)
		: utimensat(AT_FDCWD, dest, times, is_link ? AT_SYMLINK_NOFOLLOW : 0);
	if (rc < 0)
		px_perror_msg("cannot preserve %s of '%s'", "times", dest);
	if (is_link) {
		if (lchown(dest, src_st.st_uid, src_st.st_gid) < 0)
			px_perror_msg("cannot preserve %s of '%s'", "ownership", dest);
		return;
	}
	mode_t mode = src_st.st_mode & 07777;
	rc = fd >= 0 ? fchown(fd, src_st.st_uid, src_st.st_gid) : chown(dest, src_st.st_uid, src_st.st_gid);
	if (rc < 0) {
		mode &= ~(S_ISUID | S_ISGID);
		px_perror_msg("cannot preserve %s of '%s'", "ownership", dest);
	}
	if ((fd >= 0 ? fchmod(fd, mode) : chmod(dest, mode)) < 0)
		px_perror_msg("cannot preserve %s of '%s'", "permissions", dest);
}

copy_step copy_regular(const char *source, const char *dest, const struct stat &src_st, int flags)
{
	fd_owner src;
	src.fd = open_or_warn(source, O_RDONLY);
	if (src.fd < 0)
		return STEP_FAILED;
	mode_t mode = src_st.st_mode & 07777;
	// A plain copy belongs to whoever makes it: keeping the set-id bits would
	// hand the source owner's program the copier's identity.
	if (!(flags & FILEOP_PRESERVE))
		mode &= ~(S_ISUID | S_ISGID);
	fd_owner dst;
	dst.fd = open(dest, O_WRONLY | O_CREAT | O_EXCL, mode);
	if (dst.fd < 0) {
		if (errno != EEXIST) {
			px_perror_msg("cannot create '%s'", dest);
			return STEP_FAILED;
		}
		int room = make_room(dest, flags);
		if (room)
			return room > 0 ? STEP_FINISHED : STEP_FAILED;
		dst.fd = open3_or_warn(dest, O_WRONLY | O_CREAT | O_EXCL, mode);
		if (dst.fd < 0)
			return STEP_FAILED;
	}
	copy_step status = STEP_DONE;
	if (px_copyfd_eof(src.fd, dst.fd) < 0)
		status = STEP_PARTIAL;
	if (flags & FILEOP_PRESERVE)
		preserve_status(dest, src_st, dst.fd);
	if (!dst.close_ok()) {
		px_perror_msg("cannot close '%s'", dest);
		status = STEP_PARTIAL;
	}
	if (!src.close_ok()) {
		px_perror_msg("cannot close '%s'", source);
		status = STEP_PARTIAL;
	}
	return status;
}

// FIFOs, devices, sockets and symbolic links.
copy_step copy_special(const char *source, const char *dest, const struct stat &src_st,
	bool dest_exists, int flags)
{
	if (dest_exists) {
		int room = make_room(dest, flags);
		if (room)
			return room > 0 ? STEP_FINISHED : STEP_FAILED;
	}
	mode_t mode = src_st.st_mode;
	if (S_ISFIFO(mode)) {
		if (mkfifo(dest, mode & 07777) < 0) {
			px_perror_msg("cannot create fifo '%s'", dest);
			return STEP_FAILED;
		}
		return STEP_DONE;
	}
	if (S_ISLNK(mode)) {
		// An unreadable link is a failed copy: mv must not remove it.
		heap_owner<> target{xmalloc_readlink_or_warn(source)};
		if (!target.p)
			return STEP_FAILED;
		if (symlink(target.p, dest) < 0) {
			px_perror_msg("cannot create symlink '%s'", dest);
			return STEP_FAILED;
		}
		return STEP_DONE;
	}
	if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode)) {
		if (mknod(dest, mode, src_st.st_rdev) < 0) {
			px_perror_msg("cannot create '%s'", dest);
			return STEP_FAILED;
		}
		return STEP_DONE;
	}
	px_error_msg("internal error: unrecognized file type");
	return STEP_FAILED;
}

int copy_tree(const char *source, const char *dest, int flags, const dir_level *up,
	const std::vector<dir_id> *dest_parents)
{
	const int link_flags = FILEOP_MAKE_HARDLINK | FILEOP_MAKE_SOFTLINK;
	struct stat src_st;
	int rc = (flags & FILEOP_DEREFERENCE) ? stat(source, &src_st) : lstat(source, &src_st);
	if (rc < 0) {
		if (flags & link_flags)
			return make_link(source, dest, flags);
		px_perror_msg("cannot stat '%s'", source);
		return -1;
	}

	struct stat dest_st;
	bool dest_exists = lstat(dest, &dest_st) == 0;
	if (!dest_exists && errno != ENOENT) {
		px_perror_msg("cannot stat '%s'", dest);
		return -1;
	}
	if (dest_exists && px_replaces_itself(source, src_st, dest_st)) {
		px_error_msg("'%s' and '%s' are the same file", source, dest);
		return -1;
	}
	// A second name of a file already copied in this run becomes a second
	// name of the copy.
	const char *first_copy = (flags & (FILEOP_DEREFERENCE | link_flags)) ? nullptr
		: copied_before(src_st);
	if (first_copy)
		return make_link(first_copy, dest, flags & FILEOP_INTERACTIVE);

	copy_step step;
	if (S_ISDIR(src_st.st_mode)) {
		if (!(flags & FILEOP_RECURSE)) {
			px_error_msg("omitting directory '%s'", source);
			return -1;
		}
		if (dest_exists && !S_ISDIR(dest_st.st_mode)) {
			px_error_msg("target '%s' is not a directory", dest);
			return -1;
		}
		// The destination must not lie inside the source: neither below a
		// directory that contains the top destination, nor below one this
		// copy made or entered.
		std::vector<dir_id> top_parents;
		if (!dest_parents) {
			top_parents = containing_dirs(dest);
			dest_parents = &top_parents;
		}
		bool inside = false;
		for (const dir_id &d : *dest_parents)
			inside |= d.is(src_st);
		for (const dir_level *l = up; l; l = l->up) {
			if (l->source.is(src_st)) {
				px_error_msg("recursive directory loop at '%s'", source);
				return -1;
			}
			inside |= l->dest.is(src_st);
		}
		if (inside) {
			px_error_msg("cannot copy a directory, '%s', into itself, '%s'", source, dest);
			return -1;
		}
		step = copy_dir(source, dest, src_st, dest_exists, flags, up, dest_parents);
	} else if (flags & link_flags) {
		return make_link(source, dest, flags);
	} else if (S_ISREG(src_st.st_mode)) {
		step = copy_regular(source, dest, src_st, flags);
	} else {
		step = copy_special(source, dest, src_st, dest_exists, flags);
	}
	if (step == STEP_FAILED || step == STEP_FINISHED)
		return step == STEP_FAILED ? -1 : 0;
	// A regular file's copy had its status set while it was open.
	if ((flags & FILEOP_PRESERVE) && !S_ISREG(src_st.st_mode))
		preserve_status(dest, src_st);
	if (step == STEP_DONE && !(flags & FILEOP_DEREFERENCE))
		remember_copy(src_st, dest);
	return step == STEP_DONE ? 0 : -1;
}

// The file a walk's callback is given, as a name in an open directory.
struct walk_entry {
	const char *path;
	int dir_fd;
	const char *name;
};
walk_entry current_entry;

int call_file_action(walk_callback file_action, const walk_entry &entry, struct stat *st,
	void *data, unsigned depth)
{
	if (!file_action)
		return 1;
	walk_entry outer = current_entry;
	current_entry = entry;
	int rc = file_action(entry.path, st, data, depth);
	current_entry = outer;
	return rc;
}

// Entries are examined by their name in the open directory: the kernel
// then looks up one name instead of the whole path again.
int walk(int at_dir, const char *name, const char *path, unsigned flags, walk_callback file_action,
	walk_callback dir_action, void *data, unsigned depth, const dir_level *up)
{
	struct stat st;
	int rc = fstatat(at_dir, name, &st, (flags & WALK_FOLLOW_LINKS) ? 0 : AT_SYMLINK_NOFOLLOW);
	if (rc < 0) {
		px_perror_msg("%s", path);
		return 0;
	}
	if (!S_ISDIR(st.st_mode))
		return call_file_action(file_action, {path, at_dir, name}, &st, data, depth);
	if (!(flags & WALK_RECURSE))
		return dir_action ? dir_action(path, &st, data, depth) : 1;
	for (const dir_level *l = up; l; l = l->up) {
		if (l->source.is(st)) {
			px_error_msg("recursive directory loop at '%s'", path);
			return 0;
		}
	}
	if (!(flags & WALK_DEPTH_FIRST) && dir_action) {
		rc = dir_action(path, &st, data, depth);
		if (rc == 0) {
			px_perror_msg("%s", path);
			return 0;
		}
		if (rc == WALK_SKIP)
			return 1;
	}
	int status = 1;
	{
		dir_owner d;
		d.dir = opendir(path);
		if (!d.dir) {
			px_perror_msg("%s", path);
			return 0;
		}
		dir_level level = {{st.st_dev, st.st_ino}, {0, 0}, up};
		while (struct dirent *ent = next_entry(d.dir)) {
			heap_owner<> sub{concat_path_file(path, ent->d_name)};
			// The directory entry tells the type of anything but a directory
			// (whose identity the loop check needs) without a stat.
			if ((flags & WALK_TYPE_ONLY) && !(flags & WALK_FOLLOW_LINKS)
					&& ent->d_type != DT_UNKNOWN && ent->d_type != DT_DIR) {
				struct stat type_only{};
				type_only.st_mode = DTTOIF(ent->d_type);
				if (!call_file_action(file_action, {sub.p, dirfd(d.dir), ent->d_name}, &type_only,
						data, depth + 1))
					status = 0;
				continue;
			}
			if (!walk(dirfd(d.dir), ent->d_name, sub.p, flags, file_action, dir_action, data,
					depth + 1, &level))
				status = 0;
		}
		if (errno) {
			px_perror_msg("%s", path);
			status = 0;
		}
	}
	if ((flags & WALK_DEPTH_FIRST) && dir_action && !dir_action(path, &st, data, depth)) {
		px_perror_msg("%s", path);
		return 0;
	}
	return status;
}

const mode_t class_masks[] = {07777, 04700, 02070, 00007}; // a u g o
const mode_t perm_masks[] = {0444, 0222, 0111, 0111, 06000, 01000}; // r w x X s t

} // namespace

copy_run::copy_run()
{
	current_run = this;
}

copy_run::~copy_run()
{
	for (size_t i = 0; i < count; i++)
		free(links[i].dest);
	free(links);
	current_run = nullptr;
}

bool px_replaces_itself(const char *source, const struct stat &src_st, const struct stat &dest_st)
{
	if (same_file(src_st, dest_st))
		return true;
	struct stat followed;
	return S_ISLNK(src_st.st_mode) && !S_ISLNK(dest_st.st_mode) && stat(source, &followed) == 0
		&& same_file(followed, dest_st);
}

int copy_file(const char *source, const char *dest, int flags)
{
	return copy_tree(source, dest, flags, nullptr, nullptr);
}

int remove_file(const char *path, int flags)
{
	struct stat st;
	if (lstat(path, &st) < 0) {
		if (errno == ENOENT) {
			if (flags & FILEOP_FORCE)
				return 0;
			px_perror_msg("cannot remove '%s'", path);
		} else {
			px_perror_msg("cannot stat '%s'", path);
		}
		return -1;
	}

	// Write-protected files are confirmed only with someone there to ask.
	auto unwritable_at_terminal = [&] {
		return !(flags & FILEOP_FORCE) && isatty(STDIN_FILENO) && access(path, W_OK) < 0;
	};
	if (!S_ISDIR(st.st_mode)) {
		if ((flags & FILEOP_INTERACTIVE) || (!S_ISLNK(st.st_mode) && unwritable_at_terminal())) {
			if (!ask("remove", path))
				return 0;
		}
		if (unlink(path) < 0) {
			px_perror_msg("cannot remove '%s'", path);
			return -1;
		}
		return 0;
	}

	if (!(flags & FILEOP_RECURSE)) {
		px_error_msg("%s: is a directory", path);
		return -1;
	}
	if ((flags & FILEOP_INTERACTIVE) || unwritable_at_terminal()) {
		if (!ask("descend into directory", path))
			return 0;
	}
	bool entry_failed = false;
	DIR *dir = warn_opendir(path);
	if (!dir)
		return -1;
	while (struct dirent *ent = next_entry(dir)) {
		heap_owner<> sub{concat_path_file(path, ent->d_name)};
		if (remove_file(sub.p, flags) < 0)
			entry_failed = true;
	}
	if (errno) {
		px_perror_msg("cannot read directory '%s'", path);
		entry_failed = true;
	}
	if (closedir(dir) < 0) {
		px_perror_msg("cannot close '%s'", path);
		return -1;
	}
	if ((flags & FILEOP_INTERACTIVE) && !ask("remove directory", path))
		return entry_failed ? -1 : 0;
	if (rmdir(path) < 0) {
		px_perror_msg("cannot remove '%s'", path);
		return -1;
	}
	return entry_failed ? -1 : 0;
}

int walk_open(const char *path, int flags)
{
	if (path == current_entry.path)
		return openat(current_entry.dir_fd, current_entry.name, flags);
	return open(path, flags);
}

int recursive_action(const char *path, unsigned flags, walk_callback file_action,
	walk_callback dir_action, void *data, unsigned depth)
{
	return walk(AT_FDCWD, path, path, flags, file_action, dir_action, data, depth, nullptr);
}

int px_make_directory(char *path, long mode, int flags)
{
	mode_t mask = current_umask();
	if (mode != -1)
		umask(mask & ~0300);

	char *s = path;
	for (;;) {
		// Each leading component in turn: the path is cut at a run of
		// slashes that has more text behind it.
		char *cut = nullptr;
		if (flags & FILEOP_RECURSE) {
			s += strspn(s, "/");
			char *slash = strchr(s, '/');
			if (slash) {
				s = slash + strspn(slash, "/");
				if (*s) {
					cut = slash;
					*cut = '\0';
				}
			}
		}
		int rc = mkdir(path, 0777);
		int err = errno;
		bool ok = rc == 0 ||
			((flags & FILEOP_RECURSE) && err == EEXIST && is_directory(path, 1, nullptr));
		if (!ok) {
			umask(mask);
			errno = err;
			px_perror_msg("cannot %s directory '%s'", "create", path);
		}
		if (cut)
			*cut = '/';
		if (!ok)
			return -1;
		if (cut)
			continue;
		if (rc < 0) {
			umask(mask);
			return 0;
		}
		break;
	}
	umask(mask);
	// Without an explicit mode the directory already has 0777 less the
	// umask, plus a set-group-id bit it may inherit, which chmod would clear.
	if (mode != -1 && chmod(path, (mode_t)mode) < 0) {
		px_perror_msg("cannot %s directory '%s'", "set permissions of", path);
		return -1;
	}
	return 0;
}

int px_parse_mode(const char *s, mode_t *current)
{
	mode_t mode = *current;
	if (*s >= '0' && *s <= '7') {
		unsigned long value = 0;
		for (; *s >= '0' && *s <= '7'; s++) {
			value = value * 8 + (unsigned)(*s - '0');
			if (value > 07777)
				return 0;
		}
		if (*s)
			return 0;
		*current = (mode & ~(mode_t)07777) | (mode_t)value;
		return 1;
	}

	static const char classes[] = "augo";
	static const char perms[] = "rwxXst";
	while (*s) {
		if (*s == ',') {
			s++;
			continue;
		}
		mode_t who = 0;
		const char *p;
		for (; *s && (p = strchr(classes, *s)); s++)
			who |= class_masks[p - classes];
		do {
			char op = *s++;
			if (op != '+' && op != '-' && op != '=')
				return 0;
			mode_t bits = 0;
			if (*s == 'u' || *s == 'g' || *s == 'o') {
				int shift = *s == 'u' ? 6 : *s == 'g' ? 3 : 0;
				mode_t copied = (mode >> shift) & 7;
				bits = copied << 6 | copied << 3 | copied;
				s++;
			} else {
				for (; *s && (p = strchr(perms, *s)); s++) {
					if (*p != 'X' || (mode & 0111) || S_ISDIR(mode))
						bits |= perm_masks[p - perms];
				}
			}
			if (op == '=')
				mode &= ~(who ? who : (mode_t)07777);
			if (bits) {
				bits &= who ? who : ~current_umask();
				if (op == '-')
					mode &= ~bits;
				else
					mode |= bits;
			}
		} while (*s == '+' || *s == '-' || *s == '=');
		if (*s && *s != ',')
			return 0;
	}
	*current = mode;
	return 1;
}

const char *px_mode_string(mode_t mode)
{
	static char buf[11];
	static const char types[] = "?pc?d?b?-?l?s???";
	buf[0] = types[(mode >> 12) & 0xf];
	static const char rwx[] = "rwx";
	for (int i = 0; i < 9; i++)
		buf[1 + i] = (mode & (0400 >> i)) ? rwx[i % 3] : '-';
	static const struct {
		mode_t bit;
		int pos;
		char lower;
	} specials[] = {{S_ISUID, 3, 's'}, {S_ISGID, 6, 's'}, {S_ISVTX, 9, 't'}};
	for (const auto &sp : specials) {
		if (mode & sp.bit)
			buf[sp.pos] = buf[sp.pos] == '-' ? (char)toupper(sp.lower) : sp.lower;
	}
	buf[10] = '\0';
	return buf;
}

int px_ask_confirmation()
{
	int answer = 0;
	bool decided = false;
	int c;
	while ((c = getchar()) != EOF && c != '\n') {
		if (!decided && !isspace(c)) {
			answer = c == 'y' || c == 'Y';
			decided = true;
		}
	}
	return answer;
}

char *concat_path_file(const char *dir, const char *name)
{
	if (!dir)
		dir = "";
	while (*name == '/')
		name++;
	// Built by hand, not by a format: walks and copies join a path per entry.
	size_t dir_len = strlen(dir), name_len = strlen(name);
	bool slash = !last_char_is(dir, '/');
	char *path = (char *)xmalloc(dir_len + slash + name_len + 1);
	memcpy(path, dir, dir_len);
	path[dir_len] = '/';
	memcpy(path + dir_len + slash, name, name_len + 1);
	return path;
}

char *concat_subpath_file(const char *dir, const char *name)
{
	if (dot_or_dotdot(name))
		return nullptr;
	return concat_path_file(dir, name);
}

char *px_get_last_path_component(char *path)
{
	size_t len = strlen(path);
	if (!len)
		return path;
	while (len > 1 && path[len - 1] == '/')
		path[--len] = '\0';
	if (len == 1 && path[0] == '/')
		return path;
	char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

char *px_simplify_path(const char *path)
{
	std::string full;
	if (path[0] != '/') {
		char *cwd = xrealloc_getcwd_or_warn(nullptr);
		if (!cwd)
			return nullptr;
		full = cwd;
		free(cwd);
		full += '/';
	}
	full += path;

	std::string out;
	size_t pos = 0;
	while (pos < full.size()) {
		size_t end = full.find('/', pos);
		if (end == std::string::npos)
			end = full.size();
		std::string_view part(full.data() + pos, end - pos);
		pos = end + 1;
		if (part.empty() || part == ".")
			continue;
		if (part == "..") {
			size_t slash = out.rfind('/');
			out.resize(slash == std::string::npos ? 0 : slash);
			continue;
		}
		out += '/';
		out += part;
	}
	if (out.empty())
		out = "/";
	return xstrdup(out.c_str());
}

int is_directory(const char *path, int follow_links, struct stat *st)
{
	struct stat local;
	if (!st)
		st = &local;
	int rc = follow_links ? stat(path, st) : lstat(path, st);
	return rc == 0 && S_ISDIR(st->st_mode);
}

char *xmalloc_readlink_or_warn(const char *path)
{
	size_t size = 0;
	char *buf = nullptr;
	for (;;) {
		size += 80;
		buf = (char *)xrealloc(buf, size);
		ssize_t len = readlink(path, buf, size);
		if (len < 0) {
			px_perror_msg("%s", path);
			free(buf);
			return nullptr;
		}
		if ((size_t)len < size) {
			buf[len] = '\0';
			return buf;
		}
	}
}

char *xrealloc_getcwd_or_warn(char *buf)
{
	// Always resized, so any heap buffer (such as one an earlier call
	// returned) can be passed back in.
	size_t size = 4098;
	buf = (char *)xrealloc(buf, size);
	while (!getcwd(buf, size)) {
		if (errno != ERANGE) {
			free(buf);
			px_perror_msg("getcwd");
			return nullptr;
		}
		size += 32;
		buf = (char *)xrealloc(buf, size);
	}
	return buf;
}

int cp_mv_stat2(const char *path, struct stat *st, int (*statfn)(const char *, struct stat *))
{
	if (statfn(path, st) < 0) {
		if (errno == ENOENT)
			return 0;
		px_perror_msg("cannot stat '%s'", path);
		return -1;
	}
	return S_ISDIR(st->st_mode) ? 3 : 1;
}

int cp_mv_stat(const char *path, struct stat *st)
{
	return cp_mv_stat2(path, st, stat);
}

mode_t getopt_mk_fifo_nod(int argc, char **argv)
{
	mode_t mode = 0666;
	char *mode_text = nullptr;
	constexpr const char options[] = "m:";
	if (getopt32(argc, argv, options, &mode_text) & opt_bit(options, 'm')) {
		// Ignoring a mode the user asked for could leave the node more open
		// than intended, so a bad one is an error.
		if (!px_parse_mode(mode_text, &mode))
			px_error_msg_and_die("invalid mode '%s'", mode_text);
		umask(0);
	}
	return mode;
}

