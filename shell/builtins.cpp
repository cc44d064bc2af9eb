// Built-ins for directories, aliases, command lookup, control flow,
// process settings, and the commands shared with other applets.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "lib/files.h"
#include "shell/shell.h"

namespace shell {

int builtin_colon(int, char **)
{
	return 0;
}

int builtin_true(int, char **)
{
	return 0;
}

int builtin_false(int, char **)
{
	return 1;
}

int builtin_echo(int, char **argv)
{
	return px_echo(argv);
}

int builtin_test(int argc, char **argv)
{
	return px_test(argc, argv);
}

// ---------------------------------------------------------------- working directory

static char *cwd_logical; // heap, or null when unknown
// Cache of getcwd's answer, null until asked for and dropped at each directory change.
static char *cwd_physical;

static const char *physical_cwd()
{
	if (!cwd_physical) {
		char *p = getcwd(nullptr, 0);
		// A failed getcwd is cached as an empty string, so it is not tried again until the
		// directory changes.
		cwd_physical = p ? p : strdup("");
	}
	return cwd_physical;
}

const char *logical_cwd()
{
	return cwd_logical ? cwd_logical : "";
}

// Applies target to the logical directory purely as text, without looking at the file system, so
// ".." undoes a symbolic link by name. From /usr/lib, "../bin/./x" gives /usr/bin/x. Returns an
// empty string when target is relative and the current directory is unknown.
static std::string compute_logical(const char *target)
{
	std::string result;
	const char *p = target;
	if (*p == '/') {
		// Exactly two leading slashes are kept, since POSIX lets them have a meaning of their own;
		// three or more count as one.
		if (p[1] == '/' && p[2] != '/')
			result = "//";
		else
			result = "/";
		while (*p == '/')
			p++;
	} else {
		if (!cwd_logical || !*cwd_logical)
			return "";
		result = cwd_logical;
	}
	size_t root_len = result.size() >= 2 && result[0] == '/' && result[1] == '/' && result.size() == 2
		? 2 : 1;
	// Also covers a result taken from a current directory such as //host, whose root is two
	// characters long.
	if (result.compare(0, 2, "//") == 0 && (result.size() == 2 || result[2] != '/'))
		root_len = 2;
	while (*p) {
		const char *e = strchr(p, '/');
		size_t len = e ? (size_t)(e - p) : strlen(p);
		std::string comp(p, len);
		if (comp.empty() || comp == ".") {
		} else if (comp == "..") {
			size_t slash = result.rfind('/');
			if (slash != std::string::npos && result.size() > root_len) {
				// Cuts the last component but never the root: /usr/lib becomes /usr, and /usr
				// becomes / rather than an empty string. At the root ".." changes nothing.
				result.resize(slash < root_len ? root_len : slash);
			}
		} else {
			if (result.empty() || result.back() != '/')
				result += '/';
			result += comp;
		}
		p += len;
		while (*p == '/')
			p++;
	}
	if (result.size() > root_len && result.back() == '/')
		result.pop_back();
	return result;
}

// Records the directory the process is now in, so it must run after chdir. computed is the logical
// path; null or empty means to ask the system. set_old also moves the previous path to OLDPWD,
// which has to happen before that string is freed.
static void update_working_directory(const char *computed, bool set_old)
{
	hold_guard hold;
	if (set_old && cwd_logical)
		set_variable("OLDPWD", cwd_logical, VAR_EXPORT);
	free(cwd_physical);
	cwd_physical = nullptr;
	free(cwd_logical);
	if (computed && *computed) {
		// computed may be the value of PWD itself, as at startup, so it is copied before PWD is
		// set below.
		cwd_logical = strdup(computed);
	} else {
		char *p = getcwd(nullptr, 0);
		cwd_logical = p ? p : strdup("");
		// The answer of getcwd is the physical path as well, so it fills both.
		cwd_physical = strdup(cwd_logical);
	}
	set_variable("PWD", cwd_logical, VAR_EXPORT);
	hold.release();
}

// An inherited PWD is kept only if it is absolute and names the same device and inode as ".". That
// preserves a path through symbolic links, which getcwd would resolve.
void working_directory_init()
{
	const char *pwd = lookup_variable("PWD");
	struct stat a, b;
	if (pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev &&
		a.st_ino == b.st_ino) {
		update_working_directory(pwd, false);
		return;
	}
	update_working_directory(nullptr, false);
}

// Returns -1 with nothing recorded if chdir fails. In logical mode the process moves to the
// computed path, so that "..", after a symbolic link, leads back to where the link is.
static int change_directory(const char *path, bool physical)
{
	hold_guard hold;
	std::string logical;
	if (!physical)
		logical = compute_logical(path);
	const char *target = !logical.empty() ? logical.c_str() : path;
	if (chdir(target) < 0) {
		hold.release();
		return -1;
	}
	// An empty logical path, from an unknown starting directory, makes the update ask getcwd just
	// as physical mode does.
	update_working_directory(physical ? nullptr : logical.c_str(), true);
	mark_entries_stale();
	hold.release();
	return 0;
}

int builtin_cd(int, char **)
{
	bool physical = false;
	int c;
	// The last of -L and -P wins.
	while ((c = builtin_next_option("LP")) != 0)
		physical = c == 'P';
	const char *target = *builtin_argptr;
	bool print = false;
	if (!target) {
		target = lookup_for_builtin("HOME");
		if (!target)
			target = "";
	} else if (strcmp(target, "-") == 0) {
		target = lookup_for_builtin("OLDPWD");
		if (!target)
			target = "";
		print = true;
	}
	// target may point at the value of OLDPWD, which the directory change rewrites, so a copy is
	// used.
	std::string t = target;
	// Absolute paths and those starting with . or .. as a component bypass CDPATH; a name such as
	// .config does not.
	bool direct = t[0] == '/' || t == "." || t == ".." || t.compare(0, 2, "./") == 0 ||
		t.compare(0, 3, "../") == 0;
	if (t.empty())
		t = ".";
	const char *cdpath = direct ? nullptr : lookup_for_builtin("CDPATH");
	if (cdpath) {
		mark_guard mark;
		const char *cursor = cdpath;
		const char *option;
		char *cand;
		while ((cand = path_next(&cursor, t.c_str(), &option)) != nullptr) {
			struct stat st;
			if (stat(cand, &st) == 0 && S_ISDIR(st.st_mode)) {
				// The candidate differs from the operand, so the directory came from a CDPATH
				// entry and the user is told where the shell went.
				bool from_nonempty = cand[0] && strcmp(cand, t.c_str()) != 0;
				if (change_directory(cand, physical) == 0) {
					if (print || from_nonempty)
						out_printf("%s\n", logical_cwd());
					return 0;
				}
			}
		}
		shell_error("can't cd to %s", t.c_str());
	}
	if (change_directory(t.c_str(), physical) < 0)
		shell_error("can't cd to %s", t.c_str());
	if (print)
		out_printf("%s\n", logical_cwd());
	return 0;
}

int builtin_pwd(int, char **)
{
	bool physical = false;
	int c;
	while ((c = builtin_next_option("LP")) != 0)
		physical = c == 'P';
	out_printf("%s\n", physical ? physical_cwd() : logical_cwd());
	return 0;
}

// ---------------------------------------------------------------- aliases

enum { ALIAS_BUCKETS = 39 };
static alias *alias_table[ALIAS_BUCKETS];

// The first character counts 17 times in all: for "ll" this is 108 * 16 + 108 + 108 = 1944, bucket
// 33.
static unsigned alias_hash(const char *name)
{
	unsigned h = (unsigned char)*name << 4;
	for (const char *p = name; *p; p++)
		h += (unsigned char)*p;
	return h % ALIAS_BUCKETS;
}

// Also finds entries already marked ALIAS_REMOVED, so callers that show aliases must test that
// flag. With skip_in_use an alias in use is reported as absent.
alias *alias_lookup(const char *name, bool skip_in_use)
{
	for (alias *a = alias_table[alias_hash(name)]; a; a = a->next)
		if (strcmp(a->name, name) == 0) {
			if (skip_in_use && (a->flags & ALIAS_IN_USE))
				return nullptr;
			return a;
		}
	return nullptr;
}

static void alias_free(alias *a)
{
	free(a->name);
	free(a->value);
	free(a);
}

// a must be in the table: the walk has no other end.
static void alias_unlink(alias *a)
{
	alias **pp = &alias_table[alias_hash(a->name)];
	while (*pp != a)
		pp = &(*pp)->next;
	*pp = a->next;
}

// Ends the use of an alias and carries out a removal that was put off because of it.
void alias_done(alias *a)
{
	a->flags &= ~ALIAS_IN_USE;
	if (a->flags & ALIAS_REMOVED) {
		alias_unlink(a);
		alias_free(a);
	}
}

static void alias_define(const char *name, const char *value)
{
	hold_guard hold;
	alias *a = alias_lookup(name, false);
	if (a) {
		free(a->value);
		a->value = heap_strdup(value);
		// Defining a name again revives an entry that was removed while in use; otherwise
		// alias_done would delete the new definition.
		a->flags &= ~ALIAS_REMOVED;
	} else {
		a = (alias *)heap_alloc(sizeof *a);
		a->name = heap_strdup(name);
		a->value = heap_strdup(value);
		a->flags = 0;
		unsigned h = alias_hash(name);
		a->next = alias_table[h];
		alias_table[h] = a;
	}
	hold.release();
}

static int alias_remove(const char *name)
{
	alias *a = alias_lookup(name, false);
	if (!a)
		return 1;
	hold_guard hold;
	// An alias in use is only marked, as its user still holds the entry; alias_done frees it.
	if (a->flags & ALIAS_IN_USE) {
		a->flags |= ALIAS_REMOVED;
	} else {
		alias_unlink(a);
		alias_free(a);
	}
	hold.release();
	return 0;
}

static void print_alias(alias *a)
{
	mark_guard mark;
	out_printf("%s=%s\n", a->name, quote_for_output(a->value));
}

int builtin_alias(int, char **argv)
{
	if (!argv[1]) {
		for (alias *head : alias_table)
			for (alias *a = head; a; a = a->next)
				if (!(a->flags & ALIAS_REMOVED))
					print_alias(a);
		return 0;
	}
	int status = 0;
	for (char **ap = argv + 1; *ap; ap++) {
		// The search starts at the second character, so a leading '=' belongs to the name. "ll=ls
		// -l" defines ll as "ls -l"; an empty argument has no second character to look at.
		const char *eq = (*ap)[0] ? strchr(*ap + 1, '=') : nullptr;
		if (eq) {
			std::string name(*ap, eq - *ap);
			alias_define(name.c_str(), eq + 1);
		} else {
			alias *a = alias_lookup(*ap, false);
			if (a && !(a->flags & ALIAS_REMOVED)) {
				print_alias(a);
			} else {
				fprintf(stderr, "%s: %s not found\n", "alias", *ap);
				status = 1;
			}
		}
	}
	return status;
}

int builtin_unalias(int, char **)
{
	int c;
	while ((c = builtin_next_option("a")) != 0) {
		hold_guard hold;
		// pp points at the link that leads to the current entry. Freeing an entry redirects that
		// link, so pp moves on only past entries that stay.
		for (alias *&head : alias_table) {
			alias **pp = &head;
			while (*pp) {
				alias *a = *pp;
				if (a->flags & ALIAS_IN_USE) {
					a->flags |= ALIAS_REMOVED;
					pp = &a->next;
				} else {
					*pp = a->next;
					alias_free(a);
				}
			}
		}
		hold.release();
		return 0;
	}
	int status = 0;
	for (char **ap = builtin_argptr; *ap; ap++) {
		if (alias_remove(*ap)) {
			fprintf(stderr, "%s: %s not found\n", "unalias", *ap);
			status = 1;
		}
	}
	return status;
}

// ---------------------------------------------------------------- lookup

int builtin_type(int, char **argv)
{
	char **ap = argv + 1;
	bool verbose = true;
	// A first argument starting with '-' selects the short form, whatever letters follow.
	if (*ap && (*ap)[0] == '-') {
		verbose = false;
		ap++;
	}
	int status = 0;
	for (; *ap; ap++)
		status |= describe_command(*ap, verbose);
	return status;
}

int builtin_command(int, char **)
{
	int c;
	bool v = false, V = false;
	while ((c = builtin_next_option("pvV")) != 0) {
		if (c == 'v')
			v = true;
		else if (c == 'V')
			V = true;
	}
	if ((v || V) && *builtin_argptr)
		return describe_command(*builtin_argptr, V);
	return 0;
}

int builtin_hash(int, char **)
{
	int c;
	while ((c = builtin_next_option("r")) != 0) {
		// The first -r clears the table and ends the command; operands after it are not looked at.
		hash_clear_all();
		return 0;
	}
	if (!*builtin_argptr) {
		hash_list();
		return 0;
	}
	int status = 0;
	for (char **ap = builtin_argptr; *ap; ap++)
		if (hash_forget_and_lookup(*ap))
			status = 1;
	return status;
}

// ---------------------------------------------------------------- control flow

int builtin_eval(int argc, char **argv)
{
	if (argc < 2)
		return 0;
	std::string text;
	const char *t = argv[1];
	// Several arguments are joined with single spaces; a lone one is used as it stands.
	if (argc > 2) {
		for (int i = 1; i < argc; i++) {
			if (i > 1)
				text += ' ';
			text += argv[i];
		}
		t = text.c_str();
	}
	mark_guard mark;
	char *copy = scratch_strdup(t);
	// The guard that lowers the depth is constructed only after this test, so the failing branch
	// must undo the increment itself.
	if (++eval_depth > 1000) {
		eval_depth--;
		shell_error("eval nesting too deep");
	}
	struct depth_guard {
		~depth_guard() { eval_depth--; }
	} dg;
	evaluate_string(copy, ~SKIP_ERREXIT);
	return exit_status;
}

// A name with a slash is taken as it is, without a check that it exists. Otherwise the first
// regular file along PATH wins, and entries that carry an option are passed over. The result is
// scratch memory or whatever path_next returned.
static char *find_dot_file(const char *name)
{
	if (strchr(name, '/'))
		return scratch_strdup(name);
	const char *path = lookup_variable("PATH");
	if (!path)
		path = "";
	const char *cursor = path;
	const char *option;
	char *full;
	while ((full = path_next(&cursor, name, &option)) != nullptr) {
		if (option)
			continue;
		struct stat st;
		if (stat(full, &st) == 0 && S_ISREG(st.st_mode))
			return full;
	}
	shell_error("%s: not found", name);
}

int builtin_dot(int argc, char **argv)
{
	// Assignments given with the command are made real variables first, so the sourced file can
	// see them.
	for (int i = 0; i < builtin_temp_count; i++)
		set_variable_text(builtin_temp_env[i], VAR_FIXED);
	if (argc < 2)
		return 0;
	char *file = find_dot_file(argv[1]);
	positional_params saved = params;
	bool replaced = false;
	if (argc > 2) {
		// saved still refers to the old parameters, so they are marked as not owned before new
		// ones replace them. restore frees the new list and puts the old one back with its own
		// flag.
		params.owned = false;
		set_positional(argv + 2);
		replaced = true;
	}
	if (++eval_depth > 1000) {
		eval_depth--;
		shell_error("nesting too deep");
	}
	const char *saved_name = command_name;
	// Shared by the normal and the exception path, so that depth, command name and parameters are
	// put back in both.
	auto restore = [&] {
		eval_depth--;
		command_name = saved_name;
		if (replaced) {
			free_positional();
			params = saved;
		}
	};
	try {
		input_push_file(file, INPUT_PUSH_SOURCE);
		command_name = file;
		int saved_line = command_start_line;
		command_loop(0);
		command_start_line = saved_line;
		input_pop();
	} catch (...) {
		restore();
		throw;
	}
	restore();
	// A return outside a function stops the file by setting SKIP_FILE. It is cleared here so that
	// it ends this file and not the caller as well.
	if (skip_state & SKIP_FILE)
		skip_state &= ~SKIP_FILE;
	return exit_status;
}

int builtin_exec(int, char **argv)
{
	if (!argv[1])
		return 0;
	// Interactive mode and job control are switched off, and the change applied, before the
	// program replaces the shell.
	option_value[OPT_interactive] = 0;
	option_value[OPT_monitor] = 0;
	options_changed();
	const char *path = lookup_variable("PATH");
	shell_exec(argv + 1, path ? path : "", 0);
}

int builtin_exit(int, char **argv)
{
	// When the warning is given the command returns and the shell goes on.
	if (stopped_jobs_warning())
		return 0;
	if (argv[1])
		exit_status = parse_number(argv[1]);
	shell_raise(EXC_EXIT);
}

int builtin_return(int, char **argv)
{
	int status = argv[1] ? parse_number(argv[1]) : exit_status;
	// Only requests the return: the skip state makes the running code unwind to the end of the
	// function, or of the sourced file when no function is active.
	skip_state = function_depth ? SKIP_FUNCTION : SKIP_FILE;
	return status;
}

// Serves both break and continue, told apart by the first letter of argv[0].
int builtin_break(int, char **argv)
{
	int n = 1;
	if (argv[1]) {
		n = parse_number(argv[1]);
		if (n <= 0)
			shell_error("Illegal number: %s", argv[1]);
	}
	// With two loops active, "break 5" leaves both. Outside a loop n becomes 0 and the command
	// does nothing.
	if (n > loop_depth)
		n = loop_depth;
	if (n > 0) {
		skip_state = argv[0][0] == 'c' ? SKIP_CONTINUE : SKIP_BREAK;
		skip_count = n;
	}
	return 0;
}

// ---------------------------------------------------------------- process settings

int builtin_umask(int, char **)
{
	bool symbolic = false;
	int c;
	while ((c = builtin_next_option("S")) != 0)
		symbolic = true;
	hold_guard hold;
	// The mask can be read only by setting it, so it is 0 for a moment and put back at once.
	mode_t mask = umask(0);
	umask(mask);
	hold.release();
	const char *arg = *builtin_argptr;
	if (!arg) {
		if (symbolic) {
			char buf[32];
			char *p = buf;
			const char *who = "ugo";
			for (int i = 0; i < 3; i++) {
				if (i)
					*p++ = ',';
				*p++ = who[i];
				*p++ = '=';
				// The shift is 6, 3 and 0 for user, group and others. Mask bits are permissions
				// taken away, so a letter is printed where its bit is clear: 022 gives
				// u=rwx,g=rx,o=rx.
				int shift = 6 - 3 * i;
				if (!(mask & (4 << shift)))
					*p++ = 'r';
				if (!(mask & (2 << shift)))
					*p++ = 'w';
				if (!(mask & (1 << shift)))
					*p++ = 'x';
			}
			*p = 0;
			puts(buf);
		} else {
			out_printf("%.4o\n", (unsigned)mask);
		}
		return 0;
	}
	if (arg[0] >= '0' && arg[0] <= '9') {
		// Octal digits of any length: the mask keeps the low digits, as the
		// kernel keeps only the permission bits.
		unsigned m = 0;
		for (const char *p = arg; *p; p++) {
			if (*p < '0' || *p > '7')
				shell_error("Illegal number: %s", arg);
			m = (m << 3 | (unsigned)(*p - '0')) & 07777;
		}
		umask((mode_t)m);
		return 0;
	}
	// Symbolic modes speak of permissions granted, the inverse of the mask. With mask 022 the mode
	// starts as 0755, "g+w" makes it 0775, and the new mask is 002.
	mode_t mode = ~mask & 0777;
	if (!px_parse_mode(arg, &mode))
		shell_error("illegal mode: %s", arg);
	umask(~mode & 0777);
	return 0;
}

// factor is the number of bytes, or other system units, in one unit shown to the user: a file
// limit of 10 blocks is 5120 bytes.
struct limit_row {
	char option;
	int resource;
	int factor;
	const char *label;
};

static const limit_row limit_table[] = {
	{'t', RLIMIT_CPU, 1, "time(seconds)"},
	{'f', RLIMIT_FSIZE, 512, "file(blocks)"},
	{'d', RLIMIT_DATA, 1024, "data(kbytes)"},
	{'s', RLIMIT_STACK, 1024, "stack(kbytes)"},
	{'c', RLIMIT_CORE, 512, "coredump(blocks)"},
	{'m', RLIMIT_RSS, 1024, "memory(kbytes)"},
	{'l', RLIMIT_MEMLOCK, 1024, "locked memory(kbytes)"},
	{'p', RLIMIT_NPROC, 1, "process"},
	{'n', RLIMIT_NOFILE, 1, "nofiles"},
	{'v', RLIMIT_AS, 1024, "vmemory(kbytes)"},
	{'w', RLIMIT_LOCKS, 1, "locks"},
};

// The test for no limit comes before the division, which would turn that special value into an
// ordinary number. Amounts are rounded down to whole units.
static void print_limit(const limit_row &row, bool soft)
{
	struct rlimit rl;
	getrlimit(row.resource, &rl);
	rlim_t v = soft ? rl.rlim_cur : rl.rlim_max;
	if (v == RLIM_INFINITY)
		out_str("unlimited\n");
	else
		out_printf("%lld\n", (long long)(v / row.factor));
}

int builtin_ulimit(int, char **)
{
	// Both bits are set by default: a new value then goes to both limits, while printing shows the
	// soft one. Of -H and -S the last wins.
	int how = 3; // 1 hard, 2 soft
	bool all = false;
	// Without a resource letter the file size limit is meant.
	const limit_row *row = &limit_table[1];
	int c;
	while ((c = builtin_next_option("HSatfdscmlpnvw")) != 0) {
		if (c == 'H')
			how = 1;
		else if (c == 'S')
			how = 2;
		else if (c == 'a')
			all = true;
		else
			for (const limit_row &r : limit_table)
				if (r.option == c)
					row = &r;
	}
	const char *arg = *builtin_argptr;
	if (arg) {
		if (all || builtin_argptr[1])
			shell_error("too many arguments");
		rlim_t value;
		if (strncmp(arg, "unlimited", 9) == 0) {
			value = RLIM_INFINITY;
		} else {
			// Limits that do not fit the type are refused, never wrapped.
			unsigned long long v = 0;
			if (!*arg)
				shell_error("bad number");
			for (const char *p = arg; *p; p++) {
				if (*p < '0' || *p > '9')
					shell_error("bad number");
				v = v * 10 + (*p - '0');
				if (v > (unsigned long long)~(rlim_t)0)
					shell_error("bad number");
			}
			unsigned long long scaled = v * (unsigned long long)row->factor;
			// Dividing back shows whether the multiplication wrapped. A product that reaches
			// RLIM_INFINITY is refused too, as it would read as no limit.
			if (v && (scaled / row->factor != v || scaled >= (unsigned long long)RLIM_INFINITY ||
					scaled > (unsigned long long)~(rlim_t)0))
				shell_error("bad number");
			value = (rlim_t)scaled;
		}
		struct rlimit rl;
		// The current pair is read first so that the limit not chosen keeps its value.
		getrlimit(row->resource, &rl);
		if (how & 1)
			rl.rlim_max = value;
		if (how & 2)
			rl.rlim_cur = value;
		if (setrlimit(row->resource, &rl) < 0)
			shell_error("error setting limit (%s)", strerror(errno));
		return 0;
	}
	if (all) {
		for (const limit_row &r : limit_table) {
			out_printf("%-20s ", r.label);
			print_limit(r, how & 2);
		}
		return 0;
	}
	print_limit(*row, how & 2);
	return 0;
}

int builtin_times(int, char **)
{
	long hz = sysconf(_SC_CLK_TCK);
	struct tms t;
	times(&t);
	// The shell's own user and system times make the first line, those of its finished children
	// the second.
	clock_t v[4] = {t.tms_utime, t.tms_stime, t.tms_cutime, t.tms_cstime};
	for (int i = 0; i < 4; i++) {
		// Ticks become milliseconds in a wide type: at 100 ticks a second, 6543 ticks are 65430
		// ms, shown as 1m5.430s.
		long ms = (long)((long long)v[i] * 1000 / hz);
		out_printf("%ldm%ld.%.3lds%c", ms / 60000, ms / 1000 % 60, ms % 1000, i & 1 ? '\n' : ' ');
	}
	return 0;
}

// ---------------------------------------------------------------- let

int builtin_let(int argc, char **argv)
{
	if (argc < 2)
		shell_error("expression expected");
	int64_t v = 0;
	// Each argument is evaluated for its effects, but only the last one decides the status.
	for (int i = 1; i < argc; i++)
		v = evaluate_arithmetic(argv[i]);
	// A nonzero value is success, so "let 0" returns 1.
	return v == 0;
}

} // namespace shell
