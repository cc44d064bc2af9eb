// getopt32: bits, destinations, the rule language and the applets' own
// declarations.
#include <gtest/gtest.h>

#include <getopt.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/applets.h"
#include "lib/options.h"
#include "lib/xfuncs.h"

using ::testing::ExitedWithCode;

namespace {

// A destination of any kind: string pointer, list head or counter.
union slot {
	char *str;
	llist *list;
	int count;
};

struct parsed {
	std::vector<std::string> words;  // the argument vector's storage
	std::vector<char *> argv;
	slot s[10] = {};
	uint32_t mask = 0;
	std::string rest;  // the arguments left at optind, blank-separated
};

std::vector<std::string> split(const char *args)
{
	std::vector<std::string> words;
	std::string word;
	for (const char *p = args;; p++) {
		if (*p == ' ' || !*p) {
			if (!word.empty())
				words.push_back(word);
			word.clear();
			if (!*p)
				break;
		} else {
			word += *p;
		}
	}
	return words;
}

// Runs getopt32 as applet "cat" with enough destinations for every case.
void run(parsed &p, const char *optstring, const char *rules, std::vector<std::string> args,
	const struct option *longopts = nullptr)
{
	p.words = std::move(args);
	p.words.insert(p.words.begin(), "cat");
	for (std::string &w : p.words)
		p.argv.push_back(w.data());
	p.argv.push_back(nullptr);
	int argc = (int)p.words.size();
	static const struct option none[1] = {};
	applet_long_options = longopts ? longopts : none;
	opt_complementary = rules;
	slot *s = p.s;
	p.mask = getopt32(argc, p.argv.data(), optstring, &s[0], &s[1], &s[2], &s[3], &s[4],
		&s[5], &s[6], &s[7], &s[8], &s[9]);
	opt_complementary = nullptr;
	applet_long_options = none;
	for (int i = optind; i < argc; i++)
		p.rest += (p.rest.empty() ? "" : " ") + std::string(p.argv[(size_t)i]);
}

void run(parsed &p, const char *optstring, const char *rules, const char *args,
	const struct option *longopts = nullptr)
{
	run(p, optstring, rules, split(args), longopts);
}

// The bits of the given letters in an option string, counted as getopt32
// counts them (letters only; a leading + or - is no letter).
uint32_t bits(const char *optstring, const char *letters)
{
	uint32_t mask = 0;
	for (const char *l = letters; *l; l++) {
		int bit = 0;
		for (const char *s = optstring + (*optstring == '+' || *optstring == '-'); *s; s++) {
			if (*s == ':')
				continue;
			if (*s == *l)
				mask |= 1u << bit;
			bit++;
		}
	}
	return mask;
}

std::string list_text(llist *list)
{
	std::string text;
	for (llist *l = list; l; l = l->link)
		text += (text.empty() ? "" : " ") + std::string(l->data);
	return text;
}

const uint32_t CONFLICT = 1u << 31;

struct mask_case {
	const char *optstring;
	const char *rules;
	const char *args;
	const char *set;   // letters whose bits are set
	bool conflict;     // bit 31 as well
	const char *rest;  // what remains at optind
};

const char TAR[] = "txC:f:Opvkchz";
const char TAR_RULES[] = "--:tt:vv:?:X::T::c:t:x:c--tx:t--cx:x--ct";
const char CP[] = "pdRfilsarPHL";
const char CP_RULES[] = "?:l--s:s--l:Pd:rR:apdR";
const char SSD[] = "KSbqma:n:s:u:c:x:p:ovN:";
const char SSD_RULES[] = "K:S:?:K--S:S--K:m?p:K?xpun:S?xa";
const char GREP[] = "lnqvscFiHhe:f:LoraI";
const char GREP_RULES[] = "H-h:e::f::c-n:q-n:l-n";
const char MODPROBE[] = "acdklnqrst:vVC:";
const char PING[] = "qvc:s:i:Q:I:4";
const char TRACEROUTE[] = "FIlnrdvxt:i:m:p:q:s:w:z:f:";

const mask_case masks[] = {
	// Plain letters, clusters, arguments and the end of the options.
	{ "ab:c", nullptr, "-a -c x", "ac", false, "x" },
	{ "ab:c", nullptr, "-acb v w", "abc", false, "w" },
	{ "ab:c", nullptr, "-- -a", "", false, "-a" },
	{ "ab:c", nullptr, "x -a", "a", false, "x" },   // arguments are permuted
	{ "+ab:c", nullptr, "x -a", "", false, "x -a" },
	{ "", "=0", "", "", false, "" },
	// Implications, cancellations and conflicts.
	{ "abc", "abc", "-a", "abc", false, "" },
	{ "abc", "a-b", "-b -a", "a", false, "" },
	{ "abc", "a-b", "-a -b", "ab", false, "" },
	{ "ab", "a--b", "-b -a", "ab", true, "" },
	{ "ab", "a--b", "-a -b", "ab", false, "" },  // only the option being seen is checked
	{ "ab", "a:b", "-b", "b", false, "" },
	{ "ab", "a-", "", "a", false, "" },           // preset bit
	{ "ab", "a-", "-a", "a", true, "" },          // and a conflict with itself
	{ "ab", "a?b", "-a -b", "ab", false, "" },
	{ "ab", "a?b", "-b", "b", false, "" },
	{ "abc", "a-z:z-a", "-a", "a", false, "" },   // unknown letters change nothing
	// Argument counts.
	{ "a", "-1", "x", "", false, "x" },
	{ "a", "?1", "x", "", false, "x" },
	{ "a", "?1", "", "", false, "" },
	{ "a", "=2", "-a x y", "a", false, "x y" },
	// Trailing letters: the remaining arguments are read as letters too.
	{ "d:n:b", "-", "b", "b", false, "b" },
	{ "d:n:b", "-", "-d 5 bb", "db", false, "bb" },
	// tar: the first argument may leave out its dash.
	{ TAR, TAR_RULES, "xvf a.tar b", "xvf", false, "b" },
	{ TAR, TAR_RULES, "-c -z -f -", "czf", false, "" },
	{ TAR, TAR_RULES, "t", "t", false, "" },
	// cp.
	{ CP, CP_RULES, "-a x y", "apdR", false, "x y" },
	{ CP, CP_RULES, "-P x", "Pd", false, "x" },
	{ CP, CP_RULES, "-r x", "rR", false, "x" },
	// grep: -H clears h; -c, -q and -l clear n.
	{ GREP, GREP_RULES, "-h -H p", "H", false, "p" },
	{ GREP, GREP_RULES, "-H -h p", "Hh", false, "p" },
	{ GREP, GREP_RULES, "-n -c p", "c", false, "p" },
	{ GREP, GREP_RULES, "-nq p", "q", false, "p" },
	{ GREP, GREP_RULES, "-l -n p", "ln", false, "p" },
	// modprobe: V is preset; the last of -q and -v wins.
	{ MODPROBE, "?V-:q-v:v-q", "m", "V", false, "m" },
	{ MODPROBE, "?V-:q-v:v-q", "-q -v m", "vV", false, "m" },
	{ MODPROBE, "?V-:q-v:v-q", "-v -q m", "qV", false, "m" },
	// ping: -q with -v is noted in bit 31 only.
	{ PING, "=1:q--v:v--q", "-q -v host", "qv", true, "host" },
	{ PING, "=1:q--v:v--q", "-q host", "q", false, "host" },
	// start-stop-daemon.
	{ SSD, SSD_RULES, "-S -x /bin/d", "Sx", false, "" },
	{ SSD, SSD_RULES, "-S -a d -m -p f", "Samp", false, "" },
	{ SSD, SSD_RULES, "-K -n d", "Kn", false, "" },
	{ SSD, SSD_RULES, "-K -u 0 -o", "Kuo", false, "" },
	// traceroute: each -x flips its bit.
	{ TRACEROUTE, "x-x", "-x h", "x", false, "h" },
	{ TRACEROUTE, "x-x", "-x -x h", "", false, "h" },
	{ TRACEROUTE, "x-x", "-xxx -n h", "xn", false, "h" },
	// mv and rm: the last of -f and -i wins.
	{ "fi", "f-i:i-f", "-f -i x", "i", false, "x" },
	{ "fi", "f-i:i-f", "-i -f x", "f", false, "x" },
	{ "fiRr", "f-i:i-f", "x -if", "f", false, "x" },
};

TEST(Options, Masks)
{
	for (const mask_case &c : masks) {
		SCOPED_TRACE(testing::Message() << c.optstring << " / " << (c.rules ? c.rules : "")
			<< " / " << c.args);
		parsed p;
		run(p, c.optstring, c.rules, c.args);
		uint32_t want = bits(c.optstring, c.set) | (c.conflict ? CONFLICT : 0);
		EXPECT_EQ(p.mask, want);
		EXPECT_EQ(option_mask32, want);
		EXPECT_EQ(p.rest, c.rest);
	}
}

struct usage_case {
	const char *optstring;
	const char *rules;
	const char *args;
};

const usage_case usage_errors[] = {
	{ "ab:", nullptr, "-z" },            // undeclared option
	{ "ab:", nullptr, "-b" },            // missing argument
	{ "", "=0", "x" },
	{ "a", "=1", "" },
	{ "a", "=1", "x y" },
	{ "ab", "?:a--b", "-b -a" },
	{ "ab", "a:b", "" },
	{ "ab", "a:b", "x" },
	{ "a", "-1", "-a" },
	{ "a", "?1", "x y" },
	{ "ab", "a?b", "-a" },
	{ "ab", "?a-", "-a" },
	{ "d:n:b", "-", "z" },               // trailing letter that is no option
	// A trailing letter has no argument to give; a null would crash the applet.
	{ "d:n:b", "-", "d" },
	{ "d:n:b", "-", "bn" },
	{ "d:n:b", "-", "-d 1 n" },
	{ "ae::", "e::-", "e" },
	{ TAR, TAR_RULES, "" },              // one of c, t, x is required
	{ TAR, TAR_RULES, "ct" },
	{ TAR, TAR_RULES, "-x -c" },
	{ TAR, TAR_RULES, "-vf a" },
	{ CP, CP_RULES, "-l -s x y" },
	{ CP, CP_RULES, "-s -l x y" },
	{ MODPROBE, "?V-:q-v:v-q", "-V" },
	{ PING, "=1:q--v:v--q", "-q" },
	{ PING, "=1:q--v:v--q", "a b" },
	{ SSD, SSD_RULES, "-x d" },          // neither -K nor -S
	{ SSD, SSD_RULES, "-K -S -x d" },
	{ SSD, SSD_RULES, "-S -x d -K" },
	{ SSD, SSD_RULES, "-S -m -x d" },    // -m needs -p
	{ SSD, SSD_RULES, "-K" },            // -K needs x, p, u or n
	{ SSD, SSD_RULES, "-S -n d" },       // -S needs x or a
};

TEST(OptionsDeathTest, UsageErrors)
{
	applet_name = "cat";
	current_applet = find_applet_by_name("cat");
	for (const usage_case &c : usage_errors) {
		SCOPED_TRACE(testing::Message() << c.optstring << " / " << (c.rules ? c.rules : "")
			<< " / " << c.args);
		parsed p;
		EXPECT_EXIT(run(p, c.optstring, c.rules, c.args), ExitedWithCode(1), "Usage: cat");
	}
}

TEST(OptionsDeathTest, UsageExitStatusFollowsApplet)
{
	applet_name = "cat";
	current_applet = find_applet_by_name("cat");
	parsed p;
	EXPECT_EXIT({
		xfunc_error_retval = 2;
		run(p, "a", "=0", "x");
	}, ExitedWithCode(2), "Usage: cat");
}

TEST(Options, ArgumentsAndLists)
{
	parsed last;
	run(last, "ab:", nullptr, "-b 1 -b2 x");
	EXPECT_EQ(last.mask, bits("ab:", "b"));
	EXPECT_STREQ(last.s[0].str, "2");
	// The stored pointer is the argument vector's own.
	EXPECT_EQ(last.s[0].str, last.words[3].data() + 2);

	parsed list;
	run(list, "ab:", "b::", "-b 1 -a -b2 x");
	EXPECT_EQ(list_text(list.s[0].list), "1 2");
	llist_free(list.s[0].list);

	// A list rule for a letter that takes no argument keeps it a plain letter.
	parsed plain;
	run(plain, "ab:", "a::", "-a -a");
	EXPECT_EQ(plain.mask, bits("ab", "a"));
	EXPECT_EQ(plain.s[0].str, nullptr);

	// Trailing letters still get the arguments given before them.
	parsed top;
	run(top, "d:n:b", "-", "-d 3 -n 2 b");
	EXPECT_STREQ(top.s[0].str, "3");
	EXPECT_STREQ(top.s[1].str, "2");
	EXPECT_EQ(top.mask, bits("d:n:b", "dnb"));
}

TEST(Options, Counters)
{
	parsed v;
	run(v, "av", "vv", "-vvv -a");
	EXPECT_EQ(v.mask, bits("av", "av"));
	EXPECT_EQ(v.s[0].count, 3);

	// tar: f's argument, then the t and v counters, here one variable.
	parsed tar;
	tar.words = split("tvvf a.tar");
	tar.words.insert(tar.words.begin(), "tar");
	for (std::string &w : tar.words)
		tar.argv.push_back(w.data());
	tar.argv.push_back(nullptr);
	char *dir = nullptr, *file = nullptr;
	int verbose = 0;
	opt_complementary = TAR_RULES;
	uint32_t mask = getopt32(3, tar.argv.data(), TAR, &dir, &file, &verbose, &verbose);
	opt_complementary = nullptr;
	EXPECT_EQ(mask, bits(TAR, "tvf"));
	EXPECT_EQ(verbose, 3);
	EXPECT_STREQ(file, "a.tar");
	EXPECT_EQ(dir, nullptr);
	// The dashless first argument was replaced by a prefixed copy.
	EXPECT_STREQ(tar.argv[1], "-tvvf");
	free(tar.argv[1]);

	// A counter rule for a letter that is not an option still takes its
	// destination, so the ones after it stay in place.
	parsed unknown;
	run(unknown, "v", "zz:vv", "-vv");
	EXPECT_EQ(unknown.s[0].count, 0);
	EXPECT_EQ(unknown.s[1].count, 2);
}

TEST(Options, FirstArgumentLeftAlone)
{
	for (const char *first : { "-xf", "" }) {
		SCOPED_TRACE(first);
		parsed p;
		p.words = { "tar", first, "-x" };
		for (std::string &w : p.words)
			p.argv.push_back(w.data());
		p.argv.push_back(nullptr);
		char *keep = p.argv[1];
		char *dir = nullptr, *file = nullptr;
		int count = 0;
		opt_complementary = TAR_RULES;
		getopt32(3, p.argv.data(), TAR, &dir, &file, &count, &count);
		opt_complementary = nullptr;
		// Permutation may move it, but it is still the same string.
		bool found = false;
		for (int i = 1; i < 3; i++)
			found |= p.argv[(size_t)i] == keep;
		EXPECT_TRUE(found);
	}
}

TEST(Options, LongOptions)
{
	int flag = 0;
	const struct option longopts[] = {
		{ "alpha", no_argument, nullptr, 'a' },        // shares a's bit
		{ "bee", required_argument, nullptr, 'b' },    // and b's destination
		{ "color", optional_argument, nullptr, 0xff }, // its own bit
		{ "quiet", no_argument, &flag, 7 },            // its own flag only
		{ "size", required_argument, nullptr, 0xfe },
		{ nullptr, 0, nullptr, 0 },
	};
	parsed p;
	run(p, "ab:c", nullptr, "--alpha --bee=1 --color=never --quiet --size 9 x", longopts);
	EXPECT_EQ(p.mask, bits("ab:c", "ab") | 1u << 3 | 1u << 4);
	EXPECT_STREQ(p.s[0].str, "1");
	EXPECT_STREQ(p.s[1].str, "never");
	EXPECT_STREQ(p.s[2].str, "9");
	EXPECT_EQ(flag, 7);
	EXPECT_EQ(p.rest, "x");

	parsed bare;
	run(bare, "ab:c", nullptr, "--color -b 2", longopts);
	EXPECT_EQ(bare.mask, bits("ab:c", "b") | 1u << 3);
	EXPECT_EQ(bare.s[1].str, nullptr);
	EXPECT_STREQ(bare.s[0].str, "2");

	// env: a leading + stops at the command; -u collects a list.
	const struct option env_long[] = {
		{ "ignore-environment", no_argument, nullptr, 'i' },
		{ "unset", required_argument, nullptr, 'u' },
		{ nullptr, 0, nullptr, 0 },
	};
	parsed env;
	run(env, "+iu:", "u::", "--unset=A -u B --ignore-environment cmd -u C", env_long);
	EXPECT_EQ(env.mask, bits("+iu:", "iu"));
	EXPECT_EQ(list_text(env.s[0].list), "A B");
	EXPECT_EQ(env.rest, "cmd -u C");
	llist_free(env.s[0].list);
}

TEST(OptionsDeathTest, ThirtyTwoOptions)
{
	// 33 letters: the 32nd takes bit 31, the 33rd is not registered.
	const char *many = "abcdefghijklmnopqrstuvwxyzABCDEFG";
	parsed p;
	run(p, many, nullptr, "-a -F");
	EXPECT_EQ(p.mask, 1u | 1u << 31);
	applet_name = "cat";
	current_applet = find_applet_by_name("cat");
	parsed q;
	EXPECT_EXIT(run(q, many, nullptr, "-G"), ExitedWithCode(1), "Usage: cat");
}

TEST(Options, RepeatedCallsStartAfresh)
{
	// The scanner's settings from a first call (stop at the first
	// non-option) must not carry over into the next one.
	parsed first;
	run(first, "+ab", nullptr, "-a x -b");
	EXPECT_EQ(first.rest, "x -b");
	parsed second;
	run(second, "ab", nullptr, "y -b");
	EXPECT_EQ(second.mask, bits("ab", "b"));
	EXPECT_EQ(second.rest, "y");
}

} // namespace

// The named bits are the ones getopt32 sets, letter by letter and for the
// long options that come after the letters.
TEST(Options, NamedBitsMatchTheParser)
{
	static constexpr const char optstring[] = "+m:nO:l:SR:LT";
	static_assert(opt_bit(optstring, 'm') == 1u && opt_bit(optstring, 'T') == 1u << 7);
	const struct { char letter; uint32_t bit; } cases[] = {
		{ 'm', opt_bit(optstring, 'm') }, { 'n', opt_bit(optstring, 'n') },
		{ 'O', opt_bit(optstring, 'O') }, { 'l', opt_bit(optstring, 'l') },
		{ 'S', opt_bit(optstring, 'S') }, { 'R', opt_bit(optstring, 'R') },
		{ 'L', opt_bit(optstring, 'L') }, { 'T', opt_bit(optstring, 'T') },
	};
	for (const auto &c : cases) {
		parsed p;
		bool takes_arg = strchr(optstring, c.letter)[1] == ':';
		std::vector<std::string> args = { std::string("-") + c.letter };
		if (takes_arg)
			args.push_back("v");
		run(p, optstring, nullptr, args);
		EXPECT_EQ(p.mask, c.bit) << c.letter;
	}

	const struct option longopts[] = {
		{ "color", optional_argument, nullptr, 0xff },
		{ "size", required_argument, nullptr, 0xfe },
		{ nullptr, 0, nullptr, 0 },
	};
	parsed p;
	run(p, "ab:c", nullptr, "--size 9 --color", longopts);
	EXPECT_EQ(p.mask, opt_bit_long("ab:c", 0) | opt_bit_long("ab:c", 1));
}
