// ln: make hard or symbolic links.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/xfuncs.h"

namespace {

constexpr const char ln_options[] = "sfnbS:";

constexpr uint32_t LN_OPT_s = opt_bit(ln_options, 's');
constexpr uint32_t LN_OPT_f = opt_bit(ln_options, 'f');
constexpr uint32_t LN_OPT_n = opt_bit(ln_options, 'n');
constexpr uint32_t LN_OPT_b = opt_bit(ln_options, 'b');
constexpr uint32_t LN_OPT_S = opt_bit(ln_options, 'S');

bool same_file(const char *a, const char *b, int (*statfn)(const char *, struct stat *))
{
	struct stat sa, sb;
	return statfn(a, &sa) == 0 && statfn(b, &sb) == 0 && sa.st_dev == sb.st_dev
		&& sa.st_ino == sb.st_ino;
}

// The directory that holds the last name of PATH.
char *parent_of(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? xasprintf("%.*s/", (int)(slash - path), path) : xstrdup(".");
}

// Whether the new link would remove the file it is to lead to: a symbolic
// one that reaches LINK_PATH itself from there, a hard one to a symbolic
// link that leads to LINK_PATH, or a hard one to the very same name.
bool replaces_own_target(const char *target, const char *link_path, bool symbolic)
{
	struct stat dest, reached;
	if (lstat(link_path, &dest) != 0)
		return false;
	heap_owner<> dir{parent_of(link_path)};
	heap_owner<> from_link{symbolic && target[0] != '/' ? xasprintf("%s%s", dir.p, target) : nullptr};
	if (stat(from_link.p ? from_link.p : target, &reached) == 0 && reached.st_dev == dest.st_dev
			&& reached.st_ino == dest.st_ino && (symbolic || (lstat(target, &reached) == 0
			&& S_ISLNK(reached.st_mode))))
		return true;
	if (symbolic)
		return false;
	heap_owner<> target_dir{parent_of(target)};
	heap_owner<> target_name{xstrdup(target)}, link_name{xstrdup(link_path)};
	return strcmp(px_get_last_path_component(target_name.p),
			px_get_last_path_component(link_name.p)) == 0
		&& same_file(target_dir.p, dir.p, stat);
}

// Makes one link to TARGET at LINK_PATH; false after a message.
bool make_one_link(const char *target, const char *link_path, uint32_t opts, const char *suffix)
{
	struct stat st;
	if (!(opts & LN_OPT_s) && stat(target, &st) != 0 && lstat(target, &st) != 0) {
		px_perror_msg("%s", target);
		return false;
	}
	if ((opts & (LN_OPT_f | LN_OPT_b)) && replaces_own_target(target, link_path, opts & LN_OPT_s)) {
		px_error_msg("'%s' and '%s' are the same file", target, link_path);
		return false;
	}
	if (opts & LN_OPT_b) {
		char *backup = xasprintf("%s%s", link_path, suffix);
		int failed = rename(link_path, backup) != 0 && errno != ENOENT;
		free(backup);
		if (failed) {
			px_perror_msg("%s", link_path);
			return false;
		}
		unlink(link_path);
	} else if (opts & LN_OPT_f) {
		unlink(link_path);
	}
	int rc = (opts & LN_OPT_s) ? symlink(target, link_path) : link(target, link_path);
	if (rc != 0) {
		px_perror_msg("%s", link_path);
		return false;
	}
	return true;
}

} // namespace

int ln_main(int argc, char **argv)
{
	char *suffix = nullptr;
	uint32_t opts = getopt32(argc, argv, ln_options, &suffix);
	if (!(opts & LN_OPT_S))
		suffix = const_cast<char *>("~");
	argv += optind;
	argc -= optind;
	if (argc < 1)
		px_show_usage();

	char *last = argv[argc - 1];
	int targets = argc - 1;
	if (argc == 1) {
		// One argument: the link goes into the current directory.
		targets = 1;
		last = px_get_last_path_component(xstrdup(argv[0]));
	}

	int status = EXIT_SUCCESS;
	for (int i = 0; i < targets; i++) {
		const char *target = argv[i];
		char *link_path = last;
		bool own_path = is_directory(last, !(opts & LN_OPT_n), nullptr);
		if (own_path) {
			char *name = xstrdup(target);
			link_path = concat_path_file(last, px_get_last_path_component(name));
			free(name);
		}
		if (!make_one_link(target, link_path, opts, suffix))
			status = EXIT_FAILURE;
		if (own_path)
			free(link_path);
	}
	return status;
}
