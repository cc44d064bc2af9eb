// init: process 1.  Sets up the console, runs the entries of /etc/inittab
// (or of the built-in table), keeps the respawn and askfirst entries alive,
// reaps orphans, and carries out the halt, power-off, reboot, ctrl-alt-del
// and re-exec requests that arrive as signals.
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "core/applets.h"
#include "init/platform.h"
#include "lib/messages.h"
#include "lib/process.h"
#include "lib/xfuncs.h"

enum : unsigned {
	SYSINIT = 0x01,
	RESPAWN = 0x02,
	ASKFIRST = 0x04,
	WAIT = 0x08,
	ONCE = 0x10,
	CTRLALTDEL = 0x20,
	SHUTDOWN = 0x40,
	RESTART = 0x80,
	// Kinds that init runs to completion before it goes on.
	WAITED_KINDS = SYSINIT | WAIT | CTRLALTDEL | SHUTDOWN | RESTART,
};

struct inittab_entry {
	inittab_entry *next;
	unsigned action;
	int pid;
	char command[256];
	char terminal[32];  // empty: the console init itself uses
};

struct action_name {
	const char *keyword;
	unsigned bit;
};

static const action_name action_names[] = {
	{"sysinit", SYSINIT},
	{"respawn", RESPAWN},
	{"askfirst", ASKFIRST},
	{"wait", WAIT},
	{"once", ONCE},
	{"ctrlaltdel", CTRLALTDEL},
	{"shutdown", SHUTDOWN},
	{"restart", RESTART},
};

// Channels of init_log_message.
enum { L_LOG = 1, L_CONSOLE = 2, L_BOTH = 3 };

static const char inittab_path[] = "/etc/inittab";
static const char snmpd_pid_path[] = "/var/run/snmpd_pid";
static const char shell_specials[] = "~`!$^&*()=|\\{}[];\"'<>?";
static const char askfirst_prompt[] = "\nPlease press Enter to activate this console. ";

static inittab_entry *init_action_list;
static const char *log_device = "/dev/tty5";
static int log_fd = -1;
static volatile sig_atomic_t resume_flag;

static void init_log_message(int channels, const char *fmt, ...) PX_FORMAT(2, 3);

static void init_log_message(int channels, const char *fmt, ...)
{
	char line[128];
	line[0] = '\r';
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(line + 1, sizeof(line) - 2, fmt, ap);
	va_end(ap);
	size_t len = strlen(line);
	line[len++] = '\n';

	if (log_fd < 0) {
		if (!log_device[0]) {
			log_fd = STDERR_FILENO;
		} else {
			log_fd = device_open(log_device, O_WRONLY | O_NONBLOCK | O_NOCTTY);
			if (log_fd < 0) {
				log_fd = -1;
				px_error_msg("can't log to %s", log_device);
				full_write(STDERR_FILENO, line, len);
				return;
			}
			fcntl(log_fd, F_SETFD, FD_CLOEXEC);
		}
	}
	if (channels & L_LOG) {
		full_write(log_fd, line, len);
		if (log_fd == STDERR_FILENO)
			return;
	}
	if (channels & L_CONSOLE)
		full_write(STDERR_FILENO, line, len);
}

// The signals whose handlers change the entry list or end the system.  They
// stay blocked while init itself walks the list, so a handler never frees an
// entry the walk still holds.
static void request_signals(sigset_t *set)
{
	static const int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP};
	sigemptyset(set);
	for (int sig : sigs)
		sigaddset(set, sig);
}

static void block_requests(sigset_t *saved)
{
	sigset_t set;
	request_signals(&set);
	sigprocmask(SIG_BLOCK, &set, saved);
}

static void setup_console()
{
	const char *device = getenv("CONSOLE");
	if (!device)
		device = getenv("console");
	if (device) {
		int fd = device_open(device, O_RDWR | O_NONBLOCK | O_NOCTTY);
		if (fd >= 0) {
			// Non-blocking only so that the open cannot hang on a modem
			// line; the programs that read the console expect it to block.
			fcntl(fd, F_SETFL, O_RDWR);
			dup2(fd, STDIN_FILENO);
			dup2(fd, STDOUT_FILENO);
			dup2(fd, STDERR_FILENO);
			while (fd > 2)
				close(fd--);
		}
	}
	if (px_console_is_serial(STDIN_FILENO)) {
		const char *term = getenv("TERM");
		if (!term || strcmp(term, "linux") == 0)
			putenv(const_cast<char *>("TERM=vt102"));
		log_device = "";
	} else if (!getenv("TERM")) {
		putenv(const_cast<char *>("TERM=linux"));
	}
}

static void set_console_termios()
{
	struct termios tty;
	if (tcgetattr(STDIN_FILENO, &tty) != 0)
		return;
	tty.c_cc[VINTR] = 3;
	tty.c_cc[VQUIT] = 28;
	tty.c_cc[VERASE] = 127;
	tty.c_cc[VKILL] = 21;
	tty.c_cc[VEOF] = 4;
	tty.c_cc[VSTART] = 17;
	tty.c_cc[VSTOP] = 19;
	tty.c_cc[VSUSP] = 26;
	tty.c_iflag = ICRNL | IXON | IXOFF;
	tty.c_oflag = OPOST | ONLCR;
	tty.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
	tty.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	tty.c_line = 0;
	tcsetattr(STDIN_FILENO, TCSANOW, &tty);
}

static void add_inittab_entry(unsigned action, const char *command, const char *terminal)
{
	if (action == ASKFIRST && strcmp(terminal, px_dev_null) == 0)
		return;
	inittab_entry **link = &init_action_list;
	for (inittab_entry *a; (a = *link) != nullptr; link = &a->next) {
		if (strcmp(a->command, command) == 0 && strcmp(a->terminal, terminal) == 0) {
			a->action = action;
			return;
		}
	}
	auto *a = static_cast<inittab_entry *>(xzalloc(sizeof(inittab_entry)));
	safe_strncpy(a->command, command, sizeof(a->command));
	safe_strncpy(a->terminal, terminal, sizeof(a->terminal));
	a->action = action;
	*link = a;
}

static void remove_inittab_entry(inittab_entry *entry)
{
	for (inittab_entry **link = &init_action_list; *link; link = &(*link)->next) {
		if (*link == entry) {
			*link = entry->next;
			free(entry);
			return;
		}
	}
}

static inittab_entry *first_entry(unsigned action)
{
	inittab_entry *a = init_action_list;
	while (a && a->action != action)
		a = a->next;
	return a;
}

// One inittab line "id:runlevels:action:process"; false if it is malformed.
static bool parse_inittab_line(char *line)
{
	char *id = line;
	char *fields[3];
	char *p = line;
	for (char *&field : fields) {
		p = strchr(p, ':');
		if (!p || !p[1])
			return false;
		*p++ = '\0';
		field = p;
	}
	const char *action = fields[1];
	const char *command = fields[2];
	const action_name *kind = nullptr;
	for (const action_name &name : action_names) {
		if (strcmp(name.keyword, action) == 0) {
			kind = &name;
			break;
		}
	}
	if (!kind)
		return false;
	char terminal[32] = "";
	if (*id) {
		if (strncmp(id, "/dev/", 5) == 0)
			id += 5;
		snprintf(terminal, sizeof(terminal), "/dev/%.26s", id);
	}
	add_inittab_entry(kind->bit, command, terminal);
	return true;
}

static void add_builtin_entries()
{
	add_inittab_entry(CTRLALTDEL, "reboot", "");
	add_inittab_entry(SHUTDOWN, "umount -a -r", "");
	add_inittab_entry(RESTART, "init", "");
	add_inittab_entry(ASKFIRST, px_default_login_shell, "");
	add_inittab_entry(ASKFIRST, px_default_login_shell, "/dev/tty2");
	add_inittab_entry(ASKFIRST, px_default_login_shell, "/dev/tty3");
	add_inittab_entry(ASKFIRST, px_default_login_shell, "/dev/tty4");
	add_inittab_entry(SYSINIT, "/etc/init.d/rcS", "");
}

// One line of the file, without its newline: its whole length is returned
// (-1 at the end of the file) and at most size - 1 bytes of it are kept, so a
// line that does not fit is read to its end and its tail never counts as a
// line of its own.  Lengths, not string ends: a NUL byte is part of a line.
static long read_line(FILE *file, char *buf, size_t size)
{
	long len = 0;
	int c;
	while ((c = getc(file)) != EOF && c != '\n') {
		if ((size_t)len < size - 1)
			buf[len] = (char)c;
		len++;
	}
	if (c == EOF && len == 0)
		return -1;
	buf[(size_t)len < size - 1 ? (size_t)len : size - 1] = '\0';
	return len;
}

static void read_inittab()
{
	FILE *file = fopen(inittab_path, "r");
	if (!file) {
		add_builtin_entries();
		return;
	}
	char line[256];
	long len;
	while ((len = read_line(file, line, sizeof(line))) >= 0) {
		size_t kept = (size_t)len < sizeof(line) - 1 ? (size_t)len : sizeof(line) - 1;
		bool over_long = (size_t)len > kept;
		bool holds_nul = memchr(line, '\0', kept) != nullptr;
		const char *start = line + strspn(line, " \t");
		if (*start == '#' || (*start == '\0' && !holds_nul))
			continue;
		char fields[256];
		strcpy(fields, start);
		if (over_long || holds_nul || !parse_inittab_line(fields))
			init_log_message(L_BOTH, "Bad inittab entry: %s", line);
	}
	fclose(file);
}

static void wait_for_pid(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) != pid) {
		if (errno == ECHILD)
			break;
	}
}

static void reset_child_signals()
{
	static const int sigs[] = {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP,
		SIGQUIT, SIGCONT, SIGSTOP, SIGTSTP};
	for (int sig : sigs)
		signal(sig, SIG_DFL);
	// A child started from a handler would otherwise keep the handler's
	// blocked signals, and survive the TERM of a shutdown.
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

static bool attach_terminal(const char *terminal)
{
	if (terminal[0]) {
		int fd = device_open(terminal, O_RDWR);
		if (fd < 0) {
			init_log_message(L_BOTH, "Can't open %s: %s", terminal, strerror(errno));
			return false;
		}
		dup2(fd, STDIN_FILENO);
		dup2(fd, STDOUT_FILENO);
		dup2(fd, STDERR_FILENO);
		if (fd > 2)
			close(fd);
	}
	set_console_termios();
	return true;
}

// In the child of a waited entry: fork again and return in the grandchild.
// The middle process waits for the command, so that init's wait ends only
// when the command has, then gives the terminal back.
static void fork_waiting_middle()
{
	pid_t pid = fork();
	if (pid < 0) {
		init_log_message(L_BOTH, "Can't fork");
		_exit(1);
	}
	if (pid == 0)
		return;
	signal(SIGINT, SIG_IGN);
	signal(SIGTSTP, SIG_IGN);
	signal(SIGQUIT, SIG_IGN);
	signal(SIGCHLD, SIG_DFL);
	wait_for_pid(pid);
	if (tcgetpgrp(STDIN_FILENO) == getpgrp()) {
		pid = fork();
		if (pid < 0) {
			init_log_message(L_BOTH, "Can't fork");
			_exit(1);
		}
		if (pid == 0) {
			setsid();
			ioctl(STDIN_FILENO, TIOCSCTTY, 1);
			_exit(0);
		}
		wait_for_pid(pid);
	}
	_exit(0);
}

[[noreturn]] static void exec_entry(const inittab_entry *a)
{
	reset_child_signals();
	setsid();
	if (!attach_terminal(a->terminal))
		_exit(1);
	if (a->action & WAITED_KINDS)
		fork_waiting_middle();

	char words[sizeof(a->command) + 5];
	char *argv[sizeof(a->command) / 2 + 2];
	if (strpbrk(a->command, shell_specials)) {
		snprintf(words, sizeof(words), "exec %s", a->command);
		argv[0] = const_cast<char *>("/bin/sh");
		argv[1] = const_cast<char *>("-c");
		argv[2] = words;
		argv[3] = nullptr;
	} else {
		strcpy(words, a->command);
		size_t n = 0;
		for (char *w = strtok(words, " \t"); w; w = strtok(nullptr, " \t"))
			argv[n++] = w;
		argv[n] = nullptr;
	}
	const char *program = argv[0] ? argv[0] : "";

	if (program[0] == '-') {
		program++;
		const char *base = strrchr(program, '/');
		base = base ? base + 1 : program;
		char *name = static_cast<char *>(malloc(strlen(base) + 2));
		if (!name) {
			init_log_message(L_BOTH, "%s", px_msg_memory_exhausted);
			argv[0] = const_cast<char *>(program);
		} else {
			name[0] = '-';
			strcpy(name + 1, base);
			argv[0] = name;
		}
		setsid();
		ioctl(STDIN_FILENO, TIOCSCTTY, 0);
	}

	if (a->action == ASKFIRST) {
		full_write(STDOUT_FILENO, askfirst_prompt, sizeof(askfirst_prompt) - 1);
		char c;
		while (safe_read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
		}
	}

	init_log_message(L_LOG, "starting pid %d, tty '%s': '%s'", (int)getpid(), a->terminal, program);
	execvp(program, argv);
	init_log_message(L_BOTH, "Cannot run '%s': %s", program, strerror(errno));
	_exit(255);
}

static pid_t start_entry(const inittab_entry *a)
{
	sigset_t chld, saved;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, &saved);
	pid_t pid = fork();
	sigprocmask(SIG_SETMASK, &saved, nullptr);
	if (pid == 0)
		exec_entry(a);
	return pid;
}

static bool terminal_usable(const inittab_entry *a)
{
	return !a->terminal[0] || access(a->terminal, R_OK | W_OK) == 0;
}

static void run_entries(unsigned action)
{
	sigset_t saved;
	block_requests(&saved);
	if (action & (RESPAWN | ASKFIRST)) {
		for (inittab_entry *a = init_action_list, *next; a; a = next) {
			next = a->next;
			if (a->action != action)
				continue;
			if (!terminal_usable(a)) {
				remove_inittab_entry(a);
				continue;
			}
			if (a->pid == 0) {
				pid_t pid = start_entry(a);
				// A failed fork is tried again in the next pass.
				if (pid > 0)
					a->pid = pid;
			}
		}
	} else {
		// Each entry leaves the list when it is started.  While init waits
		// for it the caller's signal mask is back in force, and a handler
		// may change the list, so the walk starts again from the head.
		inittab_entry *a;
		while ((a = first_entry(action)) != nullptr) {
			if (!terminal_usable(a)) {
				remove_inittab_entry(a);
				continue;
			}
			pid_t pid = start_entry(a);
			remove_inittab_entry(a);
			if (action != ONCE && pid > 0) {
				sigprocmask(SIG_SETMASK, &saved, nullptr);
				wait_for_pid(pid);
				block_requests(nullptr);
			}
		}
	}
	sigprocmask(SIG_SETMASK, &saved, nullptr);
}

static void reboot_via_child(int code)
{
	pid_t pid = vfork();
	if (pid == 0) {
		px_reboot(code);
		_exit(0);
	}
	if (pid > 0)
		wait_for_pid(pid);
}

// The SNMP agent announces the shutdown when it gets SIGUSR2.
static void SendSingleToSnmpd()
{
	FILE *file = fopen(snmpd_pid_path, "r");
	if (file) {
		int pid = 0;
		if (fscanf(file, "%d", &pid) != 1)
			pid = 0;
		fclose(file);
		// A stale file naming init itself would leave a power-off request
		// pending behind the blocked signals.
		if (pid > 1 && pid != getpid())
			kill(pid, SIGUSR2);
	}
	sleep(2);
}

static const int shutdown_blocked[] = {SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2,
	SIGINT, SIGTERM, SIGCONT, SIGSTOP, SIGTSTP};

static void shutdown_signals(int how)
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : shutdown_blocked)
		sigaddset(&set, sig);
	sigprocmask(how, &set, nullptr);
}

static void kill_all_processes(const char *name, int sig)
{
	init_log_message(L_BOTH, "Sending SIG%s to all processes", name);
	px_kill_all(sig);
	sync();
	sleep(1);
}

static void prepare_shutdown()
{
	run_entries(SHUTDOWN);
	shutdown_signals(SIG_BLOCK);
	init_log_message(L_CONSOLE, "FILE:%s LINE:%d", "init/init", 622);
	SendSingleToSnmpd();
	init_log_message(L_BOTH, "The system is going down NOW!");
	reboot_via_child(RB_ENABLE_CAD);
	kill_all_processes("TERM", SIGTERM);
	kill_all_processes("KILL", SIGKILL);
}

[[noreturn]] static void sleep_forever()
{
	for (;;)
		sleep(1);
}

[[noreturn]] static void halt_signal(int sig)
{
	prepare_shutdown();
	const char *word = "halt";
	int code = RB_HALT_SYSTEM;
	if (sig == SIGTERM) {
		word = "reboot";
		code = RB_AUTOBOOT;
	} else if (sig == SIGUSR2) {
		word = "poweroff";
		code = RB_POWER_OFF;
	}
	init_log_message(L_BOTH, "Requesting system %s", word);
	sleep(2);
	reboot_via_child(code);
	sleep_forever();
}

static void exec_signal(int)
{
	inittab_entry *a = first_entry(RESTART);
	if (!a)
		return;
	prepare_shutdown();
	shutdown_signals(SIG_UNBLOCK);
	if (!attach_terminal(a->terminal))
		halt_signal(SIGUSR1);
	execlp(a->command, a->command, (char *)nullptr);
	init_log_message(L_BOTH, "Cannot run '%s': %s", a->command, strerror(errno));
	sleep(2);
	reboot_via_child(RB_HALT_SYSTEM);
	sleep_forever();
}

static void ctrlaltdel_signal(int)
{
	run_entries(CTRLALTDEL);
}

static void reload_signal(int)
{
	init_log_message(L_LOG, "reloading /etc/inittab");
	for (inittab_entry *a = init_action_list; a; a = a->next)
		a->action = ONCE;
	read_inittab();
	for (inittab_entry *a = init_action_list, *next; a; a = next) {
		next = a->next;
		if ((a->action & (SYSINIT | WAIT | ONCE)) && a->pid == 0)
			remove_inittab_entry(a);
	}
	run_entries(RESPAWN);
}

static void stop_signal(int)
{
	int saved_errno = errno;
	resume_flag = 0;
	while (!resume_flag)
		pause();
	resume_flag = 0;
	errno = saved_errno;
}

static void cont_signal(int)
{
	resume_flag = 1;
}

// A whole second even when a request signal cuts it short, so that a
// command that fails at once is not restarted faster.
static void sleep_one_second()
{
	struct timespec left = {1, 0};
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

static void install_handler(int sig, void (*handler)(int))
{
	struct sigaction sa = {};
	sa.sa_handler = handler;
	// The other requests wait until this one is done; SIGCONT stays open so
	// that a suspension can end.
	request_signals(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
}

static void mark_exited(pid_t pid)
{
	for (inittab_entry *a = init_action_list; a; a = a->next) {
		if (a->pid == pid) {
			a->pid = 0;
			init_log_message(L_LOG, "process '%s' (pid %d) exited. Scheduling it for restart.",
				a->command, (int)pid);
		}
	}
}

int init_main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "-q") == 0)
		return kill(1, SIGHUP);
	if (getpid() != 1 && !strstr(applet_name, "linuxrc"))
		px_show_usage();
	// Set only now: a usage error must not keep the caller waiting.
	die_sleep = 2592000;

	install_handler(SIGHUP, exec_signal);
	install_handler(SIGQUIT, exec_signal);
	install_handler(SIGUSR1, halt_signal);
	install_handler(SIGUSR2, halt_signal);
	install_handler(SIGTERM, halt_signal);
	install_handler(SIGINT, ctrlaltdel_signal);
	install_handler(SIGCONT, cont_signal);
	install_handler(SIGSTOP, stop_signal);
	install_handler(SIGTSTP, stop_signal);

	reboot_via_child(RB_DISABLE_CAD);

	setup_console();
	set_console_termios();
	if (chdir("/") != 0) {
		// Nothing better to do: the entries run wherever init was started.
	}
	setsid();

	putenv(const_cast<char *>("HOME=/"));
	putenv(const_cast<char *>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
	putenv(const_cast<char *>("SHELL=/bin/sh"));
	putenv(const_cast<char *>("USER=root"));
	if (argc > 1)
		setenv("RUNLEVEL", argv[1], 1);

	init_log_message(L_LOG, "init started: %s", px_msg_full_version);

	if (argc < 2 || (strcmp(argv[1], "single") != 0 && strcmp(argv[1], "-s") != 0 &&
			    strcmp(argv[1], "1") != 0))
		read_inittab();
	else
		add_inittab_entry(RESPAWN, px_default_login_shell, "");

	size_t len = strlen(argv[0]);
	memset(argv[0], 0, len);
	memcpy(argv[0], "init", len < 4 ? len : 4);
	for (int i = 1; i < argc; i++)
		memset(argv[i], 0, strlen(argv[i]));

	run_entries(SYSINIT);
	run_entries(WAIT);
	run_entries(ONCE);

	install_handler(SIGHUP, reload_signal);

	for (;;) {
		run_entries(RESPAWN);
		run_entries(ASKFIRST);
		sleep_one_second();
		int status;
		pid_t pid = wait(&status);
		if (pid <= 0)
			continue;
		sigset_t saved;
		block_requests(&saved);
		do
			mark_exited(pid);
		while ((pid = waitpid(-1, &status, WNOHANG)) > 0);
		sigprocmask(SIG_SETMASK, &saved, nullptr);
	}
}
