// Reading archives entry by entry: a format reader fills in the current
// entry and calls the behaviours the applet chose.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/xfuncs.h"

struct archive_entry {
	std::string name;         // path to create
	std::string link_target;  // symbolic or hard link target; empty for none
	off_t size = 0;
	uid_t uid = 0;
	gid_t gid = 0;
	mode_t mode = 0;          // permission bits and file type
	time_t mtime = 0;
	dev_t device = 0;
};

enum {
	KEEP_MTIME = 0x01,
	MAKE_PARENT_DIRS = 0x02,
	REPLACE_EXISTING = 0x04,
};

// What a tar header leaves for the member after it: GNU long names ('L',
// 'K') and the fields of a POSIX extended header ('x').
enum {
	PENDING_NAME = 0x01,
	PENDING_LINK = 0x02,
	PENDING_SIZE = 0x04,
	PENDING_MTIME = 0x08,
	PENDING_UID = 0x10,
	PENDING_GID = 0x20,
};

// A symbolic link by its device and inode, which stay its own whatever
// path reaches it.
struct made_link {
	dev_t dev;
	ino_t ino;
	bool operator<(const made_link &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
	bool operator==(const made_link &o) const { return dev == o.dev && ino == o.ino; }
};

struct tar_pending {
	bool zero_block = false;  // the previous block was all zeros
	unsigned fields = 0;      // PENDING_ bits
	std::string name, link_target;
	int64_t size = 0, mtime = 0, uid = 0, gid = 0;
};

struct archive_state;
// The behaviours of a new state.
int filter_accept_all(archive_state *st);
void header_skip(const archive_entry *entry);
void data_skip(archive_state *st);
void seek_by_jump(archive_state *st, off_t amount);

// One archive being read.  A new state takes every named entry, lists
// nothing, skips the data and skips input by seeking.
struct archive_state {
	int (*filter)(archive_state *st) = filter_accept_all;  // 0 takes the entry
	llist *accept = nullptr;
	llist *reject = nullptr;
	llist *passed = nullptr;  // accept patterns that took at least one entry
	archive_entry entry;
	void (*action_header)(const archive_entry *entry) = header_skip;
	void (*action_data)(archive_state *st) = data_skip;
	void (*seek)(archive_state *st, off_t amount) = seek_by_jump;
	int src_fd = -1;
	unsigned flags = 0;
	off_t offset = 0;  // bytes of the archive consumed
	// Read ahead from a stream read through (seek_by_read): the bytes
	// ahead[ahead_pos, ahead_end) come before what src_fd has left.  One
	// read then serves the headers and data of several small members.
	std::vector<unsigned char> ahead;
	size_t ahead_pos = 0, ahead_end = 0;

	pid_t transformer_pid = 0;  // decompressor child feeding src_fd, or 0
	bool failed = false;        // an entry could not be extracted: exit 1 at the end
	bool warned_leading_slash = false;
	tar_pending tar;
	// Symbolic links this extraction made (sorted): nothing is created or
	// opened through them.  A parent directory checked since the last link
	// was made need not be checked again.
	std::vector<made_link> made_links;
	std::string clean_dir;
	std::string known_dir;  // last parent directory known to exist
	// Directories get their owner, mode and times once everything inside
	// them exists, as creating entries would change their times again and a
	// read-only mode would stop the creating.
	std::vector<archive_entry> directories;

	archive_state() = default;
	archive_state(const archive_state &) = delete;
	archive_state &operator=(const archive_state &) = delete;
	~archive_state()
	{
		llist_free(accept);
		llist_free(reject);
		llist_free(passed);
	}
};

int filter_accept_reject_list(archive_state *st);
const llist *find_list_entry(const llist *list, const char *name);
const llist *find_list_entry2(const llist *list, const char *name);

void header_list(const archive_entry *entry);
void header_verbose_list(const archive_entry *entry);

void data_extract_to_stdout(archive_state *st);
void data_extract_all(archive_state *st);

void seek_by_read(archive_state *st, off_t amount);
void data_align(archive_state *st, unsigned boundary);

// The next len bytes of the archive (through the read-ahead of a stream):
// fewer only at its end, -1 after a read error.  The x form dies with
// "short read" unless it gets them all.
ssize_t archive_read(archive_state *st, void *buf, size_t len);
void archive_xread(archive_state *st, void *buf, size_t len);

// Applies the held-back directory attributes.
void finish_extraction(archive_state *st);

// Starts a child running transformer(fd, pipe) and returns the pipe's read
// end; the child's pid goes to *pid (see finish_transformer).
int open_transformer(int fd, int (*transformer)(int src_fd, int dst_fd), pid_t *pid);
// Reads src_fd to its end and reaps the transformer child, if any; false
// (after a message) when the child failed.
bool finish_transformer(archive_state *st);

// The tar header reader: one member per call, handed to the state's filter
// and actions.  0 after a member (or a first zero block), 1 at the end of
// the archive; a damaged archive dies.  The _gz form reads through the
// decompressor child until the end.
int get_header_tar(archive_state *st);
int get_header_tar_gz(archive_state *st);
