// Process, identity and terminal helpers.
#pragma once

#include <sys/types.h>

enum {
	DETACH_TO_ROOT = 1,
	DETACH_CLOSE_FDS = 4,
	DETACH_STDIO_ONLY = 8,
};

// A user id and a group id; (uid_t)-1 / (gid_t)-1 where the text named none.
struct px_uidgid {
	uid_t uid;
	gid_t gid;
};

pid_t spawn(char **argv);
int wait4pid(pid_t pid);
void forkexit_or_rexec();
// Makes 0, 1 and 2 open (on /dev/null where closed); unless
// DETACH_STDIO_ONLY forks (the parent exits 0), starts a session and puts
// 0..2 on /dev/null.  DETACH_CLOSE_FDS closes every descriptor above 2.
void px_daemonize_or_rexec(int flags);
void px_sanitize_stdio();
uid_t xuname2uid(const char *name);
gid_t xgroup2gid(const char *name);
// The id a decimal text names, else lookup(s) (xuname2uid or xgroup2gid).
unsigned get_ug_id(const char *s, unsigned (*lookup)(const char *));
char *px_getpwuid(char *buf, uid_t uid, int size);
char *px_getgrgid(char *buf, gid_t gid, int size);
// Whole names (or the decimal id), valid until clear_username_cache.
const char *get_cached_username(uid_t uid);
const char *get_cached_groupname(gid_t gid);
void clear_username_cache();
int get_uidgid(px_uidgid *ug, const char *text, int numbers_allowed);
void parse_chown_usergroup_or_die(px_uidgid *ug, char *text);
int get_signum(const char *name);
const char *get_signame(int number);
int device_open(const char *path, int flags);
int get_terminal_width_height(int fd, int *width, int *height);
unsigned get_linux_version_code();
