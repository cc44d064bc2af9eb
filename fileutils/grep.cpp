// grep: print the lines that match one of a set of basic regular
// expressions or fixed strings.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/applets.h"
#include "fileutils/grep_match.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/xfuncs.h"

namespace {

constexpr const char grep_options[] = "lnqvscFiHhe:f:LoraI";
constexpr const char grep_rules[] = "H-h:e::f::c-n:q-n:l-n";

constexpr uint32_t OPT_l = opt_bit(grep_options, 'l');
constexpr uint32_t OPT_n = opt_bit(grep_options, 'n');
constexpr uint32_t OPT_q = opt_bit(grep_options, 'q');
constexpr uint32_t OPT_v = opt_bit(grep_options, 'v');
constexpr uint32_t OPT_s = opt_bit(grep_options, 's');
constexpr uint32_t OPT_c = opt_bit(grep_options, 'c');
constexpr uint32_t OPT_F = opt_bit(grep_options, 'F');
constexpr uint32_t OPT_i = opt_bit(grep_options, 'i');
constexpr uint32_t OPT_H = opt_bit(grep_options, 'H');
constexpr uint32_t OPT_h = opt_bit(grep_options, 'h');
constexpr uint32_t OPT_e = opt_bit(grep_options, 'e');
constexpr uint32_t OPT_f = opt_bit(grep_options, 'f');
constexpr uint32_t OPT_L = opt_bit(grep_options, 'L');
constexpr uint32_t OPT_o = opt_bit(grep_options, 'o');
constexpr uint32_t OPT_r = opt_bit(grep_options, 'r');

// The driver's state for one run: the matcher, the file being read and
// what has been seen.
struct grep_run {
	grep_match_set match;
	const char *cur_file;
	bool print_names;
	bool error;
	uint32_t opts;
	unsigned long long selected; // in all files so far
	heap_owner<> buf;
	size_t buf_size;
};

const char stdin_name[] = "(standard input)";

unsigned long long count_lines(const char *from, const char *to)
{
	unsigned long long n = 0;
	while ((from = (const char *)memchr(from, '\n', (size_t)(to - from))) != nullptr) {
		from++;
		n++;
	}
	return n;
}

// Lines read straight from the descriptor into one growing buffer, each
// handed out in place with its line break replaced by a NUL.
struct line_reader {
	int fd;
	size_t start, end;
	bool at_end;
	int read_errno;
};

// Always room for the NUL after a last line without a line break.
void grow_buffer(grep_run &run)
{
	run.buf_size = run.buf_size ? run.buf_size * 2 : 64 * 1024;
	run.buf.p = (char *)xrealloc(run.buf.p, run.buf_size + 1);
}

// Lines that cannot be selected are passed over, counted in *skipped when
// that is not null.
char *next_line(grep_run &run, line_reader &r, size_t *len, unsigned long long *skipped)
{
	for (;;) {
		char *p = run.buf.p + r.start;
		size_t avail = r.end - r.start;
		char *nl;
		if (run.match.skip != grep_match_set::skip_kind::none && avail) {
			const char *found = grep_match_candidate(run.match, p, avail);
			const char *stop = found ? found : p + avail;
			nl = (char *)memrchr(p, '\n', (size_t)(stop - p));
			if (nl) {
				if (skipped)
					*skipped += count_lines(p, nl + 1);
				r.start = (size_t)(nl + 1 - run.buf.p);
				p = nl + 1;
				avail = r.end - r.start;
			}
			if (!found && r.at_end) {
				if (skipped && avail)
					++*skipped;
				r.start = r.end;
				return nullptr;
			}
			if (!found)
				goto refill;
		}
		nl = (char *)memchr(p, '\n', avail);
		if (nl) {
			*nl = '\0';
			*len = (size_t)(nl - p);
			r.start += *len + 1;
			return p;
		}
		if (r.at_end) {
			if (!avail)
				return nullptr;
			p[avail] = '\0';
			r.start = r.end;
			*len = avail;
			return p;
		}
	refill:
		if (r.start) {
			memmove(run.buf.p, p, avail);
			r.start = 0;
			r.end = avail;
		}
		if (r.end + 1 >= run.buf_size)
			grow_buffer(run);
		ssize_t n = safe_read(r.fd, run.buf.p + r.end, run.buf_size - r.end - 1);
		if (n > 0) {
			r.end += (size_t)n;
		} else {
			r.at_end = true;
			if (n < 0)
				r.read_errno = errno;
		}
	}
}

void print_prefixes(const grep_run &run, unsigned long long line_no)
{
	if (run.print_names)
		printf("%s%c", run.cur_file, ':');
	if (run.opts & OPT_n)
		printf("%llu%c", line_no, ':');
}

// Adds the file's selected lines to run.selected; a -q match ends the process.
void grep_file(grep_run &run, int fd)
{
	uint32_t opts = run.opts;
	bool invert = opts & OPT_v;
	unsigned long long line_no = 0, selected = 0;
	line_reader reader{fd, 0, 0, false, 0};
	if (!run.buf.p)
		grow_buffer(run);
	// Patterns read from standard input with -f - took all of it.
	if (fd == STDIN_FILENO && feof(stdin))
		reader.at_end = true;
	char *line;
	size_t len;
	// Line numbers are needed only for -n.
	unsigned long long *skipped = (opts & OPT_n) ? &line_no : nullptr;
	while ((line = next_line(run, reader, &len, skipped)) != nullptr) {
		line_no++;
		regoff_t so = -1, eo = -1;
		bool matched = grep_match_line(run.match, line, len, &so, &eo);
		if (matched == invert)
			continue;
		if (opts & OPT_q)
			exit(EXIT_SUCCESS);
		selected++;
		if (opts & (OPT_l | OPT_L))
			break;
		if (opts & OPT_c)
			continue;
		// An empty match shows nothing, not even an empty line.
		if ((opts & OPT_o) && matched && so == eo)
			continue;
		print_prefixes(run, line_no);
		if (opts & OPT_o) {
			// Under -v the selected line did not match: there is no match to show.
			if (matched)
				fwrite(line + so, 1, (size_t)(eo - so), stdout);
		} else {
			fwrite(line, 1, len, stdout);
		}
		putchar('\n');
	}
	if (reader.read_errno) {
		if (!(opts & OPT_s)) {
			errno = reader.read_errno;
			px_perror_msg("%s", run.cur_file);
		}
		run.error = true;
	}
	if (opts & OPT_c) {
		if (run.print_names)
			printf("%s:", run.cur_file);
		printf("%llu\n", selected);
	}
	if (((opts & OPT_l) && selected) || ((opts & OPT_L) && !selected))
		puts(run.cur_file);
	run.selected += selected;
}

void grep_path(grep_run &run, const char *path, int open_flags = 0)
{
	fd_owner fd{walk_open(path, O_RDONLY | open_flags)};
	if (fd.fd < 0) {
		if (!(run.opts & OPT_s))
			px_perror_msg("%s", path);
		run.error = true;
		return;
	}
	run.cur_file = path;
	grep_file(run, fd.fd);
}

// Inside a tree only regular files are read: a FIFO would block for ever, a
// device or a link could lead anywhere (a link to /dev/zero never ends a line).
// The type comes from the directory: one replaced since is not followed if
// it is now a link, and does not block if it is now a FIFO.
int grep_walk_file(const char *path, struct stat *st, void *data, int)
{
	if (S_ISREG(st->st_mode))
		grep_path(*(grep_run *)data, path, O_NOFOLLOW | O_NONBLOCK);
	return 1;
}

// A pattern text holds a list of patterns, one per line (as a shell
// variable holding several lines gives them).
void add_pattern_lines(grep_match_set &match, char *text)
{
	for (;;) {
		char *nl = strchr(text, '\n');
		if (nl)
			*nl = '\0';
		grep_match_add(match, text);
		if (!nl)
			return;
		text = nl + 1;
	}
}

} // namespace

int grep_main(int argc, char **argv)
{
	llist *pattern_args = nullptr, *pattern_files = nullptr;
	// As everywhere else, trouble is 2 so that it never reads as "no match".
	xfunc_error_retval = 2;
	grep_run run{};
	opt_complementary = grep_rules;
	uint32_t opts = getopt32(argc, argv, grep_options, &pattern_args, &pattern_files);
	run.opts = opts;
	argv += optind;
	argc -= optind;

	grep_match_set &match = run.match;
	if (opts & OPT_F)
		match.flags |= GREP_MATCH_FIXED;
	if (opts & OPT_i)
		match.flags |= GREP_MATCH_ICASE;
	if (opts & OPT_v)
		match.flags |= GREP_MATCH_INVERT;
	if (opts & OPT_o)
		match.flags |= GREP_MATCH_ONLY;
	for (llist *l = pattern_args; l; l = l->link)
		add_pattern_lines(match, l->data);
	for (llist *l = pattern_files; l; l = l->link) {
		bool is_stdin = strcmp(l->data, "-") == 0;
		file_owner owned{is_stdin ? nullptr : xfopen(l->data, "r")};
		FILE *f = is_stdin ? stdin : owned.fp;
		char *line;
		while ((line = xmalloc_getline(f)) != nullptr)
			grep_match_add(match, line);
	}
	if (!(opts & (OPT_e | OPT_f))) {
		if (!argv[0])
			px_show_usage();
		add_pattern_lines(match, *argv++);
		argc--;
	}
	grep_match_prepare(match);
	run.print_names = (argc > 1 || (opts & OPT_H)) && !(opts & OPT_h);

	const char *const stdin_only[] = {"-", nullptr};
	const char *const *args = argc ? argv : stdin_only;
	for (; *args; args++) {
		const char *arg = *args;
		if (strcmp(arg, "-") == 0) {
			run.cur_file = stdin_name;
			grep_file(run, STDIN_FILENO);
			continue;
		}
		struct stat st;
		if ((opts & OPT_r) && stat(arg, &st) == 0 && S_ISDIR(st.st_mode)) {
			if (!(opts & OPT_h))
				run.print_names = true;
			// The walk looks at links without following them; a trailing
			// slash makes a link named on the command line count as its
			// directory.
			heap_owner<> top;
			struct stat lst;
			if (lstat(arg, &lst) == 0 && S_ISLNK(lst.st_mode))
				arg = top.p = xasprintf("%s/", arg);
			if (!recursive_action(arg, WALK_RECURSE | WALK_DEPTH_FIRST | WALK_TYPE_ONLY, grep_walk_file,
					nullptr, &run, 0))
				run.error = true;
			continue;
		}
		grep_path(run, arg);
	}
	if (fflush(stdout))
		xfunc_die();
	if (run.error)
		return 2;
	return run.selected ? 0 : 1;
}
