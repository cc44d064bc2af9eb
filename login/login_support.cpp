// The helpers login and telnetd share.
#include "login/login_support.h"

#include <sys/syscall.h>
#include <sys/utsname.h>
#include <grp.h>
#include <shadow.h>
#include <signal.h>
#include <termios.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "lib/messages.h"
#include "lib/xfuncs.h"

#ifdef PX_CRYPT_LIBRARY
#include <dlfcn.h>
#endif

// The password hashing of the C library.  Where it is a library of its own
// (glibc systems: libcrypt), it is loaded when a password is first checked,
// so that no other start of the executable loads it.  A build without it
// (the cross-built test program) checks no password at all: every typed
// password is refused.
static char *px_crypt(const char *key, const char *salt)
{
#if defined(PX_NO_LIBCRYPT)
	(void)key, (void)salt;
	errno = ENOSYS;
	return nullptr;
#elif defined(PX_CRYPT_LIBRARY)
	// Kept between calls, so the library is loaded once; after a failed load the next call tries
	// again.
	static char *(*fn)(const char *, const char *);
	if (!fn) {
		void *h = dlopen(PX_CRYPT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
		fn = h ? (char *(*)(const char *, const char *))dlsym(h, "crypt") : nullptr;
		if (!fn) {
			px_error_msg("cannot load %s", PX_CRYPT_LIBRARY);
			errno = ENOSYS;
			return nullptr;
		}
	}
	return fn(key, salt);
#else
	return crypt(key, salt);
#endif
}

bool password_hash_locked(const char *hash)
{
	// A null hash counts as not locked.
	return hash && (hash[0] == '!' || hash[0] == '*');
}

bool crypt_result_matches(const char *result, const char *stored)
{
	// These are refused before the comparison, because a stored field holding the same text would
	// otherwise match.
	if (!result || !stored || result[0] == '*' || result[0] == '\0')
		return false;
	return strcmp(result, stored) == 0;
}

const char *stored_password_hash(const struct passwd *pw, bool report)
{
	const char *hash = pw->pw_passwd;
	if (strcmp(hash, "x") != 0 && strcmp(hash, "*") != 0)
		return hash;
	// The returned hash may point into this static buffer, so it lasts only until the next shadow
	// lookup here.
	static struct spwd spw;
	static char buf[256];
	struct spwd *result = nullptr;
	if (getspnam_r(pw->pw_name, &spw, buf, sizeof(buf), &result) != 0 || !result) {
		if (report)
			px_error_msg("no valid shadow password, checking ordinary one");
		// The field itself is returned, so a "*" without a shadow entry still reads as locked.
		return hash;
	}
	return result->sp_pwdp;
}

const char *unknown_user_setting()
{
	// getpwnam reuses its static storage: a passwd pointer from an earlier call is stale after
	// this.
	const struct passwd *root = getpwnam("root");
	const char *hash = root ? stored_password_hash(root, false) : nullptr;
	if (hash && hash[0] == '$' && !password_hash_locked(hash))
		return hash;
	return "aa";
}

bool correct_password(const struct passwd *pw)
{
	// An unknown name is never accepted, but its password is hashed as
	// slowly as a real account's would be.
	const char *stored = pw ? stored_password_hash(pw, true) : unknown_user_setting();
	// An account with an empty hash is let in without a prompt.
	if (pw && !stored[0])
		return true;
	// Timeout 0 leaves the alarm set by login_main running while the user types.
	char *typed = px_askpass(0, "Password: ");
	if (!typed)
		return false;
	// The stored hash doubles as the salt argument, since crypt reads the method and salt from its
	// start.
	const char *result = px_crypt(typed, stored);
	// The whole buffer: the read may have brought more than the password.
	memset(typed, 0, PX_ASKPASS_SIZE);
	return pw && crypt_result_matches(result, stored);
}

// Does nothing, but having a handler makes SIGALRM interrupt the read instead of ending the
// process.
static void askpass_timeout(int) {}

char *px_askpass(int timeout, const char *prompt)
{
	static char passwd[PX_ASKPASS_SIZE];
	struct termios old, tio;
	bool have_tio = tcgetattr(STDIN_FILENO, &old) == 0;
	// Drops what was typed before the prompt, so that it is not taken for the password.
	tcflush(STDIN_FILENO, TCIFLUSH);
	// With the buffer zeroed and the read limited to one byte less, the text is always terminated.
	memset(passwd, 0, sizeof(passwd));
	fputs(prompt, stdout);
	fflush(stdout);
	if (have_tio) {
		tio = old;
		tio.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | TOSTOP);
		tio.c_iflag &= ~(IXON | IXOFF | IXANY | IUCLC);
		tcsetattr(STDIN_FILENO, TCSANOW, &tio);
	}
	// No SA_RESTART among the zeroed flags: the alarm makes read fail with EINTR, and the function
	// returns null.
	struct sigaction sa = {}, old_sa;
	if (timeout) {
		sa.sa_handler = askpass_timeout;
		sigaction(SIGALRM, &sa, &old_sa);
		alarm(timeout);
	}
	char *ret = nullptr;
	ssize_t n = read(STDIN_FILENO, passwd, sizeof(passwd) - 1);
	if (n > 0) {
		// "secret\r\n" is cut to "secret"; an empty line gives an empty string, not null.
		passwd[strcspn(passwd, "\r\n")] = '\0';
		ret = passwd;
	}
	if (timeout) {
		alarm(0);
		sigaction(SIGALRM, &old_sa, nullptr);
	}
	if (have_tio)
		tcsetattr(STDIN_FILENO, TCSANOW, &old);
	// The user's own Enter was not echoed, so the line is ended here.
	fputs("\n", stdout);
	fflush(stdout);
	return ret;
}

void px_do_delay(int seconds)
{
	// A signal can cut sleep short, so the clock decides when the delay is over.
	time_t start = time(nullptr);
	while (time(nullptr) - start < seconds)
		sleep(seconds);
}

const char *change_identity_e2str(const struct passwd *pw)
{
	// Groups first, user last: once the uid is given up, the process may no longer change its
	// groups.
	if (initgroups(pw->pw_name, pw->pw_gid) == -1)
		return "cannot set groups";
	endgrent();
	xsetgid(pw->pw_gid);
	xsetuid(pw->pw_uid);
	return nullptr;
}

void change_identity(const struct passwd *pw)
{
	if (const char *err = change_identity_e2str(pw))
		px_perror_msg_and_die("%s", err);
}

void setup_environment(const char *shell, int loginshell, int changeenv, const struct passwd *pw)
{
	if (loginshell) {
		if (chdir(pw->pw_dir) != 0) {
			xchdir("/");
			fputs("warning: cannot change to home directory\n", stderr);
		}
		const char *term = getenv("TERM");
		// Copied because clearenv drops the variable that term points into.
		char *saved_term = term ? xstrdup(term) : nullptr;
		clearenv();
		if (saved_term)
			xsetenv("TERM", saved_term);
		free(saved_term);
		xsetenv("HOME", pw->pw_dir);
		xsetenv("SHELL", shell);
		xsetenv("USER", pw->pw_name);
		xsetenv("LOGNAME", pw->pw_name);
		xsetenv("PATH", pw->pw_uid ? "/bin:/usr/bin" : "/sbin:/usr/sbin:/bin:/usr/bin");
	} else if (changeenv) {
		xsetenv("HOME", pw->pw_dir);
		xsetenv("SHELL", shell);
		// For root, USER and LOGNAME keep the values they had.
		if (pw->pw_uid) {
			xsetenv("USER", pw->pw_name);
			xsetenv("LOGNAME", pw->pw_name);
		}
	}
}

void run_shell(const char *shell, int loginshell, const char *command, const char **args)
{
	const char *base = strrchr(shell, '/');
	base = base ? base + 1 : shell;
	int n = 0;
	while (args && args[n])
		n++;
	// Besides the n arguments there is room for the name, "-c", the command and the closing null.
	const char **argv = (const char **)xmalloc(sizeof(char *) * (size_t)(n + 4));
	int i = 0;
	// A leading '-' in argv[0] tells a shell that it is a login shell: "/bin/sh" runs as "-sh".
	argv[i++] = loginshell ? xasprintf("-%s", base) : base;
	if (command) {
		argv[i++] = "-c";
		argv[i++] = command;
	}
	for (int j = 0; j < n; j++)
		argv[i++] = args[j];
	argv[i] = nullptr;
	// Returns only on failure, which is why argv is never freed.
	execv(shell, (char **)argv);
	px_perror_msg_and_die("cannot run %s", shell);
}

void print_login_issue(const char *issue_file, const char *tty)
{
	time_t now = time(nullptr);
	struct utsname uts;
	// When uname fails, its escapes print as empty strings.
	if (uname(&uts) != 0)
		memset(&uts, 0, sizeof(uts));
	fputs("\r\n", stdout);
	FILE *fp = fopen(issue_file, "r");
	if (!fp)
		return;
	char buf[256];
	int c;
	while ((c = getc(fp)) != EOF) {
		if (c == '\n') {
			fputs("\n\r", stdout);
			continue;
		}
		// Both '\\' and '%' introduce an escape, and the letter after them selects the text.
		if (c != '\\' && c != '%') {
			putchar(c);
			continue;
		}
		c = getc(fp);
		if (c == EOF)
			break;
		const char *out = buf;
		buf[0] = '\0';
		switch (c) {
		case 'D':
		case 'o':
			if (getdomainname(buf, sizeof(buf) - 1) != 0)
				buf[0] = '\0';
			buf[sizeof(buf) - 1] = '\0';
			break;
		case 'd':
			strftime(buf, sizeof(buf), "%A, %d %B %Y", localtime(&now));
			break;
		case 't':
			strftime(buf, sizeof(buf), "%H:%M:%S", localtime(&now));
			break;
		case 'h':
			if (gethostname(buf, sizeof(buf) - 1) != 0)
				buf[0] = '\0';
			buf[sizeof(buf) - 1] = '\0';
			break;
		case 'l':
			// telnetd passes no terminal name, so there this prints nothing.
			out = tty ? tty : "";
			break;
		case 'm':
			out = uts.machine;
			break;
		case 'n':
			out = uts.nodename;
			break;
		case 'r':
			out = uts.release;
			break;
		case 's':
			out = uts.sysname;
			break;
		case 'v':
			out = uts.version;
			break;
		default:
			// An unknown letter stands for itself, so a doubled '\\' or '%' prints one.
			buf[0] = (char)c;
			buf[1] = '\0';
			break;
		}
		fputs(out, stdout);
	}
	fclose(fp);
	// start_login calls execv next, which would discard text still in the stdio buffer.
	fflush(stdout);
}

void print_login_prompt()
{
	char host[65] = "";
	// The last byte is left out of the call and stays zero, so a cut-off name is still terminated.
	if (gethostname(host, sizeof(host) - 1) != 0)
		host[0] = '\0';
	fputs(host, stdout);
	fputs(" login: ", stdout);
	// The prompt has no newline to push it out, and the answer is read without stdio.
	fflush(stdout);
}

void close_descriptors_from(int first)
{
#ifdef SYS_close_range
	if (syscall(SYS_close_range, (unsigned)first, ~0U, 0) == 0)
		return;
#endif
	long max = sysconf(_SC_OPEN_MAX);
	// The limit can be unknown (-1) or huge, and closing one by one up to it would take too long.
	if (max < 0 || max > 65536)
		max = 65536;
	for (long fd = first; fd < max; fd++)
		close((int)fd);
}
