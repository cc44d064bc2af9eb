// Word expansion: tilde, parameters, command substitution, arithmetic,
// field splitting, pathname expansion and quote removal, all done in one
// growing scratch string.
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/xfuncs.h"
#include "shell/shell.h"
#include "lib/forever.h"

namespace shell {

// How a region of the expanded text is split into fields: at the IFS
// characters, at the NULs between the fields of a quoted "$@", or at the
// NULs between the parameters of an unquoted $@ or $* under an empty IFS,
// where empty parameters give no field.
enum region_kind : unsigned char {
	REGION_IFS,
	REGION_NUL,
	REGION_NUL_DROP_EMPTY,
};
struct split_region {
	size_t start, end;
	region_kind kind;
};

static char *out; // write position in the growing string
static node_list *backq_cursor;
PX_FOREVER(std::vector<split_region>, regions);
PX_FOREVER(std::vector<size_t>, arith_starts);
PX_FOREVER(std::vector<char *>, split_fields_list);

static inline char *base()
{
	return string_start();
}
static inline size_t out_offset()
{
	return out - string_start();
}
static inline void put(int c)
{
	out = string_put_char(c, out);
}

static void record_region(size_t start, size_t end, bool nul_only)
{
	if (start >= end && !nul_only)
		return;
	regions.push_back({start, end, nul_only ? REGION_NUL : REGION_IFS});
}

// Unquoted $@ and $* under an empty IFS: each parameter stays a field of
// its own, not one field of them all.
static bool parameters_kept_apart(const char *name, size_t nlen, bool quoted, int flags)
{
	if (quoted || !(flags & EXPAND_FIELDS) || nlen != 1 || (name[0] != '@' && name[0] != '*'))
		return false;
	const char *ifs = ifs_variable();
	return ifs && !ifs[0];
}

static void discard_regions_from(size_t start)
{
	while (!regions.empty() && regions.back().end > start) {
		if (regions.back().start >= start)
			regions.pop_back();
		else {
			regions.back().end = start;
			break;
		}
	}
}

static bool keeps_escapes(int flags)
{
	return flags & (EXPAND_FIELDS | EXPAND_PATTERN);
}

// For each syntax, the bytes a copied value must stop at: NUL (dropped)
// and, when escapes are kept, those special in that syntax.
struct stop_table_t {
	bool ready;
	unsigned char stop[4][256];
};
static stop_table_t stops;

static const unsigned char *stop_bytes(int syntax)
{
	if (!stops.ready) {
		for (int sx = 0; sx < 4; sx++)
			for (int c = 1; c < 256; c++) {
				int cls = char_class(c, sx);
				stops.stop[sx][c] = cls == CLASS_CONTROL || cls == CLASS_BACKSLASH;
			}
		for (auto &row : stops.stop)
			row[0] = 1;
		stops.ready = true;
	}
	return stops.stop[syntax];
}

// Copies a value; when keeping escapes, characters special in the syntax
// get an escape mark so later stages take them literally.  Plain runs are
// copied whole.
static void copy_value(const char *s, size_t n, int syntax, bool keep)
{
	const unsigned char *stop = keep ? stop_bytes(syntax) : nullptr;
	size_t i = 0;
	while (i < n) {
		size_t run = i;
		if (stop) {
			while (run < n && !stop[(unsigned char)s[run]])
				run++;
		} else {
			const char *nul = (const char *)memchr(s + i, 0, n - i);
			run = nul ? (size_t)(nul - s) : n;
		}
		out = string_put_bytes(s + i, run - i, out);
		if (run == n)
			break;
		unsigned char c = s[run];
		if (c) {
			put(MARK_ESCAPE);
			put(c);
		}
		i = run + 1;
	}
}

static const char *expand_text(const char *p, int flags);

// ---------------------------------------------------------------- tilde

static const char *expand_tilde(const char *p, int flags)
{
	const char *name = p + 1;
	const char *q = name;
	for (;; q++) {
		unsigned char c = *q;
		if (c == '\0' || c == '/' || c == MARK_ENDVAR || (c == ':' && (flags & EXPAND_ASSIGNMENT)))
			break;
		if (c == MARK_ESCAPE || c == MARK_QUOTE)
			return p;
		if (c >= MARK_ESCAPE && c <= MARK_QUOTE)
			return p;
	}
	const char *home;
	if (q == name) {
		home = lookup_variable("HOME");
	} else {
		std::string user(name, q - name);
		struct passwd *pw = getpwnam(user.c_str());
		home = pw ? pw->pw_dir : nullptr;
	}
	if (!home || !*home)
		return p;
	// The directory is one field, whatever IFS holds.
	copy_value(home, strlen(home), SYNTAX_SQUOTE, keeps_escapes(flags));
	return q;
}

// ---------------------------------------------------------------- parameters

static bool digits_only(const char *name, size_t len)
{
	for (size_t i = 0; i < len; i++)
		if (name[i] < '0' || name[i] > '9')
			return false;
	return len > 0;
}

// Computes (and with copy set, copies) a parameter's value.  Returns false
// when it is unset; *len receives the value's length.
// A variable is looked up once per expansion: reading RANDOM changes it.
static const char *cached_value;
static bool cached_valid;

static bool parameter_value(const char *name, size_t nlen, int subtype, int flags, bool copy,
	size_t *len)
{
	bool quoted = subtype & SUB_QUOTED;
	int syntax = quoted ? SYNTAX_DQUOTE : SYNTAX_BASE;
	bool keep = keeps_escapes(flags);
	char buf[32];
	const char *value = nullptr;
	*len = 0;
	if (nlen == 1 && strchr("$?#!-@*", name[0])) {
		switch (name[0]) {
		case '$':
			format_number(shell_pid, buf);
			value = buf;
			break;
		case '?':
			format_number(exit_status, buf);
			value = buf;
			break;
		case '#':
			format_number(params.count, buf);
			value = buf;
			break;
		case '!':
			if (!background_pid_set)
				return false;
			format_number(background_pid, buf);
			value = buf;
			break;
		case '-':
			options_letters(buf);
			value = buf;
			break;
		case '@':
		case '*': {
			if (params.count == 0)
				return false;
			char sep;
			bool have_sep = true;
			if ((name[0] == '@' && quoted && (flags & EXPAND_FIELDS)) ||
				((subtype & SUB_TYPE_MASK) == SUB_NORMAL &&
					parameters_kept_apart(name, nlen, quoted, flags))) {
				sep = '\0';
			} else {
				const char *ifs = ifs_variable();
				sep = ifs ? ifs[0] : ' ';
				have_sep = !ifs || ifs[0];
			}
			size_t total = 0;
			for (int i = 0; i < params.count; i++) {
				size_t n = strlen(params.argv[i]);
				total += n;
				if (copy)
					copy_value(params.argv[i], n, syntax, keep);
				if (i + 1 < params.count && have_sep) {
					total++;
					if (copy) {
						if (sep && keep) {
							int cls = char_class((unsigned char)sep, syntax);
							if (cls == CLASS_CONTROL || cls == CLASS_BACKSLASH)
								put(MARK_ESCAPE);
						}
						put(sep);
					}
				}
			}
			*len = total;
			return true;
		}
		}
	} else if (digits_only(name, nlen)) {
		long n = 0;
		for (size_t i = 0; i < nlen && n <= 100000000; i++)
			n = n * 10 + (name[i] - '0');
		if (n == 0)
			value = shell_name;
		else if (n <= params.count)
			value = params.argv[n - 1];
		else
			return false;
	} else {
		if (!cached_valid) {
			cached_value = lookup_for_builtin(name);
			cached_valid = true;
		}
		value = cached_value;
		if (!value)
			return false;
	}
	*len = strlen(value);
	if (copy)
		copy_value(value, *len, syntax, keep);
	return true;
}

// Skips an operand up to its MARK_ENDVAR, keeping the substitution cursor
// in step with the command substitutions passed over.
static const char *skip_operand(const char *p)
{
	int depth = 0;
	for (;; p++) {
		unsigned char c = *p;
		switch (c) {
		case '\0':
			return p;
		case MARK_ESCAPE:
			if (p[1])
				p++;
			break;
		case MARK_VAR: {
			int subtype = (unsigned char)p[1];
			p += 2;
			while (*p != '=')
				p++;
			if ((subtype & SUB_TYPE_MASK) != SUB_NORMAL)
				depth++;
			break;
		}
		case MARK_ENDVAR:
			if (depth == 0)
				return p + 1;
			depth--;
			break;
		case MARK_BACKQ:
		case MARK_BACKQ_QUOTED:
			if (backq_cursor)
				backq_cursor = backq_cursor->next;
			break;
		}
	}
}

// The value without marks, and for each of its characters the offset where
// that character's encoding starts in the marked text.
static void remove_marks_copy(const char *s, size_t n, std::string &plain, std::vector<size_t> &map)
{
	plain.clear();
	map.clear();
	for (size_t i = 0; i < n; i++) {
		size_t at = i;
		unsigned char c = s[i];
		if (c == MARK_QUOTE)
			continue;
		if (c == MARK_ESCAPE && i + 1 < n)
			c = s[++i];
		plain.push_back((char)c);
		map.push_back(at);
	}
	map.push_back(n);
}

static char *pattern_from(const char *s, bool quoted_mode);

// Most patterns scripts use hold only '*', '?' and plain characters; for
// those a direct match gives what fnmatch without flags gives (the shell
// runs in the C locale: one byte is one character), much faster.  Brackets
// and backslashes go to the C library.
static bool is_simple_pattern(const char *p)
{
	for (; *p; p++)
		if (*p == '[' || *p == '\\')
			return false;
	return true;
}

static bool simple_match(const char *p, const char *s)
{
	const char *star_p = nullptr, *star_s = nullptr;
	while (*s) {
		if (*p == '*') {
			while (*p == '*')
				p++;
			if (!*p)
				return true;
			// A plain tail after the last star ("*.txt") can only match
			// the end of the string.
			size_t tail = strcspn(p, "*?");
			if (!p[tail]) {
				size_t left = strlen(s);
				return left >= tail && memcmp(s + left - tail, p, tail) == 0;
			}
			star_p = p;
			star_s = s;
			continue;
		}
		if (*p == '?' || *p == *s) {
			p++;
			s++;
			continue;
		}
		if (!star_p)
			return false;
		p = star_p;
		s = ++star_s;
	}
	while (*p == '*')
		p++;
	return !*p;
}

static bool pattern_matches(const char *pattern, bool simple, const char *s)
{
	return simple ? simple_match(pattern, s) : fnmatch(pattern, s, 0) == 0;
}

// ${name%pattern} and the other trims: the value, already in the output
// from start, loses the shortest or longest matching suffix or prefix.
static const char *trim_value(const char *p, int type, bool quoted, bool keep, size_t start, bool easy)
{
	size_t vend = out_offset();
	put('\0');
	p = expand_text(p, EXPAND_PATTERN | EXPAND_TILDE |
		(quoted ? EXPAND_QUOTED_OPERAND : EXPAND_OPERAND));
	put('\0');
	char *pattern = pattern_from(base() + vend + 1, quoted);
	std::string plain;
	std::vector<size_t> map;
	const char *value = base() + start;
	size_t vlen = vend - start;
	if (keep) {
		remove_marks_copy(value, vlen, plain, map);
	} else {
		plain.assign(value, vlen);
		map.resize(vlen + 1);
		for (size_t i = 0; i <= vlen; i++)
			map[i] = i;
	}
	size_t n = plain.size();
	size_t keep_from = 0, keep_to = n;
	char *text = plain.data();
	bool simple = is_simple_pattern(pattern);
	auto prefix_matches = [&](size_t k) {
		char saved = text[k];
		text[k] = '\0';
		bool m = pattern_matches(pattern, simple, text);
		text[k] = saved;
		return m;
	};
	switch (type) {
	case SUB_TRIM_RIGHT:
		for (size_t k = n + 1; k-- > 0;)
			if (pattern_matches(pattern, simple, text + k)) {
				keep_to = k;
				break;
			}
		break;
	case SUB_TRIM_RIGHT_MAX:
		for (size_t k = 0; k <= n; k++)
			if (pattern_matches(pattern, simple, text + k)) {
				keep_to = k;
				break;
			}
		break;
	case SUB_TRIM_LEFT:
		for (size_t k = 0; k <= n; k++)
			if (prefix_matches(k)) {
				keep_from = k;
				break;
			}
		break;
	case SUB_TRIM_LEFT_MAX:
		for (size_t k = n + 1; k-- > 0;)
			if (prefix_matches(k)) {
				keep_from = k;
				break;
			}
		break;
	}
	free(pattern);
	size_t from = map[keep_from];
	size_t to = map[keep_to];
	char *b = base();
	memmove(b + start, b + start + from, to > from ? to - from : 0);
	out = b + start + (to > from ? to - from : 0);
	discard_regions_from(start);
	if (easy)
		record_region(start, out_offset(), false);
	return p;
}

// ${name=word} and ${name?word} with name unset: the expanded word becomes
// the value (in the output from start), or the message of the error.
static const char *assign_or_fail(const char *p, const char *name, size_t nlen, int subtype,
	int flags, size_t start, bool easy)
{
	bool quoted = subtype & SUB_QUOTED;
	p = expand_text(p, EXPAND_TILDE | (quoted ? EXPAND_QUOTED_OPERAND : 0));
	put('\0');
	out--;
	if ((subtype & SUB_TYPE_MASK) == SUB_QUESTION) {
		const char *text = base() + start;
		if (*text)
			shell_error("%.*s: %s%s", (int)nlen, name, text, "");
		shell_error("%.*s: %s%s", (int)nlen, name, "parameter not set",
			(subtype & SUB_COLON) ? " or null" : "");
	}
	std::string n(name, nlen);
	if (!is_name(n.c_str()))
		shell_error("%.*s: bad variable name", (int)nlen, name);
	std::string value(base() + start, out_offset() - start);
	set_variable(n.c_str(), value.c_str(), 0);
	out = base() + start;
	discard_regions_from(start);
	cached_valid = false;
	size_t len;
	parameter_value(name, nlen, subtype & ~SUB_COLON, flags, true, &len);
	if (easy)
		record_region(start, out_offset(), false);
	return p;
}

static const char *expand_parameter(const char *p, int flags)
{
	int subtype = (unsigned char)p[1];
	const char *name = p + 2;
	const char *eq = strchr(name, '=');
	size_t nlen = eq - name;
	p = eq + 1;
	int type = subtype & SUB_TYPE_MASK;
	bool quoted = subtype & SUB_QUOTED;
	bool colon = subtype & SUB_COLON;
	bool keep = keeps_escapes(flags);
	int base_flags = flags & (EXPAND_FIELDS | EXPAND_PATTERN);
	int operand_flags = base_flags | EXPAND_TILDE | (quoted ? EXPAND_QUOTED_OPERAND : EXPAND_OPERAND);
	bool easy = !quoted || (nlen == 1 && name[0] == '@' && params.count > 0);
	size_t start = out_offset();
	size_t len;
	cached_valid = false;

	// The plain form copies the value as it finds it.
	if (type == SUB_NORMAL) {
		bool found = parameter_value(name, nlen, subtype, flags, true, &len);
		if (!found && opt_on(nounset) && !(nlen == 1 && (name[0] == '@' || name[0] == '*')))
			shell_error("%.*s: %s%s", (int)nlen, name, "parameter not set", "");
		if (found && parameters_kept_apart(name, nlen, quoted, flags)) {
			if (start < out_offset())
				regions.push_back({start, out_offset(), REGION_NUL_DROP_EMPTY});
		} else if (easy) {
			record_region(start, out_offset(), quoted);
		}
		return p;
	}

	// Is it set?  (Colon forms count an empty value as unset.)
	bool exists = parameter_value(name, nlen, subtype, flags, false, &len);
	bool set = exists && !(colon && len == 0);

	switch (type) {
	case SUB_PLUS:
		if (set)
			return expand_text(p, operand_flags);
		return skip_operand(p);
	case SUB_MINUS:
		if (!set)
			return expand_text(p, operand_flags);
		parameter_value(name, nlen, subtype, flags, true, &len);
		if (easy)
			record_region(start, out_offset(), false);
		return skip_operand(p);
	case SUB_ASSIGN:
	case SUB_QUESTION:
		if (set) {
			parameter_value(name, nlen, subtype, flags, true, &len);
			if (easy)
				record_region(start, out_offset(), false);
			return skip_operand(p);
		}
		return assign_or_fail(p, name, nlen, subtype, flags, start, easy);
	default:
		break;
	}

	if (!exists && opt_on(nounset) && !(nlen == 1 && (name[0] == '@' || name[0] == '*')))
		shell_error("%.*s: %s%s", (int)nlen, name, "parameter not set", "");

	switch (type) {
	case SUB_LENGTH: {
		if (!parameter_value(name, nlen, subtype, flags, false, &len))
			len = 0;
		char buf[32];
		format_number(len, buf);
		out = string_put_text(buf, out);
		if (!quoted)
			record_region(start, out_offset(), false);
		return skip_operand(p);
	}
	case SUB_NORMAL:
		if (exists)
			parameter_value(name, nlen, subtype, flags, true, &len);
		if (easy)
			record_region(start, out_offset(), quoted);
		return p;
	case SUB_TRIM_RIGHT:
	case SUB_TRIM_RIGHT_MAX:
	case SUB_TRIM_LEFT:
	case SUB_TRIM_LEFT_MAX:
		if (!parameter_value(name, nlen, subtype, flags, false, &len))
			return skip_operand(p);
		parameter_value(name, nlen, subtype, flags, true, &len);
		return trim_value(p, type, quoted, keep, start, easy);
	}
	return p;
}

// ---------------------------------------------------------------- command substitution

static void expand_command_substitution(bool quoted, int flags)
{
	node *tree = backq_cursor ? backq_cursor->n : nullptr;
	if (backq_cursor)
		backq_cursor = backq_cursor->next;
	size_t start = out_offset();
	if (tree) {
		hold_guard hold;
		int fds[2];
		if (pipe(fds) < 0)
			shell_error("pipe call failed");
		job *jp = make_job(tree, 1);
		if (fork_shell(jp, tree, FORK_NO_JOB) == 0) {
			interrupt_hold = 0;
			close(fds[0]);
			if (fds[1] != 1) {
				dup2(fds[1], 1);
				close(fds[1]);
			}
			option_value[OPT_errexit] = 0;
			// Only this shell reads the pipe, and only to its end: echo's
			// text can wait there until something else is run that could
			// write to it or see what is in it (see evaluate_simple).
			px_echo_hold(true);
			// Leaves from here: the parent's frames above (and their
			// redirections) are not this process's business any more.
			child_run(tree, EVAL_EXIT);
		}
		close(fds[1]);
		hold.release();
		char buf[4096];
		int syntax = quoted ? SYNTAX_DQUOTE : SYNTAX_BASE;
		bool keep = keeps_escapes(flags);
		for (;;) {
			ssize_t n = read(fds[0], buf, sizeof buf);
			if (n < 0 && errno == EINTR) {
				check_interrupt();
				continue;
			}
			if (n <= 0)
				break;
			copy_value(buf, n, syntax, keep);
		}
		close(fds[0]);
		backq_status = wait_for_job(jp);
	} else {
		backq_status = 0;
	}
	while (out_offset() > start && out[-1] == '\n')
		out--;
	if (!quoted)
		record_region(start, out_offset(), false);
}

// ---------------------------------------------------------------- arithmetic

// Set while a here-document is expanded in the shell itself: arithmetic
// that would change something marks the expansion as failed instead.
static bool quiet_expansion;
static bool quiet_failed;

static void expand_arithmetic(int flags)
{
	if (arith_starts.empty())
		return;
	size_t start = arith_starts.back();
	arith_starts.pop_back();
	put('\0');
	char *b = base();
	bool quoted = b[start + 1] == '"';
	char *expr = b + start + 2;
	if (keeps_escapes(flags))
		remove_escapes_in_place(expr);
	discard_regions_from(start);
	std::string text(expr);
	int64_t value = 0;
	if (!quiet_expansion)
		value = evaluate_arithmetic(text.c_str());
	else if (!evaluate_arithmetic_quietly(text.c_str(), &value))
		quiet_failed = true;
	char buf[32];
	format_number(value, buf);
	out = base() + start;
	out = string_put_text(buf, out);
	if (!quoted)
		record_region(start, out_offset(), false);
}

// ---------------------------------------------------------------- the text pass

static bool is_quoted_dollar_at(const unsigned char *p)
{
	return p[0] == MARK_VAR && p[1] == (SUB_NORMAL | SUB_QUOTED) && p[2] == '@' && p[3] == '=' &&
		(p[4] == MARK_QUOTE || (p[4] == MARK_ENDVAR && p[5] == MARK_QUOTE));
}

static const char *expand_text(const char *p, int flags)
{
	bool keep = keeps_escapes(flags);
	bool in_quotes = false;
	if (flags & EXPAND_TILDE) {
		flags &= ~EXPAND_TILDE;
		const char *q = p;
		if ((flags & EXPAND_QUOTED_OPERAND) && (unsigned char)*q == MARK_ESCAPE)
			q++;
		if (*q == '~')
			p = expand_tilde(q, flags);
	}
	for (;;) {
		unsigned char c = *p;
		if (c < MARK_ESCAPE || c > MARK_QUOTE) {
			if (c == '\0')
				return p;
			// A run of ordinary characters.
			const char *run = p;
			if (flags & EXPAND_ASSIGNMENT) {
				while ((c = *p) && (c < MARK_ESCAPE || c > MARK_QUOTE) && c != ':' &&
					(c != '=' || (flags & EXPAND_COLON_TILDE)))
					p++;
				if (c == ':' || c == '=')
					p++;
			} else {
				while ((c = *p) && (c < MARK_ESCAPE || c > MARK_QUOTE))
					p++;
			}
			size_t start = out_offset();
			out = string_put_bytes(run, p - run, out);
			if ((flags & EXPAND_OPERAND) && !in_quotes)
				record_region(start, out_offset(), false);
			if ((flags & EXPAND_ASSIGNMENT) && (p[-1] == ':' || p[-1] == '=')) {
				if (p[-1] == '=')
					flags |= EXPAND_COLON_TILDE;
				if (*p == '~')
					p = expand_tilde(p, flags);
			}
			continue;
		}
		switch (c) {
		case MARK_ENDVAR:
			return p + 1;
		case MARK_QUOTE:
			if (!in_quotes && is_quoted_dollar_at((const unsigned char *)p + 1)) {
				p = expand_parameter(p + 1, flags);
				if ((unsigned char)*p == MARK_QUOTE)
					p++;
				continue;
			}
			in_quotes = !in_quotes;
			if (keep)
				put(MARK_QUOTE);
			p++;
			continue;
		case MARK_ESCAPE:
			if (keep)
				put(MARK_ESCAPE);
			p++;
			if (*p)
				put((unsigned char)*p++);
			continue;
		case MARK_VAR:
			p = expand_parameter(p, flags);
			continue;
		case MARK_BACKQ:
		case MARK_BACKQ_QUOTED:
			expand_command_substitution(c == MARK_BACKQ_QUOTED, flags);
			p++;
			continue;
		case MARK_ARITH:
			arith_starts.push_back(out_offset());
			put(MARK_ARITH);
			p++;
			if (*p)
				put((unsigned char)*p++);
			continue;
		case MARK_ENDARITH:
			expand_arithmetic(flags);
			p++;
			continue;
		}
		p++;
	}
}

// ---------------------------------------------------------------- escapes

void remove_escapes_in_place(char *text)
{
	char *q = text;
	for (char *p = text; *p; p++) {
		unsigned char c = *p;
		if (c == MARK_QUOTE)
			continue;
		if (c == MARK_ESCAPE) {
			if (!p[1])
				break;
			p++;
		}
		*q++ = *p;
	}
	*q = '\0';
}

// Escape removal in pattern mode: escaped characters get a backslash so the
// matcher takes them literally (quoted mode: only inside inner quotes).
static char *pattern_from(const char *s, bool quoted_mode)
{
	size_t n = strlen(s);
	char *r = (char *)heap_alloc(2 * n + 1);
	char *q = r;
	int quotes = 0;
	bool after_backslash = false;
	for (; *s; s++) {
		unsigned char c = *s;
		if (c == MARK_QUOTE) {
			quotes++;
			continue;
		}
		if (c == MARK_ESCAPE && s[1]) {
			c = *++s;
			bool add = c != '/' && !after_backslash && (!quoted_mode || (quotes & 1));
			if (add)
				*q++ = '\\';
			*q++ = (char)c;
			after_backslash = false;
			continue;
		}
		*q++ = (char)c;
		after_backslash = c == '\\' && !after_backslash;
	}
	*q = '\0';
	return r;
}

char *remove_escapes_copy(const char *text, int pattern_mode)
{
	if (pattern_mode)
		return pattern_from(text, false);
	char *r = heap_strdup(text);
	remove_escapes_in_place(r);
	return r;
}

bool case_pattern_matches(node *pattern, const char *subject)
{
	mark_guard mark;
	field_list list;
	list.init();
	expand_word(pattern, &list, EXPAND_TILDE | EXPAND_PATTERN);
	const char *text = list.first ? list.first->text : "";
	char *pat = pattern_from(text, false);
	bool m = pattern_matches(pat, is_simple_pattern(pat), subject);
	free(pat);
	return m;
}

// ---------------------------------------------------------------- pathname expansion

static bool has_unescaped_wildcard(const char *s)
{
	for (; *s; s++) {
		unsigned char c = *s;
		if (c == MARK_ESCAPE) {
			if (!*++s)
				break;
			continue;
		}
		if (c == '*' || c == '?' || c == '[')
			return true;
	}
	return false;
}

static bool component_is_literal(const char *p, const char *end)
{
	for (const char *s = p; s < end; s++) {
		if (*s == '\\') {
			if (s + 1 < end)
				s++;
			continue;
		}
		if (*s == '*' || *s == '?')
			return false;
		if (*s == '[') {
			for (const char *t = s + 1; t < end; t++)
				if (*t == ']')
					return false;
		}
	}
	return true;
}

static void append_unescaped(std::string &path, const char *p, const char *end)
{
	for (; p < end; p++) {
		if (*p == '\\' && p + 1 < end)
			p++;
		path.push_back(*p);
	}
}

static char *scratch_copy(const std::string &text)
{
	return (char *)memcpy(scratch_alloc(text.size() + 1), text.c_str(), text.size() + 1);
}

// A directory entry against one component of the pattern.  "*" followed by
// plain text ("*.txt", the usual glob) is a comparison of the name's end,
// with the tail's length taken once per directory.
struct component_matcher {
	const char *pattern;
	bool simple;
	const char *tail; // the text after a lone leading "*", or null
	size_t tail_len;

	explicit component_matcher(const char *p) : pattern(p), simple(is_simple_pattern(p)), tail(nullptr),
		tail_len(0)
	{
		if (simple && p[0] == '*' && p[1] && !strpbrk(p + 1, "*?")) {
			tail = p + 1;
			tail_len = strlen(tail);
		}
	}
	bool matches(const char *name) const
	{
		if (tail) {
			size_t len = strlen(name);
			return len >= tail_len && memcmp(name + len - tail_len, tail, tail_len) == 0;
		}
		return pattern_matches(pattern, simple, name);
	}
};

static void glob_walk(std::string &path, const char *pat, std::vector<char *> &matches)
{
	const char *slash = strchr(pat, '/');
	const char *end = slash ? slash : pat + strlen(pat);
	size_t saved = path.size();
	if (component_is_literal(pat, end)) {
		append_unescaped(path, pat, end);
		if (slash) {
			while (*end == '/') {
				path.push_back('/');
				end++;
			}
			if (*end)
				glob_walk(path, end, matches);
			else {
				struct stat st;
				if (lstat(path.c_str(), &st) == 0)
					matches.push_back(scratch_copy(path));
			}
		} else {
			struct stat st;
			if (lstat(path.c_str(), &st) == 0)
				matches.push_back(scratch_copy(path));
		}
		path.resize(saved);
		return;
	}
	std::string component(pat, end - pat);
	DIR *dir = opendir(path.empty() ? "." : path.c_str());
	if (!dir)
		return;
	bool dot_ok = component[0] == '.' || (component[0] == '\\' && component[1] == '.');
	component_matcher matcher(component.c_str());
	struct dirent *de;
	while (!interrupt_pending && (de = readdir(dir)) != nullptr) {
		if (de->d_name[0] == '.' && !dot_ok)
			continue;
		if (!matcher.matches(de->d_name))
			continue;
		path.resize(saved);
		path += de->d_name;
		if (slash) {
			const char *rest = end;
			path.push_back('/');
			while (*rest == '/')
				rest++;
			if (*rest)
				glob_walk(path, rest, matches);
			else
				matches.push_back(scratch_copy(path));
		} else {
			matches.push_back(scratch_copy(path));
		}
	}
	closedir(dir);
	path.resize(saved);
}

static void add_field(field_list *list, char *text)
{
	field *f = (field *)scratch_alloc(sizeof *f);
	f->text = text;
	f->next = nullptr;
	*list->last = f;
	list->last = &f->next;
}

static void expand_pathname(char *text, field_list *list)
{
	if (opt_on(noglob) || !has_unescaped_wildcard(text)) {
		remove_escapes_in_place(text);
		add_field(list, text);
		return;
	}
	std::vector<char *> matches;
	{
		hold_guard hold;
		char *pattern = pattern_from(text, false);
		// A pattern without wildcards (a lone "[", say) yields the word itself.
		if (component_is_literal(pattern, pattern + strlen(pattern))) {
			free(pattern);
			hold.release();
			remove_escapes_in_place(text);
			add_field(list, text);
			return;
		}
		std::string path;
		const char *pat = pattern;
		if (*pat == '/') {
			while (*pat == '/')
				path.push_back(*pat++);
		}
		try {
			glob_walk(path, pat, matches);
		} catch (...) {
			free(pattern);
			throw;
		}
		free(pattern);
		hold.release();
	}
	if (matches.empty()) {
		remove_escapes_in_place(text);
		add_field(list, text);
		return;
	}
	// A merge sort: fewer comparisons than a quicksort on long listings.
	std::stable_sort(matches.begin(), matches.end(),
		[](const char *a, const char *b) { return strcmp(a, b) < 0; });
	for (char *m : matches)
		add_field(list, m);
}

// ---------------------------------------------------------------- field splitting

static bool is_ifs_white(int c)
{
	return c == ' ' || c == '\t' || c == '\n';
}

static void split_fields(char *s, size_t len, std::vector<char *> &fields)
{
	if (regions.empty()) {
		if (len)
			fields.push_back(s);
		return;
	}
	const char *ifs = ifs_variable();
	if (!ifs)
		ifs = " \t\n";
	char *start = s;
	bool last_nul_only = false;
	for (const split_region &r : regions) {
		char *q = s + r.start;
		char *end = s + r.end;
		if (q < start)
			q = start;
		last_nul_only = r.kind == REGION_NUL;
		while (q < end) {
			char *c = q;
			if ((unsigned char)*c == MARK_ESCAPE && c + 1 < end)
				c++;
			bool sep = r.kind != REGION_IFS ? *c == '\0' : (*c && strchr(ifs, *c));
			if (!sep) {
				q = c + 1;
				continue;
			}
			bool white = r.kind == REGION_IFS && is_ifs_white((unsigned char)*c);
			if ((white || r.kind == REGION_NUL_DROP_EMPTY) && q == start) {
				q = c + 1;
				start = q;
				continue;
			}
			*q = '\0';
			fields.push_back(start);
			q = c + 1;
			if (r.kind == REGION_IFS) {
				bool allow_nonwhite = white;
				while (q < end) {
					char *d = q;
					if ((unsigned char)*d == MARK_ESCAPE && d + 1 < end)
						d++;
					if (!*d || !strchr(ifs, *d))
						break;
					if (is_ifs_white((unsigned char)*d)) {
						q = d + 1;
						continue;
					}
					if (!allow_nonwhite)
						break;
					allow_nonwhite = false;
					q = d + 1;
				}
			}
			start = q;
		}
	}
	if (last_nul_only || start < s + len)
		fields.push_back(start);
}

// ---------------------------------------------------------------- entry points

static void expand_into_string(node *word, int flags)
{
	backq_cursor = word->word.backq;
	regions.clear();
	arith_starts.clear();
	out = string_start();
	expand_text(word->word.text, flags);
}

void expand_word(node *word, field_list *result, int flags)
{
	expand_into_string(word, flags);
	put('\0');
	size_t len = out_offset() - 1;
	char *s = string_commit(len + 1);
	if (flags & EXPAND_FIELDS) {
		// Nothing below expands another word: one list serves every call.
		std::vector<char *> &fields = split_fields_list;
		fields.clear();
		split_fields(s, len, fields);
		regions.clear();
		for (char *f : fields)
			expand_pathname(f, result);
		return;
	}
	regions.clear();
	if (flags & EXPAND_REDIRECTION)
		remove_escapes_in_place(s);
	add_field(result, s);
}

char *expand_word_to_string(node *word, int flags)
{
	field_list list;
	list.init();
	expand_word(word, &list, flags);
	return list.first ? list.first->text : scratch_strdup("");
}

void expand_here_document(node *word, int fd)
{
	expand_into_string(word, 0);
	full_write(fd, string_start(), out_offset());
	regions.clear();
}

// True when expanding the text can have no effect outside it and cannot
// fail: no command substitutions, no assigning or failing parameter forms,
// no variables whose reading changes them, nounset off.  Arithmetic is
// checked as it is evaluated.
static bool expansion_is_quiet(const char *p)
{
	if (opt_on(nounset))
		return false;
	for (; *p; p++) {
		switch ((unsigned char)*p) {
		case MARK_ESCAPE:
		case MARK_ARITH: // the byte after it tells the quoting
			if (p[1])
				p++;
			break;
		case MARK_BACKQ:
		case MARK_BACKQ_QUOTED:
			return false;
		case MARK_VAR: {
			int type = (unsigned char)p[1] & SUB_TYPE_MASK;
			if (type == SUB_ASSIGN || type == SUB_QUESTION)
				return false;
			variable *v = find_variable(p + 2);
			if (v && (v->flags & VAR_DYNAMIC))
				return false;
			p = strchr(p + 2, '=');
			break;
		}
		}
	}
	return true;
}

// A here-document body expanded by the shell itself when that cannot be
// told from expanding it in a writer process: the text is left in the
// growing string (*len bytes).  False, with nothing kept, otherwise.
bool expand_here_document_quietly(node *word, size_t *len)
{
	if (!expansion_is_quiet(word->word.text))
		return false;
	struct quiet_scope {
		quiet_scope()
		{
			quiet_expansion = true;
			quiet_failed = false;
		}
		~quiet_scope() { quiet_expansion = false; }
	} scope;
	expand_into_string(word, 0);
	regions.clear();
	*len = out_offset();
	return !quiet_failed;
}

node *read_text_as_heredoc(const char *text);

// A prompt that fails to expand is shown as written, so a bad PS1 cannot
// lock the shell in a loop of error messages.
char *expand_prompt(const char *text)
{
	static char *last;
	int saved_hold = interrupt_hold;
	char *result;
	try {
		mark_guard mark;
		node *w = read_text_as_heredoc(text);
		expand_into_string(w, 0);
		put('\0');
		regions.clear();
		result = heap_strdup(string_start());
	} catch (shell_exception &e) {
		interrupt_hold = saved_hold;
		if (e.kind != EXC_ERROR)
			throw;
		result = heap_strdup(text);
	}
	free(last);
	last = result;
	return result;
}

} // namespace shell
