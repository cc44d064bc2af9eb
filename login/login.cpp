// login: asks for a user name and password on its terminal, checks them
// against /etc/passwd and /etc/shadow, and becomes the user's login shell.
#include <sys/stat.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <syslog.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/process.h"
#include "lib/xfuncs.h"
#include "login/login_support.h"

// Signs a user in on the terminal and replaces this process with the user's shell. login_main sets
// one alarm for the whole dialogue, then loops over name and password until the user is accepted
// or three tries have failed. After that come the nologin check, the terminal's change of owner,
// the identity change, the environment and the shell. That order matters: the terminal is handed
// over while the process still has its privileges, and the home directory is entered with the
// user's own.
static constexpr const char login_opts[] = "f:h:p";
enum { LOGIN_TIMEOUT = 60, LOGIN_ATTEMPTS = 3, USERNAME_SIZE = 32 };

// A timed-out login is a failed one: the caller sees a failure status.
static void login_timeout_handler(int)
{
	static const char msg[] = "\r\nLogin timed out after 60 seconds\r\n";
	ndelay_on(STDOUT_FILENO);
	ndelay_on(STDERR_FILENO);
	// Inside a signal handler stdio and exit are not usable, hence write and _exit.
	ssize_t ignored = write(STDOUT_FILENO, msg, sizeof(msg) - 1);
	(void)ignored;
	_exit(1);
}

static unsigned char read_char_or_exit()
{
	unsigned char c;
	if (read(STDIN_FILENO, &c, 1) != 1)
		exit(1);
	return c;
}

static void login_read_username(char name[USERNAME_SIZE])
{
	int empty_lines = 0;
	print_login_prompt();
	unsigned char c;
	for (;;) {
		c = read_char_or_exit();
		if (c == '\n') {
			// The tenth empty line ends the login, so a line that sends only newlines is not
			// prompted for ever.
			if (++empty_lines >= 10)
				exit(1);
			print_login_prompt();
			continue;
		}
		if (!isspace(c))
			break;
	}
	name[0] = (char)c;
	size_t len = 1;
	while ((c = read_char_or_exit()) != '\n') {
		// A name may have 30 bytes; a 31st ends the login instead of being cut off.
		if (len >= USERNAME_SIZE - 2)
			exit(1);
		name[len++] = (char)c;
	}
	name[len] = '\0';
	size_t end = 0;
	// The name ends at the first blank or control character, so "bob\r" becomes "bob".
	while (name[end] && isgraph((unsigned char)name[end]))
		end++;
	name[end] = '\0';
}

static bool securetty_allows(const char *short_tty)
{
	FILE *fp = fopen(px_path_securetty_file, "r");
	// No file means no restriction on the terminals root may use.
	if (!fp)
		return true;
	char line[4096];
	bool allowed = false;
	while (!allowed && fgets(line, sizeof(line), fp)) {
		size_t len = strlen(line);
		while (len && isspace((unsigned char)line[len - 1]))
			line[--len] = '\0';
		if (len && line[0] != '#' && strcmp(line, short_tty) == 0)
			allowed = true;
	}
	fclose(fp);
	return allowed;
}

static void check_nologin(bool is_root)
{
	if (access(px_path_nologin_file, F_OK) != 0)
		return;
	if (FILE *fp = fopen(px_path_nologin_file, "r")) {
		int c;
		while ((c = getc(fp)) != EOF) {
			if (c == '\n')
				putchar('\r');
			putchar(c);
		}
		fflush(stdout);
		fclose(fp);
	} else {
		puts("\r\nSystem closed for routine maintenance\r");
	}
	// Root is shown the notice too, but goes on.
	if (!is_root)
		exit(1);
	puts("\r\n[Disconnect bypassed -- root login allowed.]\r");
}

static void show_motd()
{
	int fd = open(px_path_motd_file, O_RDONLY);
	if (fd >= 0) {
		// The copy writes straight to the descriptor, so text still held by stdio has to go out
		// first to keep its place.
		fflush(stdout);
		px_copyfd_eof(fd, STDOUT_FILENO);
		close(fd);
	}
}

int login_main(int argc, char **argv)
{
	(void)argc;
	uid_t real_uid = getuid();
	signal(SIGALRM, login_timeout_handler);
	alarm(LOGIN_TIMEOUT);
	px_daemonize_or_rexec(DETACH_STDIO_ONLY | DETACH_CLOSE_FDS);

	char *opt_user = nullptr, *opt_host = nullptr;
	uint32_t opts = getopt32(argc, argv, login_opts, &opt_user, &opt_host);
	argv += optind;
	char username[USERNAME_SIZE] = "";
	// -f skips the password only for root, and only on the first attempt.
	bool preauthenticated = false;
	if (opts & opt_bit(login_opts, 'f')) {
		if (real_uid != 0)
			px_error_msg_and_die("-f is for root only");
		safe_strncpy(username, opt_user, sizeof(username));
		preauthenticated = true;
	}
	if (argv[0])
		safe_strncpy(username, argv[0], sizeof(username));

	if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO))
		return 1;
	char full_tty[32] = "UNKNOWN";
	if (const char *tty = ttyname(STDIN_FILENO))
		safe_strncpy(full_tty, tty, sizeof(full_tty));
	// "/dev/pts/3" becomes "pts/3", the form compared with the lines of the securetty file.
	const char *short_tty = strncmp(full_tty, "/dev/", 5) == 0 ? full_tty + 5 : full_tty;
	// The precision limits keep the longest text at 314 characters: 100 for the terminal, 200 for
	// the host and 14 around them.
	char fromhost[512];
	if (opt_host)
		snprintf(fromhost, sizeof(fromhost), " on '%.100s' from '%.200s'", short_tty, opt_host);
	else
		snprintf(fromhost, sizeof(fromhost), " on '%.100s'", short_tty);
	openlog(applet_name, LOG_PID | LOG_CONS | LOG_NOWAIT, LOG_AUTH);

	struct passwd *pw;
	for (int failures = 0;;) {
		if (!username[0])
			login_read_username(username);
		pw = getpwnam(username);
		bool ok = false;
		if (pw) {
			// A locked account stays locked with -f too, and whether the
			// lock is in the password field or in the shadow entry.
			bool locked = password_hash_locked(pw->pw_passwd) ||
				password_hash_locked(stored_password_hash(pw, false));
			if (locked) {
				// Prompts and hashes as for an unknown name, then fails. The getpwnam call inside
				// may overwrite what pw points to, so pw must not be used again before the next
				// lookup.
				if (!preauthenticated)
					correct_password(nullptr);
			} else if (preauthenticated) {
				ok = true;
			} else if (pw->pw_uid != 0 || securetty_allows(short_tty)) {
				ok = correct_password(pw);
			}
		} else {
			// People sometimes type their password at the name prompt; replacing an unknown name
			// keeps it out of the log line below.
			strcpy(username, "UNKNOWN");
			correct_password(nullptr);
		}
		if (ok)
			break;
		px_do_delay(3);
		puts("Login incorrect");
		if (++failures == LOGIN_ATTEMPTS) {
			syslog(LOG_WARNING, "invalid password for '%s'%s", username, fromhost);
			return 1;
		}
		// An empty name makes the next round prompt for one, whether the last came from the
		// command line or the terminal.
		username[0] = '\0';
		preauthenticated = false;
	}
	// The time limit covers the dialogue only and must not run on into the session.
	alarm(0);
	check_nologin(pw->pw_uid == 0);
	// Gives the user the terminal and shuts out other users. A failure is reported but does not
	// stop the login.
	if (fchown(STDIN_FILENO, pw->pw_uid, pw->pw_gid) != 0 || fchmod(STDIN_FILENO, 0600) != 0)
		px_perror_msg("%s", full_tty);
	change_identity(pw);
	const char *shell = pw->pw_shell && pw->pw_shell[0] ? pw->pw_shell : "/bin/sh";
	setup_environment(shell, 1, 1, pw);
	show_motd();
	if (pw->pw_uid == 0)
		syslog(LOG_INFO, "root login%s", fromhost);
	signal(SIGALRM, SIG_DFL);
	// An ignored signal would stay ignored across exec, so the defaults are set before the shell
	// starts.
	signal(SIGINT, SIG_DFL);
	run_shell(shell, 1, nullptr, nullptr);
}
