// Number parsing: dying parsers with ranges, quiet parsers reporting via errno.
// All values are 32-bit, on every target.
#pragma once

#include <cstdint>

struct suffix_mult {
	const char *suffix;
	uint32_t mult;
};

uint32_t xstrtoul_range_sfx(const char *s, int base, uint32_t lower, uint32_t upper,
	const suffix_mult *suffixes);
uint32_t xstrtoul(const char *s, int base);
uint32_t xatoul_range(const char *s, uint32_t lower, uint32_t upper);
uint32_t xatoul_sfx(const char *s, const suffix_mult *suffixes);
uint32_t xatoul(const char *s);
int32_t xatoi_u(const char *s);
uint16_t xatou16(const char *s);
int32_t xstrtol_range_sfx(const char *s, int base, int32_t lower, int32_t upper,
	const suffix_mult *suffixes);
int32_t xatol_range(const char *s, int32_t lower, int32_t upper);
int32_t xatol(const char *s);
// Failure through errno: 0 means the whole text was a number.
uint32_t px_strtoul(const char *s, char **endp, int base);
int32_t px_strtol(const char *s, char **endp, int base);
