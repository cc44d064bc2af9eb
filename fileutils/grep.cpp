// grep: print the lines that match one of a set of basic regular
// expressions or fixed strings.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <strings.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/xfuncs.h"

namespace {

const char grep_options[] = "lnqvscFiHhe:f:LoraI";
const char grep_rules[] = "H-h:e::f::c-n:q-n:l-n";

enum {
	GREP_OPT_l = 1 << 0,
	GREP_OPT_n = 1 << 1,
	GREP_OPT_q = 1 << 2,
	GREP_OPT_v = 1 << 3,
	GREP_OPT_s = 1 << 4,
	GREP_OPT_c = 1 << 5,
	GREP_OPT_F = 1 << 6,
	GREP_OPT_i = 1 << 7,
	GREP_OPT_H = 1 << 8,
	GREP_OPT_h = 1 << 9,
	GREP_OPT_e = 1 << 10,
	GREP_OPT_f = 1 << 11,
	GREP_OPT_L = 1 << 12,
	GREP_OPT_o = 1 << 13,
	GREP_OPT_r = 1 << 14,
};

enum class grep_matcher : unsigned char {
	regex,        // compiled on first use
	literal,      // strstr: -F, or a BRE without special characters
	literal_icase // the same without case: such a BRE under -i
};

struct grep_pattern {
	const char *text;
	size_t length;
	grep_matcher matcher;
	bool compiled;
	regex_t re;
	// Text that every match of the expression contains: a line without it
	// needs no regexec.
	std::string required;
};

struct grep_state {
	std::vector<grep_pattern> patterns;
	const char *cur_file;
	bool print_names;
	bool error;
	int reg_flags;
	uint32_t opts;
	char *line;
	size_t line_size;
};

grep_state G;

const char stdin_name[] = "(standard input)";

// A BRE made only of ordinary characters matches exactly where strstr finds
// it, and strstr is many times faster than regexec.
bool is_plain_bre(const char *p)
{
	return !strpbrk(p, "\\.[*^$");
}

// The end of the bracket expression that starts at p[0] == '[', or null.
const char *skip_bracket(const char *p)
{
	p++;
	if (*p == '^')
		p++;
	if (*p == ']')
		p++;
	for (; *p && *p != ']'; p++) {
		if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
			const char *close = strchr(p + 2, p[1]);
			while (close && close[1] != ']')
				close = strchr(close + 1, p[1]);
			if (!close)
				return nullptr;
			p = close + 1;
		}
	}
	return *p ? p : nullptr;
}

// The longest run of ordinary characters that a BRE cannot match without.
// Anything the scan is unsure of (groups, alternation, a bad pattern) gives
// an empty text: no shortcut, regexec decides every line.
std::string required_literal(const char *pattern)
{
	if (strstr(pattern, "\\(") || strstr(pattern, "\\|"))
		return {};
	std::string best, run;
	auto end_run = [&] {
		if (run.size() > best.size())
			best = run;
		run.clear();
	};
	for (const char *p = pattern; *p; p++) {
		switch (*p) {
		case '\\':
			if (!p[1])
				return {};
			// A repetition makes the atom before it optional.
			if (p[1] == '{' || p[1] == '?' || p[1] == '+') {
				if (!run.empty())
					run.pop_back();
				if (p[1] == '{') {
					const char *close = strstr(p + 2, "\\}");
					if (!close)
						return {};
					p = close;
				}
			}
			end_run();
			p++;
			break;
		case '*':
			if (!run.empty())
				run.pop_back();
			end_run();
			break;
		case '[':
			end_run();
			p = skip_bracket(p);
			if (!p)
				return {};
			break;
		case '.':
		case '^':
		case '$':
			end_run();
			break;
		default:
			run += *p;
			break;
		}
	}
	end_run();
	return best;
}

void add_pattern(const char *text)
{
	grep_pattern p{};
	p.text = text;
	p.length = strlen(text);
	if (G.opts & GREP_OPT_F)
		p.matcher = grep_matcher::literal;
	else if (is_plain_bre(text))
		p.matcher = (G.opts & GREP_OPT_i) ? grep_matcher::literal_icase : grep_matcher::literal;
	else
		p.matcher = grep_matcher::regex;
	if (p.matcher == grep_matcher::regex)
		p.required = required_literal(text);
	G.patterns.push_back(p);
}

// strcasestr without its per-character folding: find the first character
// in either case with strpbrk, then compare the rest.  Case folding here is
// the C locale's, as in regcomp with REG_ICASE.
const char *find_icase(const char *line, const char *pattern, size_t length)
{
	if (!length)
		return line;
	char first[3] = {(char)tolower((unsigned char)pattern[0]),
		(char)toupper((unsigned char)pattern[0]), '\0'};
	for (const char *p = line; (p = strpbrk(p, first)) != nullptr; p++)
		if (strncasecmp(p + 1, pattern + 1, length - 1) == 0)
			return p;
	return nullptr;
}

// Finds the first pattern that matches; its match is stored in *so and *eo.
bool match_line(const char *line, regoff_t *so, regoff_t *eo)
{
	for (grep_pattern &p : G.patterns) {
		const char *found;
		switch (p.matcher) {
		case grep_matcher::literal:
			found = strstr(line, p.text);
			break;
		case grep_matcher::literal_icase:
			found = find_icase(line, p.text, p.length);
			break;
		default: {
			if (!p.compiled) {
				xregcomp(&p.re, p.text, G.reg_flags);
				p.compiled = true;
			}
			if (!p.required.empty() && !((G.opts & GREP_OPT_i)
					? find_icase(line, p.required.c_str(), p.required.size())
					: strstr(line, p.required.c_str())))
				continue;
			regmatch_t m;
			if (regexec(&p.re, line, 1, &m, 0) != 0)
				continue;
			*so = m.rm_so;
			*eo = m.rm_eo;
			return true;
		}
		}
		if (found) {
			*so = found - line;
			*eo = *so + (regoff_t)p.length;
			return true;
		}
	}
	return false;
}

void print_prefixes(unsigned long long line_no)
{
	if (G.print_names)
		printf("%s%c", G.cur_file, ':');
	if (G.opts & GREP_OPT_n)
		printf("%llu%c", line_no, ':');
}

// Returns the number of selected lines; a -q match ends the process.
unsigned long long grep_file(FILE *file)
{
	uint32_t opts = G.opts;
	bool invert = opts & GREP_OPT_v;
	unsigned long long line_no = 0, selected = 0;
	ssize_t len;
	while ((len = getline(&G.line, &G.line_size, file)) >= 0) {
		char *line = G.line;
		if (len && line[len - 1] == '\n')
			line[--len] = '\0';
		line_no++;
		regoff_t so = -1, eo = -1;
		bool matched = match_line(line, &so, &eo);
		if (matched == invert)
			continue;
		if (opts & GREP_OPT_q)
			exit(EXIT_SUCCESS);
		selected++;
		if (opts & (GREP_OPT_l | GREP_OPT_L))
			break;
		if (opts & GREP_OPT_c)
			continue;
		print_prefixes(line_no);
		if (opts & GREP_OPT_o) {
			// Under -v the selected line did not match: there is no match to show.
			if (matched)
				fwrite(line + so, 1, (size_t)(eo - so), stdout);
			putchar('\n');
		} else {
			puts(line);
		}
	}
	if (ferror(file)) {
		if (!(opts & GREP_OPT_s))
			px_perror_msg("%s", G.cur_file);
		G.error = true;
	}
	if (opts & GREP_OPT_c) {
		if (G.print_names)
			printf("%s:", G.cur_file);
		printf("%llu\n", selected);
	}
	if (((opts & GREP_OPT_l) && selected) || ((opts & GREP_OPT_L) && !selected))
		puts(G.cur_file);
	return selected;
}

unsigned long long grep_path(const char *path)
{
	FILE *file = fopen(path, "r");
	if (!file) {
		if (!(G.opts & GREP_OPT_s))
			px_perror_msg("%s", path);
		G.error = true;
		return 0;
	}
	G.cur_file = path;
	unsigned long long selected = grep_file(file);
	fclose(file);
	return selected;
}

// Inside a tree only regular files are read: a FIFO would block for ever, a
// device or a link could lead anywhere (a link to /dev/zero never ends a line).
int grep_walk_file(const char *path, struct stat *st, void *data, int)
{
	if (S_ISREG(st->st_mode))
		*(unsigned long long *)data += grep_path(path);
	return 1;
}

} // namespace

int grep_main(int argc, char **argv)
{
	llist *pattern_args = nullptr, *pattern_files = nullptr;
	// As everywhere else, trouble is 2 so that it never reads as "no match".
	xfunc_error_retval = 2;
	G = grep_state{};
	opt_complementary = grep_rules;
	uint32_t opts = getopt32(argc, argv, grep_options, &pattern_args, &pattern_files);
	G.opts = opts;
	argv += optind;
	argc -= optind;

	for (llist *l = pattern_args; l; l = l->link)
		add_pattern(l->data);
	for (llist *l = pattern_files; l; l = l->link) {
		FILE *f = strcmp(l->data, "-") == 0 ? stdin : xfopen(l->data, "r");
		char *line;
		while ((line = xmalloc_getline(f)) != nullptr)
			add_pattern(line);
		fclose_if_not_stdin(f);
	}
	if (!(opts & (GREP_OPT_e | GREP_OPT_f))) {
		if (!argv[0])
			px_show_usage();
		add_pattern(*argv++);
		argc--;
	}

	G.reg_flags = 0;
	if (!(opts & GREP_OPT_o))
		G.reg_flags |= REG_NOSUB;
	if (opts & GREP_OPT_i)
		G.reg_flags |= REG_ICASE;
	G.print_names = (argc > 1 || (opts & GREP_OPT_H)) && !(opts & GREP_OPT_h);

	unsigned long long selected = 0;
	const char *const stdin_only[] = {"-", nullptr};
	const char *const *args = argc ? argv : stdin_only;
	for (; *args; args++) {
		const char *arg = *args;
		if (strcmp(arg, "-") == 0) {
			G.cur_file = stdin_name;
			selected += grep_file(stdin);
			continue;
		}
		struct stat st;
		if ((opts & GREP_OPT_r) && stat(arg, &st) == 0 && S_ISDIR(st.st_mode)) {
			if (!(opts & GREP_OPT_h))
				G.print_names = true;
			// The walk looks at links without following them; a trailing
			// slash makes a link named on the command line count as its
			// directory.
			char *top = nullptr;
			struct stat lst;
			if (lstat(arg, &lst) == 0 && S_ISLNK(lst.st_mode))
				arg = top = xasprintf("%s/", arg);
			if (!recursive_action(arg, WALK_RECURSE | WALK_DEPTH_FIRST, grep_walk_file,
					nullptr, &selected, 0))
				G.error = true;
			free(top);
			continue;
		}
		selected += grep_path(arg);
	}
	if (fflush(stdout))
		xfunc_die();
	if (G.error)
		return 2;
	return selected ? 0 : 1;
}
