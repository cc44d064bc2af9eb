// Option parsing: one call declares the options, rules and destinations.
#pragma once

#include <getopt.h>
#include <cstdint>

extern uint32_t option_mask32;
extern const char *opt_complementary;
extern const struct option *applet_long_options;

// Destinations follow the option string: one char** (or llist**) for each
// letter with ':', one for each long-only option taking an argument, one int*
// for each doubled letter of the rules.  Never returns on a usage error.
uint32_t getopt32(int argc, char **argv, const char *optstring, ...);
