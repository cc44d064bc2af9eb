// Start-up and the command loop: options of the command line, the profile
// files, the main catch point, and the way out through the EXIT trap.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "lib/xfuncs.h"
#include "shell/shell.h"

extern char **environ;

namespace shell {

pid_t shell_pid;

// Most ends of a shell process are forked children's: _exit is looked up
// before the first fork (bind_child_calls), so that they call it directly
// rather than each binding it anew.
void (*child_exit)(int);
int subshell_level;
bool command_string_mode;

int command_loop(int top)
{
	int eofs = 0;
	for (;;) {
		mark_guard mark;
		if (job_control_on())
			show_changed_jobs();
		bool interactive = top && opt_on(interactive);
		if (interactive)
			check_mail();
		node *n = parse_command_line(interactive);
		if (n == NODE_EOF) {
			if (!top || eofs >= 50)
				break;
			if (!stopped_jobs_warning()) {
				if (!opt_on(ignoreeof))
					break;
				err_str("\nUse \"exit\" to leave shell.\n");
			}
			eofs++;
			input_clear_eof();
			continue;
		}
		if (n && !opt_on(noexec)) {
			lower_stopped_jobs_warning();
			eofs = 0;
			evaluate_tree(n, 0);
		}
		if (skip_state) {
			int s = skip_state & SKIP_ERREXIT;
			skip_state = 0;
			return s;
		}
	}
	return 0;
}

static void read_profile(const char *path)
{
	if (input_push_file(path, INPUT_PUSH_SOURCE | INPUT_MAY_FAIL) < 0)
		return;
	int r = command_loop(0);
	input_pop();
	if (r & SKIP_ERREXIT)
		exit_shell();
}

// $HOME/.profile: never a .profile planted in whatever directory the
// login shell happens to start in.
static void read_home_profile()
{
	const char *home = lookup_variable("HOME");
	if (!home || !*home)
		return;
	mark_guard mark;
	size_t len = strlen(home);
	char *path = (char *)scratch_alloc(len + sizeof "/.profile");
	memcpy(path, home, len);
	strcpy(path + len, "/.profile");
	read_profile(path);
}

void exit_shell()
{
	int status = exit_status;
	if (trap_text[0]) {
		char *text = trap_text[0];
		trap_text[0] = nullptr;
		try {
			evaluate_string(text, 0);
		} catch (shell_exception &e) {
			if (e.kind == EXC_EXIT)
				status = exit_status;
		}
		free(text);
	}
	flush_all();
	set_job_control(0);
	if (child_exit)
		child_exit(status & 0xff);
	_exit(status & 0xff);
	__builtin_unreachable();
}

// ---------------------------------------------------------------- start-up

// The shell's own set-up and its command line: options, the -c string and
// its $0, or the script, and the positional parameters.
static void set_up(char **argv, int *login, const char **cmdtext)
{
	int command_string = 0;
	// The standard output's buffer from the start, in the shell's own
	// memory: a forked child that prints (echo in $(...) or a pipeline)
	// would otherwise allocate one of its own each time.
	static char out_buffer[BUFSIZ];
	setvbuf(stdout, out_buffer, isatty(1) ? _IOLBF : _IOFBF, sizeof out_buffer);
	shell_pid = getpid();
	input_init();
	signal(SIGCHLD, SIG_DFL);
	variables_init(environ);
	char buf[16];
	snprintf(buf, sizeof buf, "%d", (int)getppid());
	set_variable("PPID", buf, 0);
	working_directory_init();
	shell_name = argv[0];
	if (shell_name[0] == '-')
		*login = 1;
	for (auto &v : option_value)
		v = 2;
	char **ap = argv + 1;
	options_parse(&ap, 1, &command_string, login);
	if (!*ap) {
		if (command_string)
			shell_error("%s requires an argument", "-c");
		option_value[OPT_stdin] = 1;
	}
	if (option_value[OPT_interactive] == 2)
		option_value[OPT_interactive] =
			option_value[OPT_stdin] == 1 && isatty(0) && isatty(1);
	if (option_value[OPT_monitor] == 2)
		option_value[OPT_monitor] = option_value[OPT_interactive];
	for (auto &v : option_value)
		if (v == 2)
			v = 0;
	if (command_string) {
		*cmdtext = *ap++;
		command_string_mode = true;
		if (*ap) {
			shell_name = *ap;
			command_name = *ap;
			ap++;
		}
	} else if (!opt_on(stdin)) {
		const char *script = *ap++;
		input_push_file(script, 0);
		shell_name = script;
		command_name = script;
	}
	set_positional(ap);
	options_changed();
}

// The stages of start-up, in order.  An error or an interrupt in one of
// them sends an interactive shell on to the next; in the options, or in any
// stage of a shell that is not interactive, it ends the shell.
enum startup_state {
	STARTUP_OPTIONS,
	STARTUP_SYSTEM_PROFILE, // /etc/profile of a login shell
	STARTUP_HOME_PROFILE,   // $HOME/.profile of a login shell
	STARTUP_ENV_FILE,       // $ENV of an interactive shell
	STARTUP_COMMAND_STRING, // the -c string
	STARTUP_COMMAND_LOOP,   // standard input, or the script
};

static int run_shell(int argc, char **argv)
{
	(void)argc;
	int state = STARTUP_OPTIONS;
	int login = 0;
	const char *cmdtext = nullptr;
	scratch_mark top_mark;
	scratch_mark_set(&top_mark);
	for (;;) {
		try {
			switch (state) {
			case STARTUP_OPTIONS:
				set_up(argv, &login, &cmdtext);
				state = STARTUP_SYSTEM_PROFILE;
				[[fallthrough]];
			case STARTUP_SYSTEM_PROFILE:
				if (login)
					read_profile("/etc/profile");
				state = STARTUP_HOME_PROFILE;
				[[fallthrough]];
			case STARTUP_HOME_PROFILE:
				if (login)
					read_home_profile();
				state = STARTUP_ENV_FILE;
				[[fallthrough]];
			case STARTUP_ENV_FILE:
				if (opt_on(interactive)) {
					const char *env = lookup_variable("ENV");
					if (env && *env)
						read_profile(env);
				}
				state = STARTUP_COMMAND_STRING;
				[[fallthrough]];
			case STARTUP_COMMAND_STRING:
				if (cmdtext) {
					state = STARTUP_COMMAND_LOOP;
					evaluate_text(cmdtext, 0, !opt_on(stdin));
				}
				state = STARTUP_COMMAND_LOOP;
				[[fallthrough]];
			case STARTUP_COMMAND_LOOP:
				if (opt_on(stdin) || !cmdtext)
					command_loop(1);
				exit_shell();
			}
		} catch (shell_exception &e) {
			skip_state = 0;
			loop_depth = 0;
			input_reset();
			parser_reset();
			redirect_clear(0);
			if (e.kind == EXC_ERROR)
				exit_status = 2;
			if (e.kind == EXC_EXIT || state == STARTUP_OPTIONS ||
				!opt_on(interactive) || subshell_level)
				exit_shell();
			// An interrupted command line ends as a command killed by
			// SIGINT would.
			if (e.kind == EXC_INTERRUPT) {
				err_str("\n");
				exit_status = 128 + SIGINT;
			}
			scratch_mark_release(&top_mark);
			scratch_mark_set(&top_mark);
			interrupt_hold = 0;
			interrupt_pending = 0;
			if (state < STARTUP_COMMAND_LOOP)
				state++;
		}
	}
}

} // namespace shell

// With the dispatch code on the first pages: the shell is the applet
// started most often (every script, every command a daemon runs).
PX_STARTUP_CODE int ash_main(int argc, char **argv)
{
	try {
		return shell::run_shell(argc, argv);
	} catch (...) {
		fflush(stdout);
		_exit(2);
	}
}
