// Arithmetic evaluation: an operator-precedence evaluator over signed
// 64-bit integers with explicit value and operator stacks.  Every operation
// is defined for all inputs: overflow wraps, shift counts are masked, the
// smallest value divided by -1 gives itself and powers square repeatedly.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "lib/forever.h"

namespace shell {

// The low five bits of code are the binding level, higher binding tighter, and the top three bits
// tell operators of one level apart: 0x0E, 0x2E and 0x4E are "*", "/" and "%", all at level 14.
// "++", "--", "+" and "-" carry their postfix or binary code here; evaluate_inner changes it when
// an operand is still due.
struct arith_op {
	const char *text;
	unsigned char code;
};

// Grouped by first character, longest first within a group: the first
// entry of the group that matches is the operator.
static constexpr arith_op op_table[] = {
	{"!=", 0x2A}, {"!", 0x30}, {"%=", 0x43}, {"%", 0x4E}, {"&&", 0x06}, {"&=", 0x22},
	{"&", 0x09}, {"(", 0x00}, {")", 0x34}, {"*=", 0x03}, {"**", 0x2F}, {"*", 0x0E},
	{"+=", 0x82}, {"++", 0x13}, {"+", 0x0D}, {",", 0x01}, {"-=", 0xA2}, {"--", 0x33},
	{"-", 0x2D}, {"/=", 0x23}, {"/", 0x2E}, {":", 0x24}, {"<<=", 0xC2}, {"<<", 0x0C},
	{"<=", 0x6B}, {"<", 0x0B}, {"==", 0x0A}, {"=", 0x02}, {">>=", 0xE2}, {">>", 0x2C},
	{">=", 0x4B}, {">", 0x2B}, {"?", 0x04}, {"^=", 0x62}, {"^", 0x08}, {"||", 0x05},
	{"|=", 0x42}, {"|", 0x07}, {"~", 0x10},
};
enum { OP_COUNT = sizeof op_table / sizeof op_table[0] };

// For each byte, the index of its group in op_table (OP_COUNT: none).
struct op_index_t {
	unsigned char first[256];
};
static constexpr op_index_t make_op_index()
{
	op_index_t ix{};
	for (int c = 0; c < 256; c++)
		ix.first[c] = OP_COUNT;
	// Runs backwards so that the lowest index of each group is written last and stays.
	for (int i = OP_COUNT - 1; i >= 0; i--)
		ix.first[(unsigned char)op_table[i].text[0]] = (unsigned char)i;
	return ix;
}
static constexpr op_index_t op_index = make_op_index();

// Returns the entry that matches at p and its length, or null. For "<5" the entries "<<=", "<<"
// and "<=" each fail at their second character, then "<" matches with length 1. The terminator of
// p never equals a remaining operator character, so the comparison stops there.
static const arith_op *find_operator(const char *p, size_t *len)
{
	unsigned char c = *p;
	for (int i = op_index.first[c]; i < OP_COUNT && op_table[i].text[0] == c; i++) {
		const char *t = op_table[i].text;
		size_t n = 1;
		while (t[n] && t[n] == p[n])
			n++;
		if (!t[n]) {
			*len = n;
			return &op_table[i];
		}
	}
	return nullptr;
}

// OP_NUMBER is in no table entry: it only marks, in evaluate_inner, that the previous token
// completed an operand.
enum : unsigned char {
	OP_OPEN = 0x00, OP_CLOSE = 0x34, OP_NUMBER = 0x14,
	OP_ASSIGN = 0x02, OP_COMMA = 0x01, OP_QUESTION = 0x04, OP_COLON = 0x24,
	OP_OR_ASSIGN = 0x42, OP_AND_ASSIGN = 0x22, OP_XOR_ASSIGN = 0x62, OP_LSHIFT_ASSIGN = 0xC2,
	OP_RSHIFT_ASSIGN = 0xE2, OP_ADD_ASSIGN = 0x82, OP_SUB_ASSIGN = 0xA2, OP_MUL_ASSIGN = 0x03,
	OP_DIV_ASSIGN = 0x23, OP_REM_ASSIGN = 0x43,
	OP_LOR = 0x05, OP_LAND = 0x06, OP_BOR = 0x07, OP_BXOR = 0x08, OP_BAND = 0x09,
	OP_EQ = 0x0A, OP_NE = 0x2A, OP_LT = 0x0B, OP_GT = 0x2B, OP_GE = 0x4B, OP_LE = 0x6B,
	OP_LSHIFT = 0x0C, OP_RSHIFT = 0x2C, OP_ADD = 0x0D, OP_SUB = 0x2D, OP_MUL = 0x0E,
	OP_DIV = 0x2E, OP_REM = 0x4E, OP_POW = 0x2F, OP_BNOT = 0x10, OP_NOT = 0x30,
	OP_NEG = 0x11, OP_PLUS = 0x31, OP_PRE_INC = 0x12, OP_PRE_DEC = 0x32,
	OP_POST_INC = 0x13, OP_POST_DEC = 0x33,
};

// Passed up as return values through nested evaluations; only the two public entry points turn
// them into a message or a false result. ERR_EFFECT arises only while quiet is set.
enum { ERR_SYNTAX = -1, ERR_DIV_ZERO = -2, ERR_NEG_EXP = -3, ERR_LOOP = -5, ERR_EFFECT = -6 };

// Set while an expression is evaluated only if that changes nothing:
// assignments and variables whose reading changes them end it instead.
static bool quiet;

// An operand. A variable keeps its name until an operator produces a result in its place, so
// assignments know their target. second holds the value after ':' until the matching '?' consumes
// the pair.
struct arith_value {
	int64_t value;
	int64_t second;
	bool has_second;
	const char *name; // into the expression text, or null
	size_t name_len;
};

// A variable name of the expression as a terminated string.
struct name_buffer {
	std::string s;
	const char *get(const arith_value &v)
	{
		s.assign(v.name, v.name_len);
		return s.c_str();
	}
};

static int precedence(unsigned char code)
{
	// Level 3 holds the assignments that did not fit into the eight codes of level 2, so both
	// count as one level.
	int p = code & 0x1f;
	return p == 3 ? 2 : p;
}

static bool right_assoc(int prec)
{
	// Assignments, the conditional and "**" group from the right: 2**3**2 is 2**9, which is 512.
	return prec == 2 || prec == 4 || prec == 15;
}

static bool is_assigning(unsigned char code)
{
	int p = code & 0x1f;
	// Levels 2 and 3 are the assignments, 18 and 19 the prefix and postfix steps.
	return p == 2 || p == 3 || p == 18 || p == 19;
}

// Names of the variables whose values are being evaluated at the moment, outermost first. The
// public entry points clear it, since an exception skips the pop in fetch.
PX_FOREVER(std::vector<std::string>, recursion_chain);

static int evaluate_inner(const char *text, int64_t *result);

// Loads the value of a named operand and leaves literals and results alone. An unset variable
// counts as 0; a value that is not a plain number is evaluated as an expression itself. The name
// stays in place for a following assignment.
static int fetch(arith_value &v)
{
	if (!v.name)
		return 0;
	name_buffer nb;
	const char *name = nb.get(v);
	if (quiet) {
		variable *var = find_variable(name);
		if (var && (var->flags & VAR_DYNAMIC))
			return ERR_EFFECT;
	}
	const char *value = lookup_variable(name);
	if (!value) {
		v.value = 0;
		return 0;
	}
	// Plain decimal values need no parse as an expression.
	const char *p = value;
	if (*p == '-')
		p++;
	if (*p >= '1' && *p <= '9') {
		const char *q = p;
		int64_t n = 0;
		// At most 18 digits are taken, which cannot overflow. A longer number leaves *q set and
		// goes through the full evaluation below.
		while (*q >= '0' && *q <= '9' && q - p < 18)
			n = n * 10 + (*q++ - '0');
		if (!*q) {
			v.value = *value == '-' ? -n : n;
			return 0;
		}
	} else if (p[0] == '0' && !p[1]) {
		v.value = 0;
		return 0;
	}
	// With a="b" and b="a", reading a puts a and then b on the chain, and the second read of a
	// ends here.
	for (const std::string &n : recursion_chain)
		if (n == name)
			return ERR_LOOP;
	// Bounds the native stack for long chains of different names.
	if (recursion_chain.size() >= 1000)
		return ERR_LOOP;
	recursion_chain.push_back(name);
	// The nested expression may assign to the very variable it came from, so it runs on its own
	// copy of the text.
	std::string copy(value);
	int64_t r;
	int err = evaluate_inner(copy.c_str(), &r);
	recursion_chain.pop_back();
	if (err)
		return err;
	v.value = r;
	return 0;
}

static int64_t wrap_add(int64_t a, int64_t b)
{
	// Unsigned arithmetic wraps by definition, while signed overflow is undefined.
	return (int64_t)((uint64_t)a + (uint64_t)b);
}
static int64_t wrap_sub(int64_t a, int64_t b)
{
	return (int64_t)((uint64_t)a - (uint64_t)b);
}
static int64_t wrap_mul(int64_t a, int64_t b)
{
	return (int64_t)((uint64_t)a * (uint64_t)b);
}

// Needs exp >= 0, which apply checks; an exponent of 0 gives 1. For 3**5 the bits 101 multiply in
// 3 and then 81, giving 243.
static int64_t power(int64_t base, int64_t exp)
{
	uint64_t result = 1, b = (uint64_t)base;
	while (exp > 0) {
		if (exp & 1)
			result *= b;
		b *= b;
		exp >>= 1;
	}
	return (int64_t)result;
}

// Reduces one operator: takes its operands from the top of the stack and leaves the result in the
// slot of the lowest one. Returns 0 or an ERR_ code; after an error the stack is only fit to be
// discarded.
static int apply(unsigned char op, std::vector<arith_value> &values)
{
	if (values.empty())
		return ERR_SYNTAX;
	int prec = op & 0x1f;
	int64_t result;
	if (prec >= 16 && prec <= 19) {
		arith_value &top = values.back();
		if (int e = fetch(top))
			return e;
		int64_t x = top.value;
		switch (op) {
		case OP_NEG:
			result = (int64_t)(0 - (uint64_t)x);
			break;
		case OP_NOT:
			result = !x;
			break;
		case OP_BNOT:
			result = ~x;
			break;
		case OP_PRE_INC:
		case OP_POST_INC:
			result = wrap_add(x, 1);
			break;
		case OP_PRE_DEC:
		case OP_POST_DEC:
			result = wrap_sub(x, 1);
			break;
		default:
			result = x;
			break;
		}
	} else {
		if (values.size() < 2)
			return ERR_SYNTAX;
		arith_value right = values.back();
		values.pop_back();
		arith_value &left = values.back();
		int64_t second = 0;
		// A pair built by ':' may be consumed only by '?'. Any other operator that finds one on
		// its right is a syntax error.
		if (op == OP_QUESTION) {
			if (!right.has_second)
				return ERR_SYNTAX;
			second = right.second;
		} else if (right.has_second) {
			return ERR_SYNTAX;
		}
		if (int e = fetch(right))
			return e;
		// A plain assignment does not read its target, so a variable whose old value is no valid
		// expression can still be overwritten.
		if (op != OP_ASSIGN)
			if (int e = fetch(left))
				return e;
		int64_t l = left.value, r = right.value;
		switch (op) {
		case OP_BOR:
		case OP_OR_ASSIGN:
			result = l | r;
			break;
		case OP_LOR:
			result = l || r;
			break;
		case OP_BAND:
		case OP_AND_ASSIGN:
			result = l & r;
			break;
		case OP_BXOR:
		case OP_XOR_ASSIGN:
			result = l ^ r;
			break;
		case OP_LAND:
			result = l && r;
			break;
		case OP_EQ:
			result = l == r;
			break;
		case OP_NE:
			result = l != r;
			break;
		case OP_LT:
			result = l < r;
			break;
		case OP_GT:
			result = l > r;
			break;
		case OP_LE:
			result = l <= r;
			break;
		case OP_GE:
			result = l >= r;
			break;
		case OP_RSHIFT:
		case OP_RSHIFT_ASSIGN:
			// Only the low six bits of the count are used: a shift by 65 shifts by 1.
			result = l >> (r & 63);
			break;
		case OP_LSHIFT:
		case OP_LSHIFT_ASSIGN:
			result = (int64_t)((uint64_t)l << (r & 63));
			break;
		case OP_MUL:
		case OP_MUL_ASSIGN:
			result = wrap_mul(l, r);
			break;
		case OP_ADD:
		case OP_ADD_ASSIGN:
			result = wrap_add(l, r);
			break;
		case OP_SUB:
		case OP_SUB_ASSIGN:
			result = wrap_sub(l, r);
			break;
		case OP_ASSIGN:
		case OP_COMMA:
			result = r;
			break;
		case OP_COLON:
			// The condition must still lie below the two branches, so "1 : 2" alone fails here.
			if (values.size() < 2)
				return ERR_SYNTAX;
			left.has_second = true;
			left.second = r;
			return 0;
		case OP_QUESTION:
			result = l ? r : second;
			break;
		case OP_POW:
			if (r < 0)
				return ERR_NEG_EXP;
			result = power(l, r);
			break;
		case OP_DIV:
		case OP_DIV_ASSIGN:
		case OP_REM:
		case OP_REM_ASSIGN: {
			if (r == 0)
				return ERR_DIV_ZERO;
			bool div = op == OP_DIV || op == OP_DIV_ASSIGN;
			// The smallest value divided by -1 overflows and traps on common processors, so the
			// quotient is an unsigned negation and the remainder is 0.
			if (r == -1)
				result = div ? (int64_t)(0 - (uint64_t)l) : 0;
			else
				result = div ? l / r : l % r;
			break;
		}
		default:
			return ERR_SYNTAX;
		}
	}
	arith_value &top = values.back();
	if (is_assigning(op)) {
		// Results have lost their name, so "5 = 3" and "(a + b) = 1" are refused.
		if (!top.name)
			return ERR_SYNTAX;
		if (quiet)
			return ERR_EFFECT;
		char buf[32];
		format_number(result, buf);
		name_buffer nb;
		set_variable(nb.get(top), buf, 0);
		// The variable holds the new value but the expression yields the old one: with x at 5, x++
		// stores 6 and gives 5. Wrapping makes this exact at the limits too.
		if (op == OP_POST_INC)
			result = wrap_sub(result, 1);
		else if (op == OP_POST_DEC)
			result = wrap_add(result, 1);
	}
	top.value = result;
	// From here on the slot is a plain number; with the name left in, a later fetch would read the
	// variable again.
	top.name = nullptr;
	return 0;
}

static bool is_name_start_char(int c)
{
	return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static int arith_depth;

// Shunting-yard loop: operands go to values, operators wait in ops until one that binds no tighter
// arrives. The bottom OP_OPEN is matched by an OP_CLOSE made up at the end of the text, which
// reduces all that is left. Blank text gives 0.
static int evaluate_inner(const char *text, int64_t *result)
{
	size_t len = strlen(text);
	// The outermost evaluation reuses its stacks (no allocation per
	// expression); nested ones, for variables, get their own.
	static std::vector<arith_value> outer_values;
	static std::vector<unsigned char> outer_ops;
	std::vector<arith_value> inner_values;
	std::vector<unsigned char> inner_ops;
	// While a nested evaluation runs, apply still holds references into the outer stack, so only
	// depth 0 may use the static ones. The choice must come before depth is constructed, as that
	// raises the count.
	std::vector<arith_value> &values = arith_depth == 0 ? outer_values : inner_values;
	std::vector<unsigned char> &ops = arith_depth == 0 ? outer_ops : inner_ops;
	values.clear();
	ops.clear();
	values.reserve((len + 2) / 2);
	ops.reserve(len + 2);
	struct depth_count {
		depth_count() { arith_depth++; }
		~depth_count() { arith_depth--; }
	} depth;
	ops.push_back(OP_OPEN);
	unsigned char last = OP_OPEN;
	bool seen = false;
	bool ended = false;
	const char *p = text;
	for (;;) {
		while (*p == ' ' || *p == '\t' || *p == '\n')
			p++;
		unsigned char op;
		if (!*p) {
			if (!seen) {
				*result = 0;
				return 0;
			}
			if (ended) {
				// A missing operator leaves two values, as in "1 2".
				if (values.size() != 1 || !ops.empty())
					return ERR_SYNTAX;
				if (int e = fetch(values.back()))
					return e;
				*result = values.back().value;
				return 0;
			}
			ended = true;
			op = OP_CLOSE;
		} else {
			seen = true;
			if (is_name_start_char((unsigned char)*p)) {
				const char *s = p;
				while (is_name_char((unsigned char)*p))
					p++;
				values.push_back({0, 0, false, s, (size_t)(p - s)});
				last = OP_NUMBER;
				continue;
			}
			if (*p >= '0' && *p <= '9') {
				int64_t n = 0;
				const char *q = p;
				if (*p != '0')
					while (*q >= '0' && *q <= '9' && q - p < 18)
						n = n * 10 + (*q++ - '0');
				if (q > p && !(*q >= '0' && *q <= '9')) {
					// Up to 18 decimal digits cannot overflow.
					p = q;
				} else {
					// Base 0: 0x1F is hexadecimal, 017 octal; too large
					// a constant gives the largest value.
					char *end;
					errno = 0;
					n = strtoll(p, &end, 0);
					p = end;
				}
				values.push_back({n, 0, false, nullptr, 0});
				last = OP_NUMBER;
				continue;
			}
			size_t flen = 0;
			const arith_op *found = find_operator(p, &flen);
			if (!found)
				return ERR_SYNTAX;
			p += flen;
			op = found->code;
		}
		// A postfix step has completed its operand, so what follows is read as after a number.
		if (last == OP_POST_INC || last == OP_POST_DEC)
			last = OP_NUMBER;
		// No operand precedes, so the token is a prefix operator: in "3 - -2" the second minus
		// becomes OP_NEG.
		if (last != OP_NUMBER) {
			if (op == OP_ADD)
				op = OP_PLUS;
			else if (op == OP_SUB)
				op = OP_NEG;
			else if (op == OP_POST_INC)
				op = OP_PRE_INC;
			else if (op == OP_POST_DEC)
				op = OP_PRE_DEC;
		}
		int prec = op & 0x1f;
		// Only binary operators and ')' reduce what is waiting. Prefix and postfix operators and
		// '(' are simply pushed.
		if ((prec >= 1 && prec <= 15) || op == OP_CLOSE) {
			if (last != OP_NUMBER)
				return ERR_SYNTAX;
			bool closed = false;
			while (!ops.empty()) {
				unsigned char top = ops.back();
				if (op == OP_CLOSE) {
					if (top == OP_OPEN) {
						ops.pop_back();
						last = OP_NUMBER;
						closed = true;
						break;
					}
				} else if (op == OP_COLON && top == OP_COLON) {
					// A complete inner "c ? d : e" in the middle operand of
					// an outer conditional is reduced before the outer ':'.
					ops.pop_back();
					if (int e = apply(top, values))
						return e;
					if (ops.empty() || ops.back() != OP_QUESTION)
						return ERR_SYNTAX;
					top = ops.back();
				} else {
					// In "2 + 3 * 4" the '+' waits since 13 is below 14; in "8 - 3 - 2" the levels
					// are equal and the first '-' is applied at once.
					int tp = precedence(top), np = precedence(op);
					if (tp < np || (tp == np && right_assoc(np)))
						break;
				}
				ops.pop_back();
				if (int e = apply(top, values))
					return e;
			}
			if (op == OP_CLOSE) {
				if (!closed)
					return ERR_SYNTAX;
				continue;
			}
		}
		ops.push_back(op);
		last = op;
	}
}

// Writes value in decimal and returns the length without the terminator. buf needs 21 bytes: the
// smallest value has 20 characters. Its magnitude is formed unsigned because it has no positive
// signed counterpart.
int format_number(int64_t value, char *buf)
{
	char digits[24];
	char *d = digits + sizeof digits;
	uint64_t u = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
	do
		*--d = (char)('0' + u % 10);
	while ((u /= 10) != 0);
	char *q = buf;
	if (value < 0)
		*q++ = '-';
	size_t n = digits + sizeof digits - d;
	memcpy(q, d, n);
	q[n] = '\0';
	return (int)(q + n - buf);
}

// Returns false on any error, including an expression that would assign, and prints no message for
// it. quiet is reset on both ways out, or later ordinary evaluations would refuse to assign.
bool evaluate_arithmetic_quietly(const char *text, int64_t *result)
{
	hold_guard hold;
	quiet = true;
	int e;
	try {
		e = evaluate_inner(text, result);
	} catch (...) {
		quiet = false;
		recursion_chain.clear();
		throw;
	}
	quiet = false;
	recursion_chain.clear();
	hold.release();
	return e == 0;
}

int64_t evaluate_arithmetic(const char *text)
{
	hold_guard hold;
	int64_t r = 0;
	int e;
	try {
		e = evaluate_inner(text, &r);
	} catch (...) {
		recursion_chain.clear();
		throw;
	}
	recursion_chain.clear();
	hold.release();
	// The cases have no break: control does not come back from shell_error.
	switch (e) {
	case 0:
		return r;
	case ERR_LOOP:
		shell_error("expression recursion loop detected");
	case ERR_NEG_EXP:
		shell_error("exponent less than 0");
	case ERR_DIV_ZERO:
		shell_error("divide by zero");
	default: {
		std::string msg = "syntax error: ";
		msg += text;
		shell_error("%s", msg.c_str());
	}
	}
}

} // namespace shell
