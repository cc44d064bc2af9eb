// Jobs: making jobs, forking, waiting and exit statuses; job control on a
// terminal (process groups, terminal ownership, stop and continue) and the
// job reports; signal dispositions and traps; the job built-ins.
#include <dlfcn.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/process.h"
#include "shell/shell.h"

namespace shell {

struct process_record {
	pid_t pid;
	int status; // wait status, -1 while running
	char *cmd;  // heap text, or empty_text
};

enum { JOB_RUNNING, JOB_STOPPED, JOB_DONE };

struct job {
	process_record single;
	process_record *procs;
	int stop_status; // the wait status that stopped it
	unsigned nprocs;
	unsigned char state;
	bool interrupted; // its last process died of SIGINT
	bool jobctl;      // created under job control: it has its own process group
	bool waited;
	bool used;
	bool changed; // changed since last reported
	job *prev_job; // next in "current job" order
	unsigned long serial;
};

enum { SHOW_PGID = 1, SHOW_PID = 4, SHOW_CHANGED = 8 };
enum { CUR_DELETE, CUR_RUNNING, CUR_STOPPED };

// Done background jobs nobody waits for are kept only up to this count when
// job control is off (nothing reports and frees them then), so a
// long-running script that starts background work does not grow forever.
enum { MAX_UNWAITED_DONE = 32 };

static char empty_text[] = "";
// Records stay where they are when the table grows: job pointers held
// across make_job and the current-job links remain valid.
static job **job_table;
static int job_count;
static job *cur_job;
static unsigned long job_serial;
static int nojob_children;
static bool jobctl;
static int tty_fd = -1;
static pid_t initial_tty_pgrp;
static int stopped_warning;
pid_t background_pid;
bool background_pid_set;
extern bool command_string_mode;

bool job_control_on()
{
	return jobctl;
}

static int job_number(const job *jp)
{
	for (int i = 0; i < job_count; i++)
		if (job_table[i] == jp)
			return i + 1;
	return 0;
}

static pid_t job_pgrp(const job *jp)
{
	return jp->procs[0].pid;
}

// Stopped jobs stay in front of running ones; the head is %+.
static void set_current_job(job *jp, int mode)
{
	job **pp = &cur_job;
	while (*pp && *pp != jp)
		pp = &(*pp)->prev_job;
	if (*pp)
		*pp = jp->prev_job;
	if (mode == CUR_DELETE)
		return;
	pp = &cur_job;
	if (mode == CUR_RUNNING)
		while (*pp && (*pp)->state == JOB_STOPPED)
			pp = &(*pp)->prev_job;
	jp->prev_job = *pp;
	*pp = jp;
}

static void free_job(job *jp)
{
	hold_guard hold;
	for (unsigned k = 0; k < jp->nprocs; k++)
		if (jp->procs[k].cmd != empty_text)
			free(jp->procs[k].cmd);
	if (jp->procs != &jp->single)
		free(jp->procs);
	jp->procs = nullptr;
	jp->nprocs = 0;
	jp->used = false;
	set_current_job(jp, CUR_DELETE);
	hold.release();
}

static bool is_background_pid_job(const job *jp)
{
	return background_pid_set && jp->nprocs > 0 &&
		jp->procs[jp->nprocs - 1].pid == background_pid;
}

static pid_t wait_one(bool block, job *waited_for);

// The oldest of the done jobs nobody waited for (other than $!'s and
// `keep`), and how many there are.
static job *oldest_unwaited_done(const job *keep, int *count)
{
	job *oldest = nullptr;
	*count = 0;
	for (int i = 0; i < job_count; i++) {
		job *j = job_table[i];
		if (!j->used || j->state != JOB_DONE || j->waited || j == keep ||
			is_background_pid_job(j))
			continue;
		++*count;
		if (!oldest || j->serial < oldest->serial)
			oldest = j;
	}
	return oldest;
}

// A free record: an unused one, a done job already waited for (job control
// off), or the oldest of too many done jobs nobody waited for.
static job *find_free_job()
{
	for (int i = 0; i < job_count; i++) {
		job *j = job_table[i];
		if (!j->used)
			return j;
		if (!jobctl && j->state == JOB_DONE && j->waited) {
			free_job(j);
			return j;
		}
	}
	if (jobctl)
		return nullptr;
	int done_unwaited;
	job *oldest = oldest_unwaited_done(nullptr, &done_unwaited);
	if (done_unwaited >= MAX_UNWAITED_DONE) {
		free_job(oldest);
		return oldest;
	}
	return nullptr;
}

job *make_job(node *, int process_count)
{
	hold_guard hold;
	job *jp = find_free_job();
	// Without job control finished children are only reaped while the
	// shell waits: collect them before the table grows.
	if (!jp && !jobctl && job_count >= MAX_UNWAITED_DONE) {
		while (wait_one(false, nullptr) > 0)
			;
		jp = find_free_job();
	}
	if (!jp) {
		if (job_count % 4 == 0)
			job_table = (job **)heap_realloc(job_table, (job_count + 4) * sizeof(job *));
		jp = (job *)heap_alloc(sizeof(job));
		job_table[job_count++] = jp;
	}
	memset(jp, 0, sizeof *jp);
	jp->used = true;
	jp->jobctl = jobctl;
	jp->serial = ++job_serial;
	jp->prev_job = cur_job;
	cur_job = jp;
	jp->procs = process_count > 1
		? (process_record *)heap_alloc(process_count * sizeof(process_record))
		: &jp->single;
	hold.release();
	return jp;
}

static void free_all_jobs()
{
	for (int i = 0; i < job_count; i++)
		if (job_table[i]->used)
			free_job(job_table[i]);
}

// Library calls that forked children make and the shell itself may never
// have made: made once, harmlessly, before the first fork, so that they are
// bound in the shell rather than looked up again in every child (which
// also copies the linker's pages, only to exit).
static void bind_child_calls()
{
	static bool done;
	if (done)
		return;
	done = true;
	int saved = errno;
	(void)!dup2(-1, -1);
	(void)!write(-1, nullptr, 0);
	char *none[] = {nullptr};
	execve("", none, none);
	// _exit cannot be called for it: its address is looked up instead.
	child_exit = (void (*)(int))dlsym(RTLD_DEFAULT, "_exit");
	errno = saved;
}

pid_t fork_shell(job *jp, node *n, int mode)
{
	flush_all();
	bind_child_calls();
	pid_t pid = fork();
	if (pid < 0) {
		if (jp)
			free_job(jp);
		shell_error("cannot fork");
	}
	if (pid == 0) {
		bool was_top = subshell_level == 0;
		subshell_level++;
		input_close_script();
		clear_traps();
		// The child has no job control of its own.
		jobctl = false;
		if (mode != FORK_NO_JOB && jp && jp->jobctl && was_top) {
			pid_t pgrp = jp->nprocs == 0 ? getpid() : job_pgrp(jp);
			setpgid(0, pgrp);
			if (mode == FORK_FOREGROUND && tcsetpgrp(tty_fd, pgrp) < 0)
				shell_error("cannot set tty process group (%m)");
			set_signal_disposition(SIGTSTP);
			set_signal_disposition(SIGTTOU);
		} else if (mode == FORK_BACKGROUND) {
			ignore_signal(SIGINT);
			ignore_signal(SIGQUIT);
			if (jp && jp->nprocs == 0) {
				close(0);
				if (open(px_dev_null, O_RDONLY) != 0)
					shell_error("can't open %s", px_dev_null);
			}
		}
		if (was_top && opt_on(interactive)) {
			set_signal_disposition(SIGINT);
			set_signal_disposition(SIGQUIT);
			set_signal_disposition(SIGTERM);
		}
		free_all_jobs();
		nojob_children = 0;
		px_echo_hold(false);
		return 0;
	}
	if (!jp) {
		while (nojob_children > 0 && wait_one(false, nullptr) > 0)
			;
		nojob_children++;
	}
	if (mode != FORK_NO_JOB && jp && jp->jobctl) {
		// Both sides set the group: whichever runs first, the job's
		// processes are in it before anyone signals it.
		setpgid(pid, jp->nprocs == 0 ? pid : job_pgrp(jp));
	}
	if (mode == FORK_BACKGROUND) {
		background_pid = pid;
		background_pid_set = true;
		if (jp)
			set_current_job(jp, CUR_RUNNING);
	}
	if (jp) {
		// A command substitution's job is never listed, and its caller may
		// be in the middle of a word on the scratch stack.
		char *text = jp->jobctl && n && mode != FORK_NO_JOB ? command_text(n) : empty_text;
		process_record *pr = &jp->procs[jp->nprocs++];
		pr->pid = pid;
		pr->status = -1;
		pr->cmd = text;
	}
	return pid;
}

// A foreground process started without forking the shell while job control
// is off (see spawn_program): recorded as fork_shell records its child.
void job_add_spawned(job *jp, pid_t pid)
{
	process_record *pr = &jp->procs[jp->nprocs++];
	pr->pid = pid;
	pr->status = -1;
	pr->cmd = empty_text;
}

// ---------------------------------------------------------------- waiting

// "Done", a signal's text, or nothing; in signal-only form (a foreground
// job) nothing for a normal exit, SIGINT, SIGPIPE and stops.
static void status_text(int st, bool signal_only, char *buf, size_t size)
{
	buf[0] = '\0';
	if (WIFSTOPPED(st) || WIFSIGNALED(st)) {
		int sig = WIFSTOPPED(st) ? WSTOPSIG(st) : WTERMSIG(st);
		if (signal_only && (WIFSTOPPED(st) || sig == SIGINT || sig == SIGPIPE))
			return;
		snprintf(buf, size, "%.32s%s", strsignal(sig),
			WIFSIGNALED(st) && WCOREDUMP(st) ? " (core dumped)" : "");
		return;
	}
	if (signal_only)
		return;
	int code = WEXITSTATUS(st);
	if (code)
		snprintf(buf, size, "Done(%d)", code);
	else
		snprintf(buf, size, "Done");
}

static int new_job_state(job *jp)
{
	int state = JOB_DONE;
	for (unsigned k = 0; k < jp->nprocs; k++) {
		int st = jp->procs[k].status;
		if (st == -1)
			return JOB_RUNNING;
		if (WIFSTOPPED(st)) {
			jp->stop_status = st;
			state = JOB_STOPPED;
		}
	}
	return state;
}

// Reaps one child; returns its pid, 0 or -1 when nothing was reaped.
static pid_t wait_one(bool block, job *waited_for)
{
	int st;
	pid_t pid;
	int flags = (block ? 0 : WNOHANG) | (jobctl ? WUNTRACED : 0);
	for (;;) {
		pid = waitpid(-1, &st, flags);
		if (pid < 0 && errno == EINTR) {
			check_interrupt();
			if (waiting_for_signal && pending_signal)
				shell_raise(EXC_SIGNAL);
			continue;
		}
		break;
	}
	if (pid <= 0)
		return pid;
	hold_guard hold;
	job *found = nullptr;
	for (int i = job_count - 1; i >= 0 && !found; i--) {
		job *j = job_table[i];
		if (!j->used || j->state == JOB_DONE)
			continue;
		for (unsigned k = 0; k < j->nprocs; k++) {
			if (j->procs[k].pid == pid) {
				j->procs[k].status = st;
				found = j;
				break;
			}
		}
	}
	if (!found) {
		if (!WIFSTOPPED(st) && nojob_children > 0)
			nojob_children--;
	} else {
		int old = found->state;
		found->state = (unsigned char)new_job_state(found);
		// Without job control nothing reports finished jobs: keep the
		// bound as each one finishes, not only when the next one starts.
		int done_unwaited;
		if (!jobctl && found->state == JOB_DONE) {
			job *oldest = oldest_unwaited_done(found, &done_unwaited);
			if (done_unwaited >= MAX_UNWAITED_DONE)
				free_job(oldest);
		}
		// A stopped job whose processes die one by one stays stopped
		// until the last one goes: report each change of state once.
		if (found->state != JOB_RUNNING && found->state != old) {
			found->changed = true;
			if (found->state == JOB_STOPPED && old != JOB_STOPPED)
				set_current_job(found, CUR_STOPPED);
		}
		if (found == waited_for && found->state != JOB_RUNNING && old == JOB_RUNNING) {
			char text[64];
			status_text(found->state == JOB_STOPPED ? found->stop_status
				: found->procs[found->nprocs - 1].status, true, text, sizeof text);
			if (text[0]) {
				err_str(text);
				err_str("\n");
			}
		}
	}
	hold.release();
	return pid;
}

static int job_status(job *jp)
{
	if (jp->nprocs == 0)
		return 0;
	int st = jp->state == JOB_STOPPED ? jp->stop_status : jp->procs[jp->nprocs - 1].status;
	if (st == -1)
		return 0;
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSTOPPED(st))
		return 128 + WSTOPSIG(st);
	if (WTERMSIG(st) == SIGINT)
		jp->interrupted = true;
	return 128 + WTERMSIG(st);
}

// Blocks until the job is no longer running, except when no child is left
// to wait for (the job's processes were reaped elsewhere).
static void wait_while_running(job *jp, job *report)
{
	while (jp->state == JOB_RUNNING)
		if (wait_one(true, report) < 0 && errno == ECHILD)
			break;
}

int wait_for_job(job *jp)
{
	jp->state = (unsigned char)new_job_state(jp);
	wait_while_running(jp, jp);
	int status = job_status(jp);
	if (jp->jobctl && jobctl) {
		tcsetpgrp(tty_fd, getpgrp());
		if (jp->interrupted)
			raise(SIGINT);
	}
	if (jp->state == JOB_DONE)
		free_job(jp);
	return status;
}

// ---------------------------------------------------------------- reports

static void show_job(FILE *out, job *jp, int mode)
{
	if (mode & SHOW_PGID) {
		fprintf(out, "%d\n", (int)jp->procs[0].pid);
		fflush(out);
		return;
	}
	hold_guard hold;
	char line[128];
	int num = job_number(jp);
	int len = snprintf(line, sizeof line, "[%d]   ", num);
	int field = len;
	if (jp == cur_job)
		line[len - 2] = '+';
	else if (cur_job && jp == cur_job->prev_job)
		line[len - 2] = '-';
	if (mode & SHOW_PID)
		len += snprintf(line + len, sizeof line - len, "%d ", (int)jp->procs[0].pid);
	if (jp->state == JOB_RUNNING)
		snprintf(line + len, sizeof line - len, "Running");
	else
		status_text(jp->state == JOB_STOPPED ? jp->stop_status
			: jp->procs[jp->nprocs - 1].status, false, line + len, sizeof line - len);
	len = (int)strlen(line);
	fprintf(out, "%s%*c%s", line, len < 33 ? 33 - len : 1, ' ', jp->procs[0].cmd);
	for (unsigned k = 1; k < jp->nprocs; k++) {
		if (mode & SHOW_PID) {
			int pidlen = snprintf(line, sizeof line, "%d ", (int)jp->procs[k].pid);
			fprintf(out, " |\n%*c%s", field, ' ', line);
			len = field + pidlen;
			fprintf(out, "%*c%s", len < 33 ? 33 - len : 1, ' ', jp->procs[k].cmd);
		} else {
			fprintf(out, " | %s", jp->procs[k].cmd);
		}
	}
	fputc('\n', out);
	fflush(out);
	jp->changed = false;
	if (jp->state == JOB_DONE)
		free_job(jp);
	hold.release();
}

static void show_jobs(FILE *out, int mode)
{
	while (wait_one(false, nullptr) > 0)
		;
	for (job *jp = cur_job, *next; jp; jp = next) {
		next = jp->prev_job;
		if (jp->nprocs == 0 || ((mode & SHOW_CHANGED) && !jp->changed))
			continue;
		show_job(out, jp, mode);
	}
}

void show_changed_jobs()
{
	show_jobs(stderr, SHOW_CHANGED);
}

int stopped_jobs_warning()
{
	if (stopped_warning == 0 && cur_job && cur_job->state == JOB_STOPPED) {
		err_str("You have stopped jobs.\n");
		stopped_warning = 2;
		return 1;
	}
	return 0;
}

void lower_stopped_jobs_warning()
{
	stopped_warning = stopped_warning == 2 ? 1 : 0;
}

// ---------------------------------------------------------------- job specifications

static bool all_digits(const char *s)
{
	if (!*s)
		return false;
	for (; *s; s++)
		if (*s < '0' || *s > '9')
			return false;
	return true;
}

static job *find_job(const char *name, bool need_jobctl)
{
	job *jp = nullptr;
	if (!name)
		name = "%%";
	if (name[0] != '%')
		shell_error("No such job: %s", name);
	if (!name[1] || ((name[1] == '%' || name[1] == '+') && !name[2])) {
		jp = cur_job;
		if (!jp)
			shell_error("No current job");
	} else if (name[1] == '-' && !name[2]) {
		jp = cur_job ? cur_job->prev_job : nullptr;
		if (!jp)
			shell_error("No previous job");
	} else if (all_digits(name + 1) && strlen(name + 1) < 10 && atoi(name + 1) >= 1 &&
		atoi(name + 1) <= job_count) {
		jp = job_table[atoi(name + 1) - 1];
		if (!jp->used || jp->nprocs == 0)
			shell_error("No such job: %s", name);
	} else {
		bool contains = name[1] == '?';
		const char *text = name + 1 + contains;
		for (job *j = cur_job; j; j = j->prev_job) {
			if (j->nprocs == 0)
				continue;
			const char *cmd = j->procs[0].cmd;
			if (contains ? !strstr(cmd, text) : strncmp(cmd, text, strlen(text)) != 0)
				continue;
			if (jp)
				shell_error("%s: ambiguous", name);
			jp = j;
		}
		if (!jp)
			shell_error("No such job: %s", name);
	}
	if (need_jobctl && !jp->jobctl)
		shell_error("job %s not created under job control", name);
	return jp;
}

// ---------------------------------------------------------------- fg, bg, jobs, wait, kill

static int restart_job(job *jp, int mode)
{
	hold_guard hold;
	int status = 0;
	if (jp->state != JOB_DONE) {
		jp->state = JOB_RUNNING;
		pid_t pgrp = job_pgrp(jp);
		if (mode == FORK_FOREGROUND)
			tcsetpgrp(tty_fd, pgrp);
		killpg(pgrp, SIGCONT);
		for (unsigned k = 0; k < jp->nprocs; k++)
			if (jp->procs[k].status != -1 && WIFSTOPPED(jp->procs[k].status))
				jp->procs[k].status = -1;
	}
	if (mode == FORK_FOREGROUND)
		status = wait_for_job(jp);
	hold.release();
	return status;
}

int builtin_fg(int, char **argv)
{
	bool fg = argv[0][0] == 'f';
	builtin_next_option("");
	char **ap = builtin_argptr;
	int status = 0;
	do {
		job *jp = find_job(*ap, true);
		if (!fg) {
			set_current_job(jp, CUR_RUNNING);
			out_printf("[%d] ", job_number(jp));
		}
		out_str(jp->procs[0].cmd);
		for (unsigned k = 1; k < jp->nprocs; k++)
			out_printf(" | %s", jp->procs[k].cmd);
		out_str("\n");
		flush_all();
		status = restart_job(jp, fg ? FORK_FOREGROUND : FORK_BACKGROUND);
	} while (*ap && *++ap);
	return status;
}

int builtin_bg(int argc, char **argv)
{
	return builtin_fg(argc, argv);
}

int builtin_jobs(int, char **)
{
	int mode = 0;
	int c;
	while ((c = builtin_next_option("lp")) != 0)
		mode = c == 'l' ? SHOW_PID : SHOW_PGID;
	char **ap = builtin_argptr;
	if (!*ap) {
		show_jobs(stdout, mode);
		return 0;
	}
	for (; *ap; ap++)
		show_job(stdout, find_job(*ap, false), mode);
	return 0;
}

int builtin_wait(int, char **argv)
{
	waiting_for_signal = 1;
	if (pending_signal && trap_text[pending_signal])
		shell_raise(EXC_SIGNAL);
	char **ap = argv + 1;
	if (*ap && strcmp(*ap, "--") == 0)
		ap++;
	if (!*ap) {
		for (;;) {
			bool running = false;
			for (job *j = cur_job; j; j = j->prev_job) {
				if (j->state == JOB_RUNNING)
					running = true;
				else
					j->waited = true;
			}
			if (!running)
				break;
			if (wait_one(true, nullptr) < 0 && errno == ECHILD)
				break;
		}
		waiting_for_signal = 0;
		return 0;
	}
	int status = 127;
	for (; *ap; ap++) {
		job *jp = nullptr;
		if (**ap == '%') {
			jp = find_job(*ap, false);
		} else {
			pid_t pid = parse_number(*ap);
			for (int i = job_count - 1; i >= 0 && !jp; i--) {
				job *j = job_table[i];
				if (j->used && j->nprocs > 0 && j->procs[j->nprocs - 1].pid == pid)
					jp = j;
			}
		}
		if (!jp)
			continue;
		wait_while_running(jp, nullptr);
		jp->waited = true;
		status = job_status(jp);
	}
	waiting_for_signal = 0;
	return status;
}

// Job specifications become process groups; kill_main does the rest and
// only returns, whatever it is given.
int builtin_kill(int argc, char **argv)
{
	mark_guard mark;
	char **args = (char **)scratch_alloc((argc + 1) * sizeof(char *));
	for (int i = 0; i < argc; i++)
		args[i] = argv[i];
	args[argc] = nullptr;
	if (!(argc > 1 && strcmp(argv[1], "-l") == 0)) {
		for (int i = 1; i < argc; i++) {
			if (args[i][0] != '%')
				continue;
			job *jp = find_job(args[i], false);
			char *text = (char *)scratch_alloc(16);
			snprintf(text, 16, " -%u", (unsigned)job_pgrp(jp));
			args[i] = text;
		}
	}
	flush_all();
	int status = kill_main(argc, args);
	fflush(stdout);
	return status;
}

// ---------------------------------------------------------------- job control

// Only the top shell changes job control, and only on a change.
void set_job_control(int on)
{
	if (on == (int)jobctl || subshell_level)
		return;
	if (on) {
		int fd = open("/dev/tty", O_RDWR);
		bool opened = fd >= 0;
		if (!opened) {
			for (fd = 2; fd >= 0 && !isatty(fd); fd--)
				;
		}
		int ttyfd = fd >= 0 ? fcntl(fd, F_DUPFD, 10) : -1;
		if (opened)
			close(fd);
		pid_t pgrp = -1;
		if (ttyfd >= 0) {
			fcntl(ttyfd, F_SETFD, FD_CLOEXEC);
			// Started in the background: stop until brought to the front.
			// With SIGTTIN ignored that would never happen.
			struct sigaction ttin;
			bool can_stop = sigaction(SIGTTIN, nullptr, &ttin) == 0 && ttin.sa_handler != SIG_IGN;
			while ((pgrp = tcgetpgrp(ttyfd)) >= 0 && pgrp != getpgrp()) {
				if (!can_stop) {
					pgrp = -1;
					break;
				}
				killpg(0, SIGTTIN);
			}
		}
		if (pgrp < 0) {
			shell_warning("can't access tty; job control turned off");
			option_value[OPT_monitor] = 0;
			if (ttyfd >= 0)
				close(ttyfd);
			return;
		}
		tty_fd = ttyfd;
		initial_tty_pgrp = pgrp;
		jobctl = true;
		set_signal_disposition(SIGTSTP);
		set_signal_disposition(SIGTTOU);
		set_signal_disposition(SIGTTIN);
		pid_t self = getpid();
		setpgid(0, self);
		tcsetpgrp(tty_fd, self);
		return;
	}
	jobctl = false;
	tcsetpgrp(tty_fd, initial_tty_pgrp);
	setpgid(0, initial_tty_pgrp);
	set_signal_disposition(SIGTSTP);
	set_signal_disposition(SIGTTOU);
	set_signal_disposition(SIGTTIN);
	close(tty_fd);
	tty_fd = -1;
}

// ---------------------------------------------------------------- signals and traps

char *trap_text[128];

enum { SIG_STATE_UNKNOWN, SIG_STATE_DEFAULT, SIG_STATE_CAUGHT, SIG_STATE_IGNORED,
	SIG_STATE_HARD_IGNORED, SIG_STATE_MUST_SET };
static unsigned char sig_state[128];

bool any_trap_set()
{
	for (const char *t : trap_text)
		if (t)
			return true;
	return false;
}

void set_signal_disposition(int sig)
{
	if (sig <= 0 || sig >= 128 || sig >= NSIG)
		return;
	int action = SIG_STATE_DEFAULT;
	if (trap_text[sig]) {
		action = *trap_text[sig] ? SIG_STATE_CAUGHT : SIG_STATE_IGNORED;
	} else if (subshell_level == 0) {
		switch (sig) {
		case SIGINT:
			if (opt_on(interactive) || command_string_mode || !opt_on(stdin))
				action = SIG_STATE_CAUGHT;
			break;
		case SIGQUIT:
		case SIGTERM:
			if (opt_on(interactive))
				action = SIG_STATE_IGNORED;
			break;
		case SIGTSTP:
		case SIGTTOU:
			if (opt_on(monitor))
				action = SIG_STATE_IGNORED;
			break;
		}
	}
	if (sig_state[sig] == SIG_STATE_UNKNOWN) {
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) < 0)
			return;
		if (old.sa_handler == SIG_IGN) {
			if (opt_on(monitor) && (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU))
				sig_state[sig] = SIG_STATE_IGNORED;
			else
				sig_state[sig] = SIG_STATE_HARD_IGNORED;
		} else {
			sig_state[sig] = SIG_STATE_MUST_SET;
		}
	}
	if (sig_state[sig] == SIG_STATE_HARD_IGNORED || sig_state[sig] == action)
		return;
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sigfillset(&sa.sa_mask);
	sa.sa_flags = 0;
	sa.sa_handler = action == SIG_STATE_CAUGHT ? signal_handler
		: action == SIG_STATE_IGNORED ? SIG_IGN : SIG_DFL;
	sigaction(sig, &sa, nullptr);
	sig_state[sig] = (unsigned char)action;
}

void default_caught_signals()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = SIG_DFL;
	for (int sig = 1; sig < 128 && sig < NSIG; sig++)
		if (sig_state[sig] == SIG_STATE_CAUGHT)
			sigaction(sig, &sa, nullptr);
}

void ignore_signal(int sig)
{
	if (sig_state[sig] != SIG_STATE_IGNORED && sig_state[sig] != SIG_STATE_HARD_IGNORED)
		signal(sig, SIG_IGN);
	sig_state[sig] = SIG_STATE_HARD_IGNORED;
}

void clear_traps()
{
	hold_guard hold;
	for (int i = 0; i < 128; i++) {
		if (trap_text[i] && *trap_text[i]) {
			free(trap_text[i]);
			trap_text[i] = nullptr;
			if (i)
				set_signal_disposition(i);
		}
	}
	hold.release();
}

int run_pending_traps()
{
	int saved_status = exit_status;
	int skip = 0;
	pending_signal = 0;
	for (int sig = 1; sig < 128; sig++) {
		if (!signal_caught[sig])
			continue;
		signal_caught[sig] = 0;
		if (!trap_text[sig] || !*trap_text[sig])
			continue;
		mark_guard mark;
		char *text = scratch_strdup(trap_text[sig]);
		skip = evaluate_string(text, SKIP_ERREXIT);
		exit_status = saved_status;
		if (skip)
			break;
	}
	return skip;
}

int builtin_trap(int, char **argv)
{
	char **ap = argv + 1;
	if (*ap && strcmp(*ap, "--") == 0)
		ap++;
	if (!*ap) {
		for (int i = 0; i < 128; i++) {
			if (!trap_text[i])
				continue;
			mark_guard mark;
			out_printf("trap -- %s %s\n", quote_for_output(trap_text[i]), get_signame(i));
		}
		return 0;
	}
	const char *action = nullptr;
	if (ap[1]) {
		action = *ap++;
		if (strcmp(action, "-") == 0)
			action = nullptr;
	}
	int status = 0;
	for (; *ap; ap++) {
		int sig = get_signum(*ap);
		if (sig < 0 || sig >= 128 || sig >= NSIG) {
			shell_warning("%s: bad trap", *ap);
			status = 1;
			continue;
		}
		hold_guard hold;
		char *text = action ? heap_strdup(action) : nullptr;
		free(trap_text[sig]);
		trap_text[sig] = text;
		if (sig)
			set_signal_disposition(sig);
		hold.release();
	}
	return status;
}

} // namespace shell
