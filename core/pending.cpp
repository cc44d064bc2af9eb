// Entry points of applets that are not part of this build yet.  Each is weak:
// the applet's own file, once it exists, supplies the real definition and this
// one drops out at link time.  Running such an applet says so and fails.
#include "core/applets.h"
#include "lib/messages.h"

#define PX_APPLET_MAIN(fn) \
	__attribute__((weak)) int fn(int, char **) \
	{ \
		px_error_msg("applet not built in this version"); \
		return 1; \
	}
#include "core/applet_mains.inc"
#undef PX_APPLET_MAIN
