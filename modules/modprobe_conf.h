// modprobe's data: modules.dep, the configuration's alias, options and
// include lines, and the work list a name resolves into.  Pure reading and
// resolving, apart from running anything, so that hostile files can be fed
// to it directly (the fuzz target does).
#pragma once

#include <cstdint>
#include <cstdio>

struct word_list {
	char **words;
	unsigned count;
};

struct dep_entry {
	char *name;
	char *path;
	bool alias;
	word_list deps;
	word_list options;
	dep_entry *next;
	bool resolving;   // its dependencies are being walked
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
	unsigned long steps;   // resolution steps taken
};

// The files being read, outermost first: an include of one of them (the
// file itself, or a cycle of files) is passed over.
struct include_chain {
	const char *path;
	const include_chain *up;
};

void add_word(word_list *l, char *w);
char *underscored(const char *name);
// modules.dep of the release (or the one above it); false when none opens.
bool read_dependencies(modprobe_state &st);
void read_dependency_lines(modprobe_state &st, FILE *f);
void read_config(modprobe_state &st, const char *path, int depth, const include_chain *up = nullptr);
void split_options(const char *text, word_list *out);
dep_entry *match_entry(modprobe_state &st, const char *name);
// Adds the module and what it needs to the work list; false after a message.
bool resolve(modprobe_state &st, const char *name, int depth);
