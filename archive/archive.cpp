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
	printf("%s %d/%d %9llu %4u-%02u-%02u %02u:%02u:%02u %s", px_mode_string(entry->mode),
		(int)entry->uid, (int)entry->gid, (unsigned long long)entry->size,
		1900 + tm->tm_year, 1 + tm->tm_mon, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
		entry->name.c_str());
	if (!entry->link_target.empty())
		printf(" -> %s", entry->link_target.c_str());
	putchar('\n');
}

void data_skip(archive_state *st)
{
	st->seek(st, st->entry.size);
}

void data_extract_to_stdout(archive_state *st)
{
	// A listing printed before the data must come out in front of it.
	fflush(stdout);
	px_copyfd_exact_size(st->src_fd, STDOUT_FILENO, st->entry.size);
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

// The path as components without empty and "." ones: the form in which
// created links are remembered and compared.
std::string normalized(const char *path)
{
	std::string out;
	while (*path) {
		const char *end = strchrnul(path, '/');
		size_t len = (size_t)(end - path);
		if (len && !(len == 1 && *path == '.')) {
			if (!out.empty())
				out += '/';
			out.append(path, len);
		}
		path = *end ? end + 1 : end;
	}
	return out;
}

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

// The first leading component of path (normalised) that is a symbolic link
// made by this extraction, or null.
const std::string *through_created_link(const archive_state *st, const std::string &path)
{
	const auto &links = st->created_links;
	if (links.empty())
		return nullptr;
	for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
		std::string_view prefix(path.data(), slash);
		auto it = std::lower_bound(links.begin(), links.end(), prefix,
			[](const std::string &a, std::string_view b) { return std::string_view(a) < b; });
		if (it != links.end() && *it == prefix)
			return &*it;
	}
	return nullptr;
}

void remember_link(archive_state *st, const char *name)
{
	std::string norm = normalized(name);
	auto &links = st->created_links;
	auto it = std::lower_bound(links.begin(), links.end(), norm);
	if (it == links.end() || *it != norm)
		links.insert(it, std::move(norm));
}

bool refused_through_link(archive_state *st, const char *path)
{
	const std::string *link = through_created_link(st, normalized(path));
	if (!link)
		return false;
	px_error_msg("%s: not extracting through the symbolic link '%s'", path, link->c_str());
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
	if (parent.empty() || parent == st->known_dir)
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

	if (st->flags & MAKE_PARENT_DIRS)
		make_parent_dirs(st, name);
	if ((st->flags & REPLACE_EXISTING) && !S_ISDIR(e->mode) && unlink(name) < 0 && errno != ENOENT)
		px_perror_msg_and_die("cannot remove old file");

	if (hard_link) {
		// The new name is the target's inode: nothing of the entry's own
		// owner, mode or times is applied to it.
		struct stat lst;
		if (link(target, name) < 0)
			creation_failed(st, name);
		else if (lstat(name, &lst) == 0 && S_ISLNK(lst.st_mode))
			remember_link(st, name);
		return false;
	}

	switch (e->mode & S_IFMT) {
	case S_IFREG: {
		fd_owner fd(xopen3(name, O_WRONLY | O_CREAT | O_EXCL, e->mode & 07777));
		px_copyfd_exact_size(st->src_fd, fd.fd, e->size);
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
