// grep: print the lines that match one of a set of basic regular
// expressions or fixed strings.
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

// A literal searched for without case.  The scan looks, a word at a time,
// for the byte of the pattern that is likely to be the rarest in text, and
// compares the whole pattern only where that byte is found.  Case folding
// here is the C locale's, as in regcomp with REG_ICASE.
struct icase_finder {
	char *folded; // null: none made
	size_t length;
	size_t anchor; // offset of the rare byte in the pattern
};

// Aho-Corasick automaton over many literal patterns of one kind (all with
// case, or all without): one table step per byte of the line, however many
// patterns.  Bytes are mapped to classes first (every byte that occurs in no
// pattern is class 0), which keeps the table small.  An entry is the row of
// the next state times 2, plus 1 if some pattern ends in that state.
struct multi_literal {
	unsigned char byte_class[256];
	size_t classes;
	uint32_t *next;
	uint32_t *first_pattern; // per state: lowest index ending there
	uint32_t empty_pattern;  // lowest index of an empty pattern
};

const uint32_t no_pattern = UINT32_MAX;

struct grep_pattern {
	const char *text;
	size_t length;
	grep_matcher matcher;
	bool compiled;
	regex_t re;
	// Text that every match of the expression contains: a line without it
	// needs no regexec.
	std::string required;
	icase_finder finder; // for the text itself, or for the required text
};

struct grep_state {
	std::vector<grep_pattern> patterns;
	multi_literal multi;
	bool use_multi;
	// The patterns tried one by one, in order: all but those in multi.
	uint32_t *singles;
	size_t single_count;
	size_t uncompiled; // expressions not compiled yet
	// Text without which no line can be selected: lines that lack it are
	// passed over a buffer at a time.
	enum class skip_kind : unsigned char { none, literal, icase, multi } skip;
	const char *skip_text;
	size_t skip_length;
	const char *cur_file;
	bool print_names;
	bool error;
	int reg_flags;
	uint32_t opts;
	char *buf;
	size_t buf_size;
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

inline unsigned char fold(unsigned char c)
{
	return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c;
}

// Letters of English text from the most to the least frequent, after the
// blank; any other byte counts as rarer than all of them.
const char common_bytes[] = " etaoinshrdlcumwfgypbvkjxqz";

void make_finder(icase_finder &f, const char *text, size_t length)
{
	f.folded = (char *)xmalloc(length + 1);
	f.length = length;
	f.anchor = 0;
	size_t best_rank = 0;
	for (size_t i = 0; i < length; i++) {
		unsigned char c = fold((unsigned char)text[i]);
		f.folded[i] = (char)c;
		const char *at = c ? strchr(common_bytes, c) : nullptr;
		size_t rank = at ? (size_t)(at - common_bytes) : sizeof common_bytes;
		if (rank > best_rank || i == 0) {
			best_rank = rank;
			f.anchor = i;
		}
	}
}

bool same_icase(const char *text, const char *folded, size_t length)
{
	for (size_t j = 0; j < length; j++)
		if (fold((unsigned char)text[j]) != (unsigned char)folded[j])
			return false;
	return true;
}

// The high bit of every byte of x that is zero, and no other bit.
inline uint64_t zero_bytes(uint64_t x)
{
	const uint64_t low7 = 0x7f7f7f7f7f7f7f7fu;
	return ~(((x & low7) + low7) | x | low7);
}

// Byte positions in memory order, whatever the byte order of the machine.
inline unsigned first_byte(uint64_t bits)
{
	if constexpr (std::endian::native == std::endian::little)
		return (unsigned)std::countr_zero(bits) / 8;
	else
		return (unsigned)std::countl_zero(bits) / 8;
}

inline uint64_t first_bytes_mask(size_t n)
{
	if constexpr (std::endian::native == std::endian::little)
		return ~(uint64_t)0 >> (64 - 8 * n);
	else
		return ~(uint64_t)0 << (64 - 8 * n);
}

// The first match in len bytes of text, NUL bytes included.  The scan reads
// up to 7 bytes past the end: the line buffer has them.
const char *find_icase_in(const icase_finder &f, const char *text, size_t len)
{
	size_t m = f.length;
	if (!m)
		return text;
	if (len < m)
		return nullptr;
	const uint64_t ones = 0x0101010101010101u;
	unsigned char anchor = (unsigned char)f.folded[f.anchor];
	// Setting bit 5 turns a capital letter into the small one and leaves
	// the small one alone; only for letters is that the same letter.
	uint64_t case_bits = anchor >= 'a' && anchor <= 'z' ? ones * 0x20 : 0;
	uint64_t wanted = ones * anchor;
	// Where the anchor may stand so that the whole pattern fits the text.
	size_t end = len - m + f.anchor + 1;
	for (size_t at = f.anchor; at < end; at += 8) {
		uint64_t word;
		memcpy(&word, text + at, 8);
		uint64_t hits = zero_bytes((word | case_bits) ^ wanted);
		if (end - at < 8)
			hits &= first_bytes_mask(end - at);
		while (hits) {
			unsigned i = first_byte(hits);
			const char *start = text + at + i - f.anchor;
			if (same_icase(start, f.folded, m))
				return start;
			hits &= ~first_bytes_mask(i + 1);
		}
	}
	return nullptr;
}

// The first match in the line's text up to its first NUL, as strstr sees it.
const char *find_icase(const icase_finder &f, const char *line, size_t len)
{
	const char *found = find_icase_in(f, line, len);
	if (found && memchr(line, '\0', (size_t)(found - line)))
		return nullptr;
	return found;
}

// Builds the automaton for the literal patterns; false if its table would
// be too large, and the patterns are then tried one by one.
bool build_multi(multi_literal &m, bool icase)
{
	memset(m.byte_class, 0, sizeof m.byte_class);
	m.classes = 1;
	size_t states = 1;
	for (const grep_pattern &p : G.patterns) {
		if (p.matcher == grep_matcher::regex)
			continue;
		states += p.length;
		for (size_t j = 0; j < p.length; j++) {
			unsigned char c = (unsigned char)p.text[j];
			if (icase)
				c = fold(c);
			if (!m.byte_class[c]) {
				m.byte_class[c] = (unsigned char)m.classes;
				if (icase)
					m.byte_class[toupper(c)] = (unsigned char)m.classes;
				m.classes++;
			}
		}
	}
	const size_t k = m.classes, max_entries = 1 << 22; // 16 MB of table
	if (states > max_entries / k)
		return false;
	// The trie first, in the table itself (0 = no edge: the root is never
	// a child).  Each pattern adds at most its length in states.
	m.next = (uint32_t *)xzalloc(states * k * sizeof *m.next);
	m.first_pattern = (uint32_t *)xmalloc(states * sizeof *m.first_pattern);
	m.first_pattern[0] = no_pattern;
	uint32_t used = 1;
	for (uint32_t i = 0; i < G.patterns.size(); i++) {
		const grep_pattern &p = G.patterns[i];
		if (p.matcher == grep_matcher::regex)
			continue;
		uint32_t state = 0;
		for (size_t j = 0; j < p.length; j++) {
			unsigned char c = (unsigned char)p.text[j];
			uint32_t &edge = m.next[state * k + m.byte_class[icase ? fold(c) : c]];
			if (!edge) {
				m.first_pattern[used] = no_pattern;
				edge = used++;
			}
			state = edge;
		}
		if (m.first_pattern[state] == no_pattern)
			m.first_pattern[state] = i;
	}
	m.empty_pattern = m.first_pattern[0];
	// Then breadth first: every state's failure link is the longest proper
	// suffix in the trie, and each missing edge becomes that state's edge.
	// A row is finished before any row that reads it.
	uint32_t *fail = (uint32_t *)xzalloc(used * sizeof *fail);
	uint32_t *order = (uint32_t *)xmalloc(used * sizeof *order);
	size_t queued = 0;
	for (size_t c = 0; c < k; c++)
		if (m.next[c])
			order[queued++] = m.next[c];
	for (size_t at = 0; at < queued; at++) {
		uint32_t s = order[at], f = fail[s];
		if (m.first_pattern[f] < m.first_pattern[s])
			m.first_pattern[s] = m.first_pattern[f];
		for (size_t c = 0; c < k; c++) {
			uint32_t &edge = m.next[s * k + c];
			if (edge) {
				fail[edge] = m.next[f * k + c];
				order[queued++] = edge;
			} else {
				edge = m.next[f * k + c];
			}
		}
	}
	free(order);
	free(fail);
	for (size_t e = 0; e < used * k; e++)
		m.next[e] = (uint32_t)(m.next[e] * k * 2) | (m.first_pattern[m.next[e]] != no_pattern);
	return true;
}

bool multi_any(const multi_literal &m, const char *line)
{
	if (m.empty_pattern != no_pattern)
		return true;
	uint32_t e = 0;
	for (const unsigned char *p = (const unsigned char *)line; *p; p++) {
		e = m.next[(e >> 1) + m.byte_class[*p]];
		if (e & 1)
			return true;
	}
	return false;
}

// The end of the first occurrence of any pattern in len bytes of text.
const char *multi_find_in(const multi_literal &m, const char *text, size_t len)
{
	uint32_t e = 0;
	const unsigned char *p = (const unsigned char *)text, *end = p + len;
	while (p < end) {
		e = m.next[(e >> 1) + m.byte_class[*p++]];
		if (e & 1)
			return (const char *)p;
	}
	return nullptr;
}

// The lowest-numbered pattern that occurs in the line, and where it occurs
// first: the first position at which the lowest number seen drops to a
// pattern is that pattern's leftmost end.
uint32_t multi_first(const multi_literal &m, const char *line, regoff_t *so, regoff_t *eo)
{
	uint32_t best = m.empty_pattern;
	regoff_t end = 0;
	uint32_t e = 0;
	const unsigned char *start = (const unsigned char *)line;
	for (const unsigned char *p = start; *p; p++) {
		e = m.next[(e >> 1) + m.byte_class[*p]];
		if (e & 1) {
			uint32_t i = m.first_pattern[(e >> 1) / m.classes];
			if (i < best) {
				best = i;
				end = (regoff_t)(p - start + 1);
			}
		}
	}
	if (best != no_pattern) {
		*eo = end;
		*so = end - (regoff_t)G.patterns[best].length;
	}
	return best;
}

// Chooses how each pattern is searched, once all are known.
void prepare_patterns()
{
	size_t literals = 0;
	for (const grep_pattern &p : G.patterns) {
		if (p.matcher != grep_matcher::regex)
			literals++;
		else
			G.uncompiled++;
	}
	// All literal patterns are of one kind: -F never folds case, and -i
	// folds every literal that is not under -F.
	bool icase = !(G.opts & GREP_OPT_F) && (G.opts & GREP_OPT_i);
	G.use_multi = literals > 1 && build_multi(G.multi, icase);
	G.singles = (uint32_t *)xmalloc(G.patterns.size() * sizeof *G.singles);
	for (uint32_t i = 0; i < G.patterns.size(); i++) {
		grep_pattern &p = G.patterns[i];
		if (p.matcher == grep_matcher::regex) {
			if (!p.required.empty() && (G.opts & GREP_OPT_i))
				make_finder(p.finder, p.required.data(), p.required.size());
		} else if (G.use_multi) {
			continue;
		} else if (p.matcher == grep_matcher::literal_icase) {
			make_finder(p.finder, p.text, p.length);
		}
		G.singles[G.single_count++] = i;
	}

	// Under -v a line without the text is selected, so nothing is skipped.
	G.skip = grep_state::skip_kind::none;
	if (G.opts & GREP_OPT_v)
		return;
	if (G.use_multi) {
		if (!G.single_count && G.multi.empty_pattern == no_pattern)
			G.skip = grep_state::skip_kind::multi;
		return;
	}
	if (G.patterns.size() != 1)
		return;
	const grep_pattern &p = G.patterns[0];
	if (p.matcher == grep_matcher::regex) {
		G.skip_text = p.required.c_str();
		G.skip_length = p.required.size();
	} else {
		G.skip_text = p.text;
		G.skip_length = p.length;
	}
	if (G.skip_length)
		G.skip = p.finder.folded ? grep_state::skip_kind::icase : grep_state::skip_kind::literal;
}

// Where in len bytes of text the first line that can be selected begins
// its candidate text, or null.
const char *find_candidate(const char *text, size_t len)
{
	switch (G.skip) {
	case grep_state::skip_kind::literal:
		return (const char *)memmem(text, len, G.skip_text, G.skip_length);
	case grep_state::skip_kind::icase:
		return find_icase_in(G.patterns[0].finder, text, len);
	case grep_state::skip_kind::multi: {
		// No line before the one where the first occurrence ends holds one.
		const char *end = multi_find_in(G.multi, text, len);
		return end ? end - 1 : nullptr;
	}
	default:
		return text;
	}
}

unsigned long long count_lines(const char *from, const char *to)
{
	unsigned long long n = 0;
	while ((from = (const char *)memchr(from, '\n', (size_t)(to - from))) != nullptr) {
		from++;
		n++;
	}
	return n;
}

// A bad expression is reported when the first line is searched, not before:
// a search of nothing succeeds as if the expression were sound.
void compile(grep_pattern &p)
{
	if (!p.compiled) {
		xregcomp(&p.re, p.text, G.reg_flags);
		p.compiled = true;
		G.uncompiled--;
	}
}

// Finds the first pattern that matches; its match is stored in *so and *eo.
bool match_line(const char *line, size_t len, regoff_t *so, regoff_t *eo)
{
	uint32_t first_literal = no_pattern;
	if (G.use_multi) {
		// Until every expression has been compiled, the ones before the
		// first literal that matches are tried, as one by one they would be.
		if (!(G.opts & GREP_OPT_o) && !G.uncompiled) {
			if (multi_any(G.multi, line))
				return true;
		} else {
			first_literal = multi_first(G.multi, line, so, eo);
		}
	}
	for (size_t n = 0; n < G.single_count; n++) {
		uint32_t i = G.singles[n];
		// Under -o the pattern that comes first wins.
		if (i > first_literal)
			break;
		grep_pattern &p = G.patterns[i];
		const char *found;
		switch (p.matcher) {
		case grep_matcher::literal:
			found = strstr(line, p.text);
			break;
		case grep_matcher::literal_icase:
			found = find_icase(p.finder, line, len);
			break;
		default: {
			compile(p);
			if (!p.required.empty() && !(p.finder.folded
					? find_icase(p.finder, line, len)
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
	return first_literal != no_pattern;
}

// Lines read straight from the descriptor into one growing buffer, each
// handed out in place with its line break replaced by a NUL.
struct line_reader {
	int fd;
	size_t start, end;
	bool at_end;
	int read_errno;
};

// Always room for the NUL after a last line without a line break, and for
// the word-wide reads of find_icase_in after that.
void grow_buffer()
{
	size_t old_size = G.buf_size;
	G.buf_size = old_size ? old_size * 2 : 64 * 1024;
	G.buf = (char *)xrealloc(G.buf, G.buf_size + 8);
	memset(G.buf + old_size, 0, G.buf_size + 8 - old_size);
}

// Lines that cannot be selected are passed over, counted in *skipped when
// that is not null.
char *next_line(line_reader &r, size_t *len, unsigned long long *skipped)
{
	for (;;) {
		char *p = G.buf + r.start;
		size_t avail = r.end - r.start;
		char *nl;
		if (G.skip != grep_state::skip_kind::none && avail) {
			// Passing over a line counts as searching it.
			if (G.patterns[0].matcher == grep_matcher::regex)
				compile(G.patterns[0]);
			const char *found = find_candidate(p, avail);
			const char *stop = found ? found : p + avail;
			nl = (char *)memrchr(p, '\n', (size_t)(stop - p));
			if (nl) {
				if (skipped)
					*skipped += count_lines(p, nl + 1);
				r.start = (size_t)(nl + 1 - G.buf);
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
			memmove(G.buf, p, avail);
			r.start = 0;
			r.end = avail;
		}
		if (r.end + 1 >= G.buf_size)
			grow_buffer();
		ssize_t n = safe_read(r.fd, G.buf + r.end, G.buf_size - r.end - 1);
		if (n > 0) {
			r.end += (size_t)n;
		} else {
			r.at_end = true;
			if (n < 0)
				r.read_errno = errno;
		}
	}
}

void print_prefixes(unsigned long long line_no)
{
	if (G.print_names)
		printf("%s%c", G.cur_file, ':');
	if (G.opts & GREP_OPT_n)
		printf("%llu%c", line_no, ':');
}

// Returns the number of selected lines; a -q match ends the process.
unsigned long long grep_file(int fd)
{
	uint32_t opts = G.opts;
	bool invert = opts & GREP_OPT_v;
	unsigned long long line_no = 0, selected = 0;
	line_reader reader{fd, 0, 0, false, 0};
	if (!G.buf)
		grow_buffer();
	// Patterns read from standard input with -f - took all of it.
	if (fd == STDIN_FILENO && feof(stdin))
		reader.at_end = true;
	char *line;
	size_t len;
	// Line numbers are needed only for -n.
	unsigned long long *skipped = (opts & GREP_OPT_n) ? &line_no : nullptr;
	while ((line = next_line(reader, &len, skipped)) != nullptr) {
		line_no++;
		regoff_t so = -1, eo = -1;
		bool matched = match_line(line, len, &so, &eo);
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
	if (reader.read_errno) {
		if (!(opts & GREP_OPT_s)) {
			errno = reader.read_errno;
			px_perror_msg("%s", G.cur_file);
		}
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
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		if (!(G.opts & GREP_OPT_s))
			px_perror_msg("%s", path);
		G.error = true;
		return 0;
	}
	G.cur_file = path;
	unsigned long long selected = grep_file(fd);
	close(fd);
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
	prepare_patterns();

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
			selected += grep_file(STDIN_FILENO);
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
