// The tree walk: lists, loops, case, subshells, pipelines, functions and
// simple commands, and the evaluation of strings (eval, traps, -c).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "lib/xfuncs.h"
#include "shell/shell.h"

namespace shell {

int skip_state, skip_count, loop_depth, function_depth;
int exit_status, backq_status;
int eval_depth;
int trace_fd = 2;

// ---------------------------------------------------------------- the tree walk

static void evaluate_simple(node *n, int flags);
static void evaluate_pipeline(node *n, int flags);

static void handle_loop_skip(bool *stop)
{
	if (skip_state == SKIP_CONTINUE) {
		if (--skip_count <= 0) {
			skip_state = 0;
			return;
		}
		*stop = true;
		return;
	}
	if (skip_state == SKIP_BREAK) {
		if (--skip_count <= 0)
			skip_state = 0;
		*stop = true;
		return;
	}
	if (skip_state)
		*stop = true;
}

static void evaluate_loop(node *n, int flags)
{
	loop_depth++;
	int status = 0;
	for (;;) {
		evaluate_tree(n->bin.left, EVAL_TESTED);
		bool stop = false;
		if (skip_state) {
			handle_loop_skip(&stop);
			if (stop)
				break;
			continue;
		}
		if (n->kind == NODE_WHILE ? exit_status != 0 : exit_status == 0)
			break;
		evaluate_tree(n->bin.right, flags & EVAL_TESTED);
		status = exit_status;
		if (skip_state) {
			handle_loop_skip(&stop);
			if (stop)
				break;
		}
	}
	loop_depth--;
	exit_status = status;
}

static void evaluate_for(node *n, int flags)
{
	mark_guard mark;
	field_list list;
	list.init();
	for (node *w = n->for_.words; w; w = w->word.next) {
		expand_word(w, &list, EXPAND_FIELDS | EXPAND_TILDE | EXPAND_RECORD);
		if (skip_state)
			return;
	}
	exit_status = 0;
	loop_depth++;
	for (field *f = list.first; f; f = f->next) {
		set_variable(n->for_.var, f->text, 0);
		evaluate_tree(n->for_.body, flags & EVAL_TESTED);
		if (skip_state) {
			bool stop = false;
			handle_loop_skip(&stop);
			if (stop)
				break;
		}
	}
	loop_depth--;
}

static void evaluate_case(node *n, int flags)
{
	mark_guard mark;
	char *subject = expand_word_to_string(n->case_.subject, EXPAND_TILDE);
	// The matched body sees the status from before the case; the case's
	// own status is 0 only when nothing matches or the body is empty.
	for (node *item = n->case_.items; item; item = item->item.next) {
		for (node *pat = item->item.patterns; pat; pat = pat->word.next) {
			if (case_pattern_matches(pat, subject)) {
				if (skip_state)
					return;
				if (item->item.body)
					evaluate_tree(item->item.body, flags & EVAL_TESTED);
				else
					exit_status = 0;
				return;
			}
		}
	}
	exit_status = 0;
}

static void evaluate_subshell(node *n, int flags)
{
	bool background = n->kind == NODE_BACKGROUND;
	expand_redirections(n->redir.redirs);
	if (!background && (flags & EVAL_EXIT) && !any_trap_set()) {
		apply_redirections(n->redir.redirs, 0);
		evaluate_tree(n->redir.body, flags);
		return;
	}
	hold_guard hold;
	job *jp = make_job(n, 1);
	if (fork_shell(jp, n, background ? FORK_BACKGROUND : FORK_FOREGROUND) == 0) {
		hold.on = false;
		interrupt_hold = 0;
		try {
			apply_redirections(n->redir.redirs, 0);
		} catch (shell_exception &) {
			exit_status = 2;
			exit_shell();
		}
		int f = flags | EVAL_EXIT;
		if (background)
			f &= ~EVAL_TESTED;
		child_run(n->redir.body, f);
	}
	exit_status = background ? 0 : wait_for_job(jp);
	hold.release();
}

// Set where nothing above the walk needs unwinding (a process that
// child_run started, the last command of a -c string): the end of the tree
// leaves at once; throwing up the stack would cost more than the rest of a
// small subshell, or than a whole "sh -c cmd".
static bool leave_without_unwinding;

// As the main catch point before the shell exits: a skip state left by
// the walk (errexit, say) must not cut the EXIT trap short.
[[noreturn]] static void end_child()
{
	skip_state = 0;
	loop_depth = 0;
	exit_shell();
}

[[noreturn]] static void leave_after_tree()
{
	if (leave_without_unwinding) {
		interrupt_hold++;
		exception_kind = EXC_EXIT;
		end_child();
	}
	shell_raise(EXC_EXIT);
}

void evaluate_tree(node *n, int flags)
{
	if (!n) {
		if (flags & EVAL_EXIT)
			leave_after_tree();
		return;
	}
	bool errexit_fired = false;
	switch (n->kind) {
	case NODE_NOT:
		evaluate_tree(n->not_.cmd, EVAL_TESTED);
		if (!skip_state)
			exit_status = exit_status == 0;
		break;
	case NODE_REDIRECTED: {
		int status = 2;
		redir_level level;
		if (push_redirections(n->redir.redirs, REDIR_SAVE, level)) {
			evaluate_tree(n->redir.body, flags & EVAL_TESTED);
			status = exit_status;
		}
		level.undo();
		exit_status = status;
		break;
	}
	case NODE_SIMPLE:
		evaluate_simple(n, flags);
		errexit_fired = opt_on(errexit) && !(flags & EVAL_TESTED) && exit_status != 0;
		break;
	case NODE_PIPELINE:
		evaluate_pipeline(n, flags);
		errexit_fired = opt_on(errexit) && !(flags & EVAL_TESTED) && exit_status != 0;
		break;
	case NODE_FOR:
		evaluate_for(n, flags);
		break;
	case NODE_WHILE:
	case NODE_UNTIL:
		evaluate_loop(n, flags);
		break;
	case NODE_SUBSHELL:
		evaluate_subshell(n, flags);
		errexit_fired = opt_on(errexit) && !(flags & EVAL_TESTED) && exit_status != 0;
		break;
	case NODE_BACKGROUND:
		evaluate_subshell(n, flags);
		break;
	case NODE_CASE:
		evaluate_case(n, flags);
		break;
	case NODE_AND:
	case NODE_OR:
	case NODE_SEQUENCE:
		evaluate_tree(n->bin.left, n->kind == NODE_SEQUENCE ? (flags & EVAL_TESTED) : EVAL_TESTED);
		if (n->kind == NODE_AND && exit_status != 0)
			break;
		if (n->kind == NODE_OR && exit_status == 0)
			break;
		if (!skip_state)
			evaluate_tree(n->bin.right, flags);
		break;
	case NODE_IF:
		evaluate_tree(n->if_.test, EVAL_TESTED);
		if (skip_state)
			break;
		if (exit_status == 0)
			evaluate_tree(n->if_.then_part, flags);
		else if (n->if_.else_part)
			evaluate_tree(n->if_.else_part, flags);
		else
			exit_status = 0;
		break;
	case NODE_FUNCTION:
		define_function(n->word.text, n->word.next);
		exit_status = 0;
		break;
	}
	if (errexit_fired) {
		skip_state |= SKIP_ERREXIT;
	} else {
		check_interrupt();
		if (pending_signal && run_pending_traps())
			shell_raise(EXC_EXIT);
	}
	if (flags & EVAL_EXIT)
		leave_after_tree();
}

// An element of a foreground pipeline that a vfork child can start by
// itself: a program named and given its arguments by plain words, with no
// assignments and only redirections the child can make alone, while
// nothing (a trace) needs the shell in between.  Its argument vector, or
// null for the fork.
static char **spawnable_element(node *cmd, const command_entry *e, bool background)
{
	if (background || e->kind != CMD_EXTERNAL || cmd->simple.assigns || opt_on(xtrace) ||
		!spawnable_redirections(cmd->simple.redirs))
		return nullptr;
	int count = 0;
	for (node *a = cmd->simple.args; a; a = a->word.next, count++)
		if (!plain_word(a->word.text))
			return nullptr;
	char **argv = (char **)scratch_alloc((count + 1) * sizeof(char *));
	int i = 0;
	for (node *a = cmd->simple.args; a; a = a->word.next)
		argv[i++] = a->word.text;
	argv[i] = nullptr;
	return argv;
}

static void evaluate_pipeline(node *n, int flags)
{
	int count = 0;
	for (node_list *l = n->pipe.cmds; l; l = l->next)
		count++;
	hold_guard hold;
	job *jp = make_job(n, count);
	int prev_read = -1;
	for (node_list *l = n->pipe.cmds; l; l = l->next) {
		node *cmd = l->n;
		mark_guard mark;
		char **spawn_argv = nullptr;
		command_entry e;
		if (cmd->kind == NODE_SIMPLE && cmd->simple.args) {
			const char *t = cmd->simple.args->word.text;
			if (unmarked_word(t)) {
				resolve_command(t, &e, 0, path_value());
				spawn_argv = spawnable_element(cmd, &e, n->pipe.background);
			}
		}
		int fds[2] = {-1, -1};
		if (l->next && pipe(fds) < 0) {
			if (prev_read >= 0)
				close(prev_read);
			shell_error("pipe call failed");
		}
		spawn_setup setup = {prev_read, fds[1], fds[0], spawn_argv ? cmd->simple.redirs : nullptr};
		if (spawn_argv && spawn_program(jp, spawn_argv, path_value(), e.index, &setup))
			; // started without copying the shell
		else if (fork_shell(jp, cmd, n->pipe.background ? FORK_BACKGROUND : FORK_FOREGROUND) == 0) {
			hold.on = false;
			interrupt_hold = 0;
			move_pipe_ends(prev_read, fds[1], fds[0]);
			child_run(cmd, flags | EVAL_EXIT);
		}
		if (prev_read >= 0)
			close(prev_read);
		if (l->next) {
			close(fds[1]);
			prev_read = fds[0];
		}
	}
	if (!n->pipe.background)
		exit_status = wait_for_job(jp);
	else
		exit_status = 0;
	hold.release();
}

// ---------------------------------------------------------------- functions

static void run_function(func_body *f, int argc, char **argv, int flags)
{
	positional_params saved = params;
	local_record *saved_locals = local_list;
	if (function_depth >= 1000)
		shell_error("function nesting too deep");
	{
		hold_guard hold;
		local_list = nullptr;
		params.owned = false;
		f->refcount++;
		function_depth++;
		params.count = argc - 1;
		params.argv = argv + 1;
		params.optind = 1;
		params.optoff = -1;
		hold.release();
	}
	auto restore = [&] {
		function_depth--;
		release_func(f);
		pop_locals(nullptr);
		local_list = saved_locals;
		free_positional();
		params = saved;
		skip_state &= ~SKIP_FUNCTION;
	};
	try {
		evaluate_tree(f->tree, flags & EVAL_TESTED);
	} catch (...) {
		restore();
		throw;
	}
	restore();
}

// ---------------------------------------------------------------- simple commands

static void trace_command(char **assigns, int nassign, char **argv)
{
	mark_guard mark;
	const char *ps4 = lookup_variable("PS4");
	// The prompt's own command substitutions are not traced: their
	// children would expand PS4 again, without end.
	struct xtrace_off {
		xtrace_off() { option_value[OPT_xtrace] = 0; }
		~xtrace_off() { option_value[OPT_xtrace] = 1; }
	};
	std::string line;
	{
		xtrace_off off;
		line = expand_prompt(ps4 ? ps4 : "");
	}
	bool first = true;
	for (int i = 0; i < nassign; i++) {
		if (!first)
			line += ' ';
		line += assigns[i];
		first = false;
	}
	for (char **a = argv; *a; a++) {
		if (!first)
			line += ' ';
		line += *a;
		first = false;
	}
	line += '\n';
	fflush(stdout);
	full_write(trace_fd, line.data(), line.size());
}

// The regular built-ins whose assignment-like operands expand as
// assignments, without field splitting: export, readonly, local and alias.
// Their initials spare every other command the look-up.
static bool is_assignment_builtin(const char *name)
{
	static const char initials[] = "erla";
	if (!name[0] || !strchr(initials, name[0]))
		return false;
	const builtin *b = builtin_lookup(name);
	return b && (builtin_flags(b) & BUILTIN_ASSIGN);
}

// The command words, expanded into a null-terminated vector on the scratch
// stack.
static char **expand_arguments(node *n, int *argc)
{
	field_list args;
	args.init();
	bool assign_builtin = n->simple.args && is_assignment_builtin(n->simple.args->word.text);
	for (node *a = n->simple.args; a; a = a->word.next) {
		if (assign_builtin && is_assignment(a->word.text))
			expand_word(a, &args, EXPAND_ASSIGNMENT);
		else
			expand_word(a, &args, EXPAND_FIELDS | EXPAND_TILDE);
	}
	int count = 0;
	for (field *f = args.first; f; f = f->next)
		count++;
	char **argv = (char **)scratch_alloc((count + 1) * sizeof(char *));
	int i = 0;
	for (field *f = args.first; f; f = f->next)
		argv[i++] = f->text;
	argv[i] = nullptr;
	*argc = count;
	return argv;
}

// The prefix assignments, expanded; a PATH= among them is the search path
// of this command.
static char **expand_assignments(node *n, int *nassign, const char **path)
{
	int count = 0;
	for (node *a = n->simple.assigns; a; a = a->word.next)
		count++;
	char **assigns = (char **)scratch_alloc((count + 1) * sizeof(char *));
	int i = 0;
	for (node *a = n->simple.assigns; a; a = a->word.next) {
		assigns[i] = expand_word_to_string(a, EXPAND_ASSIGNMENT);
		if (strncmp(assigns[i], "PATH=", 5) == 0)
			*path = assigns[i] + 5;
		i++;
	}
	assigns[i] = nullptr;
	*nassign = count;
	return assigns;
}

// The command built-in's options: the index of the command word it runs
// (with -p, searched along the default path), or 0 when the built-in must
// run itself (no command word, or an option such as -v).
static int command_builtin_operand(char **argv, bool *default_search)
{
	*default_search = false;
	int i = 1;
	for (; argv[i] && argv[i][0] == '-'; i++) {
		if (strcmp(argv[i], "--") == 0) {
			i++;
			break;
		}
		if (strcmp(argv[i], "-p") != 0)
			return 0;
		*default_search = true;
	}
	return argv[i] ? i : 0;
}

// Looks the command word up; "command name" is taken apart here, so that
// name runs as this simple command would without functions, and without
// the properties of a special built-in.  False, with the message out, when
// nothing of that name exists.
static bool find_command(char ***argv, int *argc, const char **path, command_entry *cmd,
	bool *special)
{
	resolve_command((*argv)[0], cmd, LOOKUP_REPORT, *path);
	*special = cmd->kind == CMD_BUILTIN && (builtin_flags(cmd->cmd) & BUILTIN_SPECIAL);
	if (cmd->kind == CMD_BUILTIN && cmd->cmd->fn == builtin_command) {
		bool default_search;
		int i = command_builtin_operand(*argv, &default_search);
		if (i) {
			*argv += i;
			*argc -= i;
			if (default_search)
				*path = default_path;
			resolve_command((*argv)[0], cmd, LOOKUP_REPORT | LOOKUP_NO_FUNCTIONS, *path);
		}
	}
	return cmd->kind != CMD_NOT_FOUND;
}

// A program: spawned or forked and waited for, or exec'ed in place of a
// shell that has nothing left to do.
static void run_external(node *n, int flags, char **argv, const char *path, int index,
	char **assigns, int nassign)
{
	if (!(flags & EVAL_EXIT) || any_trap_set()) {
		hold_guard hold;
		job *jp = make_job(n, 1);
		if ((nassign == 0 && spawn_program(jp, argv, path, index)) ||
			fork_shell(jp, n, FORK_FOREGROUND) != 0) {
			exit_status = wait_for_job(jp);
			hold.release();
			return;
		}
		hold.on = false;
	}
	interrupt_hold = 0;
	for (int i = 0; i < nassign; i++)
		set_variable_text(assigns[i], VAR_EXPORT | VAR_ON_STACK);
	shell_exec(argv, path, index);
}

// What a built-in sees while it runs (its name for messages, its operands,
// the temporary assignments), put back on every way out.
struct builtin_scope {
	const char *saved_name = command_name;
	char **saved_argptr = builtin_argptr;
	int saved_optoff = builtin_optoff;
	builtin_scope(char **assigns, int nassign)
	{
		builtin_temp_env = assigns;
		builtin_temp_count = nassign;
	}
	~builtin_scope()
	{
		command_name = saved_name;
		builtin_argptr = saved_argptr;
		builtin_optoff = saved_optoff;
		waiting_for_signal = 0;
		builtin_temp_env = nullptr;
		builtin_temp_count = 0;
	}
	builtin_scope(const builtin_scope &) = delete;
	builtin_scope &operator=(const builtin_scope &) = delete;
};

// A built-in under its own catch point: an error ends it with status 2
// (128+SIGINT when interrupted) and goes no further, except for a special
// built-in, an interrupt or a failed exec, which leave the command.  A
// write error on the standard output is added to the status.
static void run_builtin(const builtin *b, int argc, char **argv, char **assigns, int nassign,
	bool special)
{
	int vflags = !argc || special ? 0 : VAR_NO_SET;
	if (b->fn == builtin_exec && argc > 1)
		vflags = VAR_EXPORT;
	int status;
	{
		builtin_scope scope(assigns, nassign);
		for (int i = 0; i < nassign; i++)
			set_variable_text(assigns[i], vflags);
		int saved_hold = interrupt_hold;
		if (argc)
			command_name = argv[0];
		builtin_argptr = argv + 1;
		builtin_optoff = 0;
		try {
			status = b->fn(argc, argv);
		} catch (shell_exception &e) {
			if (e.kind == EXC_EXIT)
				throw;
			exit_status = e.kind == EXC_INTERRUPT ? 128 + SIGINT
				: e.kind == EXC_SIGNAL ? 128 + pending_signal : 2;
			if (e.kind == EXC_INTERRUPT || special || e.kind == EXC_EXEC_FAILED)
				throw;
			interrupt_hold = saved_hold;
			status = exit_status;
		}
	}
	if (flush_pending(stdout) != 0 || ferror(stdout)) {
		status |= 1;
		clearerr(stdout);
	}
	exit_status = status;
}

// Commands that neither write anywhere but through echo, nor wait, signal,
// start a program or read: echo's text held for a command substitution
// (px_echo_hold) stays held while they run.  A function's body is judged
// command by command.
static bool keeps_echo_held(const command_entry &cmd)
{
	if (cmd.kind == CMD_FUNCTION)
		return true;
	if (cmd.kind != CMD_BUILTIN)
		return false;
	auto fn = cmd.cmd->fn;
	return cmd.cmd == &empty_builtin || fn == builtin_echo || fn == builtin_test ||
		fn == builtin_true || fn == builtin_false || fn == builtin_colon ||
		fn == builtin_shift || fn == builtin_break || fn == builtin_return || fn == builtin_local;
}

static void evaluate_simple(node *n, int flags)
{
	mark_guard mark;
	backq_status = 0;
	int argc;
	char **argv = expand_arguments(n, &argc);

	trace_fd = 2;
	redir_level level;
	bool redir_failed = !push_redirections(n->simple.redirs, REDIR_SAVE | REDIR_SAVE_STDERR, level);

	const char *path = path_value();
	int nassign;
	char **assigns = expand_assignments(n, &nassign, &path);
	if (opt_on(xtrace))
		trace_command(assigns, nassign, argv);

	command_entry cmd;
	cmd.kind = CMD_BUILTIN;
	cmd.cmd = &empty_builtin;
	bool special = false;
	if (argc && !find_command(&argv, &argc, &path, &cmd, &special)) {
		exit_status = 127;
		fflush(stderr);
		return;
	}
	if (redir_failed) {
		if (special)
			shell_raise(EXC_ERROR);
		exit_status = 2;
		return;
	}

	if (px_echo_holding() && !keeps_echo_held(cmd))
		px_echo_release();

	switch (cmd.kind) {
	case CMD_EXTERNAL:
		run_external(n, flags, argv, path, cmd.index, assigns, nassign);
		break;
	case CMD_BUILTIN:
		run_builtin(cmd.cmd, argc, argv, assigns, nassign, special);
		level.keep = cmd.cmd->fn == builtin_exec;
		break;
	case CMD_FUNCTION:
		for (int i = 0; i < nassign; i++)
			set_variable_text(assigns[i], 0);
		run_function(cmd.func, argc, argv, flags);
		break;
	}
}

// ---------------------------------------------------------------- loops over input

int evaluate_text(const char *text, int mask, bool last_may_exec)
{
	input_push_string(text);
	struct pop_guard {
		bool on = true;
		~pop_guard()
		{
			if (on)
				input_pop();
		}
	} guard;
	bool ran = false;
	for (;;) {
		mark_guard mark;
		node *n = parse_command_line(0);
		if (n == NODE_EOF)
			break;
		int f = 0;
		if (last_may_exec && !any_trap_set() && input_rest_is_blank()) {
			f = EVAL_EXIT;
			leave_without_unwinding = true;
		}
		ran |= n != nullptr;
		evaluate_tree(n, f);
		if (skip_state)
			break;
	}
	// A string without a command (eval "", a blank hook) succeeds.
	if (!ran)
		exit_status = 0;
	guard.on = false;
	input_pop();
	skip_state &= mask;
	return skip_state;
}

int evaluate_string(const char *text, int mask)
{
	return evaluate_text(text, mask, false);
}

void child_run(node *n, int flags)
{
	leave_without_unwinding = true;
	try {
		evaluate_tree(n, flags);
	} catch (shell_exception &e) {
		if (e.kind == EXC_ERROR)
			exit_status = 2;
		if (e.kind == EXC_INTERRUPT)
			act_on_interrupt();
	}
	end_child();
}

} // namespace shell
