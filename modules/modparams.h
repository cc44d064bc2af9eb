// Module parameters of the old kernel interface: "symbol=value" arguments
// applied to the module's own bytes by their ".modinfo" descriptions
// ("parm_NAME=[MIN[-MAX]]TYPE[SIZE]").  The arguments and the object are
// outside input: every value stays inside its symbol's bytes.
#pragma once

#include "modules/modobj.h"

// The value of a key in ".modinfo", or null.
const char *modobj_modinfo(modobj *f, const char *key);
// Applies one argument (one without "=" is passed over): false after a
// message.
bool modobj_apply_parameter(modobj *f, const char *arg);
