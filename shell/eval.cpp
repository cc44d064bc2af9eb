// The evaluator: start-up, the command loop, the tree walk, simple
// commands, functions, command lookup with its hash table, execution of
// programs and redirections.
#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <spawn.h>
#include <string>
#include <unistd.h>

#include "core/applets.h"
#include "lib/xfuncs.h"
#include "shell/shell.h"

extern char **environ;

namespace shell {

int skip_state, skip_count, loop_depth, function_depth;
int exit_status, backq_status;
pid_t shell_pid;
int subshell_level;
int eval_depth;
int trace_fd = 2;
bool command_string_mode;

static const char default_path[] = "/usr/local/bin:/usr/bin:/sbin:/bin";

// ---------------------------------------------------------------- function bodies

struct func_body {
	int refcount;
	node *tree;
};

struct tree_copier {
	bool sizing;
	size_t size;
	char *p;

	void *take(size_t n)
	{
		n = (n + 7) & ~(size_t)7;
		if (sizing) {
			size += n;
			return nullptr;
		}
		void *r = p;
		p += n;
		return r;
	}
	char *str(const char *s)
	{
		if (!s)
			return nullptr;
		size_t n = strlen(s) + 1;
		char *r = (char *)take(n);
		if (r)
			memcpy(r, s, n);
		return r;
	}
	node *copy(node *n);
	node_list *copy_list(node_list *l)
	{
		node_list *head = nullptr, **tail = &head;
		for (; l; l = l->next) {
			node_list *e = (node_list *)take(sizeof *e);
			node *c = copy(l->n);
			if (e) {
				e->n = c;
				e->next = nullptr;
				*tail = e;
				tail = &e->next;
			}
		}
		return head;
	}
};

node *tree_copier::copy(node *n)
{
	if (!n)
		return nullptr;
	node *c = (node *)take(sizeof(node));
	node tmp = *n;
	switch (n->kind) {
	case NODE_SIMPLE:
		tmp.simple.assigns = copy(n->simple.assigns);
		tmp.simple.args = copy(n->simple.args);
		tmp.simple.redirs = copy(n->simple.redirs);
		break;
	case NODE_PIPELINE:
		tmp.pipe.cmds = copy_list(n->pipe.cmds);
		break;
	case NODE_REDIRECTED:
	case NODE_BACKGROUND:
	case NODE_SUBSHELL:
		tmp.redir.body = copy(n->redir.body);
		tmp.redir.redirs = copy(n->redir.redirs);
		break;
	case NODE_AND:
	case NODE_OR:
	case NODE_SEQUENCE:
	case NODE_WHILE:
	case NODE_UNTIL:
		tmp.bin.left = copy(n->bin.left);
		tmp.bin.right = copy(n->bin.right);
		break;
	case NODE_IF:
		tmp.if_.test = copy(n->if_.test);
		tmp.if_.then_part = copy(n->if_.then_part);
		tmp.if_.else_part = copy(n->if_.else_part);
		break;
	case NODE_FOR:
		tmp.for_.words = copy(n->for_.words);
		tmp.for_.body = copy(n->for_.body);
		tmp.for_.var = str(n->for_.var);
		break;
	case NODE_CASE:
		tmp.case_.subject = copy(n->case_.subject);
		tmp.case_.items = copy(n->case_.items);
		break;
	case NODE_CASE_ITEM:
		tmp.item.next = copy(n->item.next);
		tmp.item.patterns = copy(n->item.patterns);
		tmp.item.body = copy(n->item.body);
		break;
	case NODE_FUNCTION:
	case NODE_WORD:
		tmp.word.next = copy(n->word.next);
		tmp.word.text = str(n->word.text);
		tmp.word.backq = copy_list(n->word.backq);
		break;
	case NODE_NOT:
		tmp.not_.cmd = copy(n->not_.cmd);
		break;
	default: // redirections
		tmp.redirect.next = copy(n->redirect.next);
		tmp.redirect.target = copy(n->redirect.target);
		tmp.redirect.expanded = nullptr;
		break;
	}
	if (c)
		*c = tmp;
	return c;
}

static func_body *make_func_body(node *tree)
{
	tree_copier sizer{true, 0, nullptr};
	sizer.copy(tree);
	size_t header = (sizeof(func_body) + 7) & ~(size_t)7;
	func_body *f = (func_body *)heap_alloc(header + sizer.size);
	tree_copier c{false, 0, (char *)f + header};
	f->refcount = 0;
	f->tree = c.copy(tree);
	return f;
}

static void release_func(func_body *f)
{
	if (--f->refcount < 0)
		free(f);
}

// ---------------------------------------------------------------- command hash table

enum { HASH_BUCKETS = 31 };

struct cmd_hash_entry {
	cmd_hash_entry *next;
	command_entry entry;
	bool stale;
	char name[1];
};

static cmd_hash_entry *cmd_table[HASH_BUCKETS];
static int builtin_pos = -1;

static unsigned cmd_hash(const char *name)
{
	unsigned h = (unsigned char)*name << 4;
	for (const char *p = name; *p; p++)
		h += (unsigned char)*p;
	return (h & 0x7fff) % HASH_BUCKETS;
}

static cmd_hash_entry **cmd_find(const char *name)
{
	cmd_hash_entry **pp = &cmd_table[cmd_hash(name)];
	while (*pp && strcmp((*pp)->name, name) != 0)
		pp = &(*pp)->next;
	return pp;
}

static void cmd_delete(cmd_hash_entry **pp)
{
	cmd_hash_entry *e = *pp;
	*pp = e->next;
	if (e->entry.kind == CMD_FUNCTION)
		release_func(e->entry.func);
	free(e);
}

static cmd_hash_entry *cmd_add(const char *name, const command_entry &entry)
{
	hold_guard hold;
	cmd_hash_entry **pp = cmd_find(name);
	if (*pp)
		cmd_delete(pp);
	size_t n = strlen(name);
	cmd_hash_entry *e = (cmd_hash_entry *)heap_alloc(sizeof *e + n);
	memcpy(e->name, name, n + 1);
	e->entry = entry;
	e->stale = false;
	e->next = cmd_table[cmd_hash(name)];
	cmd_table[cmd_hash(name)] = e;
	hold.release();
	return e;
}

void clear_command_entries(int first_changed)
{
	hold_guard hold;
	for (auto &head : cmd_table) {
		cmd_hash_entry **pp = &head;
		while (*pp) {
			const command_entry &en = (*pp)->entry;
			if ((en.kind == CMD_EXTERNAL && en.index >= first_changed) ||
				(en.kind == CMD_BUILTIN && builtin_pos >= first_changed && builtin_pos >= 0))
				cmd_delete(pp);
			else
				pp = &(*pp)->next;
		}
	}
	hold.release();
}

void hash_clear_all()
{
	clear_command_entries(0);
}

void mark_entries_stale()
{
	for (auto &head : cmd_table)
		for (cmd_hash_entry *e = head; e; e = e->next)
			if (e->entry.kind == CMD_EXTERNAL || e->entry.kind == CMD_BUILTIN)
				e->stale = true;
}

void delete_function(const char *name)
{
	hold_guard hold;
	cmd_hash_entry **pp = cmd_find(name);
	if (*pp && (*pp)->entry.kind == CMD_FUNCTION)
		cmd_delete(pp);
	hold.release();
}

void define_function(const char *name, node *body)
{
	hold_guard hold;
	command_entry e;
	e.kind = CMD_FUNCTION;
	e.func = make_func_body(body);
	cmd_add(name, e);
	hold.release();
}

int builtin_path_position()
{
	return builtin_pos;
}

static const char *path_value()
{
	const char *p = lookup_variable("PATH");
	return p ? p : "";
}

char *path_next(const char **cursor, const char *name, const char **option)
{
	const char *start = *cursor;
	if (!start)
		return nullptr;
	const char *end = strchr(start, ':');
	const char *elem_end = end ? end : start + strlen(start);
	const char *pct = (const char *)memchr(start, '%', elem_end - start);
	const char *dir_end = pct ? pct : elem_end;
	*option = nullptr;
	static std::string opt;
	if (pct) {
		opt.assign(pct + 1, elem_end - pct - 1);
		*option = opt.c_str();
	}
	size_t dlen = dir_end - start;
	size_t nlen = strlen(name);
	char *r = (char *)scratch_alloc(dlen + nlen + 2);
	memcpy(r, start, dlen);
	if (dlen)
		r[dlen++] = '/';
	memcpy(r + dlen, name, nlen + 1);
	*cursor = end ? end + 1 : nullptr;
	return r;
}

void path_changed(const char *value)
{
	const char *old = path_value();
	int first = 0;
	const char *o = old, *n = value;
	while (*o == *n && *o) {
		if (*o == ':')
			first++;
		o++;
		n++;
	}
	if (*o == *n)
		first = 9999;
	else if ((*o == ':' && !*n) || (!*o && *n == ':'))
		first++;
	int new_pos = -1;
	{
		int idx = 0;
		const char *p = value;
		for (;;) {
			if (strncmp(p, "%builtin", 8) == 0 || (p[0] && strstr(p, "%builtin") == p)) {
				new_pos = idx;
				break;
			}
			const char *c = strchr(p, ':');
			if (!c)
				break;
			p = c + 1;
			idx++;
		}
		// An element "dir%builtin" also marks the position.
		if (new_pos < 0) {
			idx = 0;
			for (p = value;; idx++) {
				const char *c = strchr(p, ':');
				const char *e = c ? c : p + strlen(p);
				const char *pct = (const char *)memchr(p, '%', e - p);
				if (pct && strncmp(pct, "%builtin", 8) == 0) {
					new_pos = idx;
					break;
				}
				if (!c)
					break;
				p = c + 1;
			}
		}
	}
	if (builtin_pos < 0 && new_pos >= 0)
		builtin_pos = new_pos;
	else if (builtin_pos >= 0 && new_pos < 0)
		first = 0;
	clear_command_entries(first);
	builtin_pos = new_pos;
}

void resolve_command(const char *name, command_entry *entry, int flags, const char *path)
{
	if (strchr(name, '/')) {
		entry->kind = CMD_EXTERNAL;
		entry->index = -1;
		struct stat st;
		if ((flags & LOOKUP_ABSOLUTE) && stat(name, &st) < 0)
			entry->kind = CMD_NOT_FOUND;
		return;
	}
	const char *current = path_value();
	bool updating = path == current || strcmp(path, current) == 0;
	if (!updating) {
		flags |= LOOKUP_ALT_PATH;
		if (strstr(path, "%builtin"))
			flags |= LOOKUP_ALT_BUILTIN;
	}
	cmd_hash_entry **pp = cmd_find(name);
	cmd_hash_entry *e = *pp;
	if (e) {
		int kind = e->entry.kind;
		if ((kind == CMD_EXTERNAL && (flags & LOOKUP_ALT_PATH)) ||
			(kind == CMD_FUNCTION && (flags & LOOKUP_NO_FUNCTIONS)) ||
			(kind == CMD_BUILTIN && (flags & LOOKUP_ALT_BUILTIN))) {
			e = nullptr;
			updating = false;
		} else if (!e->stale) {
			*entry = e->entry;
			return;
		}
	}
	const builtin *b = builtin_lookup(name);
	if (b && ((builtin_flags(b) & BUILTIN_REGULAR) ||
			((flags & LOOKUP_ALT_PATH) && !(flags & LOOKUP_ALT_BUILTIN)) || builtin_pos <= 0)) {
		entry->kind = CMD_BUILTIN;
		entry->cmd = b;
		if (updating)
			cmd_add(name, *entry);
		return;
	}
	int start = -1;
	if (e && e->stale)
		start = e->entry.kind == CMD_BUILTIN ? builtin_pos : e->entry.index;
	int err = ENOENT;
	const char *cursor = path;
	const char *option;
	char *full;
	mark_guard mark;
	for (int idx = 0; (full = path_next(&cursor, name, &option)) != nullptr; idx++) {
		if (start >= 0 && idx < start && full[0] == '/')
			continue;
		if (option) {
			if (strcmp(option, "builtin") == 0) {
				if (!b)
					continue;
				entry->kind = CMD_BUILTIN;
				entry->cmd = b;
				if (updating)
					cmd_add(name, *entry);
				return;
			}
			if (strcmp(option, "func") != 0 || (flags & LOOKUP_NO_FUNCTIONS))
				continue;
		}
		struct stat st;
		if (stat(full, &st) < 0) {
			if (errno != ENOENT && errno != ENOTDIR)
				err = errno;
			continue;
		}
		if (option) {
			std::string file(full);
			input_push_file(file.c_str(), 1);
			command_loop(0);
			input_pop();
			cmd_hash_entry *f = *cmd_find(name);
			if (!f || f->entry.kind != CMD_FUNCTION)
				shell_error("%s not defined in %s", name, file.c_str());
			*entry = f->entry;
			return;
		}
		if (!S_ISREG(st.st_mode)) {
			err = EACCES;
			continue;
		}
		entry->kind = CMD_EXTERNAL;
		entry->index = idx;
		if (updating) {
			cmd_hash_entry *ne = cmd_add(name, *entry);
			ne->stale = false;
		}
		return;
	}
	if (updating && *cmd_find(name)) {
		hold_guard hold;
		cmd_delete(cmd_find(name));
		hold.release();
	}
	if (flags & LOOKUP_REPORT)
		shell_warning("%s: %s", name, errno_text(err, "not found"));
	entry->kind = CMD_NOT_FOUND;
}

// Used by hash and type: the path of a hashed external command.
static std::string external_path(const char *name, int index)
{
	if (index < 0)
		return name;
	const char *cursor = path_value();
	const char *option;
	mark_guard mark;
	char *full = nullptr;
	for (int i = 0; i <= index; i++)
		full = path_next(&cursor, name, &option);
	return full ? std::string(full) : std::string(name);
}

void hash_list()
{
	for (auto &head : cmd_table)
		for (cmd_hash_entry *e = head; e; e = e->next)
			if (e->entry.kind == CMD_EXTERNAL)
				out_printf("%s%s\n", external_path(e->name, e->entry.index).c_str(),
					e->stale ? "*" : "");
}

int hash_forget_and_lookup(const char *name)
{
	cmd_hash_entry **pp = cmd_find(name);
	if (*pp && ((*pp)->entry.kind == CMD_EXTERNAL ||
			((*pp)->entry.kind == CMD_BUILTIN && builtin_pos >= 0))) {
		hold_guard hold;
		cmd_delete(pp);
		hold.release();
	}
	command_entry e;
	resolve_command(name, &e, LOOKUP_REPORT, path_value());
	return e.kind == CMD_NOT_FOUND;
}

// Describes a command for type and command -v/-V.
int describe_command(const char *name, bool verbose)
{
	if (verbose)
		out_str(name);
	if (is_keyword(name)) {
		out_str(verbose ? " is a shell keyword\n" : name);
		if (!verbose)
			out_str("\n");
		return 0;
	}
	alias *ap = alias_lookup(name, false);
	if (ap) {
		if (verbose) {
			out_printf(" is an alias for %s\n", ap->value);
		} else {
			mark_guard mark;
			out_printf("alias %s=%s\n", ap->name, quote_for_output(ap->value));
		}
		return 0;
	}
	cmd_hash_entry *he = *cmd_find(name);
	command_entry e;
	bool from_table = false;
	if (he && !he->stale) {
		e = he->entry;
		from_table = true;
	} else {
		resolve_command(name, &e, LOOKUP_ABSOLUTE, path_value());
	}
	switch (e.kind) {
	case CMD_EXTERNAL: {
		std::string p = external_path(name, e.index);
		if (verbose)
			out_printf(" is%s %s\n", from_table ? " a tracked alias for" : "", p.c_str());
		else
			out_printf("%s\n", p.c_str());
		return 0;
	}
	case CMD_FUNCTION:
		out_str(verbose ? " is a shell function\n" : name);
		if (!verbose)
			out_str("\n");
		return 0;
	case CMD_BUILTIN:
		if (verbose)
			out_printf(" is a %sshell builtin\n",
				(builtin_flags(e.cmd) & BUILTIN_SPECIAL) ? "special " : "");
		else
			out_printf("%s\n", name);
		return 0;
	default:
		if (verbose)
			out_str(": not found\n");
		return 127;
	}
}

// ---------------------------------------------------------------- program execution

static void try_exec(const char *cmd, char **argv, char **envp)
{
	execve(cmd, argv, envp);
	if (errno == ENOEXEC) {
		int n = 0;
		while (argv[n])
			n++;
		char **nargv = (char **)scratch_alloc((n + 3) * sizeof(char *));
		const char *shpath = px_default_login_shell + 1;
		nargv[0] = (char *)shpath;
		nargv[1] = (char *)cmd;
		for (int i = 1; i <= n; i++)
			nargv[i + 1] = argv[i];
		execve(shpath, nargv, envp);
		errno = ENOEXEC;
	}
}

static void discard_saved_redirections();

void shell_exec(char **argv, const char *path, int index)
{
	discard_saved_redirections();
	char **envp = export_environment();
	int err = ENOENT;
	if (strchr(argv[0], '/')) {
		try_exec(argv[0], argv, envp);
		err = errno;
	} else {
		const char *cursor = path;
		const char *option;
		char *full;
		for (int idx = 0; (full = path_next(&cursor, argv[0], &option)) != nullptr; idx++) {
			if (idx < index || option)
				continue;
			try_exec(full, argv, envp);
			if (errno != ENOENT && errno != ENOTDIR)
				err = errno;
		}
	}
	exit_status = err == EACCES ? 126 : err == ENOENT ? 127 : 2;
	if (err == ENOEXEC)
		exit_status = 126;
	shell_error_kind(EXC_EXEC_FAILED, "%s: %s", argv[0], errno_text(err, "not found"));
}

// Starts an external command of the foreground without copying the shell:
// the C library's spawn shares the memory until the exec, which spares the
// copy of every page table and the faults that follow.  Only where the
// forked child would do nothing before its exec that matters: job control
// and interactive use (process groups, the terminal, signal dispositions
// to restore) take the fork.  False when not applicable or when the first
// program to try does not start; the fork then does it all as before,
// messages included.
static bool spawn_program(job *jp, char **argv, const char *path, int index)
{
	if (job_control_on() || opt_on(interactive))
		return false;
	const char *program = argv[0];
	if (!strchr(program, '/')) {
		const char *cursor = path;
		const char *option;
		char *full;
		program = nullptr;
		for (int idx = 0; (full = path_next(&cursor, argv[0], &option)) != nullptr; idx++)
			if (idx >= index && !option) {
				program = full;
				break;
			}
		if (!program)
			return false;
	}
	char **envp = export_environment();
	flush_all();
	pid_t pid;
	if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0)
		return false;
	job_add_spawned(jp, pid);
	return true;
}

// ---------------------------------------------------------------- redirections

struct redir_save {
	redir_save *prev;
	int saved[10];
};
static redir_save *redir_stack;

static int open_redirection_file(node *r)
{
	const char *fname = r->redirect.expanded;
	int fd;
	switch (r->kind) {
	case NODE_FROM:
		fd = open(fname, O_RDONLY);
		if (fd < 0)
			shell_error("cannot open %s: %s", fname, errno_text(errno, "no such file"));
		return fd;
	case NODE_FROM_TO:
		// Read-write without truncation: truncating would lose the file's data.
		fd = open(fname, O_RDWR | O_CREAT, 0666);
		if (fd < 0)
			shell_error("cannot create %s: %s", fname, errno_text(errno, "nonexistent directory"));
		return fd;
	case NODE_TO:
		if (opt_on(noclobber)) {
			struct stat st;
			if (stat(fname, &st) < 0) {
				fd = open(fname, O_WRONLY | O_CREAT | O_EXCL, 0666);
			} else if (S_ISREG(st.st_mode)) {
				errno = EEXIST;
				fd = -1;
			} else {
				fd = open(fname, O_WRONLY | O_CREAT, 0666);
				struct stat st2;
				if (fd >= 0 && (fstat(fd, &st2) < 0 || S_ISREG(st2.st_mode) ||
						st2.st_dev != st.st_dev || st2.st_ino != st.st_ino)) {
					close(fd);
					errno = EEXIST;
					fd = -1;
				}
			}
			if (fd < 0)
				shell_error("cannot create %s: %s", fname, errno_text(errno, "nonexistent directory"));
			return fd;
		}
		[[fallthrough]];
	case NODE_CLOBBER:
		fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC, 0666);
		if (fd < 0)
			shell_error("cannot create %s: %s", fname, errno_text(errno, "nonexistent directory"));
		return fd;
	case NODE_APPEND:
		fd = open(fname, O_WRONLY | O_CREAT | O_APPEND, 0666);
		if (fd < 0)
			shell_error("cannot create %s: %s", fname, errno_text(errno, "nonexistent directory"));
		return fd;
	}
	return -1;
}

static int open_here_document(node *r)
{
	int fds[2];
	if (pipe(fds) < 0)
		shell_error("pipe call failed");
	node *body = r->redirect.target;
	const char *text = body ? body->word.text : "";
	size_t len = strlen(text);
	// An expansion that nothing outside it could notice is done here; the
	// writer process is then needed only for a text too large for the pipe.
	mark_guard mark;
	bool expanded = r->kind == NODE_HEREDOC_EXPAND && body &&
		expand_here_document_quietly(body, &len);
	if (expanded)
		text = string_commit(len);
	if ((r->kind == NODE_HEREDOC || expanded) && len <= 4096) {
		full_write(fds[1], text, len);
	} else if (fork_shell(nullptr, nullptr, FORK_NO_JOB) == 0) {
		close(fds[0]);
		signal(SIGINT, SIG_IGN);
		signal(SIGQUIT, SIG_IGN);
		signal(SIGHUP, SIG_IGN);
		signal(SIGTSTP, SIG_IGN);
		signal(SIGPIPE, SIG_DFL);
		try {
			if (r->kind == NODE_HEREDOC || expanded)
				full_write(fds[1], text, len);
			else if (body)
				expand_here_document(body, fds[1]);
		} catch (shell_exception &) {
			flush_all();
			_exit(2);
		}
		flush_all();
		_exit(0);
	}
	close(fds[1]);
	return fds[0];
}

void expand_redirections(node *list)
{
	for (node *r = list; r; r = r->redirect.next) {
		if (r->kind >= NODE_TO && r->kind <= NODE_APPEND) {
			r->redirect.expanded = expand_word_to_string(r->redirect.target,
				EXPAND_TILDE | EXPAND_REDIRECTION);
		} else if ((r->kind == NODE_DUP_OUT || r->kind == NODE_DUP_IN) && r->redirect.target) {
			field_list fl;
			fl.init();
			expand_word(r->redirect.target, &fl, EXPAND_FIELDS | EXPAND_TILDE);
			if (!fl.first)
				shell_error("redir error");
			const char *t = fl.first->text;
			if (t[0] >= '0' && t[0] <= '9' && !t[1])
				r->redirect.source = t[0] - '0';
			else if (t[0] == '-' && !t[1])
				r->redirect.source = -1;
			else
				shell_error("Bad fd number");
		}
	}
}

static bool redirections_pushed_any;

void apply_redirections(node *list, int flags)
{
	redir_save *rec = nullptr;
	redirections_pushed_any = false;
	if (!list)
		return;
	if (flags & REDIR_SAVE) {
		hold_guard hold;
		rec = (redir_save *)heap_alloc(sizeof *rec);
		for (int &s : rec->saved)
			s = -2;
		rec->prev = redir_stack;
		redir_stack = rec;
		redirections_pushed_any = true;
		hold.release();
	}
	for (node *r = list; r; r = r->redirect.next) {
		int fd = r->redirect.fd;
		bool dup = r->kind == NODE_DUP_OUT || r->kind == NODE_DUP_IN;
		if (dup && r->redirect.source == fd)
			continue;
		int newfd = -1;
		if (dup)
			newfd = -1;
		else if (r->kind == NODE_HEREDOC || r->kind == NODE_HEREDOC_EXPAND)
			newfd = open_here_document(r);
		else
			newfd = open_redirection_file(r);
		if (newfd == fd)
			continue;
		hold_guard hold;
		if (rec && rec->saved[fd] == -2) {
			int s = fcntl(fd, F_DUPFD_CLOEXEC, 10);
			if (s < 0) {
				int e = errno;
				if (e != EBADF) {
					if (newfd >= 0)
						close(newfd);
					errno = e;
					shell_error("%d: %s", fd, strerror(e));
				}
				rec->saved[fd] = -1;
			} else {
				rec->saved[fd] = s;
			}
		}
		if (dup) {
			if (r->redirect.source >= 0) {
				if (dup2(r->redirect.source, fd) < 0 && errno != EMFILE)
					shell_error("%d: %s", r->redirect.source, strerror(errno));
			} else {
				close(fd);
			}
		} else {
			if (dup2(newfd, fd) < 0 && errno != EMFILE) {
				int e = errno;
				close(newfd);
				shell_error("%d: %s", fd, strerror(e));
			}
			close(newfd);
		}
		hold.release();
	}
	if (rec && (flags & (REDIR_SAVE | REDIR_SAVE_STDERR)) && rec->saved[2] >= 0)
		trace_fd = rec->saved[2];
}

void redirect_undo(int keep)
{
	redir_save *rec = redir_stack;
	if (!rec)
		return;
	interrupt_hold++;
	fflush(stdout);
	for (int fd = 0; fd < 10; fd++) {
		int s = rec->saved[fd];
		if (s == -2)
			continue;
		if (s == -1) {
			if (!keep)
				close(fd);
			continue;
		}
		if (!keep)
			dup2(s, fd);
		close(s);
	}
	redir_stack = rec->prev;
	free(rec);
	if (trace_fd > 2 && (!redir_stack || true))
		trace_fd = 2;
	interrupt_hold--;
}

void redirect_clear(int keep)
{
	while (redir_stack)
		redirect_undo(keep);
}

static void discard_saved_redirections()
{
	while (redir_stack) {
		redir_save *rec = redir_stack;
		for (int s : rec->saved)
			if (s >= 0)
				close(s);
		redir_stack = rec->prev;
		free(rec);
	}
}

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

static void apply_saving(node *list, int flags, redir_level &level)
{
	apply_redirections(list, flags);
	level.pushed = redirections_pushed_any;
}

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
	exit_status = 0;
	for (node *item = n->case_.items; item; item = item->item.next) {
		for (node *pat = item->item.patterns; pat; pat = pat->word.next) {
			if (case_pattern_matches(pat, subject)) {
				if (!skip_state)
					evaluate_tree(item->item.body, flags & EVAL_TESTED);
				return;
			}
		}
	}
}

static void evaluate_subshell(node *n, int flags)
{
	bool background = n->kind == NODE_BACKGROUND;
	expand_redirections(n->redir.redirs);
	if (!background && (flags & EVAL_EXIT) && !exit_trap_set()) {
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
		int status;
		redir_level level;
		int saved_hold = interrupt_hold;
		try {
			expand_redirections(n->redir.redirs);
			apply_saving(n->redir.redirs, REDIR_SAVE, level);
			status = -1;
		} catch (shell_exception &e) {
			if (e.kind != EXC_ERROR)
				throw;
			interrupt_hold = saved_hold;
			level.pushed = redirections_pushed_any;
			status = 2;
		}
		if (status < 0) {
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
		if (cmd->kind == NODE_SIMPLE && cmd->simple.args) {
			const char *t = cmd->simple.args->word.text;
			bool plain = true;
			for (const unsigned char *s = (const unsigned char *)t; *s; s++)
				if (*s >= MARK_ESCAPE && *s <= MARK_QUOTE)
					plain = false;
			if (plain) {
				command_entry e;
				mark_guard mark;
				resolve_command(t, &e, 0, path_value());
			}
		}
		int fds[2] = {-1, -1};
		if (l->next && pipe(fds) < 0) {
			if (prev_read >= 0)
				close(prev_read);
			shell_error("pipe call failed");
		}
		if (fork_shell(jp, cmd, n->pipe.background ? FORK_BACKGROUND : FORK_FOREGROUND) == 0) {
			hold.on = false;
			interrupt_hold = 0;
			if (l->next)
				close(fds[0]);
			if (prev_read > 0) {
				dup2(prev_read, 0);
				close(prev_read);
			}
			if (fds[1] > 1) {
				dup2(fds[1], 1);
				close(fds[1]);
			}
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
	std::string line = expand_prompt(ps4 ? ps4 : "");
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

static void evaluate_simple(node *n, int flags)
{
	mark_guard mark;
	backq_status = 0;
	command_entry cmd;
	cmd.kind = CMD_BUILTIN;
	cmd.cmd = &empty_builtin;

	// Arguments.
	field_list args;
	args.init();
	bool assign_builtin = false;
	if (n->simple.args && strchr("erla", n->simple.args->word.text[0])) {
		const builtin *b = builtin_lookup(n->simple.args->word.text);
		assign_builtin = b && (builtin_flags(b) & BUILTIN_ASSIGN);
	}
	for (node *a = n->simple.args; a; a = a->word.next) {
		if (assign_builtin && is_assignment(a->word.text))
			expand_word(a, &args, EXPAND_ASSIGNMENT);
		else
			expand_word(a, &args, EXPAND_FIELDS | EXPAND_TILDE);
	}
	int argc = 0;
	for (field *f = args.first; f; f = f->next)
		argc++;
	char **argv = (char **)scratch_alloc((argc + 1) * sizeof(char *));
	{
		int i = 0;
		for (field *f = args.first; f; f = f->next)
			argv[i++] = f->text;
		argv[i] = nullptr;
	}

	// Redirections.
	trace_fd = 2;
	redir_level level;
	bool redir_failed = false;
	{
		int saved_hold = interrupt_hold;
		try {
			expand_redirections(n->simple.redirs);
			apply_saving(n->simple.redirs, REDIR_SAVE | REDIR_SAVE_STDERR, level);
		} catch (shell_exception &e) {
			if (e.kind != EXC_ERROR)
				throw;
			interrupt_hold = saved_hold;
			level.pushed = redirections_pushed_any;
			redir_failed = true;
		}
	}

	// Assignments.
	int nassign = 0;
	for (node *a = n->simple.assigns; a; a = a->word.next)
		nassign++;
	char **assigns = (char **)scratch_alloc((nassign + 1) * sizeof(char *));
	const char *path = path_value();
	{
		int i = 0;
		for (node *a = n->simple.assigns; a; a = a->word.next) {
			assigns[i] = expand_word_to_string(a, EXPAND_ASSIGNMENT);
			if (strncmp(assigns[i], "PATH=", 5) == 0)
				path = assigns[i] + 5;
			i++;
		}
		assigns[i] = nullptr;
	}

	if (opt_on(xtrace))
		trace_command(assigns, nassign, argv);

	bool special = false;
	if (argc) {
		resolve_command(argv[0], &cmd, LOOKUP_REPORT, path);
		if (cmd.kind == CMD_NOT_FOUND) {
			exit_status = 127;
			fflush(stderr);
			return;
		}
		if (cmd.kind == CMD_BUILTIN) {
			special = builtin_flags(cmd.cmd) & BUILTIN_SPECIAL;
			if (cmd.cmd->fn == builtin_command) {
				int i = 1;
				const char *newpath = path;
				bool run_self = false;
				for (; argv[i] && argv[i][0] == '-'; i++) {
					if (strcmp(argv[i], "--") == 0) {
						i++;
						break;
					}
					if (strcmp(argv[i], "-p") == 0) {
						newpath = default_path;
						continue;
					}
					run_self = true;
					break;
				}
				if (!run_self && argv[i]) {
					argv += i;
					argc -= i;
					path = newpath;
					resolve_command(argv[0], &cmd, LOOKUP_REPORT | LOOKUP_NO_FUNCTIONS, path);
					if (cmd.kind == CMD_NOT_FOUND) {
						exit_status = 127;
						fflush(stderr);
						return;
					}
				}
			}
		}
	}
	bool is_exec = cmd.kind == CMD_BUILTIN && cmd.cmd->fn == builtin_exec;

	if (redir_failed) {
		if (special)
			shell_raise(EXC_ERROR);
		exit_status = 2;
		return;
	}

	switch (cmd.kind) {
	case CMD_EXTERNAL:
		if (!(flags & EVAL_EXIT) || exit_trap_set()) {
			hold_guard hold;
			job *jp = make_job(n, 1);
			if ((nassign == 0 && spawn_program(jp, argv, path, cmd.index)) ||
				fork_shell(jp, n, FORK_FOREGROUND) != 0) {
				exit_status = wait_for_job(jp);
				hold.release();
				break;
			}
			hold.on = false;
		}
		interrupt_hold = 0;
		for (int i = 0; i < nassign; i++)
			set_variable_text(assigns[i], VAR_EXPORT | VAR_ON_STACK);
		shell_exec(argv, path, cmd.index);
	case CMD_BUILTIN: {
		int vflags;
		if (!argc || special)
			vflags = 0;
		else
			vflags = VAR_NO_SET;
		if (is_exec && argc > 1)
			vflags = VAR_EXPORT;
		builtin_temp_env = assigns;
		builtin_temp_count = nassign;
		struct temp_env_guard {
			~temp_env_guard()
			{
				builtin_temp_env = nullptr;
				builtin_temp_count = 0;
			}
		} temp_guard;
		for (int i = 0; i < nassign; i++)
			set_variable_text(assigns[i], vflags);
		const char *saved_name = command_name;
		char **saved_argptr = builtin_argptr;
		int saved_optoff = builtin_optoff;
		int saved_hold = interrupt_hold;
		if (argc)
			command_name = argv[0];
		builtin_argptr = argv + 1;
		builtin_optoff = 0;
		int status;
		try {
			status = cmd.cmd->fn(argc, argv);
		} catch (shell_exception &e) {
			command_name = saved_name;
			builtin_argptr = saved_argptr;
			builtin_optoff = saved_optoff;
			waiting_for_signal = 0;
			if (e.kind == EXC_EXIT)
				throw;
			exit_status = e.kind == EXC_INTERRUPT ? 128 + SIGINT
				: e.kind == EXC_SIGNAL ? 128 + pending_signal : 2;
			if (e.kind == EXC_INTERRUPT || special || e.kind == EXC_EXEC_FAILED)
				throw;
			interrupt_hold = saved_hold;
			status = exit_status;
		}
		command_name = saved_name;
		builtin_argptr = saved_argptr;
		builtin_optoff = saved_optoff;
		waiting_for_signal = 0;
		if (fflush(stdout) != 0 || ferror(stdout)) {
			status |= 1;
			clearerr(stdout);
		}
		exit_status = status;
		break;
	}
	case CMD_FUNCTION:
		for (int i = 0; i < nassign; i++)
			set_variable_text(assigns[i], 0);
		run_function(cmd.func, argc, argv, flags);
		break;
	}
	level.keep = is_exec;
}

// ---------------------------------------------------------------- loops over input

// True when nothing but blanks, newlines and comments is left in a string
// source: its last command can then replace the shell.
bool input_rest_is_blank();

static int evaluate_string_impl(const char *text, int mask, bool last_may_exec)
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
	for (;;) {
		mark_guard mark;
		node *n = parse_command_line(0);
		if (n == NODE_EOF)
			break;
		int f = 0;
		if (last_may_exec && !exit_trap_set() && input_rest_is_blank()) {
			f = EVAL_EXIT;
			leave_without_unwinding = true;
		}
		evaluate_tree(n, f);
		if (skip_state)
			break;
	}
	guard.on = false;
	input_pop();
	skip_state &= mask;
	return skip_state;
}

int evaluate_string(const char *text, int mask)
{
	return evaluate_string_impl(text, mask, false);
}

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
	if (input_push_file(path, 3) < 0)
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
	_exit(status & 0xff);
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

// ---------------------------------------------------------------- start-up

static int run_shell(int argc, char **argv)
{
	(void)argc;
	int state = 0;
	int login = 0;
	int command_string = 0;
	const char *cmdtext = nullptr;
	scratch_mark top_mark;
	scratch_mark_set(&top_mark);
	for (;;) {
		try {
			switch (state) {
			case 0: {
				shell_pid = getpid();
				random_seed((uint32_t)shell_pid + (uint32_t)time(nullptr));
				input_init();
				signal(SIGCHLD, SIG_DFL);
				variables_init(environ);
				char buf[16];
				snprintf(buf, sizeof buf, "%d", (int)getppid());
				set_variable("PPID", buf, 0);
				working_directory_init();
				shell_name = argv[0];
				if (shell_name[0] == '-')
					login = 1;
				for (auto &v : option_value)
					v = 2;
				char **ap = argv + 1;
				options_parse(&ap, 1, &command_string, &login);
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
					cmdtext = *ap++;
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
				state = 1;
			}
				[[fallthrough]];
			case 1:
				if (login)
					read_profile("/etc/profile");
				state = 2;
				[[fallthrough]];
			case 2:
				if (login)
					read_home_profile();
				state = 3;
				[[fallthrough]];
			case 3:
				if (opt_on(interactive)) {
					const char *env = lookup_variable("ENV");
					if (env && *env)
						read_profile(env);
				}
				state = 4;
				[[fallthrough]];
			case 4:
				if (cmdtext) {
					state = 5;
					evaluate_string_impl(cmdtext, 0, !opt_on(stdin));
				}
				state = 5;
				[[fallthrough]];
			case 5:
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
			if (e.kind == EXC_EXIT || state == 0 ||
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
			if (state < 5)
				state++;
		}
	}
}

} // namespace shell

int ash_main(int argc, char **argv)
{
	try {
		return shell::run_shell(argc, argv);
	} catch (...) {
		fflush(stdout);
		_exit(2);
	}
}
