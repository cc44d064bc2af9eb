// Messages and failure conventions.
#include "lib/messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/applet.h"

// Formats messages and carries out the shared failure path. The error reporters all funnel into
// px_verror_msg, which sends the text to stderr, syslog or both as logmode says. The variants that
// die then reach xfunc_die, which pauses for die_sleep seconds and exits with xfunc_error_retval.
// The allocation and identity wrappers use the same path, so their callers need no error branch.
// These globals are shared by the whole process, so set them before the call they should affect.
uint8_t logmode = MSG_TO_STDERR;
const char *msg_eol = "\n";
int xfunc_error_retval = 1;
const char *applet_name = "plexora";
int die_sleep;

const char PX_BANNER[] = "Plexora v1.6.1 (2012-06-20 18:08:25 CST)";
const char px_msg_full_version[] = "Plexora v1.6.1 (2012-06-20 18:08:25 CST) multi-call binary";
const char px_msg_memory_exhausted[] = "memory exhausted";
const char px_msg_invalid_date[] = "invalid date '%s'";
const char px_msg_write_error[] = "write error";
const char px_msg_read_error[] = "read error";
const char px_msg_unknown[] = "(unknown)";
const char px_msg_can_not_create_raw_socket[] = "can't create raw socket";
const char px_msg_perm_denied_are_you_root[] = "permission denied. (are you root?)";
const char px_msg_requires_arg[] = "%s requires an argument";
const char px_msg_standard_output[] = "standard output";
const char px_str_default[] = "default";
const char px_hexdigits_upcase[] = "0123456789ABCDEF";
const char px_path_nologin_file[] = "/etc/nologin";
const char px_path_securetty_file[] = "/etc/securetty";
const char px_path_motd_file[] = "/etc/motd";
const char px_default_login_shell[] = "-/bin/sh";
const char px_dev_null[] = "/dev/null";
const char px_path_mtab_file[] = "/proc/mounts";
const char px_path_passwd_file[] = "/etc/passwd";
const char px_path_shadow_file[] = "/etc/shadow";
const char px_path_group_file[] = "/etc/group";
const char px_path_gshadow_file[] = "/etc/gshadow";
const int const_int_0 = 0;
const int const_int_1 = 1;

// Loops because write may accept only part of the line. An interrupted write is retried; any other
// error drops the rest silently, as there is nowhere left to report it.
static void write_stderr(const char *s)
{
	size_t len = strlen(s);
	while (len) {
		ssize_t n = write(STDERR_FILENO, s, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		s += n;
		len -= (size_t)n;
	}
}

// Joins the message and extra with ": ", but leaves the separator out when fmt is empty. With
// applet_name "cp", fmt "open" and extra "No such file" the line is "cp: open: No such file"; with
// a null fmt it is "cp: No such file".
void px_verror_msg(const char *fmt, va_list p, const char *extra)
{
	if (!fmt)
		fmt = "";
	if (logmode & MSG_TO_STDERR) {
		va_list q;
		// Formatting uses up a va_list, so each stderr attempt works on a copy and p stays unread
		// for the syslog branch.
		va_copy(q, p);
		// Pushes out pending normal output first, so it appears ahead of the error when both
		// streams share a terminal or file.
		fflush(stdout);
		// One write keeps the line whole when several processes share stderr.
		char *body = nullptr;
		if (vasprintf(&body, fmt, q) < 0)
			body = nullptr;
		va_end(q);
		char *line = nullptr;
		// Stays -1 when body could not be formatted, which selects the fallback below. After a
		// failed asprintf line is not usable, so only n is tested.
		int n = -1;
		if (body && extra)
			n = asprintf(&line, "%s: %s%s%s%s", applet_name ? applet_name : "",
				body, fmt[0] ? ": " : "", extra, msg_eol);
		else if (body)
			n = asprintf(&line, "%s: %s%s", applet_name ? applet_name : "", body, msg_eol);
		if (n >= 0) {
			write_stderr(line);
			free(line);
		} else {
			// No memory for the line ("memory exhausted" itself, often):
			// the unbuffered stream needs none.
			va_copy(q, p);
			fprintf(stderr, "%s: ", applet_name ? applet_name : "");
			vfprintf(stderr, fmt, q);
			va_end(q);
			if (extra)
				fprintf(stderr, "%s%s", fmt[0] ? ": " : "", extra);
			fputs(msg_eol, stderr);
		}
		free(body);
	}
	if (logmode & MSG_TO_SYSLOG) {
		if (!extra) {
			vsyslog(LOG_ERR, fmt, p);
		} else {
			char *msg = nullptr;
			if (vasprintf(&msg, fmt, p) < 0) {
				fprintf(stderr, "%s: %s\n", applet_name, px_msg_memory_exhausted);
				xfunc_die();
			}
			syslog(LOG_ERR, "%s: %s", msg, extra);
			free(msg);
		}
	}
}

void px_error_msg(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	px_verror_msg(fmt, p, nullptr);
	va_end(p);
}

void px_error_msg_and_die(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	px_verror_msg(fmt, p, nullptr);
	va_end(p);
	xfunc_die();
}

// strerror(errno) is evaluated before px_verror_msg starts, so the flush and allocations there
// cannot change the reported error. Callers must not disturb errno between the failure and this
// call.
void px_vperror_msg(const char *fmt, va_list p)
{
	px_verror_msg(fmt, p, strerror(errno));
}

void px_perror_msg(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	px_vperror_msg(fmt, p);
	va_end(p);
}

void px_perror_msg_and_die(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	px_vperror_msg(fmt, p);
	va_end(p);
	xfunc_die();
}

// The null format becomes an empty one, leaving just the applet name and the errno text.
void px_perror_nomsg_and_die()
{
	px_perror_msg_and_die(nullptr);
}

// Takes the reason from the resolver's h_errno, not from errno.
void px_vherror_msg(const char *fmt, va_list p)
{
	px_verror_msg(fmt, p, hstrerror(h_errno));
}

void px_herror_msg(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	px_vherror_msg(fmt, p);
	va_end(p);
}

void px_herror_msg_and_die(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	px_vherror_msg(fmt, p);
	va_end(p);
	xfunc_die();
}

// Despite the flag's name, MSG_TO_STDERR here selects stdout, and no applet name is put in front.
void px_vinfo_msg(const char *fmt, va_list p)
{
	if (logmode & MSG_TO_STDERR) {
		va_list q;
		va_copy(q, p);
		vprintf(fmt, q);
		va_end(q);
		fputs(msg_eol, stdout);
	}
	if (logmode & MSG_TO_SYSLOG)
		vsyslog(LOG_INFO, fmt, p);
}

void px_info_msg(const char *fmt, ...)
{
	va_list p;
	va_start(p, fmt);
	px_vinfo_msg(fmt, p);
	va_end(p);
}

void px_warn_ignoring_args(int count)
{
	if (count)
		px_error_msg("ignoring all arguments");
}

void xfunc_die()
{
	// The whole pause even when handlers run meanwhile: a dying init that
	// woke early at its first signal would take the system down with it.
	struct timespec left = {die_sleep > 0 ? die_sleep : 0, 0};
	// An interrupted nanosleep stores the unslept time back into left, so the next round sleeps
	// only the remainder. A zero die_sleep skips the call altogether.
	while ((left.tv_sec || left.tv_nsec) && nanosleep(&left, &left) < 0 && errno == EINTR)
		;
	exit(xfunc_error_retval);
}

// A failed flush overrides status: output lost to a full disk exits with xfunc_error_retval even
// if status was 0.
void fflush_stdout_and_exit(int status)
{
	if (fflush(stdout))
		xfunc_die();
	exit(status);
}

int fclose_if_not_stdin(FILE *stream)
{
	if (stream == stdin)
		return 0;
	return fclose(stream);
}

void *malloc_or_warn(size_t size)
{
	void *p = malloc(size);
	// A null result for size 0 is legal for malloc and is not treated as exhaustion; the other
	// wrappers test the same way.
	if (!p && size)
		px_error_msg("%s", px_msg_memory_exhausted);
	return p;
}

void *xmalloc(size_t size)
{
	void *p = malloc(size);
	if (!p && size)
		px_error_msg_and_die("%s", px_msg_memory_exhausted);
	return p;
}

// The old pointer must not be used after this returns, since the block may have moved. A null ptr
// acts as a plain allocation.
void *xrealloc(void *ptr, size_t size)
{
	ptr = realloc(ptr, size);
	if (!ptr && size)
		px_error_msg_and_die("%s", px_msg_memory_exhausted);
	return ptr;
}

void *xzalloc(size_t size)
{
	void *p = xmalloc(size);
	if (p)
		memset(p, 0, size);
	return p;
}

char *xstrdup(const char *s)
{
	if (!s)
		return nullptr;
	char *t = strdup(s);
	if (!t)
		px_error_msg_and_die("%s", px_msg_memory_exhausted);
	return t;
}

char *xstrndup(const char *s, size_t n)
{
	if (!s)
		return nullptr;
	// strnlen looks at no more than n bytes, so s needs no terminator within them. "abcdef" with n
	// 3 allocates 4 bytes and yields "abc".
	size_t len = strnlen(s, n);
	char *t = (char *)xmalloc(len + 1);
	memcpy(t, s, len);
	t[len] = '\0';
	return t;
}

char *xasprintf(const char *fmt, ...)
{
	va_list p;
	char *s;
	va_start(p, fmt);
	int r = vasprintf(&s, fmt, p);
	va_end(p);
	if (r < 0)
		px_error_msg_and_die("%s", px_msg_memory_exhausted);
	return s;
}

void xsetenv(const char *name, const char *value)
{
	if (setenv(name, value, 1))
		px_error_msg_and_die("%s", px_msg_memory_exhausted);
}

// All three ids: setuid without root leaves the saved id, so a program
// installed set-user-id to an ordinary account could take that back.
void xsetuid(uid_t uid)
{
	if (setresuid(uid, uid, uid))
		px_perror_msg_and_die("setuid");
}

// When giving up root, call this before xsetuid: an ordinary user may no longer switch to an
// arbitrary group. Supplementary groups are left as they are.
void xsetgid(gid_t gid)
{
	if (setresgid(gid, gid, gid))
		px_perror_msg_and_die("setgid");
}
