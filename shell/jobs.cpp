// Jobs without job control: making jobs, forking, waiting and exit
// statuses; signal dispositions and traps; the wait and trap built-ins.
// The job table keeps one record per job so that job control (process
// groups, the terminal, stop and continue) can be added on top of it.
#include <sys/wait.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/process.h"
#include "shell/shell.h"

namespace shell {

struct process_record {
	pid_t pid;
	int status; // wait status, -1 while running
};

enum { JOB_RUNNING, JOB_STOPPED, JOB_DONE };

struct job {
	process_record single;
	process_record *procs;
	int nprocs;
	int state;
	bool used;
	bool waited;
	bool background;
	bool interrupted;
	unsigned long serial;
};

// Done background jobs nobody waits for are kept only up to this count, so
// a long-running script that starts background work does not grow forever.
enum { MAX_UNWAITED_DONE = 32 };

static job **job_table;
static int job_count;
static unsigned long job_serial;
static int nojob_children;
pid_t background_pid;
bool background_pid_set;
extern bool command_string_mode;

static void free_job(job *jp)
{
	hold_guard hold;
	if (jp->procs != &jp->single)
		free(jp->procs);
	jp->procs = nullptr;
	jp->used = false;
	hold.release();
}

static bool is_background_pid_job(job *jp)
{
	return background_pid_set && jp->nprocs > 0 &&
		jp->procs[jp->nprocs - 1].pid == background_pid;
}

job *make_job(node *, int process_count)
{
	hold_guard hold;
	job *jp = nullptr;
	int done_unwaited = 0;
	job *oldest_done = nullptr;
	for (int i = 0; i < job_count; i++) {
		job *j = job_table[i];
		if (!j->used) {
			jp = j;
			break;
		}
		if (j->state == JOB_DONE && j->waited) {
			free_job(j);
			jp = j;
			break;
		}
		if (j->state == JOB_DONE && !is_background_pid_job(j)) {
			done_unwaited++;
			if (!oldest_done || j->serial < oldest_done->serial)
				oldest_done = j;
		}
	}
	if (!jp && done_unwaited >= MAX_UNWAITED_DONE && oldest_done) {
		free_job(oldest_done);
		jp = oldest_done;
	}
	if (!jp) {
		if (job_count % 4 == 0)
			job_table = (job **)heap_realloc(job_table, (job_count + 4) * sizeof(job *));
		jp = (job *)heap_alloc(sizeof(job));
		job_table[job_count++] = jp;
	}
	memset(jp, 0, sizeof *jp);
	jp->used = true;
	jp->serial = ++job_serial;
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

pid_t fork_shell(job *jp, node *, int mode)
{
	flush_all();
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
		if (mode == FORK_BACKGROUND) {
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
		return 0;
	}
	if (!jp) {
		while (nojob_children > 0) {
			int st;
			pid_t r = waitpid(-1, &st, WNOHANG);
			if (r <= 0)
				break;
			// A reaped job process must still be recorded.
			bool found = false;
			for (int i = 0; i < job_count && !found; i++) {
				job *j = job_table[i];
				if (!j->used)
					continue;
				for (int k = 0; k < j->nprocs; k++)
					if (j->procs[k].pid == r) {
						j->procs[k].status = st;
						found = true;
					}
			}
			if (!found)
				nojob_children--;
		}
		nojob_children++;
	}
	if (mode == FORK_BACKGROUND) {
		background_pid = pid;
		background_pid_set = true;
		if (jp)
			jp->background = true;
	}
	if (jp) {
		process_record *pr = &jp->procs[jp->nprocs++];
		pr->pid = pid;
		pr->status = -1;
	}
	return pid;
}

static void update_job_state(job *jp)
{
	int state = JOB_DONE;
	for (int k = 0; k < jp->nprocs; k++)
		if (jp->procs[k].status == -1)
			state = JOB_RUNNING;
	jp->state = state;
}

static void status_text_signal_only(int st)
{
	if (!WIFSIGNALED(st))
		return;
	int sig = WTERMSIG(st);
	if (sig == SIGINT || sig == SIGPIPE)
		return;
	char buf[64];
	snprintf(buf, sizeof buf, "%.32s%s\n", strsignal(sig), WCOREDUMP(st) ? " (core dumped)" : "");
	err_str(buf);
}

// Reaps one child; returns its pid, 0 or -1 when nothing was reaped.
static pid_t wait_one(bool block, job *waited_for)
{
	int st;
	pid_t pid;
	for (;;) {
		pid = waitpid(-1, &st, block ? 0 : WNOHANG);
		if (pid < 0 && errno == EINTR) {
			if (interrupt_hold == 0)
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
		for (int k = 0; k < j->nprocs; k++) {
			if (j->procs[k].pid == pid) {
				j->procs[k].status = st;
				found = j;
				break;
			}
		}
	}
	if (!found) {
		if (nojob_children > 0)
			nojob_children--;
	} else {
		update_job_state(found);
		if (found == waited_for && found->state == JOB_DONE && found->nprocs > 0)
			status_text_signal_only(found->procs[found->nprocs - 1].status);
	}
	hold.release();
	return pid;
}

static int job_status(job *jp)
{
	if (jp->nprocs == 0)
		return 0;
	int st = jp->procs[jp->nprocs - 1].status;
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st)) {
		if (WTERMSIG(st) == SIGINT)
			jp->interrupted = true;
		return 128 + WTERMSIG(st);
	}
	if (WIFSTOPPED(st))
		return 128 + WSTOPSIG(st);
	return 0;
}

int wait_for_job(job *jp)
{
	update_job_state(jp);
	while (jp->state == JOB_RUNNING) {
		if (wait_one(true, jp) < 0 && errno == ECHILD)
			break;
	}
	int status = job_status(jp);
	if (jp->state == JOB_DONE)
		free_job(jp);
	return status;
}

// ---------------------------------------------------------------- wait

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
			for (int i = 0; i < job_count; i++) {
				job *j = job_table[i];
				if (!j->used)
					continue;
				update_job_state(j);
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
			// Job numbers without job control count table slots.
			int n = atoi(*ap + 1);
			if (n >= 1 && n <= job_count && job_table[n - 1]->used)
				jp = job_table[n - 1];
			else
				shell_error("No such job: %s", *ap);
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
		update_job_state(jp);
		while (jp->state == JOB_RUNNING)
			if (wait_one(true, nullptr) < 0 && errno == ECHILD)
				break;
		jp->waited = true;
		status = job_status(jp);
	}
	waiting_for_signal = 0;
	return status;
}

int builtin_jobs(int, char **)
{
	while (wait_one(false, nullptr) > 0)
		;
	for (int i = 0; i < job_count; i++) {
		job *j = job_table[i];
		if (!j->used || !j->background)
			continue;
		update_job_state(j);
		out_printf("[%d]   %-24s\n", i + 1, j->state == JOB_RUNNING ? "Running" : "Done");
		if (j->state == JOB_DONE)
			free_job(j);
	}
	return 0;
}

// Without job control, fg and bg can only refuse.
int builtin_fg(int, char **argv)
{
	const char *spec = argv[1] ? argv[1] : "%%";
	if (job_count == 0)
		shell_error("No current job");
	shell_error("job %s not created under job control", spec);
}

int builtin_bg(int argc, char **argv)
{
	return builtin_fg(argc, argv);
}

// ---------------------------------------------------------------- signals and traps

char *trap_text[128];

enum { SIG_STATE_UNKNOWN, SIG_STATE_DEFAULT, SIG_STATE_CAUGHT, SIG_STATE_IGNORED,
	SIG_STATE_HARD_IGNORED, SIG_STATE_MUST_SET };
static unsigned char sig_state[128];

bool exit_trap_set()
{
	return trap_text[0] != nullptr;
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
