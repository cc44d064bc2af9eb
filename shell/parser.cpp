// The shell's lexer (with the word encoding), here-documents, keyword and
// alias recognition, and the recursive-descent parser building command trees.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shell/shell.h"

namespace shell {

// ---------------------------------------------------------------- classes

static constexpr char class_chars[] = "\t &;<>|\n!*-/:=?[]~\"$'()\\`}";
// The columns are the syntaxes in index order: unquoted, double-quoted, single-quoted and
// arithmetic text. A double quote thus opens quoting in the first, closes it in the second and is
// an ordinary character in the others.
static constexpr unsigned char class_rows[12][4] = {
	{CLASS_SPECIAL, CLASS_WORD, CLASS_WORD, CLASS_WORD},           // blanks and operators
	{CLASS_NEWLINE, CLASS_NEWLINE, CLASS_NEWLINE, CLASS_NEWLINE},  // newline
	{CLASS_WORD, CLASS_CONTROL, CLASS_CONTROL, CLASS_WORD},        // pattern and tilde characters
	{CLASS_DQUOTE, CLASS_ENDQUOTE, CLASS_WORD, CLASS_WORD},        // "
	{CLASS_DOLLAR, CLASS_DOLLAR, CLASS_WORD, CLASS_DOLLAR},        // $
	{CLASS_SQUOTE, CLASS_WORD, CLASS_ENDQUOTE, CLASS_WORD},        // '
	{CLASS_SPECIAL, CLASS_WORD, CLASS_WORD, CLASS_LPAREN},         // (
	{CLASS_SPECIAL, CLASS_WORD, CLASS_WORD, CLASS_RPAREN},         // )
	{CLASS_BACKSLASH, CLASS_BACKSLASH, CLASS_CONTROL, CLASS_BACKSLASH},
	{CLASS_BACKQUOTE, CLASS_BACKQUOTE, CLASS_WORD, CLASS_BACKQUOTE},
	{CLASS_ENDVAR, CLASS_ENDVAR, CLASS_WORD, CLASS_ENDVAR},        // }
	{CLASS_WORD, CLASS_WORD, CLASS_WORD, CLASS_WORD},
};
// Runs parallel to class_chars: entry i is the row for character i. The dollar sign is at index 19
// and gets row 4. Both must change together, along with the bound 26 in make_class_table.
static constexpr int class_row_of[26] = {0, 0, 0, 0, 0, 0, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
	3, 4, 5, 6, 7, 8, 9, 10};

struct class_table_t {
	unsigned char t[4][256];
};
static constexpr class_table_t make_class_table()
{
	class_table_t ct{};
	for (int syntax = 0; syntax < 4; syntax++) {
		for (int c = 0; c < 256; c++) {
			int row = 11;
			for (int i = 0; i < 26; i++)
				if (c && (unsigned char)class_chars[i] == c)
					row = class_row_of[i];
			unsigned char cls = class_rows[row][syntax];
			// These byte values are control characters in every syntax, so that read_word can put
			// MARK_ESCAPE before a literal one and keep it apart from the marks of the word
			// encoding.
			if (c >= 0x81 && c <= 0x88)
				cls = CLASS_CONTROL;
			ct.t[syntax][c] = cls;
		}
	}
	return ct;
}
static constexpr class_table_t class_table = make_class_table();

// The two end codes are tested before the cast to unsigned char, which would otherwise turn them
// into the index of an ordinary byte.
int char_class(int c, int syntax)
{
	if (c == END_OF_INPUT)
		return CLASS_EOF;
	if (c == END_OF_ALIAS)
		return syntax == SYNTAX_BASE ? CLASS_SPECIAL : CLASS_IGNORE;
	return class_table.t[syntax][(unsigned char)c];
}

// ---------------------------------------------------------------- tokens

enum {
	// The order is shared with token_table. From TOKEN_BANG on it must also follow strcmp order,
	// because keyword_token searches that part by halves.
	TOKEN_EOF, TOKEN_NEWLINE, TOKEN_REDIR, TOKEN_WORD, TOKEN_SEMI, TOKEN_AMP, TOKEN_AND_IF,
	TOKEN_OR_IF, TOKEN_PIPE, TOKEN_LPAREN, TOKEN_RPAREN, TOKEN_DSEMI, TOKEN_BACKQUOTE,
	TOKEN_BANG, TOKEN_CASE, TOKEN_DO, TOKEN_DONE, TOKEN_ELIF, TOKEN_ELSE, TOKEN_ESAC,
	TOKEN_FI, TOKEN_FOR, TOKEN_IF, TOKEN_IN, TOKEN_THEN, TOKEN_UNTIL, TOKEN_WHILE,
	TOKEN_LBRACE, TOKEN_RBRACE,
	TOKEN_COUNT,
	FIRST_KEYWORD = TOKEN_BANG,
};

// The first character of each entry is a flag, read by peek_token: '1' marks a token that ends a
// command list. The text after it is the spelling used for keyword lookup and messages.
static const char *const token_table[TOKEN_COUNT] = {
	"1end of file", "0newline", "0redirection", "0word", "0;", "0&", "0&&", "0||", "0|",
	"0(", "1)", "1;;", "1`", "0!", "0case", "1do", "1done", "1elif", "1else", "1esac",
	"1fi", "0for", "0if", "0in", "1then", "0until", "0while", "0{", "1}",
};

// Binary search over the keyword part of token_table. For "do" it compares "fi", "done" and "case"
// before it finds "do". The 0 for no match is TOKEN_EOF, which is no keyword, so callers can test
// it as false.
static int keyword_token(const char *s)
{
	int lo = FIRST_KEYWORD, hi = TOKEN_COUNT - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		int d = strcmp(s, token_table[mid] + 1);
		if (d == 0)
			return mid;
		if (d < 0)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return 0;
}

bool is_keyword(const char *s)
{
	return keyword_token(s) != 0;
}

static const char *token_name_for_message(int t, char *buf)
{
	if (t <= TOKEN_WORD)
		return token_table[t] + 1;
	strcpy(buf, "\"");
	strcat(buf, token_table[t] + 1);
	strcat(buf, "\"");
	return buf;
}

// Builds messages such as: end of file unexpected (expecting "fi"). A negative expected leaves out
// the part in parentheses.
[[noreturn]] static void unexpected_token(int t, int expected)
{
	char msg[64], a[16], b[16];
	strcpy(msg, token_name_for_message(t, a));
	strcat(msg, " unexpected");
	if (expected >= 0) {
		strcat(msg, " (expecting ");
		strcat(msg, token_name_for_message(expected, b));
		strcat(msg, ")");
	}
	syntax_error(msg);
}

int is_name_char(int c)
{
	return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static bool is_name_start(int c)
{
	return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_name(const char *s)
{
	if (!is_name_start((unsigned char)*s))
		return false;
	while (*++s)
		if (!is_name_char((unsigned char)*s))
			return false;
	return true;
}

// Works on the encoded word, so a quote mark within the name stops the scan: a=1 is an assignment,
// while "a"=1 and 1a=b are not.
bool is_assignment(const char *s)
{
	if (!is_name_start((unsigned char)*s))
		return false;
	while (is_name_char((unsigned char)*++s))
		;
	return *s == '=';
}

// ---------------------------------------------------------------- parser state

enum {
	// Wishes for the next token only: read_token clears check_kwd once it has a token, so the
	// grammar sets the flags again before each place where a keyword, an alias or a newline is
	// special.
	RECOGNISE_ALIAS = 1,
	RECOGNISE_KEYWORD = 2,
	SKIP_NEWLINES = 4,
	RECOGNISE_ALL = 7,
};

// A here-document whose operator has been read but whose body has not. The records live in scratch
// memory, so the queue must not outlast the command line it belongs to. eofmark stays null until
// the marker word is parsed.
struct heredoc_pending {
	heredoc_pending *next;
	node *here;
	char *eofmark;
	bool striptabs;
};

node parse_eof_node;
// One token of look-ahead: when set, next_token returns last_token again. The text of a word is
// not saved with it, so word_text, word_quoted and word_backq must still belong to that token.
static bool tok_pushed_back;
static int last_token;
static char *word_text;
static bool word_quoted;
static node_list *word_backq;
static node *redir_node;
static heredoc_pending *heredoc_list;
static heredoc_pending *last_heredoc;
// Set while the text of a backquote substitution is parsed; read_word then accepts a quote left
// open at the end of that text.
static bool old_style_backq;
static int check_kwd;
int prompting;
// Set at a line end and acted on when more input is wanted, so a command that is complete at its
// newline shows no secondary prompt.
static bool prompt_due;
static int parse_depth;

// "$@" as the default word list of a for loop.
char dollar_at_word[] = {(char)MARK_VAR, (char)(SUB_NORMAL | SUB_QUOTED), '@', '=', '\0'};

int check_keyword_flags_alias()
{
	check_kwd |= RECOGNISE_ALIAS;
	return 0;
}

// Needed after an exception, which can leave a pushed-back token, queued here-documents or
// recognition flags from the abandoned line.
void parser_reset()
{
	tok_pushed_back = false;
	check_kwd = 0;
	heredoc_list = nullptr;
	last_heredoc = nullptr;
	old_style_backq = false;
	parse_depth = 0;
	prompt_due = false;
}

// The zero fill matters: it makes every link null, so lists are terminated and optional parts
// absent until the parser fills them in.
static node *new_node(int kind)
{
	node *n = (node *)scratch_alloc(sizeof(node));
	memset(n, 0, sizeof *n);
	n->kind = kind;
	return n;
}

static node *make_word(char *text, node_list *backq)
{
	node *n = new_node(NODE_WORD);
	n->word.text = text;
	n->word.backq = backq;
	return n;
}

void set_prompt(int which)
{
	prompt_due = false;
	const char *value = "";
	if (which == 1)
		value = lookup_variable("PS1");
	else if (which == 2)
		value = lookup_variable("PS2");
	if (!value)
		value = "";
	// The secondary prompt can be due in the middle of a word, whose
	// unfinished text lies above the stack top: keep it across the
	// expansion (the expansion releases everything it allocated).
	size_t n = stack_left;
	// The whole free part of the block is copied, since the length of the unfinished word is not
	// known here.
	char *saved = (char *)heap_alloc(n);
	memcpy(saved, stack_top, n);
	try {
		current_prompt = expand_prompt(prompt_source(value));
	} catch (...) {
		free(saved);
		throw;
	}
	memcpy(stack_top, saved, n);
	free(saved);
}

// ---------------------------------------------------------------- lexer

static int read_word(int c, int syntax, const char *eofmark, bool striptabs);
static node *parse_list(int mode);
static int read_token();

// At the start of a here-document line: true when this line is the marker.
static int heredoc_line_start(int c, const char *eofmark, bool striptabs, bool *ended)
{
	if (c == END_OF_ALIAS)
		c = input_getc();
	if (striptabs)
		while (c == '\t')
			c = input_getc();
	if (c >= 0 && c == (unsigned char)eofmark[0]) {
		char buf[82];
		int len = 0;
		int d = 0;
		// Markers have at most 79 characters, so the 78 after the first and the newline fit into
		// this limit. For the marker EOF, c is 'E', buf becomes "OF\n" with len 3, and mlen is 2,
		// which matches.
		while (len < 80) {
			d = input_getc();
			if (d < 0)
				break;
			buf[len++] = (char)d;
			if (d == '\n')
				break;
		}
		size_t mlen = strlen(eofmark + 1);
		if (len > 0 && buf[len - 1] == '\n' && (size_t)(len - 1) == mlen &&
			memcmp(buf, eofmark + 1, mlen) == 0) {
			line_number++;
			prompt_due = prompting;
			*ended = true;
			// The value only fills the return; ended is what stops read_word before it looks at a
			// character.
			return END_OF_INPUT;
		}
		// The marker as the last line of a -c string or a file without its
		// line break ends the document too.
		if (d == END_OF_INPUT && (size_t)len == mlen && memcmp(buf, eofmark + 1, mlen) == 0) {
			input_ungetc();
			*ended = true;
			return END_OF_INPUT;
		}
		// Not the marker after all: what was read ahead goes back to the input and is read again
		// as body text, while c is returned as its first character.
		if (len > 0)
			input_push_text_back(buf, len);
		else if (d < 0)
			input_ungetc();
	}
	return c;
}

static void read_heredocs()
{
	// Bodies follow the line in the order of their operators, so the queue is emptied from its
	// head. Each entry is unlinked before its body is read.
	while (heredoc_list) {
		heredoc_pending *h = heredoc_list;
		heredoc_list = h->next;
		if (!heredoc_list)
			last_heredoc = nullptr;
		if (prompt_due)
			set_prompt(2);
		int c = input_getc();
		// A quoted marker leaves the kind at NODE_HEREDOC, and its body is read without any
		// expansion; otherwise the body is read like double-quoted text.
		read_word(c, h->here->kind == NODE_HEREDOC ? SYNTAX_SQUOTE : SYNTAX_DQUOTE, h->eofmark,
			h->striptabs);
		h->here->redirect.target = make_word(word_text, word_backq);
	}
}

// Called with c already consumed and fd set to the digit before it, or -1 for the default of 1 for
// output and 0 for input. In 2>>f the node becomes NODE_APPEND with fd 2; the file name is left to
// parse_redirection_target.
static void parse_redirection_operator(int c, int fd)
{
	node *n = new_node(NODE_TO);
	int d = input_getc();
	if (c == '>') {
		n->redirect.fd = 1;
		if (d == '>')
			n->kind = NODE_APPEND;
		else if (d == '|')
			n->kind = NODE_CLOBBER;
		else if (d == '&')
			n->kind = NODE_DUP_OUT;
		else
			input_ungetc();
	} else {
		n->redirect.fd = 0;
		if (d == '<') {
			n->kind = NODE_HEREDOC;
			heredoc_pending *h = (heredoc_pending *)scratch_alloc(sizeof *h);
			h->next = nullptr;
			h->here = n;
			h->eofmark = nullptr;
			h->striptabs = false;
			int e = input_getc();
			if (e == '-')
				h->striptabs = true;
			else
				input_ungetc();
			// Only remembered here; it joins heredoc_list once its marker is known.
			last_heredoc = h;
		} else if (d == '>') {
			n->kind = NODE_FROM_TO;
		} else if (d == '&') {
			n->kind = NODE_DUP_IN;
		} else {
			n->kind = NODE_FROM;
			input_ungetc();
		}
	}
	if (fd >= 0)
		n->redirect.fd = fd;
	redir_node = n;
}

// Parses a command substitution and returns its list entry; the caller has
// saved the partial word because the nested parse reuses the scratch stack.
static node_list *parse_backquote(bool old_style, bool in_dquote)
{
	bool saved_prompting = prompting;
	int saved_kwd = check_kwd;
	bool saved_old = old_style_backq;
	bool pushed = false;
	// The old form is read twice: first up to the closing backquote, taking off one level of
	// backslashes, then as pushed input for the parser. So \$x inside it reaches the nested parse
	// as $x.
	if (old_style) {
		char *q = string_start();
		for (;;) {
			int c = input_getc();
			if (c == '`')
				break;
			if (c == '\\') {
				c = input_getc();
				if (c == '\n') {
					line_number++;
					if (prompting)
						set_prompt(2);
					continue;
				}
				if (c != '\\' && c != '`' && c != '$' && (!in_dquote || c != '"'))
					q = string_put_char('\\', q);
			}
			if (c == END_OF_INPUT || c == END_OF_ALIAS)
				syntax_error("EOF in backquote substitution");
			if (c == '\n') {
				line_number++;
				prompt_due = prompting;
			}
			q = string_put_char(c, q);
		}
		q = string_put_char('\0', q);
		char *text = string_commit(q - string_start());
		input_push_string(text);
		pushed = true;
		// The text is already complete, so its line breaks must not ask the user for more.
		prompting = 0;
	}
	node_list *e = (node_list *)scratch_alloc(sizeof *e);
	e->next = nullptr;
	e->n = nullptr;
	if (old_style)
		old_style_backq = true;
	try {
		// Mode 2 allows an empty substitution, whose tree is null.
		e->n = parse_list(2);
		if (!old_style) {
			int t = read_token();
			if (t != TOKEN_RPAREN)
				unexpected_token(t, TOKEN_RPAREN);
		}
	} catch (...) {
		if (pushed) {
			input_pop();
			prompting = saved_prompting;
		}
		old_style_backq = saved_old;
		throw;
	}
	if (pushed) {
		input_pop();
		// The nested list ended by pushing back the end of the pushed text; the outer parse must
		// not take that for the end of its own input.
		tok_pushed_back = false;
		prompting = saved_prompting;
	}
	old_style_backq = saved_old;
	check_kwd = saved_kwd;
	return e;
}

// A parameter after "$", c being the character after the "$" (a name, a
// digit, a special parameter or "{"): MARK_VAR, its subtype byte, the name
// and "=" go out at p, and the input is left on the operand, if any.  The
// subtype tells the caller whether an operand (and its "}") follows.
static char *read_parameter(int c, char *p, bool in_dq, int *subtype_out)
{
	auto put = [&](int ch) { p = string_put_char(ch, p); };
	put(MARK_VAR);
	// An offset, because put may move the string while it grows. The subtype is known only after
	// the name, so a zero byte holds its place.
	size_t subtype_at = p - string_start();
	put(0);
	int subtype = 0;
	bool braced = c == '{';
	bool name_done = false;
	if (braced) {
		c = input_getc();
		if (c == '#') {
			c = input_getc();
			// ${#} is the parameter named "#", while ${#x} asks for the length of x.
			if (c == '}') {
				put('#');
				subtype = SUB_NORMAL;
				name_done = true;
			} else {
				subtype = SUB_LENGTH;
			}
		}
	} else {
		subtype = SUB_NORMAL;
	}
	if (!name_done) {
		if (c >= 0 && is_name_start(c)) {
			do {
				put(c);
				c = input_getc();
			} while (c >= 0 && is_name_char(c));
		} else if (c >= '0' && c <= '9') {
			do {
				put(c);
				c = input_getc();
			} while (c >= '0' && c <= '9');
		} else if (c >= 0 && c && strchr("!#$*-?@", c)) {
			put(c);
			c = input_getc();
		} else {
			syntax_error("Bad substitution");
		}
	}
	put('=');
	if (name_done) {
		// the closing brace of ${#} is consumed
	} else if (subtype == 0) {
		int flags = 0;
		if (c == ':') {
			c = input_getc();
			if (c < 0 || !c || !strchr("}-+?=", c))
				syntax_error("Bad substitution");
			flags = SUB_COLON;
		}
		// The position in this string is the distance from SUB_NORMAL, so its order must match the
		// SUB_ constants: "}" gives the plain form, and "-" the next value.
		const char *ops = "}-+?=";
		const char *op = c > 0 ? strchr(ops, c) : nullptr;
		if (op) {
			subtype = SUB_NORMAL + (int)(op - ops);
		} else if (c == '%' || c == '#') {
			int d = input_getc();
			if (d == c) {
				subtype = c == '%' ? SUB_TRIM_RIGHT_MAX : SUB_TRIM_LEFT_MAX;
			} else {
				input_ungetc();
				subtype = c == '%' ? SUB_TRIM_RIGHT : SUB_TRIM_LEFT;
			}
		} else {
			syntax_error("Bad substitution");
		}
		subtype |= flags;
	} else {
		// The character after the name belongs to the caller. After ${#x the "}" goes back, so
		// that read_word closes the substitution in its CLASS_ENDVAR case.
		input_ungetc();
	}
	if (in_dq)
		subtype |= SUB_QUOTED;
	string_start()[subtype_at] = (char)subtype;
	*subtype_out = subtype;
	return p;
}

// The lexer's word reader: one pass over the characters of a word (or of a
// here-document body, with eofmark), writing the word encoding.  It stays
// one loop because the quoting state (the syntax, the open substitutions
// and arithmetic, the double quotes they were opened in) changes with
// every class of character and decides the meaning of the next one; the
// parameter names and the command substitutions are read apart.
static int read_word(int c, int syntax, const char *eofmark, bool striptabs)
{
	const bool heredoc = eofmark != nullptr;
	bool dquote = syntax == SYNTAX_DQUOTE;
	// var_depth counts the open ${...} operands and dq_var_depth those opened inside double quotes
	// or arithmetic. arith_depth counts nested $((, and paren_depth the plain parentheses within
	// them.
	int var_depth = 0, dq_var_depth = 0, arith_depth = 0, paren_depth = 0;
	int saved_syntax = SYNTAX_BASE;
	bool quoted = false;
	bool ended = false;
	node_list *backq = nullptr;
	// Entries are appended in reading order, so the n-th substitution mark in the text belongs to
	// the n-th list entry.
	node_list **backq_tail = &backq;
	char *p = string_start();
	auto put = [&](int ch) { p = string_put_char(ch, p); };
	// The partial word goes to the heap while the nested parse reuses the
	// scratch stack, and comes back after it.
	auto command_substitution = [&](bool old_style) {
		bool in_dq = dquote || syntax == SYNTAX_ARITH;
		size_t len = p - string_start();
		char *saved = (char *)heap_alloc(len + 1);
		memcpy(saved, string_start(), len);
		node_list *e;
		try {
			e = parse_backquote(old_style, dquote);
		} catch (...) {
			free(saved);
			throw;
		}
		*backq_tail = e;
		backq_tail = &e->next;
		p = string_start();
		p = string_put_bytes(saved, len, p);
		free(saved);
		put(in_dq ? MARK_BACKQ_QUOTED : MARK_BACKQ);
	};

	// The first line may already be the marker, which gives an empty body.
	if (heredoc)
		c = heredoc_line_start(c, eofmark, striptabs, &ended);
	while (!ended) {
		int cls = char_class(c, syntax);
		switch (cls) {
		case CLASS_WORD:
			put(c);
			break;
		case CLASS_NEWLINE:
			// The newline is put back at the end of the word, so next_token sees it and counts the
			// line.
			if (syntax == SYNTAX_BASE)
				goto end_of_word;
			put(c);
			line_number++;
			if (prompting)
				set_prompt(2);
			c = input_getc();
			if (heredoc)
				c = heredoc_line_start(c, eofmark, striptabs, &ended);
			// c already holds the first character of the next line; leaving the switch normally
			// would read past it.
			continue;
		case CLASS_BACKSLASH:
			c = input_getc_skip_alias_end();
			if (c == END_OF_INPUT) {
				put(MARK_ESCAPE);
				put('\\');
				input_ungetc();
				break;
			}
			if (c == '\n') {
				line_number++;
				if (prompting)
					set_prompt(2);
				// Backslash and newline both vanish, so the word goes on with the next line.
				break;
			}
			// Inside a substitution's operand a backslash also quotes the
			// closing brace, as in "${u-\}}".
			if (dquote && c != '$' && c != '\\' && c != '`' && (c != '"' || heredoc) &&
				(c != '}' || var_depth == 0)) {
				// In double quotes a backslash before any other character is text itself: "a\b"
				// keeps all three characters.
				put(MARK_ESCAPE);
				put('\\');
			}
			// A quoted character with a special meaning in patterns is marked, so \* stays a
			// literal star in the encoded word.
			if (char_class(c, SYNTAX_SQUOTE) == CLASS_CONTROL)
				put(MARK_ESCAPE);
			put(c);
			// Any quoting keeps read_token from taking the word for a keyword or an alias, as with
			// \if.
			quoted = true;
			break;
		case CLASS_SQUOTE:
			syntax = SYNTAX_SQUOTE;
			if (!heredoc)
				put(MARK_QUOTE);
			break;
		case CLASS_DQUOTE:
			syntax = SYNTAX_DQUOTE;
			dquote = true;
			if (!heredoc)
				put(MARK_QUOTE);
			break;
		case CLASS_ENDQUOTE:
			// In a here-document body a double quote is plain text, except within ${...} or
			// $((...)).
			if (heredoc && arith_depth == 0 && var_depth == 0) {
				put(c);
				break;
			}
			// In "${x-"a"}" the quote before a finds dq_var_depth at 1, so the text stays
			// double-quoted. Once the brace has closed, the last quote finds 0 and returns to
			// unquoted text.
			if (dq_var_depth == 0) {
				syntax = SYNTAX_BASE;
				dquote = false;
			}
			quoted = true;
			if (!heredoc)
				put(MARK_QUOTE);
			break;
		case CLASS_DOLLAR: {
			c = input_getc();
			bool in_dq = dquote || syntax == SYNTAX_ARITH;
			if (c == '(') {
				c = input_getc();
				if (c == '(') {
					// Only the outermost $(( saves the syntax to return to and writes the mark; an
					// inner one is written as an ordinary parenthesis.
					if (++arith_depth == 1) {
						saved_syntax = syntax;
						syntax = SYNTAX_ARITH;
						put(MARK_ARITH);
						put(dquote ? '"' : ' ');
					} else {
						put('(');
					}
					break;
				}
				input_ungetc();
				goto command_substitution_new;
			}
			// A dollar sign that no parameter follows stands for itself, as in "5$ each".
			if (c != '{' && !(c >= 0 && (is_name_char(c) || strchr("!#$*-?@", c)))) {
				put('$');
				input_ungetc();
				break;
			}
			int subtype;
			p = read_parameter(c, p, in_dq, &subtype);
			// $x and ${x} are complete at this point. The other forms have an operand or at least
			// a "}" to come, which the CLASS_ENDVAR case accounts for.
			if ((subtype & SUB_TYPE_MASK) != SUB_NORMAL) {
				var_depth++;
				if (in_dq)
					dq_var_depth++;
			}
			break;
		}
		case CLASS_ENDVAR:
			if (var_depth > 0) {
				var_depth--;
				if (dq_var_depth > 0)
					dq_var_depth--;
				put(MARK_ENDVAR);
			} else {
				put('}');
			}
			break;
		case CLASS_LPAREN:
			paren_depth++;
			put('(');
			break;
		case CLASS_RPAREN:
			// Two closing parentheses end the arithmetic only when no inner one is open. In
			// $((1+(2*3))) the first ")" brings paren_depth back to 0, and the next two then close
			// the expression.
			if (paren_depth > 0) {
				put(')');
				paren_depth--;
			} else {
				int d = input_getc();
				if (d == ')') {
					if (--arith_depth == 0) {
						put(MARK_ENDARITH);
						syntax = saved_syntax;
						dquote = syntax == SYNTAX_DQUOTE;
					} else {
						put(')');
					}
				} else {
					input_ungetc();
					put(')');
				}
			}
			break;
		case CLASS_BACKQUOTE:
			command_substitution(true);
			break;
		command_substitution_new:
			command_substitution(false);
			break;
		case CLASS_CONTROL:
			// The body of a here-document with a quoted marker is not expanded later, so it gets
			// no escape marks.
			if (!heredoc || dquote)
				put(MARK_ESCAPE);
			put(c);
			break;
		case CLASS_IGNORE:
			break;
		case CLASS_EOF:
			goto end_of_word;
		case CLASS_SPECIAL:
			// Within the operand of a substitution, blanks and operators are text: ${x-a b} is one
			// word.
			if (var_depth == 0)
				goto end_of_word;
			if (c != END_OF_ALIAS)
				put(c);
			break;
		}
		c = input_getc();
	}
end_of_word:
	if (arith_depth > 0)
		syntax_error("Missing '))'");
	if (syntax != SYNTAX_BASE && !old_style_backq && !heredoc)
		syntax_error("Unterminated quoted string");
	if (var_depth > 0) {
		// Makes the message name the line where the input ran out rather than the one where the
		// word began.
		command_start_line = line_number;
		syntax_error("Missing '}'");
	}
	put('\0');
	size_t len = p - string_start();
	if (!heredoc) {
		char *start = string_start();
		// len counts the final NUL, so 1 is an empty word and 2 a single character. In 2>f the
		// digit becomes the descriptor and its text is dropped, since it was never committed; in
		// 12>f, "12" is an ordinary word.
		if ((c == '<' || c == '>') && !quoted &&
			(len == 1 || (len == 2 && start[0] >= '0' && start[0] <= '9'))) {
			parse_redirection_operator(c, len == 2 ? start[0] - '0' : -1);
			return TOKEN_REDIR;
		}
		if (c != END_OF_INPUT)
			input_ungetc();
	}
	word_quoted = quoted;
	word_backq = backq;
	// Committing gives the word its own memory; tree nodes keep this pointer without copying the
	// text.
	word_text = string_commit(len);
	return TOKEN_WORD;
}

static int next_token()
{
	if (tok_pushed_back) {
		tok_pushed_back = false;
		return last_token;
	}
	if (prompt_due)
		set_prompt(2);
	// Messages report this line, so it is taken before any character of the token is read.
	command_start_line = line_number;
	for (;;) {
		int c = input_getc();
		switch (c) {
		case ' ':
		case '\t':
		case END_OF_ALIAS:
			continue;
		case '#':
			do
				c = input_getc();
			while (c != '\n' && c != END_OF_INPUT);
			// The newline that ends a comment goes back, because it is a token of its own and must
			// be counted.
			input_ungetc();
			continue;
		case '\\': {
			int d = input_getc();
			if (d == '\n') {
				line_number++;
				if (prompting)
					set_prompt(2);
				continue;
			}
			// Only the character after the backslash goes back; read_word starts with the
			// backslash itself and applies its quoting.
			input_ungetc();
			return read_word(c, SYNTAX_BASE, nullptr, false);
		}
		case '\n':
			line_number++;
			prompt_due = prompting;
			return TOKEN_NEWLINE;
		case END_OF_INPUT:
			return TOKEN_EOF;
		case '(':
			return TOKEN_LPAREN;
		case ')':
			return TOKEN_RPAREN;
		case '&':
		case '|':
		case ';': {
			int d = input_getc();
			if (d == c)
				return c == '&' ? TOKEN_AND_IF : c == '|' ? TOKEN_OR_IF : TOKEN_DSEMI;
			input_ungetc();
			return c == '&' ? TOKEN_AMP : c == '|' ? TOKEN_PIPE : TOKEN_SEMI;
		}
		default:
			return read_word(c, SYNTAX_BASE, nullptr, false);
		}
	}
}

static int read_token()
{
	int t;
	for (;;) {
		t = next_token();
		if (t == TOKEN_NEWLINE && (check_kwd & SKIP_NEWLINES)) {
			// A skipped newline still ends a line, so waiting bodies must be read here or they
			// would be parsed as commands.
			read_heredocs();
			continue;
		}
		if (t == TOKEN_WORD && !word_quoted) {
			if (check_kwd & RECOGNISE_KEYWORD) {
				int k = keyword_token(word_text);
				if (k) {
					t = k;
					break;
				}
			}
			if (check_kwd & RECOGNISE_ALIAS) {
				alias *ap = alias_lookup(word_text, true);
				if (ap) {
					// The alias text is placed in front of the input and the loop reads from it.
					// The flags are still set at this point, so the text may begin with a keyword
					// or another alias; an empty alias simply disappears.
					if (*ap->value)
						input_push_alias(ap->value, ap);
					continue;
				}
			}
		}
		break;
	}
	check_kwd = 0;
	last_token = t;
	return t;
}

// Tells whether the next token ends a command list. The token stays available, but the recognition
// flags in force are used up by the look.
static int peek_token()
{
	int t = read_token();
	tok_pushed_back = true;
	return token_table[t][0] == '1';
}

static void push_back_token()
{
	tok_pushed_back = true;
}

static void expect(int wanted)
{
	int t = read_token();
	if (t != wanted)
		unexpected_token(t, wanted);
}

// ---------------------------------------------------------------- grammar

static node *parse_command();

static void parse_redirection_target(node *r)
{
	int t = read_token();
	if (t != TOKEN_WORD)
		unexpected_token(t, -1);
	if (r->kind == NODE_HEREDOC) {
		// word_quoted is true when any part of the marker was quoted, as in <<'EOF' or <<\EOF;
		// only an entirely unquoted marker makes the body expand.
		if (!word_quoted)
			r->kind = NODE_HEREDOC_EXPAND;
		heredoc_pending *h = last_heredoc;
		// Quote marks and escaped characters are allowed in a marker; any other mark stands for an
		// expansion, which a marker may not contain.
		for (const unsigned char *s = (const unsigned char *)word_text; *s; s++) {
			if (*s == MARK_ESCAPE) {
				if (!*++s)
					break;
			} else if (*s >= MARK_ESCAPE && *s <= MARK_QUOTE && *s != MARK_QUOTE) {
				syntax_error("Illegal eof marker for << redirection");
			}
		}
		char *mark = scratch_strdup(word_text);
		remove_escapes_in_place(mark);
		size_t len = strlen(mark);
		// The upper limit goes with the buffer of heredoc_line_start and must not be raised alone.
		if (len < 1 || len > 79)
			syntax_error("Illegal eof marker for << redirection");
		h->eofmark = mark;
		// Queue in the order the operators appeared.
		heredoc_pending **tail = &heredoc_list;
		while (*tail)
			tail = &(*tail)->next;
		*tail = h;
	} else if (r->kind == NODE_DUP_OUT || r->kind == NODE_DUP_IN) {
		const char *text = word_text;
		// 2>&1 stores 1 as the source at once, and "-" stores -1. Any other word is kept as
		// target, so a -1 with a target is not the same as "-".
		if (text[0] >= '0' && text[0] <= '9' && !text[1]) {
			r->redirect.source = text[0] - '0';
		} else if (text[0] == '-' && !text[1]) {
			r->redirect.source = -1;
		} else {
			r->redirect.source = -1;
			r->redirect.target = make_word(word_text, word_backq);
		}
	} else {
		r->redirect.target = make_word(word_text, word_backq);
	}
}

static bool is_special_builtin_name(const char *name)
{
	const builtin *b = builtin_lookup(name);
	return b && (builtin_flags(b) & BUILTIN_SPECIAL);
}

static node *parse_simple_command()
{
	node *n = new_node(NODE_SIMPLE);
	node **assign_tail = &n->simple.assigns;
	node **arg_tail = &n->simple.args;
	node **redir_tail = &n->simple.redirs;
	for (;;) {
		// Aliases are looked for until the command name is found, also after leading assignments
		// and redirections, but not among the arguments.
		check_kwd = n->simple.args ? 0 : RECOGNISE_ALIAS;
		int t = read_token();
		if (t == TOKEN_WORD) {
			node *w = make_word(word_text, word_backq);
			// In a=1 cmd b=2 the first word is an assignment and the last an argument, because
			// args is no longer empty by then.
			if (!n->simple.args && is_assignment(word_text)) {
				*assign_tail = w;
				assign_tail = &w->word.next;
			} else {
				*arg_tail = w;
				arg_tail = &w->word.next;
			}
		} else if (t == TOKEN_REDIR) {
			node *r = redir_node;
			*redir_tail = r;
			redir_tail = &r->redirect.next;
			parse_redirection_target(r);
		} else if (t == TOKEN_LPAREN && n->simple.args && !n->simple.args->word.next &&
			!n->simple.assigns && !n->simple.redirs) {
			t = read_token();
			if (t != TOKEN_RPAREN)
				unexpected_token(t, TOKEN_RPAREN);
			// The word node itself becomes the function node: its text stays as the name, and the
			// link to a next word now leads to the body.
			node *f = n->simple.args;
			if (!is_name(f->word.text) || is_special_builtin_name(f->word.text))
				syntax_error("Bad function name");
			check_kwd = RECOGNISE_ALL;
			f->kind = NODE_FUNCTION;
			f->word.next = parse_command();
			return f;
		} else {
			push_back_token();
			break;
		}
	}
	return n;
}

// Bounds the recursion of the parser, so deeply nested input ends in a syntax error instead of
// exhausting the C++ stack. When the constructor throws, its destructor does not run and the count
// stays raised; parser_reset and parse_command_line set it back to 0.
struct depth_guard {
	depth_guard()
	{
		if (++parse_depth > 1000)
			syntax_error("nesting too deep");
	}
	~depth_guard() { parse_depth--; }
};

static node *parse_if()
{
	node *n = new_node(NODE_IF);
	int t;
	n->if_.test = parse_list(0);
	expect(TOKEN_THEN);
	n->if_.then_part = parse_list(0);
	node **tail = &n->if_.else_part;
	// Each elif becomes an if node in the else part of the one before, so a single fi closes the
	// whole chain and a final else belongs to the last test.
	while ((t = read_token()) == TOKEN_ELIF) {
		node *e = new_node(NODE_IF);
		e->if_.test = parse_list(0);
		expect(TOKEN_THEN);
		e->if_.then_part = parse_list(0);
		*tail = e;
		tail = &e->if_.else_part;
	}
	if (t == TOKEN_ELSE) {
		*tail = parse_list(0);
		t = read_token();
	}
	if (t != TOKEN_FI)
		unexpected_token(t, TOKEN_FI);
	return n;
}

static node *parse_for()
{
	int t = read_token();
	if (t != TOKEN_WORD || word_quoted || !is_name(word_text))
		syntax_error("Bad for loop variable");
	node *n = new_node(NODE_FOR);
	n->for_.var = word_text;
	// The keyword flag is needed to tell "in" from a plain word.
	check_kwd = RECOGNISE_KEYWORD | RECOGNISE_ALIAS;
	t = read_token();
	if (t == TOKEN_IN) {
		node **tail = &n->for_.words;
		// These words are read without flags, so keywords and aliases are plain text here: for x
		// in do done; do has the two words do and done.
		while ((t = read_token()) == TOKEN_WORD) {
			node *w = make_word(word_text, word_backq);
			*tail = w;
			tail = &w->word.next;
		}
		if (t != TOKEN_NEWLINE && t != TOKEN_SEMI)
			unexpected_token(t, -1);
	} else {
		// for x without "in" runs over the positional parameters. The node points to a shared
		// static text, which must not be changed through it.
		n->for_.words = make_word(dollar_at_word, nullptr);
		if (t != TOKEN_NEWLINE && t != TOKEN_SEMI)
			push_back_token();
	}
	check_kwd = RECOGNISE_ALL;
	expect(TOKEN_DO);
	n->for_.body = parse_list(0);
	expect(TOKEN_DONE);
	return n;
}

static node *parse_case()
{
	int t = read_token();
	if (t != TOKEN_WORD)
		unexpected_token(t, TOKEN_WORD);
	node *n = new_node(NODE_CASE);
	n->case_.subject = make_word(word_text, word_backq);
	check_kwd = RECOGNISE_ALL;
	t = read_token();
	if (t != TOKEN_IN)
		unexpected_token(t, TOKEN_IN);
	node **item_tail = &n->case_.items;
	check_kwd = SKIP_NEWLINES | RECOGNISE_KEYWORD;
	t = read_token();
	while (t != TOKEN_ESAC) {
		node *item = new_node(NODE_CASE_ITEM);
		*item_tail = item;
		item_tail = &item->item.next;
		if (t == TOKEN_LPAREN)
			t = read_token();
		node **pat_tail = &item->item.patterns;
		for (;;) {
			node *w;
			// The first pattern is read with keywords recognised so that esac can end the list.
			// Another keyword in that place, as in "if)", is turned back into a word from its
			// table text.
			if (t == TOKEN_WORD)
				w = make_word(word_text, word_backq);
			else if (t >= FIRST_KEYWORD)
				w = make_word(scratch_strdup(token_table[t] + 1), nullptr);
			else
				unexpected_token(t, TOKEN_WORD);
			*pat_tail = w;
			pat_tail = &w->word.next;
			t = read_token();
			if (t != TOKEN_PIPE)
				break;
			t = read_token();
		}
		if (t != TOKEN_RPAREN)
			unexpected_token(t, TOKEN_RPAREN);
		// Mode 2 permits an item without commands.
		item->item.body = parse_list(2);
		check_kwd = SKIP_NEWLINES | RECOGNISE_KEYWORD;
		t = read_token();
		// The last item may leave out its ";;" when esac follows directly.
		if (t != TOKEN_ESAC) {
			if (t != TOKEN_DSEMI)
				unexpected_token(t, TOKEN_ESAC);
			check_kwd = SKIP_NEWLINES | RECOGNISE_KEYWORD;
			t = read_token();
		}
	}
	return n;
}

// Redirections after a compound command.
static node *parse_compound_redirections(node *n)
{
	node *redirs = nullptr;
	node **tail = &redirs;
	check_kwd = RECOGNISE_KEYWORD | RECOGNISE_ALIAS;
	while (read_token() == TOKEN_REDIR) {
		node *r = redir_node;
		*tail = r;
		tail = &r->redirect.next;
		parse_redirection_target(r);
		// The token after the redirections may be a closing word such as done or "}", which is
		// recognised only with the keyword flag set again.
		check_kwd = RECOGNISE_KEYWORD | RECOGNISE_ALIAS;
	}
	push_back_token();
	if (redirs) {
		// A subshell node has room for its own redirections; other commands are wrapped in a node
		// that holds both.
		if (n && n->kind == NODE_SUBSHELL) {
			n->redir.redirs = redirs;
		} else {
			node *r = new_node(NODE_REDIRECTED);
			r->redir.body = n;
			r->redir.redirs = redirs;
			n = r;
		}
	}
	return n;
}

static node *parse_command()
{
	depth_guard depth;
	node *n;
	int t = read_token();
	switch (t) {
	case TOKEN_IF:
		n = parse_if();
		break;
	case TOKEN_WHILE:
	case TOKEN_UNTIL:
		n = new_node(t == TOKEN_WHILE ? NODE_WHILE : NODE_UNTIL);
		n->bin.left = parse_list(0);
		expect(TOKEN_DO);
		n->bin.right = parse_list(0);
		expect(TOKEN_DONE);
		break;
	case TOKEN_FOR:
		n = parse_for();
		break;
	case TOKEN_CASE:
		return parse_case();
	case TOKEN_LPAREN:
		n = new_node(NODE_SUBSHELL);
		n->redir.body = parse_list(0);
		expect(TOKEN_RPAREN);
		break;
	case TOKEN_LBRACE:
		// A brace group gets no node of its own: the list inside is returned, wrapped only when
		// redirections follow.
		n = parse_list(0);
		expect(TOKEN_RBRACE);
		break;
	case TOKEN_WORD:
	case TOKEN_REDIR:
		push_back_token();
		return parse_simple_command();
	default:
		unexpected_token(t, -1);
	}
	return parse_compound_redirections(n);
}

static node *parse_pipeline()
{
	bool negate = false;
	// The flags for this token come from the caller, which has set them for the start of a
	// command.
	if (read_token() == TOKEN_BANG) {
		negate = true;
		check_kwd = RECOGNISE_KEYWORD | RECOGNISE_ALIAS;
	} else {
		push_back_token();
	}
	node *n = parse_command();
	if (read_token() == TOKEN_PIPE) {
		node *p = new_node(NODE_PIPELINE);
		node_list *e = (node_list *)scratch_alloc(sizeof *e);
		e->n = n;
		e->next = nullptr;
		p->pipe.cmds = e;
		node_list **tail = &e->next;
		do {
			// A line may break after "|", so newlines are skipped before the next command.
			check_kwd = RECOGNISE_ALL;
			node_list *f = (node_list *)scratch_alloc(sizeof *f);
			f->n = parse_command();
			f->next = nullptr;
			*tail = f;
			tail = &f->next;
		} while (read_token() == TOKEN_PIPE);
		n = p;
	}
	push_back_token();
	// The negation goes around the whole pipeline: ! a | b negates a | b, not a.
	if (negate) {
		node *x = new_node(NODE_NOT);
		x->not_.cmd = n;
		n = x;
	}
	return n;
}

// "&&" and "||" have equal rank and group from the left: a && b || c becomes OR(AND(a, b), c).
static node *parse_and_or()
{
	node *n = parse_pipeline();
	for (;;) {
		int t = read_token();
		int kind;
		if (t == TOKEN_AND_IF)
			kind = NODE_AND;
		else if (t == TOKEN_OR_IF)
			kind = NODE_OR;
		else {
			push_back_token();
			return n;
		}
		check_kwd = RECOGNISE_ALL;
		node *r = parse_pipeline();
		node *b = new_node(kind);
		b->bin.left = n;
		b->bin.right = r;
		n = b;
	}
}

// Mode 0 reads a nested list with at least one command, mode 1 a command line that ends at its
// newline, and mode 2 a nested list that may be empty. The token that ends a nested list is pushed
// back for the caller to check.
static node *parse_list(int mode)
{
	depth_guard depth;
	node *result = nullptr;
	check_kwd = RECOGNISE_ALL;
	if (mode == 2 && peek_token())
		return nullptr;
	for (;;) {
		node *n = parse_and_or();
		int t = read_token();
		if (t == TOKEN_AMP) {
			// A pipeline has its own background flag, and a redirected command needs only another
			// kind because both kinds use the same fields. Other commands get a new node around
			// them.
			if (n->kind == NODE_PIPELINE) {
				n->pipe.background = 1;
			} else if (n->kind == NODE_REDIRECTED) {
				n->kind = NODE_BACKGROUND;
			} else {
				node *b = new_node(NODE_BACKGROUND);
				b->redir.body = n;
				n = b;
			}
		}
		if (result) {
			// Sequences grow to the left: a; b; c becomes SEQUENCE(SEQUENCE(a, b), c).
			node *s = new_node(NODE_SEQUENCE);
			s->bin.left = result;
			s->bin.right = n;
			result = s;
		} else {
			result = n;
		}
		// After ";" or "&" the next token decides as after a newline.
		bool separator = t == TOKEN_AMP || t == TOKEN_SEMI;
		if (separator)
			t = read_token();
		if (t == TOKEN_NEWLINE) {
			// The bodies start on the line after this newline, so they are read before the command
			// line is returned.
			read_heredocs();
			if (mode == 1)
				return result;
		} else if (t == TOKEN_EOF) {
			if (heredoc_list)
				read_heredocs();
			push_back_token();
			return result;
		} else if (separator) {
			push_back_token();
		} else {
			// Nothing but a separator or a line end may follow a command at top level; a stray ")"
			// is reported here.
			if (mode == 1)
				unexpected_token(t, -1);
			push_back_token();
			return result;
		}
		// A token pushed back after ";" was read without flags. With them set now, read_token
		// looks at its word again and can recognise a keyword or an alias.
		check_kwd = RECOGNISE_ALL;
		// A closing word ends a nested list; on a command line of its own
		// it is a syntax error, never a token left over for the next line.
		if (mode != 1 && peek_token())
			return result;
	}
}

// Reads a text as the body of an expanding here-document without an end
// marker (prompt strings).
// A prompt is expanded between the commands of a line, or in the middle of
// one (PS2): the token the parser has looked ahead at stays its own, not
// the first token of a command substitution in the prompt.
node *read_text_as_heredoc(const char *text)
{
	input_push_string(text);
	int saved_prompting = prompting;
	bool saved_pushed_back = tok_pushed_back;
	int saved_token = last_token;
	char *saved_text = word_text;
	bool saved_quoted = word_quoted;
	node_list *saved_backq = word_backq;
	prompting = 0;
	tok_pushed_back = false;
	auto restore = [&] {
		input_pop();
		prompting = saved_prompting;
		tok_pushed_back = saved_pushed_back;
		last_token = saved_token;
		word_text = saved_text;
		word_quoted = saved_quoted;
		word_backq = saved_backq;
	};
	try {
		// The empty marker selects the here-document rules, under which quotes are plain text,
		// while the end of the pushed text ends the word.
		read_word(input_getc(), SYNTAX_DQUOTE, "", false);
	} catch (...) {
		restore();
		throw;
	}
	// The result must be taken before restore puts the outer token's word back into the same
	// variables.
	node *w = make_word(word_text, word_backq);
	restore();
	return w;
}

// Returns NODE_EOF at the end of input, null for an empty line and otherwise the tree of one
// command line. The tree lies in scratch memory, so it is valid only until the caller releases its
// mark.
node *parse_command_line(int interactive)
{
	// Here-documents still queued belong to a line that failed; their
	// records lived in the scratch memory of that line.
	heredoc_list = nullptr;
	last_heredoc = nullptr;
	tok_pushed_back = false;
	prompting = interactive;
	if (interactive)
		set_prompt(1);
	parse_depth = 0;
	int t = read_token();
	if (t == TOKEN_EOF)
		return NODE_EOF;
	if (t == TOKEN_NEWLINE)
		return nullptr;
	// The first token served only to detect an end or an empty line; parse_list reads it again
	// with keywords and aliases recognised.
	push_back_token();
	return parse_list(1);
}

} // namespace shell
