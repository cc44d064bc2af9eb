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

// Named option bits.  getopt32 gives each letter of the option string one
// bit, by its place among the letters (a leading '+' or '-' and the ':'
// markers take none), then one bit to each long-only option in table order.
// Used as a constant, so a letter missing from the string stops the build:
//   constexpr const char opts[] = "fiRr";
//   if (flags & opt_bit(opts, 'f')) ...
void option_letter_not_in_option_string();  // never defined: see opt_bit

consteval uint32_t opt_letter_count(const char *optstring)
{
	const char *s = optstring;
	if (*s == '+' || *s == '-')
		s++;
	uint32_t n = 0;
	for (; *s; s++)
		if (*s != ':')
			n++;
	return n;
}

consteval uint32_t opt_bit(const char *optstring, char letter)
{
	const char *s = optstring;
	if (*s == '+' || *s == '-')
		s++;
	uint32_t place = 0;
	for (; *s; s++) {
		if (*s == ':')
			continue;
		if (*s == letter)
			return 1u << place;
		place++;
	}
	option_letter_not_in_option_string();
	return 0;
}

// The bit of the n-th (from 0) long option that has no letter of its own.
consteval uint32_t opt_bit_long(const char *optstring, uint32_t n)
{
	return 1u << (opt_letter_count(optstring) + n);
}
