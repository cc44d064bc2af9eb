// chmod: change file modes, numerically or by symbolic clauses.
#include <cstdlib>
#include <sys/stat.h>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/options.h"

namespace {

constexpr const char chmod_options[] = "R";

int chmod_one(const char *path, struct stat *st, void *data, int depth)
{
	struct stat followed;
	if (depth == 0) {
		// A link named on the command line means the file it points to.
		if (stat(path, &followed) != 0) {
			px_perror_msg("%s", path);
			return 0;
		}
		st = &followed;
	} else if (S_ISLNK(st->st_mode)) {
		return 1;
	}
	const char *mode_text = (const char *)data;
	mode_t mode = st->st_mode;
	if (!px_parse_mode(mode_text, &mode))
		px_error_msg_and_die("invalid mode: %s", mode_text);
	if (chmod(path, mode & 07777) != 0) {
		px_perror_msg("%s", path);
		return 0;
	}
	return 1;
}

} // namespace

int chmod_main(int argc, char **argv)
{
	// A mode such as -w looks like an option: hide its dash from the parser.
	char *hidden_dash = nullptr;
	for (int i = 1; i < argc; i++) {
		char *arg = argv[i];
		if (arg[0] != '-')
			break;
		if (arg[1] && arg[1] != '-' && arg[1] != 'R') {
			arg[0] = 'a';
			hidden_dash = arg;
			break;
		}
	}
	opt_complementary = "-2";
	uint32_t opts = getopt32(argc, argv, chmod_options);
	if (hidden_dash)
		hidden_dash[0] = '-';
	argv += optind;
	const char *mode_text = *argv++;
	unsigned walk_flags = (opts & opt_bit(chmod_options, 'R')) ? WALK_RECURSE : 0;
	int status = EXIT_SUCCESS;
	for (; *argv; argv++)
		if (!recursive_action(*argv, walk_flags, chmod_one, chmod_one,
				const_cast<char *>(mode_text), 0))
			status = EXIT_FAILURE;
	return status;
}
