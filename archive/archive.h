// Reading archives entry by entry: a format reader fills in the current
// entry and calls the behaviours the applet chose.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/xfuncs.h"

struct archive_entry {
	char *name;         // path to create (owned)
	char *link_target;  // symbolic or hard link target, else null (owned)
	off_t size;
	uid_t uid;
	gid_t gid;
	mode_t mode;        // permission bits and file type
	time_t mtime;
	dev_t device;
};

enum {
	KEEP_MTIME = 0x01,
	MAKE_PARENT_DIRS = 0x02,
	REPLACE_EXISTING = 0x04,
};

struct archive_state {
	int (*filter)(archive_state *st);  // 0 takes the entry
	llist *accept;
	llist *reject;
	llist *passed;  // accept patterns that took at least one entry
	archive_entry entry;
	void (*action_header)(const archive_entry *entry);
	void (*action_data)(archive_state *st);
	void (*seek)(archive_state *st, off_t amount);
	int src_fd;
	unsigned flags;
	off_t offset;  // bytes consumed from src_fd

	pid_t transformer_pid;  // decompressor child feeding src_fd, or 0
	bool failed;            // an entry could not be extracted: exit 1 at the end
	bool warned_leading_slash;
	// Symbolic links this extraction created (normalised paths, sorted):
	// nothing is created through them.
	std::vector<std::string> created_links;
	std::string known_dir;  // last parent directory known to exist
	// Directories get their owner, mode and times once everything inside
	// them exists, as creating entries would change their times again and a
	// read-only mode would stop the creating.
	std::vector<archive_entry> directories;
};

archive_state *init_handle();

int filter_accept_all(archive_state *st);
int filter_accept_reject_list(archive_state *st);
const llist *find_list_entry(const llist *list, const char *name);
const llist *find_list_entry2(const llist *list, const char *name);

void header_skip(const archive_entry *entry);
void header_list(const archive_entry *entry);
void header_verbose_list(const archive_entry *entry);

void data_skip(archive_state *st);
void data_extract_to_stdout(archive_state *st);
void data_extract_all(archive_state *st);

void seek_by_jump(archive_state *st, off_t amount);
void seek_by_read(archive_state *st, off_t amount);
void data_align(archive_state *st, unsigned boundary);

// Applies the held-back directory attributes.
void finish_extraction(archive_state *st);

// Starts a child running transformer(fd, pipe) and returns the pipe's read
// end; the child's pid goes to *pid (see finish_transformer).
int open_transformer(int fd, int (*transformer)(int src_fd, int dst_fd), pid_t *pid);
// Reads src_fd to its end and reaps the transformer child, if any; false
// (after a message) when the child failed.
bool finish_transformer(archive_state *st);
