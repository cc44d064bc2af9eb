// The archive extraction framework: filters, header and data actions,
// input skipping and the decompressor child.
#include "archive/archive.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include "lib/files.h"
#include "lib/messages.h"
#include "lib/owners.h"

int filter_accept_all(archive_state *st)
{
	return st->entry.name.empty() ? 1 : 0;
}

// Every accept pattern that takes the entry is noted as used, so that only
// patterns that took nothing are reported missing at the end.
int filter_accept_reject_list(archive_state *st)
{
	const char *name = st->entry.name.c_str();
	if (!*name || find_list_entry2(st->reject, name))
		return 1;
	if (!st->accept)
		return 0;
	bool taken = false;
	for (const llist *l = st->accept; (l = find_list_entry2(l, name)); l = l->link) {
		taken = true;
		bool noted = false;
		for (const llist *p = st->passed; p && !noted; p = p->link)
			noted = p->data == l->data;
		if (!noted)
			llist_add_to(&st->passed, l->data);
	}
	return taken ? 0 : 1;
}

const llist *find_list_entry(const llist *list, const char *name)
{
	for (; list; list = list->link)
		if (fnmatch(list->data, name, 0) == 0)
			return list;
	return nullptr;
}

// A pattern of N components matches the name cut after its N-th component,
// so "dir" takes everything below dir.
const llist *find_list_entry2(const llist *list, const char *name)
{
	char buf[4096];
	for (; list; list = list->link) {
		unsigned slashes = 0;
		for (const char *p = list->data; *p; p++)
			slashes += *p == '/';
		size_t len = 0;
		while (name[len] && len < sizeof(buf) - 1) {
			if (name[len] == '/' && slashes-- == 0)
				break;
			len++;
		}
		memcpy(buf, name, len);
		buf[len] = '\0';
		if (fnmatch(list->data, buf, 0) == 0)
			return list;
	}
	return nullptr;
}

void header_skip(const archive_entry *) {}

void header_list(const archive_entry *entry)
{
	printf("%s\n", entry->name.c_str());
}

void header_verbose_list(const archive_entry *entry)
{
	time_t mtime = entry->mtime;
	struct tm *tm = localtime(&mtime);
	struct tm zero = {};
	if (!tm)
		tm = &zero;
	printf("%s %u/%u %9llu %4u-%02u-%02u %02u:%02u:%02u %s", px_mode_string(entry->mode),
		(unsigned)entry->uid, (unsigned)entry->gid, (unsigned long long)entry->size,
		1900 + tm->tm_year, 1 + tm->tm_mon, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
		entry->name.c_str());
	if (!entry->link_target.empty())
		printf(" -> %s", entry->link_target.c_str());
	putchar('\n');
}

namespace {

const size_t READ_AHEAD = 16 * 1024;

// One read into the empty read-ahead: what the stream has (a pipe gives
// what is in it).  0 at the end, -1 after an error.
ssize_t refill_ahead(archive_state *st)
{
	if (st->ahead.empty())
		st->ahead.resize(READ_AHEAD);
	ssize_t n = safe_read(st->src_fd, st->ahead.data(), st->ahead.size());
	st->ahead_pos = 0;
	st->ahead_end = n > 0 ? (size_t)n : 0;
	return n;
}

// Takes up to len bytes from the read-ahead, writing them to `to` unless it
// is -1; dies when the write fails.
size_t take_ahead(archive_state *st, int to, off_t len)
{
	size_t n = (size_t)std::min<off_t>(len, (off_t)(st->ahead_end - st->ahead_pos));
	if (n && to >= 0 && full_write(to, st->ahead.data() + st->ahead_pos, n) != (ssize_t)n)
		px_perror_msg_and_die("%s", px_msg_write_error);
	st->ahead_pos += n;
	return n;
}

// Copies the member's data to `to`, or reads over it when `to` is -1; an
// archive that ends inside it names the member.
void copy_member_data(archive_state *st, int to)
{
	off_t size = st->entry.size;
	off_t n = take_ahead(st, to, size);
	// A small rest comes through the read-ahead, which then holds the
	// start of what follows; a large one is copied by itself.
	if (st->seek == seek_by_read && size - n < (off_t)READ_AHEAD) {
		while (n < size) {
			ssize_t got = refill_ahead(st);
			if (got < 0)
				px_perror_msg_and_die("%s", px_msg_read_error);
			if (got == 0)
				break;
			n += take_ahead(st, to, size - n);
		}
	} else {
		// From the decompressor's pipe the data can go on inside the
		// kernel.
		if (st->transformer_pid && to >= 0) {
			ssize_t moved;
			while (n < size &&
				(moved = splice(st->src_fd, nullptr, to, nullptr, (size_t)std::min<off_t>(size - n, 1 << 20), 0)) > 0)
				n += moved;
		}
		off_t rest = px_copyfd_size(st->src_fd, to, size - n);
		if (rest == -1)
			xfunc_die();
		n += rest;
	}
	if (n != size)
		px_error_msg_and_die("%s: short read", st->entry.name.c_str());
}

}  // namespace

ssize_t archive_read(archive_state *st, void *buf, size_t len)
{
	if (st->seek != seek_by_read)
		return full_read(st->src_fd, buf, len);
	unsigned char *p = (unsigned char *)buf;
	size_t done = 0;
	while (done < len) {
		if (st->ahead_pos == st->ahead_end) {
			// A piece as large as the read-ahead goes straight where it is
			// wanted.
			if (len - done >= READ_AHEAD) {
				ssize_t n = full_read(st->src_fd, p + done, len - done);
				return n < 0 ? -1 : (ssize_t)done + n;
			}
			ssize_t n = refill_ahead(st);
			if (n < 0)
				return -1;
			if (n == 0)
				break;
		}
		size_t n = std::min(len - done, st->ahead_end - st->ahead_pos);
		memcpy(p + done, st->ahead.data() + st->ahead_pos, n);
		st->ahead_pos += n;
		done += n;
	}
	return (ssize_t)done;
}

void archive_xread(archive_state *st, void *buf, size_t len)
{
	if (len && archive_read(st, buf, len) != (ssize_t)len)
		px_error_msg_and_die("short read");
}

void data_skip(archive_state *st)
{
	if (st->seek == seek_by_read)
		copy_member_data(st, -1);
	else
		st->seek(st, st->entry.size);
}

void data_extract_to_stdout(archive_state *st)
{
	// A listing printed before the data must come out in front of it.
	fflush(stdout);
	copy_member_data(st, STDOUT_FILENO);
}

void seek_by_jump(archive_state *st, off_t amount)
{
	if (!amount)
		return;
	if (lseek(st->src_fd, amount, SEEK_CUR) == (off_t)-1) {
		// A pipe or terminal given by name: read over the data instead.
		if (errno == ESPIPE) {
			st->seek = seek_by_read;
			seek_by_read(st, amount);
			return;
		}
		px_perror_msg_and_die("seek failure");
	}
}

void seek_by_read(archive_state *st, off_t amount)
{
	amount -= take_ahead(st, -1, amount);
	if (amount)
		px_copyfd_exact_size(st->src_fd, -1, amount);
}

void data_align(archive_state *st, unsigned boundary)
{
	unsigned gap = (boundary - (unsigned)(st->offset % boundary)) % boundary;
	st->seek(st, gap);
	st->offset += gap;
}

int open_transformer(int fd, int (*transformer)(int src_fd, int dst_fd), pid_t *pid)
{
	int fds[2];
	xpipe(fds);
	// A deeper pipe lets the decompressor run ahead instead of waiting for
	// the reader every 64 KiB (the kernel may refuse: then it stays).
	fcntl(fds[1], F_SETPIPE_SZ, 256 * 1024);
	fflush(stdout);
	pid_t child = fork();
	if (child < 0)
		px_perror_msg_and_die("fork failed");
	if (child == 0) {
		close(fds[0]);
		int rc = transformer(fd, fds[1]);
		close(fds[1]);
		close(fd);
		exit(rc ? 1 : 0);
	}
	close(fds[1]);
	*pid = child;
	return fds[0];
}

bool finish_transformer(archive_state *st)
{
	// Reading to the end lets the child check the stream's trailer.
	st->ahead_pos = st->ahead_end;
	while (safe_read(st->src_fd, px_common_bufsiz1, sizeof(px_common_bufsiz1)) > 0)
		continue;
	if (!st->transformer_pid)
		return true;
	int status;
	pid_t pid;
	while ((pid = waitpid(st->transformer_pid, &status, 0)) < 0 && errno == EINTR)
		continue;
	st->transformer_pid = 0;
	if (pid < 0) {
		px_perror_msg("waitpid");
		return false;
	}
	if (WIFSIGNALED(status)) {
		px_error_msg("decompressor killed by signal %d", WTERMSIG(status));
		return false;
	}
	// The child has said why it failed.
	return WEXITSTATUS(status) == 0;
}

namespace {

// Strips leading '/' (saying so once) and refuses any ".." component: what
// the archive names stays below the directory it is extracted into.
const char *contained_path(archive_state *st, const char *path)
{
	if (*path == '/') {
		if (!st->warned_leading_slash) {
			px_error_msg("removing leading '/' from member names");
			st->warned_leading_slash = true;
		}
		while (*path == '/')
			path++;
		if (!*path)
			return ".";
	}
	for (const char *p = path; *p;) {
		const char *end = strchrnul(p, '/');
		if (end - p == 2 && p[0] == '.' && p[1] == '.')
			px_error_msg_and_die("name with '..' encountered: '%s'", path);
		p = *end ? end + 1 : end;
	}
	return path;
}

bool is_made_link(const archive_state *st, const struct stat &lst)
{
	made_link key = {lst.st_dev, lst.st_ino};
	auto it = std::lower_bound(st->made_links.begin(), st->made_links.end(), key);
	return it != st->made_links.end() && *it == key;
}

void remember_link(archive_state *st, const char *name)
{
	struct stat lst;
	if (lstat(name, &lst) < 0 || !S_ISLNK(lst.st_mode))
		return;
	made_link key = {lst.st_dev, lst.st_ino};
	auto &links = st->made_links;
	auto it = std::lower_bound(links.begin(), links.end(), key);
	if (it == links.end() || !(*it == key))
		links.insert(it, key);
	st->clean_dir.clear();
}

// Resolves the directory part of path as the kernel would, one component at
// a time, following the links that were there before; the first link made
// by this extraction on the way goes to *link.  The last component is never
// followed: it is replaced, created or linked to as it is.
bool through_made_link(const archive_state *st, const char *path, std::string *link)
{
	const char *slash = strrchr(path, '/');
	if (!slash)
		return false;
	std::string rest(path, (size_t)(slash - path)), resolved, next;
	size_t pos = 0;
	// As the kernel gives up on a path, so does this walk: what it cannot
	// reach, nothing can be created through.
	unsigned links_followed = 0;
	while (pos < rest.size()) {
		size_t end = rest.find('/', pos);
		if (end == std::string::npos)
			end = rest.size();
		std::string_view part(rest.data() + pos, end - pos);
		pos = end + 1;
		if (part.empty() || part == ".")
			continue;
		if (part == "..") {
			// What is resolved holds no links: its parent is found by name,
			// except above the starting directory.
			if (resolved == "/")
				continue;
			size_t cut = resolved.rfind('/');
			std::string_view last(resolved);
			if (cut != std::string::npos)
				last.remove_prefix(cut + 1);
			if (!resolved.empty() && last != "..") {
				resolved.resize(cut == std::string::npos ? 0 : (cut == 0 ? 1 : cut));
				continue;
			}
		}
		next = resolved;
		if (!next.empty() && next.back() != '/')
			next += '/';
		next += part;
		struct stat lst;
		if (lstat(next.c_str(), &lst) < 0)
			return false;
		if (!S_ISLNK(lst.st_mode)) {
			resolved = std::move(next);
			continue;
		}
		if (is_made_link(st, lst)) {
			*link = next;
			return true;
		}
		char target[4096];
		ssize_t len = readlink(next.c_str(), target, sizeof(target));
		if (len <= 0 || (size_t)len == sizeof(target) || ++links_followed > 40)
			return false;
		if (target[0] == '/')
			resolved = "/";
		rest = std::string(target, (size_t)len) + '/' + rest.substr(pos < rest.size() ? pos : rest.size());
		pos = 0;
	}
	return false;
}

bool refused_through_link(archive_state *st, const char *path)
{
	if (st->made_links.empty())
		return false;
	const char *slash = strrchr(path, '/');
	std::string_view dir(path, slash ? (size_t)(slash - path) : 0);
	if (dir == st->clean_dir)
		return false;
	std::string link;
	if (!through_made_link(st, path, &link)) {
		st->clean_dir = dir;
		return false;
	}
	px_error_msg("%s: not extracting through the symbolic link '%s'", path, link.c_str());
	st->failed = true;
	return true;
}

void creation_failed(archive_state *st, const char *name)
{
	px_perror_msg("cannot create '%s'", name);
	st->failed = true;
}

void make_parent_dirs(archive_state *st, const char *name)
{
	const char *slash = strrchr(name, '/');
	if (!slash)
		return;
	std::string parent(name, (size_t)(slash - name));
	// A directory known to exist has its ancestors too.
	const std::string &known = st->known_dir;
	if (parent.empty() || (known.compare(0, parent.size(), parent) == 0 &&
		(known.size() == parent.size() || known[parent.size()] == '/')))
		return;
	if (px_make_directory(parent.data(), -1, FILEOP_RECURSE) == 0)
		st->known_dir = std::move(parent);
}

void set_times(const archive_entry *e, int fd, const char *name)
{
	struct timespec times[2] = {{e->mtime, 0}, {e->mtime, 0}};
	if (fd >= 0)
		futimens(fd, times);
	else
		utimensat(AT_FDCWD, name, times, AT_SYMLINK_NOFOLLOW);
}

// Owner, mode and times of a created entry; never through a link.
void set_attributes(const archive_entry *e, unsigned flags, const char *name)
{
	if (lchown(name, e->uid, e->gid)) {
		// Only root may give files away; the rest still applies.
	}
	if (!S_ISLNK(e->mode))
		chmod(name, e->mode & 07777);
	if (flags & KEEP_MTIME)
		set_times(e, -1, name);
}

void remove_old_file(const char *name)
{
	if (unlink(name) < 0 && errno != ENOENT)
		px_perror_msg_and_die("cannot remove old file '%s'", name);
}

// Creates the entry; false when its data is still to be skipped.
bool extract_entry(archive_state *st)
{
	archive_entry *e = &st->entry;
	const char *name = contained_path(st, e->name.c_str());
	if (refused_through_link(st, name))
		return false;
	bool hard_link = S_ISREG(e->mode) && !e->link_target.empty() && e->size == 0;
	const char *target = nullptr;
	if (hard_link) {
		target = contained_path(st, e->link_target.c_str());
		if (refused_through_link(st, target))
			return false;
	}

	if (hard_link) {
		// A file listed twice is stored the second time as a link to itself:
		// the file that is there already is that link.
		struct stat at_name, at_target;
		if (lstat(name, &at_name) == 0 && lstat(target, &at_target) == 0 &&
			at_name.st_dev == at_target.st_dev && at_name.st_ino == at_target.st_ino)
			return false;
	}

	if (st->flags & MAKE_PARENT_DIRS)
		make_parent_dirs(st, name);
	// A regular file is created first and what is in its way removed only
	// when there is something: one system call less a member.
	bool plain_file = S_ISREG(e->mode) && !hard_link;
	if ((st->flags & REPLACE_EXISTING) && !S_ISDIR(e->mode) && !plain_file)
		remove_old_file(name);

	if (hard_link) {
		// The new name is the target's inode: nothing of the entry's own
		// owner, mode or times is applied to it.  A link to a symbolic link
		// this extraction made is that link.
		if (link(target, name) < 0)
			creation_failed(st, name);
		st->clean_dir.clear();
		return false;
	}

	switch (e->mode & S_IFMT) {
	case S_IFREG: {
		int created = open(name, O_WRONLY | O_CREAT | O_EXCL, e->mode & 07777);
		if (created < 0 && errno == EEXIST && (st->flags & REPLACE_EXISTING))
			remove_old_file(name);
		fd_owner fd(created >= 0 ? created : xopen3(name, O_WRONLY | O_CREAT | O_EXCL, e->mode & 07777));
		copy_member_data(st, fd.fd);
		if (fchown(fd.fd, e->uid, e->gid)) {
			// As for lchown above.
		}
		fchmod(fd.fd, e->mode & 07777);
		if (st->flags & KEEP_MTIME)
			set_times(e, fd.fd, name);
		return true;
	}
	case S_IFDIR: {
		if (mkdir(name, (e->mode & 07777) | S_IRWXU) < 0 && errno != EEXIST) {
			creation_failed(st, name);
			return false;
		}
		// A name that exists as something else (an existing link to a
		// directory, say) is used as it is, never re-permissioned.
		struct stat lst;
		if (lstat(name, &lst) == 0 && S_ISDIR(lst.st_mode)) {
			st->directories.push_back(*e);
			st->directories.back().name = name;
			// The members inside it need not make it again.
			st->known_dir = name;
		}
		return false;
	}
	case S_IFLNK:
		if (symlink(e->link_target.c_str(), name) < 0) {
			creation_failed(st, name);
			return false;
		}
		remember_link(st, name);
		set_attributes(e, st->flags, name);
		return false;
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
		if (mknod(name, e->mode, e->device) < 0) {
			creation_failed(st, name);
			return false;
		}
		set_attributes(e, st->flags, name);
		return false;
	default:
		px_error_msg_and_die("unrecognized file type");
	}
}

}  // namespace

void data_extract_all(archive_state *st)
{
	if (!extract_entry(st))
		data_skip(st);
}

void finish_extraction(archive_state *st)
{
	// Innermost first, so that setting a directory's times is not undone by
	// work inside it.
	for (auto it = st->directories.rbegin(); it != st->directories.rend(); ++it) {
		struct stat lst;
		if (lstat(it->name.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode))
			set_attributes(&*it, st->flags, it->name.c_str());
	}
	st->directories.clear();
}
