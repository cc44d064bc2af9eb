// Shell variables, positional parameters, options, the built-in table and
// the built-ins that work on them.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "shell/shell.h"

namespace shell {

enum { VAR_BUCKETS = 39 };

// Records are elements of fixed_vars, linked in by variables_init, or heap blocks that
// set_variable_text puts at the head of a chain and unset_variable unlinks and frees.
static variable *var_table[VAR_BUCKETS];
// Has to follow every link and unlink, because list_variables sizes its array from it.
static int var_count; // records in var_table
const char *const *builtin_temp_env;
int builtin_temp_count;

static void optind_changed(const char *value);
static void random_changed(const char *value);
static void mail_changed(const char *) { mail_path_changed(); }

// The order is relied on by the FIXED_ constants and by the PS1 index in variables_init. The texts
// are literals, so VAR_TEXT_STATIC must stay on them or they would be freed. A record that starts
// unset holds the bare name without '='.
static variable fixed_vars[] = {
	{nullptr, VAR_FIXED | VAR_TEXT_STATIC, "IFS= \t\n", nullptr},
	{nullptr, VAR_FIXED | VAR_TEXT_STATIC | VAR_UNSET, "MAIL", mail_changed},
	{nullptr, VAR_FIXED | VAR_TEXT_STATIC | VAR_UNSET, "MAILPATH", mail_changed},
	{nullptr, VAR_FIXED | VAR_TEXT_STATIC, "PATH=/usr/local/bin:/usr/bin:/sbin:/bin", path_changed},
	{nullptr, VAR_FIXED | VAR_TEXT_STATIC, "PS1=$ ", nullptr},
	{nullptr, VAR_FIXED | VAR_TEXT_STATIC, "PS2=> ", nullptr},
	{nullptr, VAR_FIXED | VAR_TEXT_STATIC, "PS4=+ ", nullptr},
	{nullptr, VAR_FIXED | VAR_TEXT_STATIC, "OPTIND=1", optind_changed},
	{nullptr, VAR_FIXED | VAR_TEXT_STATIC | VAR_UNSET | VAR_DYNAMIC, "RANDOM", random_changed},
};

static size_t name_length(const char *s)
{
	const char *p = s;
	while (*p && *p != '=')
		p++;
	return p - s;
}

// Stops at '=', so a bare name and a whole NAME=value text land in the same bucket. For PATH the
// sum is 301 plus 80 << 4 = 1280, and 1581 % 39 gives bucket 21.
static unsigned var_hash(const char *name)
{
	unsigned h = (unsigned char)*name << 4;
	for (const char *p = name; *p && *p != '='; p++)
		h += (unsigned char)*p;
	return h % VAR_BUCKETS;
}

// Either argument may be a bare name or NAME=value. "A" against "A=1" leaves the loop at the
// terminator and '=', which both count as the end of a name, so they match; "AB" against "A" does
// not.
static bool names_equal(const char *a, const char *b)
{
	while (*a == *b) {
		if (!*a || *a == '=')
			return true;
		a++;
		b++;
	}
	return (!*a || *a == '=') && (!*b || *b == '=');
}

// An unset record is returned too; a caller that wants a value has to test VAR_UNSET.
variable *find_variable(const char *name)
{
	for (variable *v = var_table[var_hash(name)]; v; v = v->next)
		if (v->text[0] == name[0] && names_equal(v->text, name))
			return v;
	return nullptr;
}

const char *variable_value(const variable *v)
{
	const char *eq = strchr(v->text, '=');
	return eq ? eq + 1 : "";
}

const char *lookup_variable(const char *name)
{
	variable *v = find_variable(name);
	if (!v)
		return nullptr;
	// A null argument asks the callback for a fresh value. It stores the value through
	// set_variable, which also clears VAR_UNSET, so the test below has to come after it.
	if (v->flags & VAR_DYNAMIC)
		v->callback(nullptr);
	if (v->flags & VAR_UNSET)
		return nullptr;
	return variable_value(v);
}

// Assignments written before a built-in hide the shell's own variables. The search runs backwards
// so that the last assignment of a name wins, and the + 1 relies on each entry having a '='.
const char *lookup_for_builtin(const char *name)
{
	for (int i = builtin_temp_count - 1; i >= 0; i--)
		if (names_equal(builtin_temp_env[i], name))
			return builtin_temp_env[i] + name_length(builtin_temp_env[i]) + 1;
	return lookup_variable(name);
}

// The fixed records, in the order of fixed_vars.
enum { FIXED_IFS, FIXED_MAIL, FIXED_MAILPATH, FIXED_PATH };

// PATH and IFS are read for every command and every field split: straight
// from their records, which the table holds for the shell's whole life
// (unset and local change a fixed record, never replace it).
static const char *fixed_value(int index)
{
	const variable &v = fixed_vars[index];
	return v.flags & VAR_UNSET ? nullptr : variable_value(&v);
}

const char *path_variable()
{
	return fixed_value(FIXED_PATH);
}

const char *ifs_variable()
{
	return fixed_value(FIXED_IFS);
}

const char *ifs_value()
{
	const char *v = lookup_for_builtin("IFS");
	return v ? v : " \t\n";
}

// Stores a NAME=value text, or a bare name with VAR_UNSET. Who owns the text follows from flags:
// static and stack texts are used in place, VAR_HAND_OVER passes a heap block to the record, and
// otherwise a copy is made. The name is not checked here; set_variable does that.
void set_variable_text(const char *text, int flags)
{
	if (opt_on(allexport))
		flags |= VAR_EXPORT;
	hold_guard hold;
	variable *v = find_variable(text);
	if (v) {
		// Dynamic variables are exempt, since each read of one stores a new value through this
		// function.
		if ((v->flags & VAR_READONLY) && !(v->flags & VAR_DYNAMIC)) {
			// The name is copied out first because a handed-over text is freed before the message
			// is made, and shell_error does not return.
			int len = (int)name_length(text);
			char name[256];
			snprintf(name, sizeof name, "%.*s", len, text);
			if (flags & VAR_HAND_OVER)
				free((void *)text);
			shell_error("%s: is read only", name);
		}
		if (flags & VAR_NO_SET)
			return;
		// Runs while the record still holds its old text, so a callback that raises, as
		// optind_changed does on a bad number, leaves the old value in place.
		if (v->callback && !(flags & VAR_NO_CALLBACK)) {
			const char *eq = strchr(text, '=');
			v->callback(eq ? eq + 1 : "");
		}
		if (!(v->flags & (VAR_TEXT_STATIC | VAR_ON_STACK)))
			free((void *)v->text);
		// Attributes such as export and fixed survive an assignment. The storage bits describe the
		// old text and are dropped, and dropping VAR_UNSET makes the variable set again.
		flags |= v->flags & ~(VAR_TEXT_STATIC | VAR_ON_STACK | VAR_HAND_OVER | VAR_UNSET);
	} else {
		if (flags & VAR_NO_SET)
			return;
		v = (variable *)heap_alloc(sizeof *v);
		unsigned h = var_hash(text);
		v->next = var_table[h];
		v->callback = nullptr;
		var_table[h] = v;
		var_count++;
	}
	if (!(flags & (VAR_TEXT_STATIC | VAR_ON_STACK | VAR_HAND_OVER)))
		text = heap_strdup(text);
	v->text = text;
	// These three bits only steer this call and must not stay in the record.
	v->flags = flags & ~(VAR_HAND_OVER | VAR_NO_CALLBACK | VAR_NO_SET);
	hold.release();
}

// Only the part of name before '=' is used, so a caller may pass a whole NAME=value word. A null
// value makes a record that is known but unset.
void set_variable(const char *name, const char *value, int flags)
{
	size_t len = name_length(name);
	if (!is_name_char((unsigned char)*name) || (*name >= '0' && *name <= '9') || len == 0)
		goto bad;
	for (size_t i = 0; i < len; i++)
		if (!is_name_char((unsigned char)name[i]))
			goto bad;
	{
		// vlen counts the terminator and the extra byte is for '='. "A" with "xy" needs 1 + 3 + 1
		// = 5 bytes.
		size_t vlen = value ? strlen(value) + 1 : 0;
		hold_guard hold;
		char *text = (char *)heap_alloc(len + vlen + 1);
		memcpy(text, name, len);
		if (value) {
			text[len] = '=';
			memcpy(text + len + 1, value, vlen);
		} else {
			text[len] = '\0';
			flags |= VAR_UNSET;
		}
		set_variable_text(text, flags | VAR_HAND_OVER);
		hold.release();
		return;
	}
bad:
	shell_error("%.*s: bad variable name", (int)len, name);
}

// Turns a shell error from the assignment into a return of 1, so that builtin_getopts can finish
// its bookkeeping first. Other kinds of exception pass through.
int set_variable_guarded(const char *name, const char *value, int flags)
{
	int saved = interrupt_hold;
	try {
		set_variable(name, value, flags);
	} catch (shell_exception &e) {
		interrupt_hold = saved;
		if (e.kind != EXC_ERROR)
			throw;
		return 1;
	}
	return 0;
}

// Returns 0 when done, 1 for a read-only variable and 2 for an unknown name; builtin_unset uses
// the 2 to try a function instead.
int unset_variable(const char *name)
{
	variable *v = find_variable(name);
	if (!v)
		return 2;
	if (v->flags & VAR_READONLY)
		return 1;
	hold_guard hold;
	// Comes before the early return, because RANDOM starts out both unset and dynamic and has to
	// lose its special behaviour in that state too.
	v->flags &= ~VAR_DYNAMIC;
	if (v->flags & VAR_UNSET) {
		hold.release();
		return 0;
	}
	// A fixed record stays in the table: it is an element of fixed_vars or is pointed to by a
	// local_record. Only its text shrinks to the bare name, and the export flag goes.
	if (v->flags & VAR_FIXED) {
		if (v->callback)
			v->callback("");
		size_t len = name_length(v->text);
		char *text = (char *)heap_alloc(len + 1);
		memcpy(text, v->text, len);
		text[len] = 0;
		if (!(v->flags & (VAR_TEXT_STATIC | VAR_ON_STACK)))
			free((void *)v->text);
		v->text = text;
		v->flags = (v->flags & ~(VAR_EXPORT | VAR_TEXT_STATIC | VAR_ON_STACK)) | VAR_UNSET;
	} else {
		// The bucket is found before the text is freed, since name may be v->text itself, as in
		// pop_locals.
		variable **pp = &var_table[var_hash(name)];
		while (*pp != v)
			pp = &(*pp)->next;
		*pp = v->next;
		var_count--;
		if (!(v->flags & (VAR_TEXT_STATIC | VAR_ON_STACK)))
			free((void *)v->text);
		free(v);
	}
	hold.release();
	return 0;
}

// Selects records that have all bits of on and none of off. With on = VAR_EXPORT (0x1) and off =
// VAR_UNSET (0x20), flags 0x9 masked with 0x21 give 0x1 and match, while 0x21 does not. The array
// is scratch memory and its strings are the records' own texts, so they hold only until those
// variables change.
char **list_variables(int on, int off, int *count)
{
	// One pass, into room for every record: the environment of each
	// program started is built here.
	int mask = on | off;
	char **list = (char **)scratch_alloc((var_count + 1) * sizeof(char *));
	int n = 0;
	for (auto &head : var_table)
		for (variable *v = head; v; v = v->next)
			if ((v->flags & mask) == on)
				list[n++] = (char *)v->text;
	list[n] = nullptr;
	if (count)
		*count = n;
	return list;
}

char **export_environment()
{
	return list_variables(VAR_EXPORT, VAR_UNSET, nullptr);
}

// Runs without a single quote go inside single quotes and runs of single quotes go inside double
// quotes, so it's becomes 'it'"'"'s'. An empty text becomes '' so that it still reads back as a
// word. The result is scratch memory.
char *quote_for_output(const char *s)
{
	char *p = string_start();
	if (!*s) {
		p = string_put_text("''", p);
	}
	while (*s) {
		size_t run = strcspn(s, "'");
		if (run) {
			p = string_put_char('\'', p);
			p = string_put_bytes(s, run, p);
			p = string_put_char('\'', p);
			s += run;
		}
		size_t quotes = strspn(s, "'");
		if (quotes) {
			p = string_put_char('"', p);
			p = string_put_bytes(s, quotes, p);
			p = string_put_char('"', p);
			s += quotes;
		}
	}
	p = string_put_char('\0', p);
	return string_commit(p - string_start());
}

// Treats '=' as the end of the string, so only names are compared. "A=1" sorts before "AB=1"
// whatever the values are.
static int compare_names(const void *a, const void *b)
{
	const char *x = *(const char *const *)a, *y = *(const char *const *)b;
	for (;; x++, y++) {
		int cx = *x == '=' ? 0 : (unsigned char)*x;
		int cy = *y == '=' ? 0 : (unsigned char)*y;
		if (cx != cy || !cx)
			return cx - cy;
	}
}

void show_variables(const char *prefix, int on, int off)
{
	// Releases the list and every quoted copy made in the loop.
	mark_guard mark;
	int n;
	char **list = list_variables(on, off, &n);
	qsort(list, n, sizeof *list, compare_names);
	for (int i = 0; i < n; i++) {
		const char *text = list[i];
		const char *eq = strchr(text, '=');
		// The length includes '=' so that only the value gets quoted. A record without a value
		// prints as its bare name.
		int len = eq ? (int)(eq - text) + 1 : (int)strlen(text);
		out_printf("%s%s%.*s%s\n", prefix, *prefix ? " " : "", len, text,
			eq ? quote_for_output(eq + 1) : "");
	}
}

int parse_number(const char *text)
{
	const char *p = text;
	if (!*p)
		shell_error("Illegal number: %s", text);
	// strtol would accept leading blanks and a sign, so anything but digits is refused beforehand.
	// The result is therefore never negative, which builtin_shift depends on.
	for (; *p; p++)
		if (*p < '0' || *p > '9')
			shell_error("Illegal number: %s", text);
	errno = 0;
	long v = strtol(text, nullptr, 10);
	if (errno || v > INT_MAX)
		shell_error("Illegal number: %s", text);
	return (int)v;
}

// ---------------------------------------------------------------- RANDOM

static uint32_t random_state;
static bool random_seeded;

// Seeded by the first read, not at start-up: most shells never read it, and
// the clock costs every start a symbol binding and a page fault.
static void random_changed(const char *value)
{
	if (value) {
		random_state = (uint32_t)strtoul(value, nullptr, 10);
		random_seeded = true;
		return;
	}
	if (!random_seeded) {
		random_state = (uint32_t)shell_pid + (uint32_t)time(nullptr);
		random_seeded = true;
	}
	random_state = random_state * 1103515245u + 12345u;
	char buf[16];
	snprintf(buf, sizeof buf, "%u", (unsigned)(random_state & 32767));
	set_variable("RANDOM", buf, VAR_NO_CALLBACK);
}

// ---------------------------------------------------------------- start-up

void variables_init(char **envp)
{
	// The fixed records are linked first, so that an inherited PATH or IFS updates its record and
	// runs its callback instead of adding a second record.
	for (auto &v : fixed_vars) {
		unsigned h = var_hash(v.text);
		v.next = var_table[h];
		var_table[h] = &v;
		var_count++;
	}
	// Index 4 is PS1 in fixed_vars. Setting it before the environment is read lets an inherited
	// PS1 win.
	fixed_vars[4].text = "PS1=\\w \\$ ";
	// Environment strings are used in place, so envp has to outlive the variables. Entries with no
	// '=' or with an empty name are skipped.
	for (char **e = envp; e && *e; e++)
		if (strchr(*e, '=') && **e != '=')
			set_variable_text(*e, VAR_EXPORT | VAR_TEXT_STATIC);
}

// ---------------------------------------------------------------- locals

struct local_record {
	local_record *next;
	// Null marks a record made by "local -", which saves the options instead of a variable.
	variable *var;
	// The hidden value. This record keeps it alive until pop_locals hands it back to the variable.
	const char *text;
	int flags;
	unsigned char options[OPTION_COUNT];
};
local_record *local_list;

// Saves the current state on local_list, then assigns in the same variable record. A local without
// '=' keeps showing the value the variable already had.
void local_variable(const char *text)
{
	hold_guard hold;
	local_record *lr = (local_record *)heap_alloc(sizeof *lr);
	if (text[0] == '-' && text[1] == '\0') {
		lr->var = nullptr;
		memcpy(lr->options, option_value, OPTION_COUNT);
	} else {
		variable *v = find_variable(text);
		const char *eq = strchr(text, '=');
		if (!v) {
			if (eq)
				set_variable_text(text, VAR_FIXED);
			else
				set_variable(text, nullptr, VAR_FIXED);
			v = find_variable(text);
			// Unset without VAR_FIXED tells pop_locals that the name did not exist before.
			lr->flags = VAR_UNSET;
			lr->text = nullptr;
		} else {
			lr->text = v->text;
			lr->flags = v->flags;
			// VAR_TEXT_STATIC keeps the next assignment from freeing the text that lr now holds.
			// VAR_FIXED makes unset keep the record, which lr->var points to.
			v->flags |= VAR_FIXED | VAR_TEXT_STATIC;
			if (eq)
				set_variable_text(text, 0);
		}
		lr->var = v;
	}
	lr->next = local_list;
	local_list = lr;
	hold.release();
}

// Undoes locals from the newest back to, but not including, upto. This order matters when a name
// was made local twice: the oldest saved value is put back last.
void pop_locals(local_record *upto)
{
	hold_guard hold;
	while (local_list && local_list != upto) {
		local_record *lr = local_list;
		local_list = lr->next;
		variable *v = lr->var;
		if (!v) {
			memcpy(option_value, lr->options, OPTION_COUNT);
			options_changed();
		} else if ((lr->flags & VAR_UNSET) && !(lr->flags & VAR_FIXED)) {
			// VAR_READONLY would make unset_variable refuse, and VAR_FIXED would make it keep a
			// set record instead of unlinking it.
			v->flags &= ~(VAR_FIXED | VAR_READONLY);
			unset_variable(v->text);
		} else {
			// The callback gets the value being restored, so state derived from it, such as
			// params.optind, follows. A bare name counts as an empty value.
			if (v->callback)
				v->callback(lr->text && strchr(lr->text, '=') ? strchr(lr->text, '=') + 1 : "");
			if (!(v->flags & (VAR_TEXT_STATIC | VAR_ON_STACK)))
				free((void *)v->text);
			v->text = lr->text;
			v->flags = lr->flags;
		}
		free(lr);
	}
	hold.release();
}

// ---------------------------------------------------------------- positional parameters

positional_params params;

// Clears only the ownership flag; count and argv still describe the old array, so the caller has
// to replace them.
void free_positional()
{
	if (!params.owned)
		return;
	for (int i = 0; i < params.count; i++)
		free(params.argv[i]);
	free(params.argv);
	params.owned = false;
}

void set_positional(char **argv)
{
	int n = 0;
	while (argv[n])
		n++;
	// All words are copied before the old ones are freed, because argv may point at the current
	// parameters.
	hold_guard hold;
	char **copy = (char **)heap_alloc((n + 1) * sizeof(char *));
	for (int i = 0; i < n; i++)
		copy[i] = heap_strdup(argv[i]);
	copy[n] = nullptr;
	free_positional();
	params.count = n;
	params.argv = copy;
	params.owned = true;
	params.optind = 1;
	params.optoff = -1;
	hold.release();
}

// Assigning OPTIND also drops the place inside a group of letters. An empty value goes to
// parse_number for its error, which keeps the assignment from being stored.
static void optind_changed(const char *value)
{
	params.optind = value && *value ? parse_number(value) : parse_number("");
	params.optoff = -1;
}

// ---------------------------------------------------------------- options

unsigned char option_value[OPTION_COUNT];
// The first byte is the option letter and the name follows it. The order must match the OPT_
// constants. vi has '\0' for a letter, so it can only be set by name.
static const char *const option_table[OPTION_COUNT] = {
	"eerrexit", "fnoglob", "Iignoreeof", "iinteractive", "mmonitor", "nnoexec", "sstdin",
	"xxtrace", "vverbose", "Cnoclobber", "aallexport", "bnotify", "unounset", "\0vi",
};

// buf needs 14 bytes: 13 options have letters, plus the terminator. Only the value 1 counts as on
// here, while opt_on accepts any nonzero value.
void options_letters(char *buf)
{
	for (int i = OPTION_COUNT - 1; i >= 0; i--)
		if (option_table[i][0] && option_value[i] == 1)
			*buf++ = option_table[i][0];
	*buf = '\0';
}

static void option_set_letter(int letter, int value)
{
	for (int i = 0; i < OPTION_COUNT; i++) {
		if (option_table[i][0] == letter) {
			option_value[i] = (unsigned char)value;
			return;
		}
	}
	shell_error("illegal option -%c", letter);
}

static void option_set_name(const char *name, int value)
{
	if (!name) {
		out_str("Current option settings\n");
		for (int i = 0; i < OPTION_COUNT; i++)
			out_printf("%-16s%s\n", option_table[i] + 1, option_value[i] == 1 ? "on" : "off");
		return;
	}
	for (int i = 0; i < OPTION_COUNT; i++) {
		if (strcmp(option_table[i] + 1, name) == 0) {
			option_value[i] = (unsigned char)value;
			return;
		}
	}
	shell_error("illegal option -o %s", name);
}

// Handles leading words that start with '-' or '+' and leaves *argvp at the first operand. "-eo
// noglob x" turns on errexit, takes noglob as the name for o, and stops at x. A final -o with no
// name prints the settings.
int options_parse(char ***argvp, int from_command_line, int *command_string, int *login)
{
	char **argv = *argvp;
	char *word;
	while ((word = *argv) != nullptr) {
		if (word[0] != '-' && word[0] != '+')
			break;
		argv++;
		int value = word[0] == '-';
		if (word[0] == '-' && word[1] == '\0') {
			// For set, a lone "-" ends the options and also turns off tracing and verbose mode.
			if (!from_command_line)
				option_value[OPT_xtrace] = option_value[OPT_verbose] = 0;
			break;
		}
		if (word[0] == '-' && word[1] == '-' && word[2] == '\0') {
			// "set --" with nothing after it clears the parameters here, because builtin_set only
			// replaces them when operands are left.
			if (!from_command_line && !*argv) {
				char *none[] = {nullptr};
				set_positional(none);
			}
			break;
		}
		for (char *p = word + 1; *p; p++) {
			if (*p == 'c' && from_command_line) {
				if (command_string)
					*command_string = 1;
			} else if (*p == 'o') {
				option_set_name(*argv, value);
				if (*argv)
					argv++;
			} else if (*p == '-' && from_command_line) {
				// p is at the second '-' of "--login", so the name starts at p + 1. The rest of
				// the word is never read as letters.
				if (strcmp(p + 1, "login") == 0 && login)
					*login = 1;
				break;
			} else {
				option_set_letter(*p, value);
			}
		}
	}
	*argvp = argv;
	return 0;
}

// Has to run after options change, so that signals and job control follow them. vi is accepted by
// the parser but switched off again here.
void options_changed()
{
	option_value[OPT_vi] = 0;
	set_signal_disposition(SIGINT);
	set_signal_disposition(SIGQUIT);
	set_signal_disposition(SIGTERM);
	set_job_control(opt_on(monitor));
}

// ---------------------------------------------------------------- built-in table

static int builtin_nothing(int, char **)
{
	return backq_status;
}

const builtin empty_builtin = {"0", builtin_nothing};

// Must stay sorted by strcmp on the part after the digit, because builtin_lookup searches by
// halves. The digit is a sum of BUILTIN_ flags: 7 for export is special, regular and assignment
// together.
static const builtin builtin_table[] = {
	{"3.", builtin_dot},
	{"3:", builtin_colon},
	{"2[", builtin_test},
	{"2[[", builtin_test},
	{"6alias", builtin_alias},
	{"2bg", builtin_bg},
	{"3break", builtin_break},
	{"2cd", builtin_cd},
	{"0chdir", builtin_cd},
	{"2command", builtin_command},
	{"3continue", builtin_break},
	{"2echo", builtin_echo},
	{"3eval", builtin_eval},
	{"3exec", builtin_exec},
	{"3exit", builtin_exit},
	{"7export", builtin_export},
	{"2false", builtin_false},
	{"2fg", builtin_fg},
	{"2getopts", builtin_getopts},
	{"0hash", builtin_hash},
	{"2jobs", builtin_jobs},
	{"2kill", builtin_kill},
	{"0let", builtin_let},
	{"4local", builtin_local},
	{"0pwd", builtin_pwd},
	{"2read", builtin_read},
	{"7readonly", builtin_export},
	{"3return", builtin_return},
	{"3set", builtin_set},
	{"3shift", builtin_shift},
	{"3source", builtin_dot},
	{"2test", builtin_test},
	{"3times", builtin_times},
	{"3trap", builtin_trap},
	{"2true", builtin_true},
	{"0type", builtin_type},
	{"0ulimit", builtin_ulimit},
	{"2umask", builtin_umask},
	{"2unalias", builtin_unalias},
	{"3unset", builtin_unset},
	{"2wait", builtin_wait},
};

const builtin *builtin_lookup(const char *name)
{
	int lo = 0, hi = (int)(sizeof builtin_table / sizeof builtin_table[0]) - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		int d = strcmp(name, builtin_table[mid].name + 1);
		if (d == 0)
			return &builtin_table[mid];
		if (d < 0)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return nullptr;
}

char *builtin_option_arg;
char **builtin_argptr;
int builtin_optoff;

// Returns the next option letter, or 0 with builtin_argptr at the first operand. builtin_optoff is
// the offset of the next letter in a word already passed, or 0 to start a new word. In "-rs" the
// first call returns r and leaves 2; the second returns s and resets it to 0.
int builtin_next_option(const char *letters)
{
	char *word = *builtin_argptr;
	if (builtin_optoff == 0) {
		if (!word || word[0] != '-' || word[1] == '\0')
			return 0;
		builtin_argptr++;
		if (word[1] == '-' && word[2] == '\0')
			return 0;
		builtin_optoff = 1;
	} else {
		word = builtin_argptr[-1];
	}
	int c = (unsigned char)word[builtin_optoff++];
	const char *q = strchr(letters, c);
	// strchr also finds the terminator, hence the test of c. ':' only marks an option that takes
	// an argument and is never a letter itself.
	if (!c || !q || c == ':')
		shell_error("illegal option -%c", c);
	// The argument is the rest of the word, as in "-t5", or else the whole next word, as in "-t
	// 5".
	if (q[1] == ':') {
		if (word[builtin_optoff]) {
			builtin_option_arg = word + builtin_optoff;
		} else if (*builtin_argptr) {
			builtin_option_arg = *builtin_argptr++;
		} else {
			shell_error("no arg for -%c option", c);
		}
		builtin_optoff = 0;
	} else if (!word[builtin_optoff]) {
		builtin_optoff = 0;
	}
	return c;
}

// ---------------------------------------------------------------- built-ins

int builtin_set(int, char **argv)
{
	if (!argv[1]) {
		show_variables("", 0, VAR_UNSET);
		return 0;
	}
	char **ap = argv + 1;
	options_parse(&ap, 0, nullptr, nullptr);
	options_changed();
	// With options alone, as in "set -e", the parameters stay as they are.
	if (*ap)
		set_positional(ap);
	return 0;
}

// Serves both export and readonly; the first letter of the command name tells them apart.
int builtin_export(int, char **argv)
{
	int flag = argv[0][0] == 'r' ? VAR_READONLY : VAR_EXPORT;
	char **ap = argv + 1;
	bool list = false;
	if (*ap && strcmp(*ap, "-p") == 0) {
		list = true;
		ap++;
	}
	if (list || !*ap) {
		show_variables(flag == VAR_READONLY ? "readonly" : "export", flag, 0);
		return 0;
	}
	for (; *ap; ap++) {
		const char *eq = strchr(*ap, '=');
		if (eq) {
			set_variable(*ap, eq + 1, flag);
		} else {
			variable *v = find_variable(*ap);
			if (v) {
				hold_guard hold;
				v->flags |= flag;
				hold.release();
			} else {
				// Keeps the flag on an unset record. After "export X", a later X=1 is exported,
				// because set_variable_text preserves existing attributes.
				set_variable(*ap, nullptr, flag);
			}
		}
	}
	return 0;
}

int builtin_local(int, char **argv)
{
	for (char **ap = argv + 1; *ap; ap++)
		local_variable(*ap);
	return 0;
}

// Without -v or -f, a name that is not a variable is tried as a function. Only a read-only
// variable gives status 1; an unknown name does not.
int builtin_unset(int, char **argv)
{
	int mode = 0;
	int c;
	while ((c = builtin_next_option("vf")) != 0)
		mode = c;
	int status = 0;
	for (char **ap = builtin_argptr; *ap; ap++) {
		int r = 2;
		if (mode != 'f') {
			r = unset_variable(*ap);
			status |= r == 2 ? 0 : r;
		}
		if ((r == 2 || mode == 'f') && mode != 'v')
			delete_function(*ap);
	}
	(void)argv;
	return status & 1;
}

int builtin_shift(int, char **argv)
{
	int n = argv[1] ? parse_number(argv[1]) : 1;
	if (n > params.count)
		shell_error("can't shift that many");
	hold_guard hold;
	if (params.owned)
		for (int i = 0; i < n; i++)
			free(params.argv[i]);
	// The extra element moves the terminating null too. Shifting 1 of 3 parameters moves 3
	// pointers.
	memmove(params.argv, params.argv + n, (params.count - n + 1) * sizeof(char *));
	params.count -= n;
	params.optind = 1;
	params.optoff = -1;
	hold.release();
	return 0;
}

// params.optind is the next word to look at, and params.optoff is the place inside the word before
// it, or -1. For "-ab" the first call returns a and leaves optind 2, optoff 2; the second finds b
// at that offset and leaves optoff -1.
int builtin_getopts(int argc, char **argv)
{
	if (argc < 3)
		shell_error("usage: getopts optstring var [arg]");
	const char *optstring = argv[1];
	const char *name = argv[2];
	char **words;
	int nwords;
	if (argc > 3) {
		words = argv + 3;
		nwords = argc - 3;
	} else {
		words = params.argv;
		nwords = params.count;
	}
	// The words may be fewer than on the last call, so a position past their end starts over.
	if (params.optind > nwords + 1) {
		params.optind = 1;
		params.optoff = -1;
	}
	if (params.optind < 1)
		return 1;
	int index = params.optind;
	const char *p = nullptr;
	if (index > 1 && params.optoff >= 0 && params.optoff < (int)strlen(words[index - 2]) &&
		words[index - 2][params.optoff]) {
		p = words[index - 2] + params.optoff;
	} else {
		const char *w = index <= nwords ? words[index - 1] : nullptr;
		// No option left: OPTIND names the first operand (after a "--"),
		// so that shift $((OPTIND-1)) leaves exactly the operands.
		bool end_of_options = !w || w[0] != '-' || w[1] == '\0';
		if (!end_of_options && w[1] == '-' && w[2] == '\0') {
			end_of_options = true;
			index++;
		}
		if (end_of_options) {
			params.optind = index;
			params.optoff = -1;
			char buf[16];
			snprintf(buf, sizeof buf, "%d", index);
			set_variable("OPTIND", buf, VAR_NO_CALLBACK);
			set_variable(name, "?", 0);
			return 1;
		}
		index++;
		p = w + 1;
	}
	char c = *p++;
	char result[2] = {c, 0};
	// A leading ':' in optstring replaces the messages: OPTARG gets the offending letter, and a
	// missing argument is reported as ':' instead of '?'.
	bool silent = optstring[0] == ':';
	const char *q = c != ':' ? strchr(optstring, c) : nullptr;
	int err = 0;
	if (!q) {
		if (silent) {
			char s[2] = {c, 0};
			err |= set_variable_guarded("OPTARG", s, 0);
		} else {
			fprintf(stderr, "Illegal option -%c\n", c);
			unset_variable("OPTARG");
		}
		result[0] = '?';
	} else if (q[1] == ':') {
		// index is already past the option word, so words[index - 1] below is the word after it.
		// Clearing p means no letters are left, which makes optoff -1.
		if (*p) {
			err |= set_variable_guarded("OPTARG", p, 0);
			p = nullptr;
		} else if (index <= nwords) {
			err |= set_variable_guarded("OPTARG", words[index - 1], 0);
			index++;
			p = nullptr;
		} else {
			if (silent) {
				char s[2] = {c, 0};
				err |= set_variable_guarded("OPTARG", s, 0);
				result[0] = ':';
			} else {
				fprintf(stderr, "No arg for -%c option\n", c);
				unset_variable("OPTARG");
				result[0] = '?';
			}
			p = nullptr;
		}
	} else {
		err |= set_variable_guarded("OPTARG", "", 0);
	}
	if (p && *p)
		params.optoff = (int)(p - words[index - 2]);
	else
		params.optoff = -1;
	params.optind = index;
	char buf[16];
	snprintf(buf, sizeof buf, "%d", index);
	// The callback would reset optoff to -1 and lose the remaining letters of a group such as
	// "-ab".
	err |= set_variable_guarded("OPTIND", buf, VAR_NO_CALLBACK);
	err |= set_variable_guarded(name, result, 0);
	// Failures are collected so that the position is reset before the error is raised; the next
	// call then starts from the first word.
	if (err) {
		params.optind = 1;
		params.optoff = -1;
		flush_all();
		shell_raise(EXC_ERROR);
	}
	return 0;
}

// Restores the terminal on every way out of read.
struct terminal_guard {
	// Set only after tcgetattr has filled saved, so the destructor never applies unset data.
	bool active = false;
	struct termios saved;
	~terminal_guard()
	{
		if (active)
			tcsetattr(0, TCSANOW, &saved);
	}
};

// Reads one line from descriptor 0 and splits it among the names. End of input gives status 1, but
// what was read by then is still assigned. A timeout also returns 1, and leaves the variables
// alone.
int builtin_read(int, char **)
{
	bool raw = false, silent = false;
	long count = 0;
	long timeout_us = -1;
	const char *prompt = nullptr;
	int c;
	while ((c = builtin_next_option("p:rt:n:s")) != 0) {
		switch (c) {
		case 'p':
			prompt = builtin_option_arg;
			break;
		case 'r':
			raw = true;
			break;
		case 's':
			silent = true;
			break;
		case 'n': {
			char *end;
			count = strtol(builtin_option_arg, &end, 10);
			if (*end)
				shell_error("invalid count");
			break;
		}
		case 't': {
			char *end;
			long secs = strtol(builtin_option_arg, &end, 10);
			long usecs = 0;
			// The fraction is scaled to six digits: "1.5" gives usecs 5, multiplied by ten five
			// times to 500000, so the timeout is 1500000 microseconds.
			if (*end == '.') {
				char *frac = end + 1;
				usecs = strtol(frac, &end, 10);
				int digits = (int)(end - frac);
				if (digits > 6)
					shell_error("invalid timeout");
				for (int i = digits; i < 6; i++)
					usecs *= 10;
			}
			if (*end || secs < 0 || (secs == 0 && usecs == 0))
				shell_error("invalid timeout");
			timeout_us = secs * 1000000L + usecs;
			if (secs > 2000)
				timeout_us = 2000L * 1000000L;
			break;
		}
		}
	}
	if (prompt && isatty(0)) {
		fputs(prompt, stderr);
		fflush(stderr);
	}
	char **names = builtin_argptr;
	if (!*names)
		shell_error("arg count");
	const char *ifs = ifs_value();
	terminal_guard tg;
	if ((count > 0 || silent) && tcgetattr(0, &tg.saved) == 0) {
		struct termios t = tg.saved;
		// Outside canonical mode the terminal delivers bytes without waiting for a newline, so the
		// count can be met in the middle of a line.
		if (count > 0) {
			t.c_lflag &= ~ICANON;
			t.c_cc[VMIN] = 1;
			t.c_cc[VTIME] = 0;
		}
		if (silent)
			t.c_lflag &= ~(ECHO | ECHOK | ECHONL);
		tg.active = true;
		tcsetattr(0, TCSANOW, &t);
	}
	// Limits only the wait for the first input; once something is readable, the reads below have
	// no time limit.
	if (timeout_us >= 0) {
		fd_set set;
		FD_ZERO(&set);
		FD_SET(0, &set);
		struct timeval tv = {(time_t)(timeout_us / 1000000), (suseconds_t)(timeout_us % 1000000)};
		int r;
		while ((r = select(1, &set, nullptr, nullptr, &tv)) < 0 && errno == EINTR)
			check_interrupt();
		if (r <= 0)
			return 1;
	}
	mark_guard mark;
	char *p = string_start();
	size_t field_start = 0;
	int status = 0;
	bool backslash = false;
	bool at_field_start = true;
	long got = 0;
	// With IFS starting with a space, separators at the start of a field are dropped, so "a  b"
	// gives a and b. With IFS=: they count, and "a::b" read into three names gives a, an empty
	// value and b.
	bool skip_leading = ifs[0] == ' ';
	for (;;) {
		if (count > 0 && got >= count)
			break;
		char ch;
		// One byte at a time, so that input after the newline stays unread for the next command.
		ssize_t n = read(0, &ch, 1);
		if (n < 0 && errno == EINTR) {
			check_interrupt();
			continue;
		}
		if (n <= 0) {
			status = 1;
			break;
		}
		got++;
		// A NUL byte would cut the value short and would match the terminator of ifs in strchr
		// below. It still counts towards -n.
		if (ch == '\0')
			continue;
		if (backslash) {
			backslash = false;
			// A backslash before a newline joins the lines; before another character it makes that
			// character literal, so it does not separate fields.
			if (ch == '\n')
				continue;
			p = string_put_char(ch, p);
			at_field_start = false;
			continue;
		}
		if (!raw && ch == '\\') {
			backslash = true;
			continue;
		}
		if (ch == '\n')
			break;
		bool is_sep = strchr(ifs, ch) != nullptr;
		if (at_field_start && skip_leading && is_sep)
			continue;
		// Only splits while another name follows, so the last name takes the rest of the line with
		// its inner separators. set_variable copies the text, which lets the buffer start over.
		if (is_sep && names[1]) {
			p = string_put_char('\0', p);
			set_variable(*names, string_start() + field_start, 0);
			p = string_start();
			field_start = 0;
			names++;
			at_field_start = true;
			continue;
		}
		at_field_start = false;
		p = string_put_char(ch, p);
	}
	// Trailing separators of the last field go.
	char *start = string_start() + field_start;
	while (p > start && strchr(ifs, p[-1]))
		p--;
	p = string_put_char('\0', p);
	set_variable(*names, string_start() + field_start, 0);
	// Names left without a field become empty rather than keeping old values.
	while (*++names)
		set_variable(*names, "", 0);
	return status;
}

} // namespace shell
