// Command lookup and execution: function bodies, the command hash table
// and the search along PATH, the descriptions that type and hash print,
// and the start of programs (exec in place, or spawned for the foreground).
#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/applets.h"
#include "lib/xfuncs.h"
#include "shell/shell.h"

extern char **environ;

namespace shell {

const char default_path[] = "/usr/local/bin:/usr/bin:/sbin:/bin";

// ---------------------------------------------------------------- function bodies

struct tree_copier {
	// The same walk runs twice: first to add up the bytes in size, then to hand out pieces of one
	// block from p. Both passes must make the same calls to take, or the second would overrun the
	// block.
	bool sizing;
	size_t size;
	char *p;

	void *take(size_t n)
	{
		// Rounding up to a multiple of 8 keeps the next piece aligned for pointers, even after a
		// string: 13 bytes take up 16.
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
			// In the sizing pass e is null and nothing is linked, but the commands are still
			// walked so that their nodes are counted.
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
	// The children go into a local copy because the sizing pass has no node to write to. Scalar
	// fields come along with the assignment; a pointer field must be replaced below, or the copy
	// would still point into the parser's tree.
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
		// The copy outlives the tree it came from, so it must not carry over a pointer to an
		// earlier expansion.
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
	// The tree starts right behind the header, so the header is rounded like the pieces. One free
	// of f then releases the whole function.
	size_t header = (sizeof(func_body) + 7) & ~(size_t)7;
	func_body *f = (func_body *)heap_alloc(header + sizer.size);
	tree_copier c{false, 0, (char *)f + header};
	// The count holds only the uses beyond the table's own, so a function that is not running has
	// 0.
	f->refcount = 0;
	f->tree = c.copy(tree);
	return f;
}

void release_func(func_body *f)
{
	// A function that redefines itself while running has count 1: dropping the table entry brings
	// it to 0 and the tree stays, then the end of the call brings it to -1 and frees it.
	if (--f->refcount < 0)
		free(f);
}

// ---------------------------------------------------------------- command hash table

enum { HASH_BUCKETS = 31 };

struct cmd_hash_entry {
	cmd_hash_entry *next;
	command_entry entry;
	// Set when the entry must be searched for again before use; it still tells where the command
	// was last found.
	bool stale;
	// The name is stored in place: cmd_add allocates its length on top of the struct, and this one
	// byte makes room for the terminator.
	char name[1];
};

static cmd_hash_entry *cmd_table[HASH_BUCKETS];
// Index of the %builtin element in PATH, or -1 when there is none.
static int builtin_pos = -1;

static unsigned cmd_hash(const char *name)
{
	// The first character counts once more, shifted by 4 bits. For "ls": 108 * 16 + 108 + 115 =
	// 1951, which modulo 31 is bucket 29.
	unsigned h = (unsigned char)*name << 4;
	for (const char *p = name; *p; p++)
		h += (unsigned char)*p;
	return (h & 0x7fff) % HASH_BUCKETS;
}

// Returns the link that points to the entry, not the entry, so that the caller can unlink it. When
// the name is absent, the link holds null.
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
	// Interrupts are held while the old entry is unlinked and the new one put in, so that a jump
	// out cannot leave the chain half changed.
	hold_guard hold;
	cmd_hash_entry **pp = cmd_find(name);
	// A name has at most one entry. Replacing a function gives up the table's hold on its body,
	// which survives if it is running.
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

// Drops the entries whose place in PATH is first_changed or later. Functions do not depend on PATH
// and stay; built-ins go only when %builtin is in PATH at or behind that place.
void clear_command_entries(int first_changed)
{
	hold_guard hold;
	for (auto &head : cmd_table) {
		cmd_hash_entry **pp = &head;
		while (*pp) {
			const command_entry &en = (*pp)->entry;
			// After a delete, the link already holds the next entry, so pp moves on only when the
			// entry is kept.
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
	// The name may belong to a hashed program or built-in, which must stay.
	if (*pp && (*pp)->entry.kind == CMD_FUNCTION)
		cmd_delete(pp);
	hold.release();
}

void define_function(const char *name, node *body)
{
	hold_guard hold;
	command_entry e;
	e.kind = CMD_FUNCTION;
	// The body is copied because the parsed tree need not outlive the command that defines the
	// function.
	e.func = make_func_body(body);
	cmd_add(name, e);
	hold.release();
}

int builtin_path_position()
{
	return builtin_pos;
}

const char *path_value()
{
	const char *p = path_variable();
	return p ? p : "";
}

// Takes one element of the path per call and moves the cursor on, to null after the last. For
// "/usr/bin:/bin" and ls it gives /usr/bin/ls, /bin/ls, then null. The result lies on the scratch
// stack, so loops over it want a mark_guard. A '%' splits an option off the directory.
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
	// One string shared by all calls: an option is valid only until the next element that has one.
	static std::string opt;
	if (pct) {
		opt.assign(pct + 1, elem_end - pct - 1);
		*option = opt.c_str();
	}
	size_t dlen = dir_end - start;
	size_t nlen = strlen(name);
	char *r = (char *)scratch_alloc(dlen + nlen + 2);
	memcpy(r, start, dlen);
	// An empty element adds no slash, so the bare name is looked up in the current directory.
	if (dlen)
		r[dlen++] = '/';
	memcpy(r + dlen, name, nlen + 1);
	*cursor = end ? end + 1 : nullptr;
	return r;
}

// Must run while path_value() still gives the old PATH, since the first differing element is found
// by comparing the two. Going from "/a:/b" to "/a:/c", first becomes 1 and entries found in /a
// survive.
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
	// Identical values get an index beyond the real ones, so nothing is dropped. If one value just
	// goes on with a colon where the other ends, the element before it is unchanged and is counted
	// too: "/a" to "/a:/b" gives 1.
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
	// When %builtin appears, its position is set before the clearing, so that cached built-ins
	// behind the change are dropped. When it disappears, everything found along PATH goes, while
	// the old position is still set.
	if (builtin_pos < 0 && new_pos >= 0)
		builtin_pos = new_pos;
	else if (builtin_pos >= 0 && new_pos < 0)
		first = 0;
	clear_command_entries(first);
	builtin_pos = new_pos;
}

// Fills entry with what name stands for. The table is consulted first, then the built-ins that
// come before PATH, then the elements of path in order. Results are stored only when path is the
// current PATH, because an index means nothing in another one.
void resolve_command(const char *name, command_entry *entry, int flags, const char *path)
{
	if (strchr(name, '/')) {
		entry->kind = CMD_EXTERNAL;
		entry->index = -1;
		struct stat st;
		// A name with a slash is never hashed, and its existence is checked only on request;
		// otherwise the exec reports the failure.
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
			// The entry is right for ordinary lookups and only passed over this time. Storing the
			// new result would replace it, so "command name" would delete the function called
			// name.
			updating = false;
		} else if (!e->stale) {
			*entry = e->entry;
			return;
		}
	}
	const builtin *b = builtin_lookup(name);
	// The built-in wins without a search if it is regular, if another path without %builtin is in
	// use, or if %builtin is absent from PATH or its first element.
	if (b && ((builtin_flags(b) & BUILTIN_REGULAR) ||
			((flags & LOOKUP_ALT_PATH) && !(flags & LOOKUP_ALT_BUILTIN)) || builtin_pos <= 0)) {
		entry->kind = CMD_BUILTIN;
		entry->cmd = b;
		if (updating)
			cmd_add(name, *entry);
		return;
	}
	// For a stale entry, absolute directories before its old place were already searched in vain
	// and are skipped. Relative ones are tried again, as they depend on the current directory.
	// With old index 2 in "/a:b:/c", only b and /c are tried.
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
		// A missing file is the normal case; any other error is kept for the message, in case no
		// later element has the command.
		if (stat(full, &st) < 0) {
			if (errno != ENOENT && errno != ENOTDIR)
				err = errno;
			continue;
		}
		if (option) {
			// The file is run for its function definitions, with the path kept in a string of its
			// own while the commands run.
			std::string file(full);
			input_push_file(file.c_str(), INPUT_PUSH_SOURCE);
			command_loop(0);
			input_pop();
			// Those commands may have changed the table, so the link found earlier cannot be used.
			cmd_hash_entry *f = *cmd_find(name);
			if (!f || f->entry.kind != CMD_FUNCTION)
				shell_error("%s not defined in %s", name, file.c_str());
			*entry = f->entry;
			return;
		}
		// Being a regular file is enough here; execute permission shows only at the exec, where
		// shell_exec goes on to later elements.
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
	// An entry still here was stale, and the command is gone from PATH.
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
	// The table keeps only the index, so the path is rebuilt from the current PATH. This works
	// because path_changed drops the entries whose index no longer fits.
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
	// A function is kept and simply found again; programs, and built-ins placed by %builtin, are
	// dropped to force a new search.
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
	// The verbose form prints the name first, and each branch below completes the sentence.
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
	// A stale entry is resolved again, so it is not described as tracked. LOOKUP_ABSOLUTE makes a
	// missing path with a slash count as not found.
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
	// execve returns only on failure. ENOEXEC means a file without a known format, which is run as
	// a shell script: {"./s", "a"} becomes the shell, "./s", "a". The loop runs to n inclusive to
	// copy the terminating null.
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
		// The caller should see why the program itself failed, not why the shell did.
		errno = ENOEXEC;
	}
}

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
			// Elements before index were ruled out by the lookup. Later ones are still tried if an
			// exec fails.
			if (idx < index || option)
				continue;
			try_exec(full, argv, envp);
			if (errno != ENOENT && errno != ENOTDIR)
				err = errno;
		}
	}
	// 127 means not found, 126 found but not executable, and 2 any other error.
	exit_status = err == EACCES ? 126 : err == ENOENT ? 127 : 2;
	if (err == ENOEXEC)
		exit_status = 126;
	shell_error_kind(EXC_EXEC_FAILED, "%s: %s", argv[0], errno_text(err, "not found"));
}

bool unmarked_word(const char *text)
{
	for (const unsigned char *s = (const unsigned char *)text; *s; s++)
		if (*s >= MARK_ESCAPE && *s <= MARK_QUOTE)
			return false;
	return true;
}

// A word that expands to itself: no quoting, expansion or pattern
// characters, no tilde at its start.
bool plain_word(const char *text)
{
	return *text != '~' && unmarked_word(text) && !strpbrk(text, "*?[");
}

// Redirections a vfork child can make by itself: to, from and onto files
// named by plain words (nothing to expand; the noclobber check excluded),
// and duplications fixed by the parser.  Here-documents need the shell.
bool spawnable_redirections(node *redirs)
{
	for (node *r = redirs; r; r = r->redirect.next) {
		switch (r->kind) {
		case NODE_TO:
			if (opt_on(noclobber))
				return false;
			[[fallthrough]];
		case NODE_CLOBBER:
		case NODE_APPEND:
		case NODE_FROM:
		case NODE_FROM_TO:
			if (!r->redirect.target || !plain_word(r->redirect.target->word.text))
				return false;
			break;
		case NODE_DUP_OUT:
		case NODE_DUP_IN:
			if (r->redirect.target)
				return false;
			break;
		default:
			return false;
		}
	}
	return true;
}

bool move_pipe_ends(int in_fd, int out_fd, int close_fd)
{
	if (close_fd >= 0)
		close(close_fd);
	if (in_fd > 0) {
		if (dup2(in_fd, 0) < 0)
			return false;
		close(in_fd);
	}
	if (out_fd > 1) {
		if (dup2(out_fd, 1) < 0)
			return false;
		close(out_fd);
	}
	return true;
}

// In the vfork child: what the fork's child would do before its exec, by
// system calls alone.  False, with errno, when any of it fails: the shell
// then does it all again in a forked child, which says what went wrong.
static bool apply_spawn_setup(const spawn_setup *s)
{
	if (!move_pipe_ends(s->in_fd, s->out_fd, s->close_fd))
		return false;
	for (node *r = s->redirs; r; r = r->redirect.next) {
		int fd = r->redirect.fd;
		if (r->kind == NODE_DUP_OUT || r->kind == NODE_DUP_IN) {
			int from = r->redirect.source;
			if (from < 0)
				close(fd);
			else if (from != fd && dup2(from, fd) < 0)
				return false;
			continue;
		}
		int opened = open(r->redirect.target->word.text, redirection_open_flags(r->kind), 0666);
		if (opened < 0)
			return false;
		if (opened != fd) {
			if (dup2(opened, fd) < 0)
				return false;
			close(opened);
		}
	}
	return true;
}

// Starts an external command of the foreground without copying the shell:
// vfork shares the memory until the exec, which spares the
// copy of every page table and the faults that follow.  Only where the
// forked child would do nothing before its exec that matters: job control
// and interactive use (process groups, the terminal, signal dispositions
// to restore) take the fork.  False when not applicable or when the first
// program to try does not start; the fork then does it all as before,
// messages included.
bool spawn_program(job *jp, char **argv, const char *path, int index, const spawn_setup *setup)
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
	// vfork with every signal blocked: the child shares the shell's memory
	// until its exec, so no handler of the shell may run there.  Only the
	// signals the shell catches need their default back before the mask
	// is restored (the C library's spawn asks the kernel about all of
	// them, twice each, on every start).  A failed exec is told in the
	// shared memory; where vfork is a plain fork (user-mode emulators) the
	// child's stores are not seen, and a pipe that the exec closes tells
	// instead.  The first start finds out which holds, through the pipe.
	static int vfork_shares_memory = -1;
	int report[2] = {-1, -1};
	if (vfork_shares_memory != 1) {
		if (pipe2(report, O_CLOEXEC) < 0)
			return false;
		// Out of the way of the descriptors a pipeline's child moves.
		if (setup) {
			for (int &end : report) {
				int moved = fcntl(end, F_DUPFD_CLOEXEC, 10);
				close(end);
				end = moved;
			}
			if (report[0] < 0 || report[1] < 0) {
				for (int end : report)
					if (end >= 0)
						close(end);
				return false;
			}
		}
	}
	volatile bool child_ran = false;
	volatile int exec_error = 0;
	sigset_t all, saved;
	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, &saved);
	pid_t pid = vfork();
	if (pid == 0) {
		child_ran = true;
		default_caught_signals();
		sigprocmask(SIG_SETMASK, &saved, nullptr);
		if (!setup || apply_spawn_setup(setup))
			execve(program, argv, envp);
		int err = errno ? errno : EINVAL;
		exec_error = err;
		if (report[1] >= 0)
			(void)!write(report[1], &err, sizeof err);
		_exit(127);
	}
	sigprocmask(SIG_SETMASK, &saved, nullptr);
	if (pid > 0 && vfork_shares_memory < 0)
		vfork_shares_memory = child_ran;
	bool failed = pid < 0;
	if (report[0] >= 0) {
		close(report[1]);
		if (!failed) {
			int err = 0;
			ssize_t n;
			while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR)
				;
			failed = n > 0;
		}
		close(report[0]);
	} else if (!failed) {
		failed = exec_error != 0;
	}
	if (failed) {
		if (pid > 0)
			waitpid(pid, nullptr, 0);
		return false;
	}
	job_add_spawned(jp, pid);
	return true;
}

} // namespace shell
