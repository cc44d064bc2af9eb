// grep's matcher: fixed strings through memmem, a word-at-a-time scan or an
// Aho-Corasick automaton, expressions through regexec behind a literal that
// every match must contain.
#include "fileutils/grep_match.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib/xfuncs.h"

namespace {

const uint32_t no_pattern = UINT32_MAX;

// A BRE made only of ordinary characters matches exactly where a plain
// search finds it, and that is many times faster than regexec.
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

// Case folding is the C locale's, as in regcomp with REG_ICASE.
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

// Inlined: the scans call it at every hit of their anchor byte.
[[gnu::always_inline]] inline bool same_icase(const char *text, const char *folded, size_t length)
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

// The first match in len bytes of text.  Words are read only while all
// eight bytes lie inside the text; the last few places are tried one by one.
const char *find_icase(const icase_finder &f, const char *text, size_t len)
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
	size_t at = f.anchor;
	size_t whole_words = std::min(end, len >= 8 ? len - 7 : 0);
	for (; at < whole_words; at += 8) {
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
	for (; at < end; at++)
		if (fold((unsigned char)text[at]) == anchor && same_icase(text + at - f.anchor, f.folded, m))
			return text + at - f.anchor;
	return nullptr;
}

size_t byte_rank(unsigned char c)
{
	const char *at = c ? strchr(common_bytes, c) : nullptr;
	return at ? (size_t)(at - common_bytes) : sizeof common_bytes;
}

// The pair filter for the literal patterns, when they are few, none shorter
// than two bytes and none holding a line break (a match then never spans
// lines, so the first pair found lies in the first line with a match).
bool build_pairs(grep_match_set &set, bool icase)
{
	literal_pairs &lp = set.pairs;
	lp.count = 0;
	const uint64_t ones = 0x0101010101010101u;
	for (uint32_t i = 0; i < set.patterns.size(); i++) {
		grep_pattern &p = set.patterns[i];
		if (p.length < 2 || memchr(p.text, '\n', p.length) || lp.count == PAIR_LITERALS_MAX)
			return false;
		size_t best = 0, best_rank = 0;
		for (size_t j = 0; j + 1 < p.length; j++) {
			size_t rank = byte_rank(fold((unsigned char)p.text[j]))
				+ byte_rank(fold((unsigned char)p.text[j + 1]));
			if (rank > best_rank) {
				best_rank = rank;
				best = j;
			}
		}
		unsigned char a = (unsigned char)p.text[best], b = (unsigned char)p.text[best + 1];
		literal_pair &pair = lp.pair[lp.count++];
		pair.first_case = pair.second_case = 0;
		if (icase) {
			a = fold(a);
			b = fold(b);
			if (a >= 'a' && a <= 'z')
				pair.first_case = ones * 0x20;
			if (b >= 'a' && b <= 'z')
				pair.second_case = ones * 0x20;
			make_finder(p.finder, p.text, p.length);
		}
		pair.first = ones * a;
		pair.second = ones * b;
		pair.pattern = i;
		pair.offset = (uint32_t)best;
	}
	return true;
}

// Where a pattern whose pair stands at text[at] occurs, or null.
const char *pair_match_at(const grep_match_set &set, const char *text, size_t len, size_t at)
{
	const literal_pairs &lp = set.pairs;
	for (unsigned k = 0; k < lp.count; k++) {
		const literal_pair &pair = lp.pair[k];
		if ((unsigned char)((unsigned char)text[at] | pair.first_case) != (unsigned char)pair.first
				|| (unsigned char)((unsigned char)text[at + 1] | pair.second_case)
					!= (unsigned char)pair.second
				|| at < pair.offset)
			continue;
		const grep_pattern &p = set.patterns[pair.pattern];
		size_t start = at - pair.offset;
		if (len - start < p.length)
			continue;
		if (p.finder.folded ? same_icase(text + start, p.finder.folded, p.length)
				: memcmp(text + start, p.text, p.length) == 0)
			return text + start;
	}
	return nullptr;
}

const char *find_pairs(const grep_match_set &set, const char *text, size_t len)
{
	const literal_pairs &lp = set.pairs;
	size_t at = 0;
	// Both words lie inside the text.
	for (; at + 9 <= len; at += 8) {
		uint64_t here, next;
		memcpy(&here, text + at, 8);
		memcpy(&next, text + at + 1, 8);
		uint64_t hits = 0;
		for (unsigned k = 0; k < lp.count; k++) {
			const literal_pair &pair = lp.pair[k];
			hits |= zero_bytes((here | pair.first_case) ^ pair.first)
				& zero_bytes((next | pair.second_case) ^ pair.second);
		}
		while (hits) {
			unsigned i = first_byte(hits);
			if (const char *found = pair_match_at(set, text, len, at + i))
				return found;
			hits &= ~first_bytes_mask(i + 1);
		}
	}
	for (; at + 1 < len; at++)
		if (const char *found = pair_match_at(set, text, len, at))
			return found;
	return nullptr;
}

// Builds the automaton for the literal patterns; false if its table would
// be too large, and the patterns are then tried one by one.
bool build_multi(multi_literal &m, const std::vector<grep_pattern> &patterns, bool icase)
{
	memset(m.byte_class, 0, sizeof m.byte_class);
	m.classes = 1;
	size_t states = 1;
	for (const grep_pattern &p : patterns) {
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
	// The trie first, in a table of state numbers (0 = no edge: the root is
	// never a child).  Each pattern adds at most its length in states.
	uint32_t *next = (uint32_t *)xzalloc(states * k * sizeof *next);
	uint32_t *first = (uint32_t *)xmalloc(states * sizeof *first);
	first[0] = no_pattern;
	uint32_t used = 1;
	for (uint32_t i = 0; i < patterns.size(); i++) {
		const grep_pattern &p = patterns[i];
		if (p.matcher == grep_matcher::regex)
			continue;
		uint32_t state = 0;
		for (size_t j = 0; j < p.length; j++) {
			unsigned char c = (unsigned char)p.text[j];
			uint32_t &edge = next[state * k + m.byte_class[icase ? fold(c) : c]];
			if (!edge) {
				first[used] = no_pattern;
				edge = used++;
			}
			state = edge;
		}
		if (first[state] == no_pattern)
			first[state] = i;
	}
	m.empty_pattern = first[0];
	// Then breadth first: every state's failure link is the longest proper
	// suffix in the trie, and each missing edge becomes that state's edge.
	// A row is finished before any row that reads it.
	uint32_t *fail = (uint32_t *)xzalloc(used * sizeof *fail);
	uint32_t *order = (uint32_t *)xmalloc(used * sizeof *order);
	size_t queued = 0;
	for (size_t c = 0; c < k; c++)
		if (next[c])
			order[queued++] = next[c];
	for (size_t at = 0; at < queued; at++) {
		uint32_t s = order[at], f = fail[s];
		if (first[f] < first[s])
			first[s] = first[f];
		for (size_t c = 0; c < k; c++) {
			uint32_t &edge = next[s * k + c];
			if (edge) {
				fail[edge] = next[f * k + c];
				order[queued++] = edge;
			} else {
				edge = next[f * k + c];
			}
		}
	}
	// Renumber: the root stays 0, the states without an ending come next,
	// those with one last.  "fail" becomes the new number of each state.
	uint32_t *renumber = fail;
	uint32_t plain = 1;
	for (uint32_t s = 1; s < used; s++)
		if (first[s] == no_pattern)
			renumber[s] = plain++;
	uint32_t ending = plain;
	for (uint32_t s = 1; s < used; s++)
		if (first[s] != no_pattern)
			renumber[s] = ending++;
	renumber[0] = 0;
	m.next = (uint32_t *)xmalloc(used * k * sizeof *m.next);
	m.first_pattern = (uint32_t *)xmalloc(used * sizeof *m.first_pattern);
	for (uint32_t s = 0; s < used; s++) {
		uint32_t row = renumber[s];
		m.first_pattern[row] = s ? first[s] : no_pattern;
		for (size_t c = 0; c < k; c++)
			m.next[row * k + c] = (uint32_t)(renumber[next[s * k + c]] * k);
	}
	m.first_ending_row = (uint32_t)(plain * k);
	free(order);
	free(fail);
	free(first);
	free(next);
	return true;
}

bool multi_any(const multi_literal &m, const char *line, size_t len)
{
	if (m.empty_pattern != no_pattern)
		return true;
	uint32_t e = 0;
	const unsigned char *p = (const unsigned char *)line, *end = p + len;
	while (p < end) {
		e = m.next[e + m.byte_class[*p++]];
		if (e >= m.first_ending_row)
			return true;
	}
	return false;
}

// The end of the first occurrence of any pattern in len bytes of text.
const char *multi_find(const multi_literal &m, const char *text, size_t len)
{
	uint32_t e = 0;
	const unsigned char *p = (const unsigned char *)text, *end = p + len;
	while (p < end) {
		e = m.next[e + m.byte_class[*p++]];
		if (e >= m.first_ending_row)
			return (const char *)p;
	}
	return nullptr;
}

// The lowest-numbered pattern that occurs in the line, and where it occurs
// first: the first position at which the lowest number seen drops to a
// pattern is that pattern's leftmost end.
uint32_t multi_first(const grep_match_set &set, const char *line, size_t len, regoff_t *so,
	regoff_t *eo)
{
	const multi_literal &m = set.multi;
	uint32_t best = m.empty_pattern;
	regoff_t end = 0;
	uint32_t e = 0;
	for (size_t at = 0; at < len; at++) {
		e = m.next[e + m.byte_class[(unsigned char)line[at]]];
		if (e >= m.first_ending_row) {
			uint32_t i = m.first_pattern[e / m.classes];
			if (i < best) {
				best = i;
				end = (regoff_t)(at + 1);
			}
		}
	}
	if (best != no_pattern) {
		*eo = end;
		*so = end - (regoff_t)set.patterns[best].length;
	}
	return best;
}

// A bad expression is reported when the first line is searched, not before:
// a search of nothing succeeds as if the expression were sound.
void compile(grep_match_set &set, grep_pattern &p)
{
	if (p.compiled)
		return;
	int flags = 0;
	if (!(set.flags & GREP_MATCH_ONLY))
		flags |= REG_NOSUB;
	if (set.flags & GREP_MATCH_ICASE)
		flags |= REG_ICASE;
	xregcomp(&p.re, p.text, flags);
	p.compiled = true;
	set.uncompiled--;
}

const char *find_required(const grep_pattern &p, const char *line, size_t len)
{
	if (p.finder.folded)
		return find_icase(p.finder, line, len);
	return (const char *)memmem(line, len, p.required.data(), p.required.size());
}

} // namespace

grep_match_set::~grep_match_set()
{
	for (grep_pattern &p : patterns) {
		if (p.compiled)
			regfree(&p.re);
		free(p.finder.folded);
	}
	free(multi.next);
	free(multi.first_pattern);
	free(singles);
}

void grep_match_add(grep_match_set &set, const char *text)
{
	grep_pattern p{};
	p.text = text;
	p.length = strlen(text);
	if (set.flags & GREP_MATCH_FIXED)
		p.matcher = grep_matcher::literal;
	else if (is_plain_bre(text))
		p.matcher = (set.flags & GREP_MATCH_ICASE) ? grep_matcher::literal_icase : grep_matcher::literal;
	else
		p.matcher = grep_matcher::regex;
	if (p.matcher == grep_matcher::regex)
		p.required = required_literal(text);
	set.patterns.push_back(p);
}

void grep_match_prepare(grep_match_set &set)
{
	size_t literals = 0;
	for (const grep_pattern &p : set.patterns) {
		if (p.matcher != grep_matcher::regex)
			literals++;
		else
			set.uncompiled++;
	}
	// All literal patterns are of one kind: -F never folds case, and -i
	// folds every literal that is not under -F.
	bool icase = !(set.flags & GREP_MATCH_FIXED) && (set.flags & GREP_MATCH_ICASE);
	set.use_multi = literals > 1 && build_multi(set.multi, set.patterns, icase);
	set.singles = (uint32_t *)xmalloc((set.patterns.size() + 1) * sizeof *set.singles);
	for (uint32_t i = 0; i < set.patterns.size(); i++) {
		grep_pattern &p = set.patterns[i];
		if (p.matcher == grep_matcher::regex) {
			if (!p.required.empty() && icase)
				make_finder(p.finder, p.required.data(), p.required.size());
		} else if (set.use_multi) {
			continue;
		} else if (p.matcher == grep_matcher::literal_icase) {
			make_finder(p.finder, p.text, p.length);
		}
		set.singles[set.single_count++] = i;
	}

	// Under -v a line without the text is selected, so nothing is skipped.
	set.skip = grep_match_set::skip_kind::none;
	if (set.flags & GREP_MATCH_INVERT)
		return;
	if (set.use_multi) {
		if (!set.single_count && set.multi.empty_pattern == no_pattern)
			set.skip = build_pairs(set, icase) ? grep_match_set::skip_kind::pairs
				: grep_match_set::skip_kind::multi;
		return;
	}
	if (set.patterns.size() != 1)
		return;
	const grep_pattern &p = set.patterns[0];
	if (p.matcher == grep_matcher::regex) {
		set.skip_text = p.required.c_str();
		set.skip_length = p.required.size();
	} else {
		set.skip_text = p.text;
		set.skip_length = p.length;
	}
	if (set.skip_length)
		set.skip = p.finder.folded ? grep_match_set::skip_kind::icase : grep_match_set::skip_kind::literal;
}

const char *grep_match_candidate(grep_match_set &set, const char *text, size_t len)
{
	// Passing over a line counts as searching it.
	grep_pattern &first = set.patterns[0];
	if (first.matcher == grep_matcher::regex)
		compile(set, first);
	switch (set.skip) {
	case grep_match_set::skip_kind::literal:
		return (const char *)memmem(text, len, set.skip_text, set.skip_length);
	case grep_match_set::skip_kind::icase:
		return find_icase(first.finder, text, len);
	case grep_match_set::skip_kind::pairs:
		return find_pairs(set, text, len);
	case grep_match_set::skip_kind::multi: {
		// No line before the one where the first occurrence ends holds one.
		const char *end = multi_find(set.multi, text, len);
		return end ? end - 1 : nullptr;
	}
	default:
		return text;
	}
}

bool grep_match_line(grep_match_set &set, const char *line, size_t len, regoff_t *so, regoff_t *eo)
{
	uint32_t first_literal = no_pattern;
	if (set.use_multi) {
		// Until every expression has been compiled, the ones before the
		// first literal that matches are tried, as one by one they would be.
		if (!(set.flags & GREP_MATCH_ONLY) && !set.uncompiled) {
			if (multi_any(set.multi, line, len))
				return true;
		} else {
			first_literal = multi_first(set, line, len, so, eo);
		}
	}
	for (size_t n = 0; n < set.single_count; n++) {
		uint32_t i = set.singles[n];
		// Under -o the pattern that comes first wins.
		if (i > first_literal)
			break;
		grep_pattern &p = set.patterns[i];
		const char *found;
		switch (p.matcher) {
		case grep_matcher::literal:
			found = (const char *)memmem(line, len, p.text, p.length);
			break;
		case grep_matcher::literal_icase:
			found = find_icase(p.finder, line, len);
			break;
		default: {
			compile(set, p);
			if (!p.required.empty() && !find_required(p, line, len))
				continue;
			// The bounds are given, so a NUL byte is one more character.
			regmatch_t m;
			m.rm_so = 0;
			m.rm_eo = (regoff_t)len;
			if (regexec(&p.re, line, 1, &m, REG_STARTEND) != 0)
				continue;
			*so = m.rm_so;
			*eo = m.rm_eo;
			return true;
		}
		}
		if (found) {
			*so = (regoff_t)(found - line);
			*eo = *so + (regoff_t)p.length;
			return true;
		}
	}
	return first_literal != no_pattern;
}
