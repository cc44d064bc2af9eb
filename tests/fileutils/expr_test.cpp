// expr: the grammar, values, matching, and 32-bit arithmetic without overflow.
#include <gtest/gtest.h>

#include "tests/support/fileutils_fs.h"

namespace {

// By expr's convention the status tells about the value: 0 for a value that is neither empty nor
// zero, 1 for an empty or zero one. So 2 - 2 prints 0 and has status 1 without being an error.
struct expr_case {
	std::vector<std::string> args;
	const char *out;
	int status;
};

// Each element becomes one argv word with no shell between, so * and ( need no quoting.
std::vector<std::string> expr_argv(const std::vector<std::string> &args)
{
	std::vector<std::string> argv{"expr"};
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

// Cases where the GNU peer gives the same answer.
const expr_case common_cases[] = {
	{{"1", "+", "2"}, "3\n", 0},
	{{"2", "-", "2"}, "0\n", 1},
	{{"7", "*", "-6"}, "-42\n", 0},
	{{"-7", "/", "2"}, "-3\n", 0},
	{{"-7", "%", "2"}, "-1\n", 0},
	{{"7", "/", "-1"}, "-7\n", 0},
	{{"7", "%", "-1"}, "0\n", 1},
	{{"1", "+", "2", "*", "3"}, "7\n", 0},
	{{"(", "1", "+", "2", ")", "*", "3"}, "9\n", 0},
	{{"10", "-", "4", "-", "3"}, "3\n", 0},
	{{"abc", ":", "a\\(.\\)"}, "b\n", 0},
	{{"abc", ":", "a."}, "2\n", 0},
	{{"abc", ":", "x"}, "0\n", 1},
	{{"abc", ":", "b"}, "0\n", 1},
	{{"abc", ":", "\\(x\\)"}, "\n", 1},
	{{"aaab", ":", "a*"}, "3\n", 0},
	{{"length", "abcd"}, "4\n", 0},
	{{"length", ""}, "0\n", 1},
	{{"index", "abcd", "cb"}, "2\n", 0},
	{{"index", "abcd", "xy"}, "0\n", 1},
	{{"substr", "abcdef", "2", "3"}, "bcd\n", 0},
	{{"substr", "abcdef", "5", "9"}, "ef\n", 0},
	{{"substr", "abc", "5", "1"}, "\n", 1},
	{{"substr", "abc", "0", "1"}, "\n", 1},
	{{"match", "abc", "ab"}, "2\n", 0},
	{{"10", "<", "9"}, "0\n", 1},
	{{"9", "<", "10"}, "1\n", 0},
	{{"a", "<", "b"}, "1\n", 0},
	{{"abc", "=", "abc"}, "1\n", 0},
	{{"01", "=", "1"}, "1\n", 0},
	{{"2", "!=", "2"}, "0\n", 1},
	{{"3", ">=", "3"}, "1\n", 0},
	{{"b", ">", "a"}, "1\n", 0},
	{{"3", "<=", "2"}, "0\n", 1},
	{{"5", "&", "6"}, "5\n", 0},
	{{"5", "&", "0"}, "0\n", 1},
	{{"", "|", "5"}, "5\n", 0},
	{{"3", "|", "5"}, "3\n", 0},
	{{"2147483647", "+", "0"}, "2147483647\n", 0},
	{{"-2147483647", "-", "1"}, "-2147483648\n", 0},
	{{"abc"}, "abc\n", 0},
	{{"0"}, "0\n", 1},
};

TEST(Expr, AgreesWithGnuExpr)
{
	// Some rows tell close readings apart. 10 - 4 - 3 gives 3 as it groups from the left; from the
	// right it would be 9. 10 < 9 is 0 because numbers are compared by value, while as texts it
	// would be 1. -7 / 2 gives -3, rounding toward zero.
	for (const expr_case &c : common_cases) {
		run_result r = px_run(expr_argv(c.args), fu_options());
		std::string label = ::testing::PrintToString(c.args);
		EXPECT_EQ(r.out, c.out) << label;
		EXPECT_EQ(r.status, c.status) << label << r.err;
		// The peer is checked against the result and status alone; its stderr is not compared.
		run_result peer = px_run(expr_argv(c.args), fu_peer_options("/usr/bin/expr"));
		EXPECT_EQ(peer.out, r.out) << label;
		EXPECT_EQ(peer.status, r.status) << label;
	}
}

// Behaviour of this expr that the GNU one does not share.
const expr_case own_cases[] = {
	{{"quote", "length"}, "length\n", 0},
	{{"quote", "("}, "(\n", 0},
	{{"length", "quote", "abc"}, "3\n", 0},
	{{"0", "|", ""}, "\n", 1},
	{{"length", "ab", "+", "1"}, "3\n", 0},
	{{"-2147483648", "%", "-1"}, "0\n", 1},
	{{"2147483647", "*", "1"}, "2147483647\n", 0},
	{{" 12", "+", "1"}, "13\n", 0},
	// Operands wider than 32 bits are compared as texts.
	{{"99999999999", "=", "99999999999"}, "1\n", 0},
	{{"99999999999", "<", "2"}, "0\n", 1},
	{{"-99999999999", "!=", "-99999999999"}, "0\n", 1},
	{{"2", ">", "10000000000"}, "1\n", 0},
	{{"7", "<", "99999999999999999999999"}, "1\n", 0},
	{{"99999999999999999999", "<", "1"}, "0\n", 1},
};

TEST(Expr, OwnCases)
{
	// 2 > 10000000000 gives 1, because the second operand does not fit in 32 bits and the texts
	// compare 2 with 1 first. The remainder of -2147483648 by -1 must be 0, though the matching
	// quotient does not fit and the plain machine division can trap.
	for (const expr_case &c : own_cases) {
		run_result r = px_run(expr_argv(c.args), fu_options());
		std::string label = ::testing::PrintToString(c.args);
		EXPECT_EQ(r.out, c.out) << label;
		EXPECT_EQ(r.status, c.status) << label << r.err;
		EXPECT_EQ(r.err, "") << label;
	}
}

// No status field is needed, as each error must exit with 1 and leave stdout empty.
struct expr_error_case {
	std::vector<std::string> args;
	const char *err;
};

// Every overflow and every out-of-range number is an error, on a 32-bit
// target and a 64-bit host alike.
const expr_error_case error_cases[] = {
	{{}, "expr: too few arguments\n"},
	{{"5", "/", "0"}, "expr: division by zero\n"},
	{{"5", "%", "0"}, "expr: division by zero\n"},
	{{"a", "+", "1"}, "expr: non-numeric argument\n"},
	{{"1", "-", ""}, "expr: non-numeric argument\n"},
	{{"1x", "*", "2"}, "expr: non-numeric argument\n"},
	{{"(", "1", "+", "2"}, "expr: syntax error\n"},
	{{"1", "+", "2", ")"}, "expr: syntax error\n"},
	{{")"}, "expr: syntax error\n"},
	{{"1", "+"}, "expr: syntax error\n"},
	{{"quote"}, "expr: syntax error\n"},
	{{"length"}, "expr: syntax error\n"},
	{{"1", "2"}, "expr: syntax error\n"},
	{{"2147483647", "+", "1"}, "expr: integer overflow\n"},
	{{"-2147483648", "-", "1"}, "expr: integer overflow\n"},
	{{"65536", "*", "65536"}, "expr: integer overflow\n"},
	{{"-2147483648", "*", "-1"}, "expr: integer overflow\n"},
	{{"-2147483648", "/", "-1"}, "expr: integer overflow\n"},
	{{"2147483648", "+", "0"}, "expr: 2147483648: out of range\n"},
	{{"-2147483649", "+", "0"}, "expr: -2147483649: out of range\n"},
	{{"99999999999", "*", "1"}, "expr: 99999999999: out of range\n"},
	{{"1", "-", "-99999999999"}, "expr: -99999999999: out of range\n"},
	{{"substr", "abc", "4294967297", "1"}, "expr: 4294967297: out of range\n"},
	{{"a", ":", "\\("}, "expr: xregcomp: Unmatched ( or \\(\n"},
};

TEST(Expr, Errors)
{
	// Two messages are kept apart: an operand that does not fit is out of range, and a result that
	// does not fit is an overflow. 65536 * 65536 is 4294967296, whose low 32 bits are 0, so a
	// wrapped product would look like a valid answer. Likewise 4294967297 cut to 32 bits is 1,
	// which would make substr return a letter.
	for (const expr_error_case &c : error_cases) {
		run_result r = px_run(expr_argv(c.args), fu_options());
		std::string label = ::testing::PrintToString(c.args);
		EXPECT_EQ(r.err, c.err) << label;
		EXPECT_EQ(r.status, 1) << label;
		EXPECT_EQ(r.out, "") << label;
	}
}

// expr ties a pattern to the start of the text anyway, so ^ab still matches two characters. The
// warning goes to stderr and leaves the status at 0.
TEST(Expr, CaretWarningKeepsThePattern)
{
	run_result r = px_run({"expr", "abc", ":", "^ab"}, fu_options());
	EXPECT_EQ(r.out, "2\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "expr: warning: unportable BRE: `^ab': using `^' as the first character\n"
		"of a basic regular expression is not portable; it is being ignored\n");
}

// Deep nesting must end in an error, not in a stack overflow.
TEST(Expr, DeepNestingIsASyntaxError)
{
	// The brackets are balanced, so nothing but their depth can make this expression fail.
	std::vector<std::string> argv{"expr"};
	for (int i = 0; i < 20000; i++)
		argv.push_back("(");
	argv.push_back("1");
	for (int i = 0; i < 20000; i++)
		argv.push_back(")");
	run_result r = px_run(argv, fu_options());
	EXPECT_EQ(r.err, "expr: syntax error\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.signal, 0);

	// Prefix words nest without any brackets, so they reach the depth limit by a path of their
	// own.
	std::vector<std::string> lengths{"expr"};
	for (int i = 0; i < 20000; i++)
		lengths.push_back("length");
	lengths.push_back("x");
	r = px_run(lengths, fu_options());
	EXPECT_EQ(r.err, "expr: syntax error\n");
	EXPECT_EQ(r.signal, 0);

	// Modest nesting is fine.
	std::vector<std::string> shallow{"expr"};
	// Any depth limit has to lie above these 100 levels and below the 20000 used before.
	for (int i = 0; i < 100; i++)
		shallow.push_back("(");
	shallow.push_back("7");
	for (int i = 0; i < 100; i++)
		shallow.push_back(")");
	r = px_run(shallow, fu_options());
	EXPECT_EQ(r.out, "7\n");
	EXPECT_EQ(r.status, 0);
}

TEST(Expr, FullOutputDeviceFails)
{
	run_options o = fu_shell_options();
	// The program's path is passed as $0, so it needs no quoting inside the script. Writes to
	// /dev/full fail with no space left. The value 2 would give status 0, so the 1 can only come
	// from the failed write.
	run_result r = px_run({"sh", "-c", "\"$0\" expr 1 + 1 >/dev/full", px_binary()}, o);
	EXPECT_EQ(r.status, 1);
}

} // namespace
