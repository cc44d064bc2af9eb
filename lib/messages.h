// Messages and failure conventions: every applet reports through these.
#pragma once

#include <sys/types.h>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdint>

// Declares the reporting, exit, allocation and identity calls along with the globals that steer
// them. logmode picks where messages go, msg_eol ends each printed line, and die_sleep and
// xfunc_error_retval shape the exit taken by the calls that die. PX_FORMAT lets the compiler check
// arguments against the format string.
#define PX_FORMAT(f, a) __attribute__((format(printf, f, a)))

// Bits to be combined in logmode: 3 sends a message to both places, 0 to neither.
enum : uint8_t {
	MSG_TO_STDERR = 1,
	MSG_TO_SYSLOG = 2,
};

extern uint8_t logmode;
// Added to lines printed on stderr or stdout, but not to syslog entries.
extern const char *msg_eol;
extern int xfunc_error_retval;
extern int die_sleep;

extern const char PX_BANNER[];
extern const char px_msg_full_version[];
extern const char px_msg_memory_exhausted[];
extern const char px_msg_invalid_date[];
extern const char px_msg_write_error[];
extern const char px_msg_read_error[];
extern const char px_msg_unknown[];
extern const char px_msg_can_not_create_raw_socket[];
extern const char px_msg_perm_denied_are_you_root[];
extern const char px_msg_requires_arg[];
extern const char px_msg_standard_output[];
extern const char px_str_default[];
extern const char px_hexdigits_upcase[];
extern const char px_path_nologin_file[];
extern const char px_path_securetty_file[];
extern const char px_path_motd_file[];
extern const char px_default_login_shell[];
extern const char px_dev_null[];
extern const char px_path_mtab_file[];
extern const char px_path_passwd_file[];
extern const char px_path_shadow_file[];
extern const char px_path_group_file[];
extern const char px_path_gshadow_file[];
extern const int const_int_0;
extern const int const_int_1;

// The 0 marks a va_list function: the compiler checks the format string itself but has no
// arguments to compare.
void px_verror_msg(const char *fmt, va_list p, const char *extra) PX_FORMAT(1, 0);
void px_error_msg(const char *fmt, ...) PX_FORMAT(1, 2);
[[noreturn]] void px_error_msg_and_die(const char *fmt, ...) PX_FORMAT(1, 2);
void px_vperror_msg(const char *fmt, va_list p) PX_FORMAT(1, 0);
void px_perror_msg(const char *fmt, ...) PX_FORMAT(1, 2);
[[noreturn]] void px_perror_msg_and_die(const char *fmt, ...) PX_FORMAT(1, 2);
[[noreturn]] void px_perror_nomsg_and_die();
void px_vherror_msg(const char *fmt, va_list p) PX_FORMAT(1, 0);
void px_herror_msg(const char *fmt, ...) PX_FORMAT(1, 2);
[[noreturn]] void px_herror_msg_and_die(const char *fmt, ...) PX_FORMAT(1, 2);
void px_vinfo_msg(const char *fmt, va_list p) PX_FORMAT(1, 0);
void px_info_msg(const char *fmt, ...) PX_FORMAT(1, 2);
void px_warn_ignoring_args(int count);

[[noreturn]] void xfunc_die();
[[noreturn]] void fflush_stdout_and_exit(int status);
int fclose_if_not_stdin(FILE *stream);

// Memory and identity; these die with "memory exhausted" or the errno text.
void *xmalloc(size_t size);
void *xrealloc(void *ptr, size_t size);
void *xzalloc(size_t size);
char *xstrdup(const char *s);
char *xstrndup(const char *s, size_t n);
// The caller frees the returned string.
char *xasprintf(const char *fmt, ...) PX_FORMAT(1, 2);
void xsetenv(const char *name, const char *value);
// Unlike its neighbours this one returns null after the message, so the caller must check the
// result.
void *malloc_or_warn(size_t size);
void xsetuid(uid_t uid);
void xsetgid(gid_t gid);
