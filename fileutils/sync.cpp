// sync: flushes the file-system buffers.
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"

int sync_main(int argc, char **)
{
	px_warn_ignoring_args(argc - 1);
	sync();
	return 0;
}
