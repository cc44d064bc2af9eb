// The printable text of a command, as job listings show it: the tree is
// written back in shell syntax with its words decoded from the marker
// encoding.
#include <cstdlib>
#include <cstring>

#include "shell/shell.h"

namespace shell {

namespace {

// The text grows in a heap buffer: the caller may be in the middle of a
// growing string on the scratch stack (a command substitution's job).
struct text_builder {
	// Null until the first put. No destructor frees it, so the code that runs the builder owns it,
	// also when something throws.
	char *buf = nullptr;
	size_t len = 0, cap = 0;
	void put(char c)
	{
		// The buffer grows only when full, from 0 to 64 to 128 bytes and so on. No terminator is
		// kept between calls; command_text adds it last.
		if (len == cap) {
			cap = cap ? 2 * cap : 64;
			buf = (char *)heap_realloc(buf, cap);
		}
		buf[len++] = c;
	}
	void put(const char *s)
	{
		while (*s)
			put(*s++);
	}
	void word(const char *text);
	void words(node *w, const char *sep);
	void redirections(node *r);
	void tree(node *n);
};

// Inside double quotes these need a backslash to read back the same.
static bool quote_special(int c)
{
	return c == '\'' || c == '\\' || c == '"' || c == '$';
}

void text_builder::word(const char *text)
{
	// Indexed by the distance of the type from SUB_NORMAL. A plain expansion gets its closing
	// brace from this table, while an operator leaves it to the MARK_ENDVAR after its word: name x
	// with SUB_COLON and the type one above SUB_NORMAL, then a and MARK_ENDVAR, gives ${x:-a}.
	static const char *const var_ops[] = {"}", "-", "+", "?", "=", "%", "%%", "#", "##", ""};
	bool quoted = false;
	for (const unsigned char *s = (const unsigned char *)text; *s; s++) {
		int c = *s;
		switch (c) {
		case MARK_ESCAPE:
			// A mark that ends the text is dropped, since stepping over it would carry s past the
			// terminator.
			if (!s[1])
				break;
			c = *++s;
			if (quoted && quote_special(c))
				put('\\');
			put((char)c);
			break;
		case MARK_VAR: {
			int subtype = s[1];
			if (!subtype)
				break;
			s++;
			put((subtype & SUB_TYPE_MASK) == SUB_LENGTH ? "${#" : "${");
			// s stops on the last byte of the name, so a text that ends without '=' leaves the
			// terminator for the loop test to find.
			while (s[1] && s[1] != '=')
				put((char)*++s);
			if (!s[1])
				break;
			s++; // the '=' after the name
			if (subtype & SUB_COLON)
				put(':');
			int type = subtype & SUB_TYPE_MASK;
			if (type >= SUB_NORMAL && type <= SUB_LENGTH)
				put(var_ops[type - SUB_NORMAL]);
			break;
		}
		case MARK_ENDVAR:
			put('}');
			break;
		case MARK_BACKQ:
		case MARK_BACKQ_QUOTED:
			put("$(...)");
			break;
		case MARK_ARITH:
			put("$((");
			if (s[1])
				s++; // the quoting byte that follows the mark
			break;
		case MARK_ENDARITH:
			put("))");
			break;
		case MARK_QUOTE:
			put('"');
			quoted = !quoted;
			break;
		default:
			if (quoted && quote_special(c))
				put('\\');
			put((char)c);
			break;
		}
	}
}

void text_builder::words(node *w, const char *sep)
{
	for (; w; w = w->word.next) {
		word(w->word.text);
		if (w->word.next)
			put(sep);
	}
}

void text_builder::redirections(node *r)
{
	for (; r; r = r->redirect.next) {
		put(' ');
		if (r->kind == NODE_HEREDOC || r->kind == NODE_HEREDOC_EXPAND) {
			put("<<...");
			continue;
		}
		put((char)('0' + r->redirect.fd));
		switch (r->kind) {
		case NODE_TO: put(">"); break;
		case NODE_CLOBBER: put(">|"); break;
		case NODE_FROM: put("<"); break;
		case NODE_FROM_TO: put("<>"); break;
		case NODE_APPEND: put(">>"); break;
		case NODE_DUP_OUT: put(">&"); break;
		default: put("<&"); break;
		}
		if (r->kind == NODE_DUP_OUT || r->kind == NODE_DUP_IN) {
			// Without a target word, source holds the descriptor, negative for a close: with fd 2,
			// source 1 gives 2>&1 and source -1 gives 2>&-.
			if (r->redirect.target)
				word(r->redirect.target->word.text);
			else if (r->redirect.source < 0)
				put('-');
			else
				put((char)('0' + r->redirect.source));
		} else if (r->redirect.target) {
			word(r->redirect.target->word.text);
		}
	}
}

// Recursion follows the nesting of the command and writes the parts in source order. A null node
// adds nothing, so callers pass empty parts unchecked.
void text_builder::tree(node *n)
{
	if (!n)
		return;
	switch (n->kind) {
	case NODE_SEQUENCE:
	case NODE_AND:
	case NODE_OR:
		tree(n->bin.left);
		put(n->kind == NODE_SEQUENCE ? "; " : n->kind == NODE_AND ? " && " : " || ");
		tree(n->bin.right);
		break;
	case NODE_PIPELINE:
		for (node_list *l = n->pipe.cmds; l; l = l->next) {
			tree(l->n);
			if (l->next)
				put(" | ");
		}
		break;
	case NODE_REDIRECTED:
	case NODE_BACKGROUND:
		tree(n->redir.body);
		break;
	case NODE_SUBSHELL:
		put('(');
		tree(n->redir.body);
		put(')');
		break;
	case NODE_IF:
		put("if ");
		tree(n->if_.test);
		put("; then ");
		tree(n->if_.then_part);
		if (n->if_.else_part) {
			put("; else ");
			tree(n->if_.else_part);
		}
		put("; fi");
		break;
	case NODE_WHILE:
	case NODE_UNTIL:
		put(n->kind == NODE_WHILE ? "while " : "until ");
		tree(n->bin.left);
		put("; do ");
		tree(n->bin.right);
		put("; done");
		break;
	case NODE_FOR:
		put("for ");
		put(n->for_.var);
		put(" in ");
		words(n->for_.words, " ");
		put("; do ");
		tree(n->for_.body);
		put("; done");
		break;
	case NODE_CASE:
		put("case ");
		if (n->case_.subject)
			word(n->case_.subject->word.text);
		put(" in ");
		for (node *item = n->case_.items; item; item = item->item.next) {
			if (item->item.patterns)
				word(item->item.patterns->word.text);
			put(") ");
			tree(item->item.body);
			put(";; ");
		}
		put("esac");
		break;
	case NODE_FUNCTION:
		put(n->word.text);
		put("() { ... }");
		break;
	case NODE_NOT:
		put('!');
		tree(n->not_.cmd);
		break;
	case NODE_SIMPLE:
		words(n->simple.args, " ");
		redirections(n->simple.redirs);
		break;
	}
}

} // namespace

// The result is on the heap and the caller must free it.
char *command_text(node *n)
{
	text_builder b;
	try {
		b.tree(n);
		// The char overload stores this byte; the string one would stop at it. A null tree thus
		// still yields an allocated empty string.
		b.put('\0');
	} catch (...) {
		free(b.buf);
		throw;
	}
	return b.buf;
}

} // namespace shell
