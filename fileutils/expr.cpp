// expr: evaluate an expression given as one token per argument.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

namespace {

// Evaluates the expression while parsing it, by recursive descent with one function per precedence
// level. From loosest to tightest these are |, &, comparisons, + and -, then * / %, then ":", and
// last the keywords and single tokens; parentheses lead back to the top. All levels share one
// cursor into the arguments and group from the left. Nothing is short-circuited, so "1 | 1 / 0"
// still fails with a division by zero.
enum { EXPR_INTEGER = 0, EXPR_STRING = 1 };

// The kind says which of the other two members counts. Tokens start as texts and are converted in
// place only when an operator needs it, so "007" alone prints as 007 while "007 + 0" prints 7.
struct expr_value {
	int kind;
	int32_t number;
	std::string text;
};

// The arguments are consumed left to right; the cursor never moves back.
char **expr_cursor;
// Every nesting level costs stack; a hostile argument list must not exhaust it.
unsigned expr_depth;
enum { EXPR_MAX_DEPTH = 1000 };

[[noreturn]] void syntax_error()
{
	px_error_msg_and_die("syntax error");
}

expr_value make_integer(int32_t n)
{
	return expr_value{EXPR_INTEGER, n, {}};
}

expr_value make_string(std::string s)
{
	return expr_value{EXPR_STRING, 0, std::move(s)};
}

bool is_null(const expr_value &v)
{
	if (v.kind == EXPR_INTEGER)
		return v.number == 0;
	return v.text.empty() || v.text == "0";
}

// A text is a number when strtoll takes all of it.  The range check is ours,
// so that a 32-bit and a 64-bit long give the same answer.  A number beyond
// 32 bits is an error, or (for a comparison, wide_is_text) stays a text.
bool to_integer(expr_value &v, bool wide_is_text = false)
{
	if (v.kind == EXPR_INTEGER)
		return true;
	const char *s = v.text.c_str();
	if (!*s)
		return false;
	char *end;
	// strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
	// number.
	errno = 0;
	long long n = strtoll(s, &end, 10);
	if (end == s || *end)
		return false;
	if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
		if (wide_is_text)
			return false;
		px_error_msg_and_die("%s: out of range", s);
	}
	v.kind = EXPR_INTEGER;
	v.number = (int32_t)n;
	v.text.clear();
	return true;
}

void to_string(expr_value &v)
{
	if (v.kind == EXPR_STRING)
		return;
	// The longest result, -2147483648, takes 11 characters and the NUL.
	char buf[16];
	snprintf(buf, sizeof(buf), "%" PRId32, v.number);
	v.kind = EXPR_STRING;
	v.text = buf;
}

// False at the end of the arguments, so callers need no end check of their own.
bool next_is(const char *token)
{
	return *expr_cursor && strcmp(*expr_cursor, token) == 0;
}

expr_value eval_or();

expr_value eval_primary()
{
	if (!*expr_cursor)
		syntax_error();
	if (next_is("(")) {
		expr_cursor++;
		expr_value v = eval_or();
		if (!next_is(")"))
			syntax_error();
		expr_cursor++;
		return v;
	}
	if (next_is(")"))
		syntax_error();
	return make_string(*expr_cursor++);
}

expr_value do_match(expr_value subject, expr_value pattern)
{
	to_string(subject);
	to_string(pattern);
	if (pattern.text[0] == '^')
		px_error_msg("warning: unportable BRE: `%s': using `^' as the first character\n"
			"of a basic regular expression is not portable; it is being ignored",
			pattern.text.c_str());
	regex_t re;
	xregcomp(&re, pattern.text.c_str(), 0);
	regmatch_t m[2];
	bool has_group = re.re_nsub > 0;
	// The match must begin at the first character. regexec reports the leftmost match, so one
	// starting later means there is none at 0: "abc : b" gives 0.
	bool matched = regexec(&re, subject.text.c_str(), 2, m, 0) == 0 && m[0].rm_so == 0;
	expr_value result;
	// A group in the pattern makes the result a text, otherwise it is the match length: "abcd :
	// ab" gives 2, "abcd : a\(b\)" gives b. A group that took no part has offset -1 and gives an
	// empty text.
	if (!matched)
		result = has_group ? make_string("") : make_integer(0);
	else if (has_group)
		result = make_string(m[1].rm_so < 0 ? std::string() :
			subject.text.substr(m[1].rm_so, m[1].rm_eo - m[1].rm_so));
	else
		result = make_integer((int32_t)m[0].rm_eo);
	regfree(&re);
	return result;
}

expr_value eval_keyword();

// Keywords can nest without passing through eval_or, as in "length length x", so they count
// against the same depth limit here. Operands bind tighter than any operator: "length 12 + 1" is 2
// + 1.
expr_value eval_keyword_operand()
{
	if (++expr_depth > EXPR_MAX_DEPTH)
		syntax_error();
	expr_value v = eval_keyword();
	expr_depth--;
	return v;
}

expr_value eval_keyword()
{
	// The next token is taken as plain text even if it is a keyword or a parenthesis.
	if (next_is("quote")) {
		expr_cursor++;
		if (!*expr_cursor)
			syntax_error();
		return make_string(*expr_cursor++);
	}
	if (next_is("length")) {
		expr_cursor++;
		expr_value v = eval_keyword_operand();
		to_string(v);
		return make_integer((int32_t)v.text.size());
	}
	if (next_is("match")) {
		expr_cursor++;
		expr_value subject = eval_keyword_operand();
		expr_value pattern = eval_keyword_operand();
		return do_match(std::move(subject), std::move(pattern));
	}
	if (next_is("index")) {
		expr_cursor++;
		expr_value v = eval_keyword_operand();
		expr_value chars = eval_keyword_operand();
		to_string(v);
		to_string(chars);
		// strcspn stops at the first character found in the set, or at the end if there is none.
		// Positions count from 1: "index abcd dc" gives 3.
		size_t pos = strcspn(v.text.c_str(), chars.text.c_str());
		return make_integer(pos < v.text.size() ? (int32_t)pos + 1 : 0);
	}
	if (next_is("substr")) {
		expr_cursor++;
		expr_value v = eval_keyword_operand();
		expr_value pos = eval_keyword_operand();
		expr_value len = eval_keyword_operand();
		to_string(v);
		if (!to_integer(pos) || !to_integer(len) || pos.number < 1 || len.number < 1
				|| (size_t)pos.number > v.text.size())
			return make_string("");
		// A length running past the end is cut by substr; "substr abcdef 2 3" gives bcd.
		return make_string(v.text.substr(pos.number - 1, len.number));
	}
	return eval_primary();
}

expr_value eval_match()
{
	expr_value left = eval_keyword();
	while (next_is(":")) {
		expr_cursor++;
		expr_value right = eval_keyword();
		left = do_match(std::move(left), std::move(right));
	}
	return left;
}

// 32-bit arithmetic with every overflow reported: the answer must not depend
// on the width of the host's integers.
int32_t arith(char op, expr_value &l, expr_value &r)
{
	if (!to_integer(l) || !to_integer(r))
		px_error_msg_and_die("non-numeric argument");
	int32_t a = l.number, b = r.number, result = 0;
	bool overflow = false;
	switch (op) {
	case '+':
		overflow = __builtin_add_overflow(a, b, &result);
		break;
	case '-':
		overflow = __builtin_sub_overflow(a, b, &result);
		break;
	case '*':
		overflow = __builtin_mul_overflow(a, b, &result);
		break;
	default:
		if (b == 0)
			px_error_msg_and_die("division by zero");
		// INT32_MIN / -1 does not fit and can trap, even for the remainder. Division by -1 is
		// therefore a checked negation, and the remainder is 0.
		if (b == -1) {
			if (op == '%')
				return 0;
			overflow = __builtin_sub_overflow(0, a, &result);
		} else {
			result = op == '/' ? a / b : a % b;
		}
		break;
	}
	if (overflow)
		px_error_msg_and_die("integer overflow");
	return result;
}

expr_value eval_mul()
{
	expr_value left = eval_match();
	while (next_is("*") || next_is("/") || next_is("%")) {
		char op = **expr_cursor++;
		expr_value right = eval_match();
		left = make_integer(arith(op, left, right));
	}
	return left;
}

expr_value eval_add()
{
	expr_value left = eval_mul();
	while (next_is("+") || next_is("-")) {
		char op = **expr_cursor++;
		expr_value right = eval_mul();
		left = make_integer(arith(op, left, right));
	}
	return left;
}

// The order is tied to the case numbers in eval_compare; change both together.
const char *const compare_ops[] = {"<", "<=", "=", "==", "!=", ">=", ">", nullptr};

int compare_op_index()
{
	if (!*expr_cursor)
		return -1;
	return index_in_str_array(compare_ops, *expr_cursor);
}

expr_value eval_compare()
{
	expr_value left = eval_add();
	int op;
	while ((op = compare_op_index()) >= 0) {
		expr_cursor++;
		expr_value right = eval_add();
		int cmp;
		// Both sides are tried as numbers first; a number too wide for 32
		// bits is compared as text.
		bool left_num = to_integer(left, true);
		bool right_num = to_integer(right, true);
		if (left_num && right_num) {
			// Subtracting the numbers instead could overflow.
			cmp = (left.number > right.number) - (left.number < right.number);
		} else {
			to_string(left);
			to_string(right);
			cmp = strcmp(left.text.c_str(), right.text.c_str());
		}
		bool result;
		switch (op) {
		case 0: result = cmp < 0; break;
		case 1: result = cmp <= 0; break;
		case 2:
		case 3: result = cmp == 0; break;
		case 4: result = cmp != 0; break;
		case 5: result = cmp >= 0; break;
		default: result = cmp > 0; break;
		}
		left = make_integer(result);
	}
	return left;
}

expr_value eval_and()
{
	expr_value left = eval_compare();
	while (next_is("&")) {
		expr_cursor++;
		expr_value right = eval_compare();
		// The result is the left value itself when neither side is null: "3 & 4" gives 3.
		if (is_null(left) || is_null(right))
			left = make_integer(0);
	}
	return left;
}

expr_value eval_or()
{
	if (++expr_depth > EXPR_MAX_DEPTH)
		syntax_error();
	expr_value left = eval_and();
	while (next_is("|")) {
		expr_cursor++;
		expr_value right = eval_and();
		// Only a null left side gives way to the right one: "0 | 5" gives 5, "3 | 5" gives 3.
		if (is_null(left))
			left = std::move(right);
	}
	expr_depth--;
	return left;
}

} // namespace

int expr_main(int argc, char **argv)
{
	if (argc < 2)
		px_error_msg_and_die("too few arguments");
	expr_cursor = argv + 1;
	expr_depth = 0;
	expr_value result = eval_or();
	// Tokens left over, as in "1 2", mean the expression ended early.
	if (*expr_cursor)
		syntax_error();
	if (result.kind == EXPR_INTEGER)
		printf("%" PRId32 "\n", result.number);
	else
		puts(result.text.c_str());
	// The status reflects the value, not success: "1 - 1" prints 0 and exits with 1.
	fflush_stdout_and_exit(is_null(result) ? 1 : 0);
}
