// cp and mv: copy files and trees; move them, by rename or, across file
// systems, by copy and removal.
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

namespace {

constexpr const char cp_options[] = "pdRfilsarPHL";
constexpr const char cp_rules[] = "?:l--s:s--l:Pd:rR:apdR";

constexpr uint32_t CP_OPT_p = opt_bit(cp_options, 'p');
constexpr uint32_t CP_OPT_d = opt_bit(cp_options, 'd');
constexpr uint32_t CP_OPT_R = opt_bit(cp_options, 'R');
constexpr uint32_t CP_OPT_i = opt_bit(cp_options, 'i');
constexpr uint32_t CP_OPT_l = opt_bit(cp_options, 'l');
constexpr uint32_t CP_OPT_s = opt_bit(cp_options, 's');

constexpr const char mv_options[] = "fi";
constexpr const char mv_rules[] = "f-i:i-f";

constexpr uint32_t MV_OPT_f = opt_bit(mv_options, 'f');
constexpr uint32_t MV_OPT_i = opt_bit(mv_options, 'i');

bool is_dir_status(int status)
{
	return status & 2;
}

// The path for SOURCE inside the directory DIR; trailing slashes of the
// source are dropped on the way.
char *target_in_directory(const char *dir, char *source)
{
	return concat_path_file(dir, px_get_last_path_component(source));
}

// mv across file systems: copy, and remove the source only once the copy is
// complete.  Returns 0 or -1.
int move_by_copy(const char *source, const char *target, bool target_exists)
{
	// The source moves as it is: a link is moved, not what it points to.
	struct stat src_st;
	int src_status = cp_mv_stat2(source, &src_st, lstat);
	if (src_status <= 0) {
		if (src_status == 0)
			px_perror_msg("cannot rename '%s'", source);
		return -1;
	}
	if (target_exists) {
		struct stat dst_st;
		if (lstat(target, &dst_st) != 0) {
			px_perror_msg("cannot stat '%s'", target);
			return -1;
		}
		// Two names for one file (a bind mount): removing the target would
		// remove the only copy.
		if (dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino) {
			px_error_msg("'%s' and '%s' are the same file", source, target);
			return -1;
		}
		bool src_dir = S_ISDIR(src_st.st_mode), dst_dir = S_ISDIR(dst_st.st_mode);
		if (src_dir != dst_dir) {
			px_error_msg("cannot overwrite %sdirectory with %sdirectory",
				dst_dir ? "" : "non-", src_dir ? "" : "non-");
			return -1;
		}
		// As rename would: an empty directory is replaced, a full one is not.
		if ((dst_dir ? rmdir(target) : unlink(target)) != 0) {
			px_perror_msg("cannot remove '%s'", target);
			return -1;
		}
	}
	if (copy_file(source, target, FILEOP_PRESERVE | FILEOP_RECURSE) != 0) {
		// Whatever the copy left is ours alone (any earlier target is gone);
		// the source stays whole.
		remove_file(target, FILEOP_RECURSE | FILEOP_FORCE);
		return -1;
	}
	return remove_file(source, FILEOP_RECURSE | FILEOP_FORCE);
}

} // namespace

int cp_main(int argc, char **argv)
{
	opt_complementary = cp_rules;
	uint32_t opts = getopt32(argc, argv, cp_options);
	int flags = 0;
	if (opts & CP_OPT_p)
		flags |= FILEOP_PRESERVE;
	if (!(opts & CP_OPT_d))
		flags |= FILEOP_DEREFERENCE;
	if (opts & CP_OPT_R)
		flags |= FILEOP_RECURSE;
	if (opts & CP_OPT_i)
		flags |= FILEOP_INTERACTIVE;
	if (opts & CP_OPT_l)
		flags |= FILEOP_MAKE_HARDLINK;
	if (opts & CP_OPT_s)
		flags |= FILEOP_MAKE_SOFTLINK;
	argv += optind;
	argc -= optind;
	if (argc < 2)
		px_show_usage();
	const char *last = argv[argc - 1];
	copy_run run;

	if (argc == 2) {
		struct stat src_st, dst_st;
		int src_status = cp_mv_stat2(argv[0], &src_st, (opts & CP_OPT_d) ? lstat : stat);
		if (src_status < 0)
			return EXIT_FAILURE;
		int dst_status = cp_mv_stat(last, &dst_st);
		if (dst_status < 0)
			return EXIT_FAILURE;
		if ((!is_dir_status(src_status) && !is_dir_status(dst_status))
				|| ((opts & CP_OPT_R) && is_dir_status(src_status) && dst_status == 0))
			return copy_file(argv[0], last, flags) < 0 ? EXIT_FAILURE : EXIT_SUCCESS;
	}

	int status = EXIT_SUCCESS;
	for (int i = 0; i < argc - 1; i++) {
		char *target = target_in_directory(last, argv[i]);
		if (copy_file(argv[i], target, flags) < 0)
			status = EXIT_FAILURE;
		free(target);
	}
	return status;
}

int mv_main(int argc, char **argv)
{
	opt_complementary = mv_rules;
	uint32_t opts = getopt32(argc, argv, mv_options);
	argv += optind;
	argc -= optind;
	if (argc < 2)
		px_show_usage();
	const char *last = argv[argc - 1];
	struct stat st;
	copy_run run; // for moves across file systems

	bool single_target = false;
	int dest_status = 0;
	if (argc == 2) {
		dest_status = cp_mv_stat(last, &st);
		if (dest_status < 0)
			return EXIT_FAILURE;
		single_target = !is_dir_status(dest_status);
	}

	int status = EXIT_SUCCESS;
	for (int i = 0; i < argc - 1; i++) {
		char *source = argv[i];
		char *target;
		if (single_target) {
			target = const_cast<char *>(last);
		} else {
			target = target_in_directory(last, source);
			dest_status = cp_mv_stat(target, &st);
			if (dest_status < 0) {
				status = EXIT_FAILURE;
				free(target);
				continue;
			}
		}
		// rename would replace the file with a link to itself, or (two
		// names of one file) do nothing and report success.
		struct stat src_lst, dst_lst;
		if (lstat(target, &dst_lst) == 0 && lstat(source, &src_lst) == 0
				&& px_replaces_itself(source, src_lst, dst_lst)) {
			px_error_msg("'%s' and '%s' are the same file", source, target);
			status = EXIT_FAILURE;
			if (!single_target)
				free(target);
			continue;
		}
		bool skip = false;
		if (dest_status > 0 && !(opts & MV_OPT_f)
				&& ((opts & MV_OPT_i) || (access(target, W_OK) < 0 && isatty(STDIN_FILENO)))) {
			if (fprintf(stderr, "%s: overwrite '%s'? ", applet_name, target) < 0) {
				status = EXIT_FAILURE;
				skip = true;
			} else if (!px_ask_confirmation()) {
				skip = true;
			}
		}
		if (!skip && rename(source, target) != 0) {
			if (errno == EXDEV) {
				if (move_by_copy(source, target, dest_status > 0) != 0)
					status = EXIT_FAILURE;
			} else {
				px_perror_msg("cannot rename '%s'", source);
				status = EXIT_FAILURE;
			}
		}
		if (!single_target)
			free(target);
	}
	return status;
}
