// grep's matcher, apart from option handling and file reading: a set of
// patterns (basic regular expressions or fixed strings) and the question
// whether, and where, one of them occurs in a line.  Lines are searched by
// their length, NUL bytes included.  Everything the matcher needs is in the
// set: a driver, a test or a fuzz target can build one and ask it.
#pragma once

#include <regex.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum {
	GREP_MATCH_FIXED = 1,  // patterns are fixed strings (never without case)
	GREP_MATCH_ICASE = 2,  // expressions ignore case
	GREP_MATCH_INVERT = 4, // lines without a match are selected
	GREP_MATCH_ONLY = 8,   // the match's place is wanted, not only its presence
};

enum class grep_matcher : unsigned char {
	regex,        // compiled on first use
	literal,      // -F, or a BRE without special characters
	literal_icase // the same without case: such a BRE under -i
};

// A literal searched for without case: the scan looks, a word at a time,
// for the byte of the pattern that is likely to be the rarest in text.
struct icase_finder {
	char *folded; // null: none made
	size_t length;
	size_t anchor; // offset of the rare byte in the pattern
};

// Aho-Corasick automaton over many literal patterns of one kind (all with
// case, or all without): one table step per byte of the line.  Bytes are
// mapped to classes first (every byte in no pattern is class 0), which keeps
// the table small.  An entry is the row (state times classes) of the next
// state; the states in which some pattern ends are numbered after all the
// others, so a row at or past first_ending_row means a match.
struct multi_literal {
	unsigned char byte_class[256];
	size_t classes;
	uint32_t *next;
	uint32_t first_ending_row;
	uint32_t *first_pattern; // per state: lowest index ending there
	uint32_t empty_pattern;  // lowest index of an empty pattern
};

// A few literals of two bytes or more, looked for a word at a time by an
// adjacent pair of their rarest bytes: many bytes per step where the
// automaton takes one.  Each mask holds one byte in all eight places.
enum { PAIR_LITERALS_MAX = 4 };
struct literal_pair {
	uint64_t first, second;           // the pair's bytes (folded under -i)
	uint64_t first_case, second_case; // bit 5 where that byte is a letter under -i
	uint32_t pattern;
	uint32_t offset; // of the pair in the pattern
};
struct literal_pairs {
	literal_pair pair[PAIR_LITERALS_MAX];
	unsigned count;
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
	icase_finder finder; // for the text itself, or for the required text
};

struct grep_match_set {
	std::vector<grep_pattern> patterns;
	unsigned flags = 0; // GREP_MATCH_*
	multi_literal multi{};
	bool use_multi = false;
	// The patterns tried one by one, in order: all but those in multi.
	uint32_t *singles = nullptr;
	size_t single_count = 0;
	size_t uncompiled = 0; // expressions not compiled yet
	// Text without which no line can be selected: lines that lack it are
	// passed over a buffer at a time.
	enum class skip_kind : unsigned char { none, literal, icase, multi, pairs } skip = skip_kind::none;
	literal_pairs pairs{};
	const char *skip_text = nullptr;
	size_t skip_length = 0;

	grep_match_set() = default;
	grep_match_set(const grep_match_set &) = delete;
	grep_match_set &operator=(const grep_match_set &) = delete;
	~grep_match_set();
};

// The text must live as long as the set.
void grep_match_add(grep_match_set &set, const char *text);
// Chooses how each pattern is searched, once all are known.
void grep_match_prepare(grep_match_set &set);
// Whether a pattern occurs in the line; the first pattern's first match is
// stored in *so and *eo.  A bad expression dies with "xregcomp: %s" the
// first time it is used.
bool grep_match_line(grep_match_set &set, const char *line, size_t len, regoff_t *so, regoff_t *eo);
// With set.skip not none: where in len bytes of text (many lines) the first
// line that can be selected holds its candidate text, or null.
const char *grep_match_candidate(grep_match_set &set, const char *text, size_t len);
