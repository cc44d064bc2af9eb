// rm: remove files and, with -r, whole trees.
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/options.h"

namespace {

// Turns the options into flags for remove_file and hands it the operands one by one. Two guards
// first look at the last path component and may refuse an operand. A refusal or failure only sets
// the exit status, so the remaining operands are still processed.
constexpr const char rm_options[] = "fiRr";

constexpr uint32_t RM_OPT_f = opt_bit(rm_options, 'f');
constexpr uint32_t RM_OPT_i = opt_bit(rm_options, 'i');
constexpr uint32_t RM_OPT_R = opt_bit(rm_options, 'R');
constexpr uint32_t RM_OPT_r = opt_bit(rm_options, 'r');

bool is_dot_or_dotdot(const char *name)
{
	// Evaluation stops at the terminator: an empty name fails the first test, and "..a" fails on
	// its third character.
	return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

} // namespace

int rm_main(int argc, char **argv)
{
	opt_complementary = "f-i:i-f";
	uint32_t opts = getopt32(argc, argv, rm_options);
	int flags = 0;
	if (opts & RM_OPT_f)
		flags |= FILEOP_FORCE;
	if (opts & RM_OPT_i)
		flags |= FILEOP_INTERACTIVE;
	if (opts & (RM_OPT_R | RM_OPT_r))
		flags |= FILEOP_RECURSE;
	argv += optind;
	if (!*argv) {
		// With -f an empty operand list is success, not a usage error.
		if (opts & RM_OPT_f)
			return EXIT_SUCCESS;
		px_show_usage();
	}

	int status = EXIT_SUCCESS;
	for (; *argv; argv++) {
		const char *base = px_get_last_path_component(*argv);
		if (is_dot_or_dotdot(base)) {
			px_error_msg("cannot remove '.' or '..'");
			status = EXIT_FAILURE;
			continue;
		}
		// Only a path made of slashes has "/" as its last component.
		if ((flags & FILEOP_RECURSE) && strcmp(base, "/") == 0) {
			px_error_msg("it is dangerous to operate recursively on '/'");
			status = EXIT_FAILURE;
			continue;
		}
		if (remove_file(*argv, flags) < 0)
			status = EXIT_FAILURE;
	}
	return status;
}
