// Dispatch by start name, the listing and usage texts.
#include "core/applets.h"

#include <elf.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "archive/bunzip.h"
#include "lib/forever.h"
#include "lib/messages.h"

// The table `applets` is generated from core/applets.def.
PX_STARTUP_DATA const applet_entry *current_applet;
PX_STARTUP_DATA uid_t startup_uid;
PX_STARTUP_DATA bool startup_privileged;
PX_STARTUP_DATA int *px_errno;

// strcmp order, compared by hand like the search below: every start goes
// through here, and library calls would cost each a symbol binding and a
// page of the C library.
static int compare_names(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return (unsigned char)*a - (unsigned char)*b;
}

// Binary search over the half-open range low to high, so the table must be sorted in compare_names
// order, by unsigned bytes. The closing entry with the null name lies outside the range and is
// never compared. An unknown name gives null.
const applet_entry *find_applet_by_name(const char *name)
{
	size_t low = 0, high = PX_APPLET_COUNT;
	while (low < high) {
		size_t mid = low + (high - low) / 2;
		int order = compare_names(name, applets[mid].name);
		if (order == 0)
			return &applets[mid];
		if (order < 0)
			high = mid;
		else
			low = mid + 1;
	}
	return nullptr;
}

void record_startup_ids(char **envp)
{
	bool have_uid = false, have_secure = false;
	if (envp) {
		char **p = envp;
		while (*p)
			p++;
		// Pairs of words, type and value, up to AT_NULL.
		const unsigned long *aux = reinterpret_cast<const unsigned long *>(p + 1);
		for (; aux[0] != AT_NULL; aux += 2) {
			if (aux[0] == AT_UID) {
				startup_uid = (uid_t)aux[1];
				have_uid = true;
			} else if (aux[0] == AT_SECURE) {
				startup_privileged = aux[1] != 0;
				have_secure = true;
			}
		}
	}
	if (!have_uid)
		startup_uid = getuid();
	if (!have_secure)
		startup_privileged = true;
}

void apply_applet_privilege(const applet_entry *entry)
{
	if (startup_uid == 0)
		return;
	switch (entry->privilege) {
	case PRIV_REQUIRE_ROOT:
		if (geteuid() != 0)
			px_error_msg_and_die("applet requires root privileges!");
		break;
	case PRIV_DROP:
		// Started with the caller's own ids, there is nothing to give up.
		if (!startup_privileged)
			break;
		xsetgid(getgid());
		xsetuid(startup_uid);
		break;
	default:
		break;
	}
}

int run_current_applet(char **argv)
{
	int argc = 0;
	while (argv[argc])
		argc++;
	xfunc_error_retval = 1;
	applet_name = current_applet->name;
	optind = 1;
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		px_show_usage();
	apply_applet_privilege(current_applet);
	return current_applet->main(argc, argv);
}

void run_current_applet_and_exit(char **argv)
{
	exit(run_current_applet(argv));
}

// Comes back, with 1, only when the name is neither in the table nor begins with "plexora";
// callers treat a return as "not found".
int run_applet_and_exit(const char *name, char **argv)
{
	current_applet = find_applet_by_name(name);
	if (current_applet)
		run_current_applet_and_exit(argv);
	if (strncmp(name, "plexora", 7) == 0)
		fflush_stdout_and_exit(multicall_main(argv));
	return 1;
}

int px_applet_not_built(int, char **)
{
	px_error_msg("applet not built in this version");
	return 1;
}

// The built (or the not yet built) names of the table, wrapped as a terminal
// listing expects: a tab before each line, a new line once one passes 52
// columns.
static void print_applet_names(const applet_entry *table, bool built)
{
	int col = 0;
	for (const applet_entry *a = table; a->name; a++) {
		if (applet_is_built(a) != built)
			continue;
		// Tested before a name is printed, so a line may run past 52. At col 50, ", cat" brings it
		// to 55 and the next name starts a new line. The tab counts as one column.
		if (col > 52) {
			printf(",\n");
			col = 0;
		}
		col += printf("%s%s", col ? ", " : "\t", a->name);
	}
	printf("\n\n");
}

void print_applet_listing(const applet_entry *table)
{
	printf("%s\n"
		"Copyright (C) the Plexora authors.\n"
		"Licensed under the GNU General Public License, version 2.\n"
		"\n"
		"Usage: plexora [function] [arguments]...\n"
		"   or: [function] [arguments]...\n"
		"\n"
		"\tPlexora is a multi-call binary that combines many common Unix\n"
		"\tutilities into a single executable.  Most people will create a\n"
		"\tlink to plexora for each function they wish to use and Plexora\n"
		"\twill act like whatever it was invoked as!\n"
		"\n"
		"Currently defined functions:\n", px_msg_full_version);
	print_applet_names(table, true);
	for (const applet_entry *a = table; a->name; a++) {
		if (!applet_is_built(a)) {
			printf("Not built in this version:\n");
			print_applet_names(table, false);
			break;
		}
	}
}

void px_print_applet_listing()
{
	print_applet_listing(applets);
}

int multicall_main(char **argv)
{
	if (!argv[0] || !argv[1]) {
		px_print_applet_listing();
		return 0;
	}
	if (strcmp(argv[1], "--help") != 0) {
		applet_name = argv[1];
		run_applet_and_exit(argv[1], argv + 1);
		px_error_msg_and_die("applet not found");
	}
	if (!argv[2]) {
		px_print_applet_listing();
		return 0;
	}
	// Reorders "plexora --help ls" into "ls --help": argv[1] stays in place and the null cuts off
	// the rest, giving the argument count of 2 that run_current_applet_and_exit requires for
	// showing usage.
	argv[0] = argv[2];
	argv[2] = nullptr;
	applet_name = argv[0];
	run_applet_and_exit(argv[0], argv);
	px_error_msg_and_die("applet not found");
}

char *unpack_usage_texts()
{
	bunzip_state *bd = nullptr;
	char *out = nullptr;
	int status = start_bunzip(&bd, -1, px_usage_block, (int)px_usage_block_len);
	if (status == 0) {
		out = (char *)malloc_or_warn(px_usage_texts_len);
		// Anything but the full expected length is discarded, since px_show_usage walks the
		// strings without a bounds check.
		if (out && read_bunzip(bd, out, (int)px_usage_texts_len) != (int)px_usage_texts_len) {
			free(out);
			out = nullptr;
		}
	}
	dealloc_bunzip(bd);
	return out;
}

void px_show_usage()
{
	if (current_applet && !applet_is_built(current_applet))
		px_error_msg_and_die("applet not built in this version");
	char *texts = unpack_usage_texts();
	if (!texts) {
		fprintf(stderr, "%s\n\nUsage: %s (usage text unavailable)\n\n",
			px_msg_full_version, applet_name);
		xfunc_die();
	}
	const char *text = texts;
	if (current_applet) {
		// The texts are NUL-terminated strings in table order, so the applet's index is the number
		// of strings to skip: the entry at index 2 passes two terminators. A text starting with a
		// backspace marks an applet without help.
		for (ptrdiff_t n = current_applet - applets; n > 0; n--)
			text += strlen(text) + 1;
	}
	if (text[0] == '\b')
		fprintf(stderr, "%s\n\nNo help available.\n\n", px_msg_full_version);
	else
		fprintf(stderr, "%s\n\nUsage: %s %s\n\n", px_msg_full_version, applet_name, text);
	free(texts);
	xfunc_die();
}
