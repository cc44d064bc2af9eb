// Checked wrappers, I/O loops, line reading, string lists and small helpers.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <dirent.h>
#include <regex.h>
#include <stdio_ext.h>
#include <cstddef>
#include <cstdio>

#include "lib/messages.h"

// Gives callers one set of C-style helpers over system calls, streams, strings and a singly linked
// list. Transfer functions return a signed ssize_t or off_t, so a negative result stays distinct
// from a byte count, while those declared void, such as xread and xwrite, leave the caller no
// result to test. List functions that may replace the head take its address.
struct llist {
	char *data;
	llist *link;
};

// One buffer for the whole program: what it holds lasts only until the next user writes to it.
extern char px_common_bufsiz1[4097];
extern void *ptr_to_globals;

// fflush only when the stream holds something.  Flushing takes the stream's
// lock, a write to the C library's data: after a fork, where nothing is
// pending, it would cost a page copy in each process for nothing.
__attribute__((always_inline)) inline int flush_pending(FILE *f)
{
	return __fpending(f) ? fflush(f) : 0;
}

// Files, descriptors and sockets.
int xopen3(const char *path, int flags, int mode);
int xopen(const char *path, int flags);
int open3_or_warn(const char *path, int flags, int mode);
int open_or_warn(const char *path, int flags);
FILE *xfopen(const char *path, const char *mode);
FILE *fopen_or_warn(const char *path, const char *mode);
DIR *xopendir(const char *path);
DIR *warn_opendir(const char *path);
void xstat(const char *path, struct stat *st);
void xchdir(const char *path);
void xpipe(int fds[2]);
off_t xlseek(int fd, off_t offset, int whence);
void xwrite(int fd, const void *buf, size_t len);
void xread(int fd, void *buf, size_t len);
unsigned char xread_char(int fd);
int xsocket(int family, int type, int protocol);
void xbind(int fd, const struct sockaddr *addr, socklen_t len);
ssize_t xsendto(int fd, const void *buf, size_t len, const struct sockaddr *to, socklen_t tolen);
int ndelay_on(int fd);
void xregcomp(regex_t *re, const char *pattern, int flags);
char *regcomp_or_errmsg(regex_t *re, const char *pattern, int flags);
int xprint_and_close_file(FILE *file);

// Read and write loops (EINTR-safe; full_* loop over short transfers).
ssize_t safe_read(int fd, void *buf, size_t size);
ssize_t safe_write(int fd, const void *buf, size_t len);
ssize_t full_read(int fd, void *buf, size_t size);
ssize_t full_write(int fd, const void *buf, size_t len);
ssize_t read_close(int fd, void *buf, size_t size);
ssize_t open_read_close(const char *path, void *buf, size_t size);
// The 1024 only informs the reader: the parameter is a plain pointer, so a smaller array still
// compiles and sizeof cannot recover the length.
ssize_t read_small_file(const char *path, char buf[1024]);
char *reads(int fd, char *buf, size_t size);
char *xmalloc_open_read_close(const char *path, size_t *sizep);
off_t px_copyfd_eof(int from, int to);
off_t px_copyfd_size(int from, int to, off_t size);
void px_copyfd_exact_size(int from, int to, off_t size);

// Lines.
char *px_get_chunk_from_file(FILE *file, int *end);
char *xmalloc_getline(FILE *file);

// Lists (the list never owns its strings).
void llist_add_to(llist **list, void *data);
void llist_add_to_end(llist **list, void *data);
// Takes the head by value, so the caller's own pointer is unchanged afterwards and must not be
// followed.
void llist_free(llist *list);

// Strings and numbers.
char *last_char_is(const char *s, int c);
char *skip_whitespace(const char *s);
char *safe_strncpy(char *dst, const char *src, size_t size);
// No count is passed, so the end of the table has to be marked inside the table itself.
int index_in_str_array(const char *const strings[], const char *key);
char *utoa_to_buf(unsigned n, char *buf, unsigned size);
char *itoa_to_buf(int n, char *buf, unsigned size);
char *itoa(int n);
char px_process_escape_sequence(const char **ptr);
