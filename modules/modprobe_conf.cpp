// modprobe's reading of modules.dep and the configuration, and the
// resolution of a name into the work list.
#include "modules/modprobe_conf.h"

#include <fnmatch.h>
#include <cstdlib>
#include <cstring>

#include "lib/messages.h"
#include "lib/xfuncs.h"

namespace {

constexpr int MAX_INCLUDE_DEPTH = 16;

}  // namespace

void add_word(word_list *l, char *w)
{
	l->words = (char **)xrealloc(l->words, sizeof(char *) * (l->count + 2));
	l->words[l->count++] = w;
	l->words[l->count] = nullptr;
}

// "-" and "_" stand for each other in module names.
char *underscored(const char *name)
{
	char *s = xstrdup(name);
	for (char *p = s; *p; p++)
		if (*p == '-')
			*p = '_';
	return s;
}

// The module name of a path: its last component without ".ko" (kernels
// with the new interface) or ".o".
static char *module_name(const modprobe_state &st, const char *path)
{
	const char *slash = strrchr(path, '/');
	char *name = xstrdup(slash ? slash + 1 : path);
	size_t len = strlen(name);
	if (st.version > 4 && len > 3 && strcmp(name + len - 3, ".ko") == 0)
		name[len - 3] = 0;
	else if (len > 2 && strcmp(name + len - 2, ".o") == 0)
		name[len - 2] = 0;
	return name;
}

static void trim_right(char *s)
{
	size_t n = strlen(s);
	while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r'))
		s[--n] = 0;
}

static dep_entry *append_entry(modprobe_state &st)
{
	dep_entry *e = (dep_entry *)xzalloc(sizeof *e);
	*st.tail = e;
	st.tail = &e->next;
	return e;
}

static void add_dependencies(const modprobe_state &st, dep_entry *e, char *text)
{
	for (char *w = strtok(text, " \t"); w; w = strtok(nullptr, " \t"))
		if (strcmp(w, "\\") != 0)
			add_word(&e->deps, module_name(st, w));
}

void read_dependency_lines(modprobe_state &st, FILE *f)
{
	char line[2048];
	dep_entry *current = nullptr;
	bool continued = false;
	while (fgets(line, sizeof line, f)) {
		trim_right(line);
		if (!*line)
			continue;
		size_t len = strlen(line);
		bool continues = line[len - 1] == '\\';
		if (continues)
			line[len - 1] = 0;
		if (continued && current) {
			add_dependencies(st, current, line);
		} else {
			char *colon = strchr(line, ':');
			if (colon) {
				*colon = 0;
				current = append_entry(st);
				current->name = module_name(st, line);
				// Today's tools write paths relative to the release's
				// directory; older ones wrote them whole.
				const char *slash = strchr(line, '/');
				if (line[0] != '/' && slash)
					current->path = xasprintf("/lib/modules/%s/%s", st.release, line);
				else
					current->path = xstrdup(slash ? slash : line);
				add_dependencies(st, current, colon + 1);
			}
		}
		continued = continues;
	}
}

bool read_dependencies(modprobe_state &st)
{
	char *path = xasprintf("/lib/modules/%s/modules.dep", st.release);
	FILE *f = fopen(path, "r");
	if (!f)
		f = fopen("/lib/modules/modules.dep", "r");
	free(path);
	if (!f)
		return false;
	read_dependency_lines(st, f);
	fclose(f);
	return true;
}

// Options words: blank-separated, quotes group and are removed, and a
// backslash before anything but 0abfnrtv (outside single quotes) goes.
void split_options(const char *text, word_list *out)
{
	const char *p = text;
	for (;;) {
		while (*p == ' ')
			p++;
		if (!*p)
			return;
		char *word = (char *)xmalloc(strlen(p) + 1), *w = word;
		char quote = 0;
		for (; *p && (quote || *p != ' '); p++) {
			if (!quote && (*p == '"' || *p == '\'')) {
				quote = *p;
				continue;
			}
			if (quote && *p == quote) {
				quote = 0;
				continue;
			}
			if (*p == '\\' && quote != '\'' && p[1]) {
				if (strchr("0abfnrtv", p[1]))
					*w++ = *p;
				*w++ = *++p;
				continue;
			}
			*w++ = *p;
		}
		if (quote)
			px_error_msg_and_die("unterminated (single or double) quote in options list: %s", text);
		*w = 0;
		add_word(out, word);
	}
}

static dep_entry *find_entry(modprobe_state &st, const char *name)
{
	for (dep_entry *e = st.entries; e; e = e->next)
		if (strcmp(e->name, name) == 0)
			return e;
	return nullptr;
}

// The keyword and then white space, then the rest: its first word in
// *name, the text after it in *rest.
static bool keyword_line(char *line, const char *keyword, char **name, char **rest)
{
	size_t k = strlen(keyword);
	if (strncmp(line, keyword, k) != 0 || (line[k] != ' ' && line[k] != '\t'))
		return false;
	char *p = line + k;
	p += strspn(p, " \t");
	if (!*p)
		return false;
	*name = p;
	p += strcspn(p, " \t");
	if (!*p)
		return *rest = p, strcmp(keyword, "include") == 0;
	*p++ = 0;
	p += strspn(p, " \t");
	*rest = p;
	return *p || strcmp(keyword, "include") == 0;
}

void read_config(modprobe_state &st, const char *path, int depth, const include_chain *up)
{
	if (depth > MAX_INCLUDE_DEPTH)
		return;
	for (const include_chain *c = up; c; c = c->up)
		if (strcmp(c->path, path) == 0)
			return;
	include_chain here = {path, up};
	FILE *f = fopen(path, "r");
	if (!f)
		return;
	char line[2048];
	while (fgets(line, sizeof line, f)) {
		if (char *hash = strchr(line, '#'))
			*hash = 0;
		trim_right(line);
		char *p = line + strspn(line, " \t");
		char *name, *rest;
		if (!*p)
			continue;
		if (keyword_line(p, "alias", &name, &rest)) {
			dep_entry *e = append_entry(st);
			e->name = xstrdup(name);
			e->alias = true;
			rest[strcspn(rest, " \t")] = 0;
			if (strcmp(rest, "off") != 0 && strcmp(rest, "null") != 0)
				add_word(&e->deps, xstrdup(rest));
		} else if (keyword_line(p, "options", &name, &rest)) {
			if (dep_entry *e = find_entry(st, name))
				split_options(rest, &e->options);
		} else if (keyword_line(p, "include", &name, &rest)) {
			read_config(st, name, depth + 1, &here);
		}
	}
	fclose(f);
}

static bool names_match(const char *pattern, const char *name)
{
	char *p = underscored(pattern), *n = underscored(name);
	bool match = fnmatch(p, n, 0) == 0;
	free(p);
	free(n);
	return match;
}

dep_entry *match_entry(modprobe_state &st, const char *name)
{
	for (dep_entry *e = st.entries; e; e = e->next)
		if (names_match(e->name, name))
			return e;
	return nullptr;
}

static void unlink_node(modprobe_state &st, work_node *n)
{
	(n->prev ? n->prev->next : st.head) = n->next;
	(n->next ? n->next->prev : st.last) = n->prev;
	n->prev = n->next = nullptr;
}

static void append_node(modprobe_state &st, work_node *n)
{
	n->prev = st.last;
	n->next = nullptr;
	(st.last ? st.last->next : st.head) = n;
	st.last = n;
}

bool resolve(modprobe_state &st, const char *name, int depth)
{
	// A dependency deeper than any module tree, or more steps than any real
	// tree takes (shared dependencies are walked again each time), is a
	// loop or a crafted modules.dep: the work list stands as it is.
	if (depth > 64 || ++st.steps > 10000)
		return true;
	dep_entry *e = match_entry(st, name);
	if (!e) {
		px_error_msg("module %s not found", name);
		return false;
	}
	if (e->alias) {
		if (e->deps.count != 1) {
			if (e->deps.count == 0)
				return true;   // an alias to off or null: nothing to do
			px_error_msg("bad alias %s", e->name);
			return false;
		}
		dep_entry *target = match_entry(st, e->deps.words[0]);
		if (!target || target->alias) {
			px_error_msg("module %s not found", name);
			return false;
		}
		for (unsigned i = 0; i < e->options.count; i++)
			add_word(&target->options, e->options.words[i]);
		e = target;
	}
	work_node *n = st.head;
	while (n && strcmp(n->name, e->name) != 0)
		n = n->next;
	if (n) {
		unlink_node(st, n);
	} else {
		n = (work_node *)xzalloc(sizeof *n);
		n->name = e->name;
		n->path = e->path;
		for (unsigned i = 0; i < e->options.count; i++)
			add_word(&n->options, e->options.words[i]);
	}
	append_node(st, n);
	// A module that needs itself, through any chain, is not walked again.
	if (e->resolving)
		return true;
	e->resolving = true;
	bool ok = true;
	for (unsigned i = 0; i < e->deps.count && ok; i++)
		ok = resolve(st, e->deps.words[i], depth + 1);
	e->resolving = false;
	return ok;
}
