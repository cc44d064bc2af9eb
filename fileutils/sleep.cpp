// sleep: waits a number of seconds.
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/numbers.h"

int sleep_main(int argc, char **argv)
{
	if (argc != 2)
		px_show_usage();
	if (sleep(xatoul(argv[1])))
		px_perror_nomsg_and_die();
	return 0;
}
