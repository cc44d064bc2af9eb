// grep's matcher against regexec: every fast path (the plain search, the
// case-folding scan, the many-pattern automaton, the literal that an
// expression must contain, and the buffer-wide skip) must agree with
// regexec on the same patterns and line.
//
// Input: one byte of flags, then the patterns, one per line, up to a NUL;
// the rest is the line (NUL bytes and all).
#include <regex.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileutils/grep_match.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The BRE that matches exactly the fixed string.
std::string escaped(const std::string &text)
{
	std::string out;
	for (char c : text) {
		if (strchr(".[\\*^$", c))
			out += '\\';
		out += c;
	}
	return out;
}

struct model_regex {
	regex_t re;
	bool ok;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 512)
		return 0;
	unsigned flags = data[0] & (GREP_MATCH_FIXED | GREP_MATCH_ICASE | GREP_MATCH_INVERT | GREP_MATCH_ONLY);
	const char *rest = (const char *)data + 1;
	size_t rest_len = size - 1;
	const char *nul = (const char *)memchr(rest, '\0', rest_len);
	if (!nul)
		return 0;
	std::vector<std::string> texts;
	std::string cur;
	for (const char *p = rest; p < nul; p++) {
		if (*p == '\n') {
			texts.push_back(cur);
			cur.clear();
		} else {
			cur += *p;
		}
	}
	texts.push_back(cur);
	if (texts.size() > 8)
		return 0;
	std::string line(nul + 1, (size_t)(rest + rest_len - (nul + 1)));

	bool fixed = flags & GREP_MATCH_FIXED;
	int model_flags = (!fixed && (flags & GREP_MATCH_ICASE)) ? REG_ICASE : 0;
	std::vector<model_regex> models(texts.size());
	bool usable = true;
	for (size_t i = 0; i < texts.size(); i++) {
		std::string bre = fixed ? escaped(texts[i]) : texts[i];
		models[i].ok = regcomp(&models[i].re, bre.c_str(), model_flags) == 0;
		usable &= models[i].ok;
	}
	if (usable) {
		// The first pattern that matches, and where.
		int first = -1;
		regmatch_t where{};
		for (size_t i = 0; i < models.size() && first < 0; i++) {
			regmatch_t m;
			m.rm_so = 0;
			m.rm_eo = (regoff_t)line.size();
			if (regexec(&models[i].re, line.data(), 1, &m, REG_STARTEND) == 0) {
				first = (int)i;
				where = m;
			}
		}

		grep_match_set set;
		set.flags = flags;
		for (const std::string &t : texts)
			grep_match_add(set, t.c_str());
		grep_match_prepare(set);
		regoff_t so = -1, eo = -1;
		bool matched = grep_match_line(set, line.data(), line.size(), &so, &eo);
		if (matched != (first >= 0))
			abort();
		if (matched && (flags & GREP_MATCH_ONLY) && (so != where.rm_so || eo != where.rm_eo))
			abort();
		// The skip may pass over a line only if it cannot be selected.
		if (set.skip != grep_match_set::skip_kind::none && first >= 0
				&& !grep_match_candidate(set, line.data(), line.size()))
			abort();
	}
	for (model_regex &m : models)
		if (m.ok)
			regfree(&m.re);
	return 0;
}
