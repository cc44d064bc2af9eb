// What the library knows of the applet being run.  The frame in core/ sets
// the name before the applet starts and supplies the usage printer; the
// library only reads the one and calls the other, so it needs nothing else
// from the frame.
#pragma once

// The name the current applet runs under: the prefix of every message.
extern const char *applet_name;

// Prints the current applet's usage text to standard error and dies with
// xfunc_error_retval (lib/messages.h).  Defined by the frame.
[[noreturn]] void px_show_usage();
