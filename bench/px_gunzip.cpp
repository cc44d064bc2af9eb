// The built-in gzip decoder on its own, standard input to standard output,
// for the benchmarks (no applet exposes it).
#include <unistd.h>

#include "archive/inflate.h"
#include "core/applets.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

int main()
{
	applet_name = "px_gunzip";
	unsigned char magic[2];
	xread(STDIN_FILENO, magic, 2);
	if (magic[0] != 0x1f || magic[1] != 0x8b)
		px_error_msg_and_die("invalid gzip magic");
	check_header_gzip_or_die(STDIN_FILENO);
	return inflate_gunzip(STDIN_FILENO, STDOUT_FILENO) == 0 ? 0 : 1;
}
