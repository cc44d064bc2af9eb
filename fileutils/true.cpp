// true and false: nothing but their exit status.  Their whole run is the
// start-up, so their code sits with the dispatch code on the executable's
// first pages, which every start has faulted in already.
#include "core/applets.h"

PX_STARTUP_CODE int true_main(int, char **)
{
	return 0;
}

PX_STARTUP_CODE int false_main(int, char **)
{
	return 1;
}
