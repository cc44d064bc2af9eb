// true and false: nothing but their exit status.
#include "core/applets.h"

int true_main(int, char **)
{
	return 0;
}

int false_main(int, char **)
{
	return 1;
}
