// modprobe: loads a module with the modules it needs, or removes them,
// from modules.dep and the configuration's alias, options and include
// lines.  insmod and rmmod run as programs of their own, found through the
// search path, with their arguments passed as they are: no shell sees them.
#include <sys/utsname.h>
#include <fnmatch.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/process.h"
#include "lib/xfuncs.h"
#include "modules/kernel.h"

namespace {

constexpr const char modprobe_opts[] = "acdklnqrst:vVC:";
constexpr uint32_t OPT_k = opt_bit(modprobe_opts, 'k'), OPT_n = opt_bit(modprobe_opts, 'n'),
	OPT_q = opt_bit(modprobe_opts, 'q'), OPT_r = opt_bit(modprobe_opts, 'r'),
	OPT_s = opt_bit(modprobe_opts, 's'), OPT_v = opt_bit(modprobe_opts, 'v');
constexpr int MAX_INCLUDE_DEPTH = 16;

struct word_list {
	char **words;
	unsigned count;
};

void add_word(word_list *l, char *w)
{
	l->words = (char **)xrealloc(l->words, sizeof(char *) * (l->count + 2));
	l->words[l->count++] = w;
	l->words[l->count] = nullptr;
}

struct dep_entry {
	char *name;
	char *path;
	bool alias;
	word_list deps;
	word_list options;
	dep_entry *next;
};

struct work_node {
	const char *name, *path;
	word_list options;
	work_node *prev, *next;
};

struct modprobe_state {
	dep_entry *entries, **tail;
	work_node *head, *last;
	int version;
	const char *release;
	uint32_t opts;
};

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
char *module_name(const modprobe_state &st, const char *path)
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

void trim_right(char *s)
{
	size_t n = strlen(s);
	while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r'))
		s[--n] = 0;
}

dep_entry *append_entry(modprobe_state &st)
{
	dep_entry *e = (dep_entry *)xzalloc(sizeof *e);
	*st.tail = e;
	st.tail = &e->next;
	return e;
}

void add_dependencies(const modprobe_state &st, dep_entry *e, char *text)
{
	for (char *w = strtok(text, " \t"); w; w = strtok(nullptr, " \t"))
		if (strcmp(w, "\\") != 0)
			add_word(&e->deps, module_name(st, w));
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

dep_entry *find_entry(modprobe_state &st, const char *name)
{
	for (dep_entry *e = st.entries; e; e = e->next)
		if (strcmp(e->name, name) == 0)
			return e;
	return nullptr;
}

// The keyword and then white space, then the rest: its first word in
// *name, the text after it in *rest.
bool keyword_line(char *line, const char *keyword, char **name, char **rest)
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

// The files being read, outermost first: an include of one of them (the
// file itself, or a cycle of files) is passed over.
struct include_chain {
	const char *path;
	const include_chain *up;
};

void read_config(modprobe_state &st, const char *path, int depth, const include_chain *up = nullptr)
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

bool names_match(const char *pattern, const char *name)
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

void unlink_node(modprobe_state &st, work_node *n)
{
	(n->prev ? n->prev->next : st.head) = n->next;
	(n->next ? n->next->prev : st.last) = n->prev;
	n->prev = n->next = nullptr;
}

void append_node(modprobe_state &st, work_node *n)
{
	n->prev = st.last;
	n->next = nullptr;
	(st.last ? st.last->next : st.head) = n;
	st.last = n;
}

bool resolve(modprobe_state &st, const char *name, int depth)
{
	// Dependencies deeper than any module tree are a loop in modules.dep.
	if (depth > 64)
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
	for (unsigned i = 0; i < e->deps.count; i++)
		if (!resolve(st, e->deps.words[i], depth + 1))
			return false;
	return true;
}

// Whether /proc/modules lists the module; when it cannot be read, the
// answer is the one that lets the work go on.
bool is_loaded(const char *name, bool if_unknown)
{
	FILE *f = fopen("/proc/modules", "r");
	if (!f)
		return if_unknown;
	char *want = underscored(name);
	char line[4096];
	bool found = false;
	while (!found && fgets(line, sizeof line, f)) {
		line[strcspn(line, " ")] = 0;
		char *have = underscored(line);
		found = strcmp(have, want) == 0;
		free(have);
	}
	fclose(f);
	free(want);
	return found;
}

int run_command(word_list &cmd, bool dry_run)
{
	if (dry_run)
		return 0;
	pid_t pid = spawn(cmd.words);
	if (pid < 0) {
		px_perror_msg("%s", cmd.words[0]);
		return 1;
	}
	return wait4pid(pid);
}

int load(modprobe_state &st, const char *name, char **extra)
{
	if (!resolve(st, name, 0))
		px_error_msg_and_die("failed to load module %s", name);
	if (!st.head)
		return 0;   // an alias to off or null
	for (char **p = extra; *p; p++)
		add_word(&st.head->options, *p);
	int result = 0;
	for (work_node *n = st.last; n; n = n->prev) {
		if (is_loaded(n->name, false))
			continue;
		word_list cmd = {};
		add_word(&cmd, (char *)"insmod");
		if ((st.opts & OPT_s))
			add_word(&cmd, (char *)"-s");
		if ((st.opts & OPT_k))
			add_word(&cmd, (char *)"-k");
		if ((st.opts & OPT_q))
			add_word(&cmd, (char *)"-q");
		else if ((st.opts & OPT_v))
			add_word(&cmd, (char *)"-v");
		add_word(&cmd, (char *)n->path);
		for (unsigned i = 0; i < n->options.count; i++)
			add_word(&cmd, n->options.words[i]);
		if ((st.opts & OPT_v))
			printf("%s module %s\n", "Loading", n->name);
		fflush(stdout);
		result = run_command(cmd, (st.opts & OPT_n));
		free(cmd.words);
	}
	if (result != 0 && !is_loaded(st.head->name, false))
		px_error_msg_and_die("failed to load module %s", name);
	return 0;
}

bool remove_one(modprobe_state &st, const char *name)
{
	st.head = st.last = nullptr;
	if (!resolve(st, name, 0))
		return false;
	bool ok = true;
	for (work_node *n = st.head; n; n = n->next) {
		if (!is_loaded(n->name, true))
			continue;
		word_list cmd = {};
		add_word(&cmd, (char *)"rmmod");
		if ((st.opts & OPT_s))
			add_word(&cmd, (char *)"-s");
		add_word(&cmd, (char *)n->name);
		if ((st.opts & OPT_v))
			printf("%s module %s\n", "Unloading", n->name);
		fflush(stdout);
		ok &= run_command(cmd, (st.opts & OPT_n)) == 0;
		free(cmd.words);
	}
	return ok;
}

}  // namespace

int modprobe_main(int argc, char **argv)
{
	opt_complementary = "?V-:q-v:v-q";
	char *opt_t = nullptr, *opt_C = nullptr;
	modprobe_state st = {};
	st.tail = &st.entries;
	st.opts = getopt32(argc, argv, modprobe_opts, &opt_t, &opt_C);
	if (st.opts & (opt_bit(modprobe_opts, 'c') | opt_bit(modprobe_opts, 'l')))
		return 0;
	if (st.opts & (opt_bit(modprobe_opts, 't') | opt_bit(modprobe_opts, 'C')))
		px_error_msg_and_die("-t and -C not supported");
	argv += optind;

	struct utsname uts;
	if (uname(&uts) != 0)
		px_error_msg_and_die("can't determine kernel version");
	st.release = uts.release;
	st.version = px_module_kernel_version(uts.release);
	if (!read_dependencies(st))
		px_error_msg_and_die("cannot parse modules.dep");
	for (const char *conf : {"/etc/modprobe.conf", "/etc/modules.conf", "/etc/conf.modules"}) {
		if (FILE *f = fopen(conf, "r")) {
			fclose(f);
			read_config(st, conf, 0);
			break;
		}
	}
	char *aliases = xasprintf("/lib/modules/%s/modules.alias", uts.release);
	if (FILE *f = fopen(aliases, "r")) {
		fclose(f);
		read_config(st, aliases, 0);
	} else {
		read_config(st, "/lib/modules/modules.alias", 0);
	}
	free(aliases);

	if ((st.opts & OPT_r)) {
		int status = 0;
		if (!*argv)
			return 0;   // nothing is loaded under the name "-a": nothing runs
		for (; *argv; argv++) {
			if (!remove_one(st, *argv)) {
				px_error_msg("failed to remove module %s", *argv);
				status = 1;
			}
		}
		return status;
	}
	if (!*argv)
		px_error_msg_and_die("no module or pattern provided");
	const char *name = *argv++;
	return load(st, name, argv);
}
