// The command shell: declarations shared by its stages (memory, input and
// parser, evaluator, expansion, variables, jobs, arithmetic, built-ins).
#pragma once

#include <sys/types.h>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "fileutils/px_builtins.h"
#include "lib/messages.h"

namespace shell {

// ---------------------------------------------------------------- memory

struct scratch_block;
struct scratch_mark {
	scratch_block *block;
	char *top;
	size_t left;
	scratch_mark *prev;
};

extern char *stack_top;
extern size_t stack_left;

void *scratch_alloc(size_t n);
void scratch_unalloc(void *p);
char *scratch_strdup(const char *s);
void scratch_mark_set(scratch_mark *m);
void scratch_mark_release(scratch_mark *m);

// Pushes a mark for the lifetime of the object; unwinding releases it.
struct mark_guard {
	scratch_mark m;
	mark_guard() { scratch_mark_set(&m); }
	~mark_guard() { scratch_mark_release(&m); }
	mark_guard(const mark_guard &) = delete;
	mark_guard &operator=(const mark_guard &) = delete;
};

// Growing strings: the text under construction starts at stack_top and is
// not allocated; every call may move it, so callers keep the returned
// position (or offsets from stack_top), never an older pointer.
char *string_grow(char *p);
inline char *string_start() { return stack_top; }
inline char *string_put_char(int c, char *p)
{
	if (p == stack_top + stack_left)
		p = string_grow(p);
	*p++ = (char)c;
	return p;
}
char *string_make_space(size_t n, char *p);
char *string_put_bytes(const char *s, size_t n, char *p);
char *string_put_text(const char *s, char *p);
char *string_commit(size_t len);

// Guarded heap: "memory exhausted" is a shell error, not a process exit.
void *heap_alloc(size_t n);
void *heap_realloc(void *p, size_t n);
char *heap_strdup(const char *s);

// ---------------------------------------------------------------- errors

enum {
	EXC_INTERRUPT = 0,
	EXC_ERROR = 1,
	EXC_EXEC_FAILED = 3,
	EXC_EXIT = 4,
	EXC_SIGNAL = 5,
};

struct shell_exception {
	int kind;
};

extern int exception_kind;
extern int interrupt_hold;
extern volatile sig_atomic_t interrupt_pending;
extern volatile sig_atomic_t pending_signal;
extern volatile sig_atomic_t signal_caught[128];
extern int waiting_for_signal;

[[noreturn]] void shell_raise(int kind);
[[noreturn]] void shell_error(const char *fmt, ...) PX_FORMAT(1, 2);
[[noreturn]] void shell_error_kind(int kind, const char *fmt, ...) PX_FORMAT(2, 3);
void shell_warning(const char *fmt, ...) PX_FORMAT(1, 2);
[[noreturn]] void syntax_error(const char *text);
const char *errno_text(int err, const char *text);
void act_on_interrupt();
void signal_handler(int sig);

inline void interrupt_hold_on() { interrupt_hold++; }
inline void check_interrupt()
{
	if (interrupt_pending && interrupt_hold == 0)
		act_on_interrupt();
}
inline void interrupt_hold_off()
{
	if (--interrupt_hold == 0 && interrupt_pending)
		act_on_interrupt();
}
void interrupt_hold_reset();

// Holds the interrupt for a scope; unwinding only decrements (never acts).
struct hold_guard {
	bool on = true;
	hold_guard() { interrupt_hold++; }
	~hold_guard()
	{
		if (on)
			interrupt_hold--;
	}
	void release()
	{
		on = false;
		interrupt_hold_off();
	}
};

void flush_all();
void out_str(const char *s);
void err_str(const char *s);
int out_printf(const char *fmt, ...) PX_FORMAT(1, 2);

extern const char *shell_name;   // first word of the command line or the script name
extern const char *command_name; // set while a built-in runs or a file is read
extern int command_start_line;

// ---------------------------------------------------------------- input

enum {
	END_OF_ALIAS = -129,
	END_OF_INPUT = -130,
};

struct alias;
void input_init();
int input_getc();
int input_getc_skip_alias_end();
void input_ungetc();
char *input_gets(char *buf, int size);
enum {
	INPUT_PUSH_SOURCE = 1, // a new source above the current one (the dot built-in), else replace the script
	INPUT_MAY_FAIL = 2,    // a file that cannot be opened returns -1 instead of a shell error
};
int input_push_file(const char *path, int flags);
void input_push_string(const char *text);
void input_push_alias(const char *text, alias *ap);
void input_pop();
void input_pop_all();
void input_close_script();
void input_reset();
void input_set_fd(int fd);
void input_push_text_back(const char *text, size_t len);
extern int line_number;
extern int input_fd_of_current();
// True when nothing but blanks, newlines and comments is left in a string
// source: its last command can then replace the shell.
bool input_rest_is_blank();

// The line reader used for interactive input on descriptor 0: the line
// editor on a terminal, else plain reads after writing the prompt.
extern int (*interactive_read_line)(const char *prompt, char *buf, int size);
int terminal_read_line(const char *prompt, char *buf, int size);
int plain_read_line(const char *prompt, char *buf, int size);
// PS1 or PS2 prepared for expansion so that the editor's \$ survives it.
const char *prompt_source(const char *value);
extern const char *current_prompt;

// ---------------------------------------------------------------- tree

enum {
	NODE_SIMPLE, NODE_PIPELINE, NODE_REDIRECTED, NODE_BACKGROUND, NODE_SUBSHELL,
	NODE_AND, NODE_OR, NODE_SEQUENCE, NODE_IF, NODE_WHILE, NODE_UNTIL, NODE_FOR,
	NODE_CASE, NODE_CASE_ITEM, NODE_FUNCTION, NODE_WORD, NODE_TO, NODE_CLOBBER,
	NODE_FROM, NODE_FROM_TO, NODE_APPEND, NODE_DUP_OUT, NODE_DUP_IN, NODE_HEREDOC,
	NODE_HEREDOC_EXPAND, NODE_NOT,
};

struct node;
struct node_list {
	node_list *next;
	node *n;
};

struct node {
	int kind;
	union {
		struct {
			node *assigns, *args, *redirs;
		} simple;
		struct {
			int background;
			node_list *cmds;
		} pipe;
		struct {
			node *body, *redirs;
		} redir; // NODE_REDIRECTED, NODE_BACKGROUND, NODE_SUBSHELL
		struct {
			node *left, *right;
		} bin; // AND, OR, SEQUENCE; WHILE and UNTIL (test, body)
		struct {
			node *test, *then_part, *else_part;
		} if_;
		struct {
			node *words, *body;
			char *var;
		} for_;
		struct {
			node *subject, *items;
		} case_;
		struct {
			node *next, *patterns, *body;
		} item;
		struct {
			node *next; // NODE_FUNCTION: the body
			char *text; // NODE_FUNCTION: the name
			node_list *backq;
		} word;
		struct {
			node *next;
			int fd;
			int source;     // duplications: source descriptor, -1 closes
			node *target;   // file word, duplication word (or none), here-document body
			char *expanded; // expanded file name
		} redirect;
		struct {
			node *cmd;
		} not_;
	};
};

// Marker bytes of the word encoding.
enum : unsigned char {
	MARK_ESCAPE = 0x81,
	MARK_VAR = 0x82,
	MARK_ENDVAR = 0x83,
	MARK_BACKQ = 0x84,
	MARK_BACKQ_QUOTED = 0x85,
	MARK_ARITH = 0x86,
	MARK_ENDARITH = 0x87,
	MARK_QUOTE = 0x88,
};

enum {
	SUB_NORMAL = 1, SUB_MINUS, SUB_PLUS, SUB_QUESTION, SUB_ASSIGN,
	SUB_TRIM_RIGHT, SUB_TRIM_RIGHT_MAX, SUB_TRIM_LEFT, SUB_TRIM_LEFT_MAX, SUB_LENGTH,
	SUB_TYPE_MASK = 0x0f,
	SUB_COLON = 0x10,
	SUB_QUOTED = 0x80,
};

enum {
	SYNTAX_BASE, SYNTAX_DQUOTE, SYNTAX_SQUOTE, SYNTAX_ARITH,
};
enum {
	CLASS_WORD, CLASS_NEWLINE, CLASS_BACKSLASH, CLASS_SQUOTE, CLASS_DQUOTE,
	CLASS_ENDQUOTE, CLASS_BACKQUOTE, CLASS_DOLLAR, CLASS_ENDVAR, CLASS_LPAREN,
	CLASS_RPAREN, CLASS_EOF, CLASS_CONTROL, CLASS_SPECIAL, CLASS_IGNORE,
};
int char_class(int c, int syntax);

extern node parse_eof_node; // the distinguished end-of-file result
#define NODE_EOF (&shell::parse_eof_node)
node *parse_command_line(int interactive);
void parser_reset();
extern char dollar_at_word[];
bool is_keyword(const char *s);
bool is_name(const char *s);
int is_name_char(int c);
bool is_assignment(const char *s);
extern int prompting;
void set_prompt(int which);

// ---------------------------------------------------------------- evaluation

enum {
	EVAL_EXIT = 1,
	EVAL_TESTED = 2,
};
enum {
	SKIP_BREAK = 1,
	SKIP_CONTINUE = 2,
	SKIP_FUNCTION = 4,
	SKIP_FILE = 8,
	SKIP_ERREXIT = 0x10,
};

extern int skip_state, skip_count, loop_depth, function_depth;
extern int exit_status, backq_status;
extern pid_t shell_pid;
extern int subshell_level;
extern void (*child_exit)(int);
extern int eval_depth;

void evaluate_tree(node *n, int flags);
// Runs a tree in a forked child and leaves the process; it never returns.
[[noreturn]] void child_run(node *n, int flags);
int evaluate_string(const char *text, int mask);
// evaluate_string for the -c string: with last_may_exec, its last command
// may replace the shell.
int evaluate_text(const char *text, int mask, bool last_may_exec);
int command_loop(int top);
[[noreturn]] void exit_shell();

struct builtin;
struct job;
// A function's tree, copied into one block; counted, so that a function can
// redefine itself while it runs.
struct func_body {
	int refcount;
	node *tree;
};
void release_func(func_body *f);
enum {
	CMD_NOT_FOUND = -1,
	CMD_EXTERNAL = 0,
	CMD_FUNCTION = 1,
	CMD_BUILTIN = 2,
};
struct command_entry {
	int kind;
	union {
		int index;
		func_body *func;
		const builtin *cmd;
	};
};
enum {
	LOOKUP_REPORT = 1,
	LOOKUP_ABSOLUTE = 2,
	LOOKUP_NO_FUNCTIONS = 4,
	LOOKUP_ALT_PATH = 8,
	LOOKUP_ALT_BUILTIN = 0x20,
};
void resolve_command(const char *name, command_entry *entry, int flags, const char *path);
char *path_next(const char **cursor, const char *name, const char **option);
void clear_command_entries(int first_changed);
void mark_entries_stale();
void path_changed(const char *value);
void delete_function(const char *name);
void hash_clear_all();
void hash_list();
int hash_forget_and_lookup(const char *name);
[[noreturn]] void shell_exec(char **argv, const char *path, int index);
int builtin_path_position();
void define_function(const char *name, node *body);
extern const char default_path[]; // command -p
const char *path_value();
// What a program started for an element of a pipeline does before its
// exec: its ends of the pipes (-1 for none), then the element's own
// redirections, which must be plain files and fixed duplications (see
// spawnable_redirections).
struct spawn_setup {
	int in_fd, out_fd, close_fd;
	node *redirs;
};
bool spawnable_redirections(node *redirs);
// A word without quoting or expansion marks (its text is what it says).
bool unmarked_word(const char *text);
bool plain_word(const char *text);
// The open flags of a file redirection (NODE_TO as without noclobber).
int redirection_open_flags(int kind);
// A pipeline element's child, forked or vforked: its ends of the pipes to
// 0 and 1, the next element's end closed.  False, with errno, on failure.
bool move_pipe_ends(int in_fd, int out_fd, int close_fd);
bool spawn_program(job *jp, char **argv, const char *path, int index, const spawn_setup *setup = nullptr);

enum {
	REDIR_SAVE = 1,
	REDIR_SAVE_STDERR = 2,
};
void expand_redirections(node *list);
void apply_redirections(node *list, int flags);
void redirect_undo(int keep);
void redirect_clear(int keep);
void discard_saved_redirections();
// Undoes one redirection level on every way out of its scope.
struct redir_level {
	bool pushed = false;
	bool keep = false;
	~redir_level()
	{
		if (pushed)
			redirect_undo(keep);
	}
	void undo()
	{
		if (pushed) {
			pushed = false;
			redirect_undo(keep);
		}
	}
};
// Expands and applies a list of redirections as one level.  False when one
// failed: its message is out, and the level undoes what was already done.
bool push_redirections(node *list, int flags, redir_level &level);
extern int trace_fd;

// ---------------------------------------------------------------- expansion

enum {
	EXPAND_FIELDS = 0x1,
	EXPAND_TILDE = 0x2,
	EXPAND_ASSIGNMENT = 0x4,
	EXPAND_REDIRECTION = 0x8,
	EXPAND_PATTERN = 0x10,
	EXPAND_RECORD = 0x20,
	EXPAND_COLON_TILDE = 0x40,
	EXPAND_OPERAND = 0x80,
	EXPAND_QUOTED_OPERAND = 0x100,
};
struct field {
	field *next;
	char *text;
};
struct field_list {
	field *first;
	field **last;
	void init()
	{
		first = nullptr;
		last = &first;
	}
};
void expand_word(node *word, field_list *result, int flags);
char *expand_word_to_string(node *word, int flags);
void expand_here_document(node *word, int fd);
bool expand_here_document_quietly(node *word, size_t *len);
char *expand_prompt(const char *text);
bool case_pattern_matches(node *pattern, const char *subject);
char *remove_escapes_copy(const char *text, int pattern_mode);
void remove_escapes_in_place(char *text);
int64_t evaluate_arithmetic(const char *text);
// False, with nothing changed and nothing printed, when the expression
// would assign, read a self-changing variable or fail.
bool evaluate_arithmetic_quietly(const char *text, int64_t *result);
// Decimal text of a number into buf (24 bytes will do); returns its length.
int format_number(int64_t value, char *buf);

// ---------------------------------------------------------------- variables

enum {
	VAR_EXPORT = 0x1,
	VAR_READONLY = 0x2,
	VAR_FIXED = 0x4,
	VAR_TEXT_STATIC = 0x8,
	VAR_ON_STACK = 0x10,
	VAR_UNSET = 0x20,
	VAR_NO_CALLBACK = 0x40,
	VAR_NO_SET = 0x80,
	VAR_HAND_OVER = 0x100,
	VAR_DYNAMIC = 0x200,
};

struct variable {
	variable *next;
	int flags;
	const char *text;
	void (*callback)(const char *value);
};

void variables_init(char **envp);
const char *lookup_variable(const char *name);
const char *lookup_for_builtin(const char *name);
const char *variable_value(const variable *v);
variable *find_variable(const char *name);
void set_variable_text(const char *text, int flags);
void set_variable(const char *name, const char *value, int flags);
int set_variable_guarded(const char *name, const char *value, int flags);
int unset_variable(const char *name);
char **list_variables(int on, int off, int *count);
char **export_environment();
void show_variables(const char *prefix, int on, int off);
char *quote_for_output(const char *text);
int parse_number(const char *text);
void local_variable(const char *text);
void pop_locals(struct local_record *upto);
struct local_record;
extern local_record *local_list;
extern const char *const *builtin_temp_env;
extern int builtin_temp_count;

struct positional_params {
	int count;
	bool owned;
	char **argv;
	int optind;
	int optoff;
};
extern positional_params params;
void set_positional(char **argv);
void free_positional();

enum {
	OPT_errexit, OPT_noglob, OPT_ignoreeof, OPT_interactive, OPT_monitor, OPT_noexec,
	OPT_stdin, OPT_xtrace, OPT_verbose, OPT_noclobber, OPT_allexport, OPT_notify,
	OPT_nounset, OPT_vi, OPTION_COUNT,
};
extern unsigned char option_value[OPTION_COUNT];
extern const char *const option_names[OPTION_COUNT];
#define opt_on(n) (shell::option_value[shell::OPT_##n])
int options_parse(char ***argvp, int from_command_line, int *command_string, int *login);
void options_changed();
void options_letters(char *buf);

struct builtin {
	const char *name; // preceded by the flag digit
	int (*fn)(int argc, char **argv);
};
enum {
	BUILTIN_SPECIAL = 1,
	BUILTIN_REGULAR = 2,
	BUILTIN_ASSIGN = 4,
};
const builtin *builtin_lookup(const char *name);
inline int builtin_flags(const builtin *b) { return b->name[0] - '0'; }
inline const char *builtin_name(const builtin *b) { return b->name + 1; }
extern const builtin empty_builtin;
int builtin_next_option(const char *letters);
extern char *builtin_option_arg;
extern char **builtin_argptr;
extern int builtin_optoff;

extern const char *ifs_value();
// lookup_variable("PATH") and lookup_variable("IFS"), without the search.
const char *path_variable();
const char *ifs_variable();

// ---------------------------------------------------------------- jobs

struct job;
enum {
	FORK_FOREGROUND = 0,
	FORK_BACKGROUND = 1,
	FORK_NO_JOB = 2,
};
job *make_job(node *n, int process_count);
pid_t fork_shell(job *jp, node *n, int mode);
void job_add_spawned(job *jp, pid_t pid);
int wait_for_job(job *jp);
extern pid_t background_pid;
extern bool background_pid_set;

// Job control (process groups and the terminal) and job reports.
void set_job_control(int on);
bool job_control_on();
void show_changed_jobs();
int stopped_jobs_warning();
void lower_stopped_jobs_warning();
char *command_text(node *n);

// Interactive use: the mail check before a prompt, and the end-of-file key
// at the terminal, which must not end the input for good.
void check_mail();
void mail_path_changed();
void input_clear_eof();

void set_signal_disposition(int sig);
// In a child that shares the shell's memory before its exec: the signals
// the shell catches go back to their default (its records stay as they are).
void default_caught_signals();
void ignore_signal(int sig);
void clear_traps();
int run_pending_traps();
extern char *trap_text[128];
// A command may replace a shell that has nothing left to do only when no
// trap at all is set: the trap would be gone with the shell.
bool any_trap_set();

// ---------------------------------------------------------------- aliases

struct alias {
	alias *next;
	char *name;
	char *value;
	int flags;
};
enum {
	ALIAS_IN_USE = 1,
	ALIAS_REMOVED = 2,
};
alias *alias_lookup(const char *name, bool skip_in_use);
void alias_done(alias *ap);

// ---------------------------------------------------------------- working directory

void working_directory_init();
const char *logical_cwd();

// ---------------------------------------------------------------- built-ins

#define SHELL_BUILTINS(X) \
	X(dot) X(colon) X(test) X(alias) X(bg) X(break) X(cd) X(command) X(echo) \
	X(eval) X(exec) X(exit) X(export) X(false) X(fg) X(getopts) X(hash) X(jobs) \
	X(kill) X(let) X(local) X(pwd) X(read) X(return) X(set) X(shift) X(times) \
	X(trap) X(true) X(type) X(ulimit) X(umask) X(unalias) X(unset) X(wait)
#define X(n) int builtin_##n(int argc, char **argv);
SHELL_BUILTINS(X)
#undef X

int describe_command(const char *name, bool verbose);

} // namespace shell
