// test, [ and [[: conditional expressions over files, strings and integers.
// px_test is shared with the shell's built-ins, so it keeps no state between
// calls and reports errors by returning 2, never by exiting.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/applets.h"
#include "fileutils/px_builtins.h"
#include "lib/messages.h"

namespace {

// Evaluates a conditional expression given as separate words and turns the answer into an exit
// status. px_test strips the closing bracket, settles the short forms by word count and gives the
// rest to a recursive-descent parser: test_expr, test_and, test_negation and test_primary, from
// loosest to tightest binding. They share one test_state, whose pos moves forward as words are
// consumed, and evaluate while they parse. One operator table tells them where a word fits and
// which check to run.
enum test_class : uint8_t {
	UNARY_OP,
	COMPARISON_OP,
	NEGATION_OP,
	CONNECTIVE_OP,
	PAREN_OP,
};

enum test_code : uint8_t {
	FILE_READ, FILE_WRITE, FILE_EXEC, FILE_EXISTS, FILE_REG, FILE_DIR, FILE_CHAR,
	FILE_BLOCK, FILE_FIFO, FILE_SUID, FILE_SGID, FILE_STICKY, FILE_NONEMPTY,
	FD_TERMINAL, STR_EMPTY, STR_NONEMPTY, FILE_SYMLINK, FILE_OWNER, FILE_GROUP,
	FILE_SOCKET,
	STR_EQ, STR_NE, STR_LT, STR_GT,
	INT_EQ, INT_NE, INT_GE, INT_GT, INT_LE, INT_LT,
	FILE_NEWER, FILE_OLDER, FILE_SAME,
	OP_NOT, OP_AND, OP_OR, OP_LPAREN, OP_RPAREN,
};

struct test_op {
	char text[4];
	test_code code;
	test_class cls;
};

// Spellings that mean the same share a code: -h with -L, and = with ==. -a is listed only as a
// connective, so it never tests a file.
const test_op test_ops[] = {
	{"-r", FILE_READ, UNARY_OP},
	{"-w", FILE_WRITE, UNARY_OP},
	{"-x", FILE_EXEC, UNARY_OP},
	{"-e", FILE_EXISTS, UNARY_OP},
	{"-f", FILE_REG, UNARY_OP},
	{"-d", FILE_DIR, UNARY_OP},
	{"-c", FILE_CHAR, UNARY_OP},
	{"-b", FILE_BLOCK, UNARY_OP},
	{"-p", FILE_FIFO, UNARY_OP},
	{"-u", FILE_SUID, UNARY_OP},
	{"-g", FILE_SGID, UNARY_OP},
	{"-k", FILE_STICKY, UNARY_OP},
	{"-s", FILE_NONEMPTY, UNARY_OP},
	{"-t", FD_TERMINAL, UNARY_OP},
	{"-z", STR_EMPTY, UNARY_OP},
	{"-n", STR_NONEMPTY, UNARY_OP},
	{"-h", FILE_SYMLINK, UNARY_OP},
	{"-O", FILE_OWNER, UNARY_OP},
	{"-G", FILE_GROUP, UNARY_OP},
	{"-L", FILE_SYMLINK, UNARY_OP},
	{"-S", FILE_SOCKET, UNARY_OP},
	{"=", STR_EQ, COMPARISON_OP},
	{"==", STR_EQ, COMPARISON_OP},
	{"!=", STR_NE, COMPARISON_OP},
	{"<", STR_LT, COMPARISON_OP},
	{">", STR_GT, COMPARISON_OP},
	{"-eq", INT_EQ, COMPARISON_OP},
	{"-ne", INT_NE, COMPARISON_OP},
	{"-ge", INT_GE, COMPARISON_OP},
	{"-gt", INT_GT, COMPARISON_OP},
	{"-le", INT_LE, COMPARISON_OP},
	{"-lt", INT_LT, COMPARISON_OP},
	{"-nt", FILE_NEWER, COMPARISON_OP},
	{"-ot", FILE_OLDER, COMPARISON_OP},
	{"-ef", FILE_SAME, COMPARISON_OP},
	{"!", OP_NOT, NEGATION_OP},
	{"-a", OP_AND, CONNECTIVE_OP},
	{"-o", OP_OR, CONNECTIVE_OP},
	{"(", OP_LPAREN, PAREN_OP},
	{")", OP_RPAREN, PAREN_OP},
};

// Returns an entry of the static table, or null for an ordinary word. An empty word already fails
// on its first byte, so word[1] is not read past the terminator.
const test_op *find_test_op(const char *word)
{
	// The first two bytes rule out nearly every entry: the shell calls this
	// for each word of every "[ ... ]" it runs.
	for (const test_op &op : test_ops)
		if (op.text[0] == word[0] && op.text[1] == word[1] && strcmp(op.text, word) == 0)
			return &op;
	return nullptr;
}

bool is_op(const char *word, test_code code)
{
	const test_op *op = find_test_op(word);
	return op && op->code == code;
}

bool is_comparison(const char *word)
{
	const test_op *op = find_test_op(word);
	return op && op->cls == COMPARISON_OP;
}

struct test_state {
	char **args;  // the words of the expression
	int count;
	int pos;      // next word
	bool failed;  // an error was reported: unwind without further output
	bool groups_read;
	std::vector<gid_t> groups;
};

// Records the first error only; the parser unwinds through `failed`.
void test_error(test_state *t, const char *context, const char *msg)
{
	if (t->failed)
		return;
	t->failed = true;
	if (context)
		px_error_msg("%s: %s", context, msg);
	else
		px_error_msg("%s", msg);
}

// Integers are 32-bit on every target, so a number the device rejects is
// rejected on a 64-bit host too.
int32_t test_number(test_state *t, const char *s)
{
	char *end;
	errno = 0;
	long long v = strtoll(s, &end, 10);
	if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
		test_error(t, s, "out of range");
		return 0;
	}
	// Trailing blanks are accepted, so "7 " is 7 while "7x" is a bad number.
	while (*end == ' ' || (*end >= '\t' && *end <= '\r'))
		end++;
	if (*end) {
		test_error(t, s, "bad number");
		return 0;
	}
	return (int32_t)v;
}

bool in_groups(test_state *t, gid_t gid)
{
	if (gid == getgid() || gid == getegid())
		return true;
	if (!t->groups_read) {
		// Set before the calls, so a failure leaves the list empty and is not retried in this
		// evaluation.
		t->groups_read = true;
		int n = getgroups(0, nullptr);
		if (n > 0) {
			t->groups.resize((size_t)n);
			n = getgroups(n, t->groups.data());
			t->groups.resize(n > 0 ? (size_t)n : 0);
		}
	}
	for (gid_t g : t->groups)
		if (g == gid)
			return true;
	return false;
}

// From the mode bits, as the kernel would decide for the effective ids
// (access() would answer for the real ones).
bool test_access(test_state *t, const struct stat *st, mode_t owner_bit)
{
	if (geteuid() == 0) {
		// Root may read and write whatever the mode, but needs at least one execute bit for -x.
		if (owner_bit == S_IXUSR)
			return st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH);
		return true;
	}
	// Only one class is consulted, so an owner without the bit is refused even if others have it.
	// The shifts move the owner bit to the group or other bits: for -w, 0200 >> 3 is 0020, which
	// mode 0640 lacks, so a group member gets false.
	if (st->st_uid == geteuid())
		return st->st_mode & owner_bit;
	if (in_groups(t, st->st_gid))
		return st->st_mode & (owner_bit >> 3);
	return st->st_mode & (owner_bit >> 6);
}

bool test_unary(test_state *t, test_code code, const char *arg)
{
	switch (code) {
	case STR_EMPTY:
		return *arg == '\0';
	case STR_NONEMPTY:
		return *arg != '\0';
	case FD_TERMINAL: {
		int32_t fd = test_number(t, arg);
		// After a bad number test_number returns 0, which would otherwise query standard input.
		return !t->failed && isatty(fd);
	}
	default:
		break;
	}
	struct stat st;
	// stat would follow the link, and S_ISLNK could then never hold. A path that cannot be
	// examined gives plain false, not an error.
	if ((code == FILE_SYMLINK ? lstat(arg, &st) : stat(arg, &st)) != 0)
		return false;
	switch (code) {
	case FILE_READ: return test_access(t, &st, S_IRUSR);
	case FILE_WRITE: return test_access(t, &st, S_IWUSR);
	case FILE_EXEC: return test_access(t, &st, S_IXUSR);
	case FILE_EXISTS: return true;
	case FILE_REG: return S_ISREG(st.st_mode);
	case FILE_DIR: return S_ISDIR(st.st_mode);
	case FILE_CHAR: return S_ISCHR(st.st_mode);
	case FILE_BLOCK: return S_ISBLK(st.st_mode);
	case FILE_FIFO: return S_ISFIFO(st.st_mode);
	case FILE_SOCKET: return S_ISSOCK(st.st_mode);
	case FILE_SYMLINK: return S_ISLNK(st.st_mode);
	case FILE_SUID: return st.st_mode & S_ISUID;
	case FILE_SGID: return st.st_mode & S_ISGID;
	case FILE_STICKY: return st.st_mode & S_ISVTX;
	case FILE_NONEMPTY: return st.st_size > 0;
	case FILE_OWNER: return st.st_uid == geteuid();
	case FILE_GROUP: return st.st_gid == getegid();
	default: return false;
	}
}

// Later modification time; the nanoseconds settle files of the same second.
bool newer(const struct stat *a, const struct stat *b)
{
	if (a->st_mtim.tv_sec != b->st_mtim.tv_sec)
		return a->st_mtim.tv_sec > b->st_mtim.tv_sec;
	return a->st_mtim.tv_nsec > b->st_mtim.tv_nsec;
}

bool test_compare(test_state *t, const char *left, const test_op *op, const char *right)
{
	switch (op->code) {
	case STR_EQ: return strcmp(left, right) == 0;
	case STR_NE: return strcmp(left, right) != 0;
	// Strings compare byte by byte, so "10" < "9" is true although 10 -lt 9 is false.
	case STR_LT: return strcmp(left, right) < 0;
	case STR_GT: return strcmp(left, right) > 0;
	case FILE_NEWER:
	case FILE_OLDER:
	case FILE_SAME: {
		struct stat a, b;
		if (stat(left, &a) != 0 || stat(right, &b) != 0)
			return false;
		if (op->code == FILE_SAME)
			return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
		// -ot is -nt with the files swapped; equal times make both false.
		return op->code == FILE_NEWER ? newer(&a, &b) : newer(&b, &a);
	}
	default:
		break;
	}
	int32_t l = test_number(t, left);
	int32_t r = test_number(t, right);
	if (t->failed)
		return false;
	switch (op->code) {
	case INT_EQ: return l == r;
	case INT_NE: return l != r;
	case INT_GE: return l >= r;
	case INT_GT: return l > r;
	case INT_LE: return l <= r;
	default: return l < r;
	}
}

bool test_expr(test_state *t);

bool test_primary(test_state *t)
{
	if (t->pos >= t->count) {
		test_error(t, nullptr, "argument expected");
		return false;
	}
	const char *word = t->args[t->pos++];
	const test_op *op = find_test_op(word);
	if (op && op->code == OP_LPAREN) {
		bool r = test_expr(t);
		if (t->failed)
			return false;
		if (t->pos >= t->count || !is_op(t->args[t->pos], OP_RPAREN)) {
			test_error(t, nullptr, "closing paren expected");
			return false;
		}
		t->pos++;
		return r;
	}
	// Unary operators are recognised before comparisons, so inside a longer expression "-f ="
	// takes "=" as a file name.
	if (op && op->cls == UNARY_OP) {
		if (t->pos >= t->count) {
			test_error(t, word, "argument expected");
			return false;
		}
		return test_unary(t, op->code, t->args[t->pos++]);
	}
	if (t->pos < t->count) {
		const test_op *cmp = find_test_op(t->args[t->pos]);
		if (cmp && cmp->cls == COMPARISON_OP) {
			t->pos++;
			if (t->pos >= t->count) {
				test_error(t, cmp->text, "argument expected");
				return false;
			}
			return test_compare(t, word, cmp, t->args[t->pos++]);
		}
	}
	return *word != '\0';
}

bool test_negation(test_state *t)
{
	if (t->pos < t->count && is_op(t->args[t->pos], OP_NOT)) {
		t->pos++;
		return !test_negation(t);
	}
	return test_primary(t);
}

bool test_and(test_state *t)
{
	bool r = test_negation(t);
	if (!t->failed && t->pos < t->count && is_op(t->args[t->pos], OP_AND)) {
		t->pos++;
		// The right side is parsed even when r is already false, because pos has to move past its
		// words; r && test_and(t) would leave them unread. An error there therefore counts too.
		bool rest = test_and(t);
		r = r && rest;
	}
	return r;
}

bool test_expr(test_state *t)
{
	// Each side is a whole -a chain, so x -o y -a "" groups as x -o (y -a "") and is true.
	bool r = test_and(t);
	if (!t->failed && t->pos < t->count && is_op(t->args[t->pos], OP_OR)) {
		t->pos++;
		bool rest = test_expr(t);
		r = r || rest;
	}
	return r;
}

int test_result(const test_state *t, bool value)
{
	// Failure is tested first because value means nothing after an error.
	return t->failed ? 2 : !value;
}

} // namespace

int px_test(int argc, char **argv)
{
	test_state t = {};
	t.args = argv + 1;
	t.count = argc > 0 ? argc - 1 : 0;

	// Only the part after the last slash decides, so a path ending in "/[" still requires the
	// closing bracket. A null argv[0] becomes an empty name.
	const char *name = argv[0] ? strrchr(argv[0], '/') : nullptr;
	name = name ? name + 1 : (argv[0] ? argv[0] : "");
	if (name[0] == '[') {
		const char *close = name[1] ? "]]" : "]";
		if (t.count < 1 || strcmp(t.args[t.count - 1], close) != 0) {
			px_error_msg("missing %s", close);
			return 2;
		}
		t.count--;
	}

	if (t.count == 0)
		return 1;
	// One word is judged as a string even if it spells an operator, so "-f" alone is true. The
	// value returned is an exit status, hence 1 for an empty word.
	if (t.count == 1)
		return t.args[0][0] == '\0';
	bool negate = is_op(t.args[0], OP_NOT);
	if (t.count == 2 && negate)
		return t.args[1][0] != '\0';
	if ((t.count == 3 && !negate) || (t.count >= 4 && negate)) {
		int at = negate ? 2 : 1;
		if (is_comparison(t.args[at])) {
			// Three words with a comparison in the middle skip the parser, so "-f = -f" compares
			// two strings instead of testing a file named "=". For "! a = b", at is 2 and the
			// result is inverted.
			bool r = test_compare(&t, t.args[at - 1], find_test_op(t.args[at]), t.args[at + 1]);
			return test_result(&t, negate ? !r : r);
		}
	}

	bool r = test_expr(&t);
	// Words left over are an error: in "a b" the parser consumes a and stops, and b is reported.
	if (!t.failed && t.pos < t.count)
		test_error(&t, t.args[t.pos], "unknown operand");
	return test_result(&t, r);
}

int test_main(int argc, char **argv)
{
	return px_test(argc, argv);
}
