// Number parsing.  The conversions run in 64 bits and are checked against
// 32-bit limits here, so a 64-bit host rejects exactly what the 32-bit target
// rejects instead of truncating (4294967297 must never become 1).
#include "lib/numbers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/messages.h"

[[noreturn]] static void die_invalid(const char *s)
{
	px_error_msg_and_die("invalid number '%s'", s);
}

[[noreturn]] static void die_range(const char *s, uint32_t lower, uint32_t upper)
{
	px_error_msg_and_die("number %s is not in %llu..%llu range", s,
		(unsigned long long)lower, (unsigned long long)upper);
}

uint32_t xstrtoul_range_sfx(const char *s, int base, uint32_t lower, uint32_t upper,
	const suffix_mult *suffixes)
{
	unsigned char first = (unsigned char)s[0];
	if (first == '-' || first == '+' || isspace(first))
		die_invalid(s);
	int saved_errno = errno;
	errno = 0;
	char *end;
	unsigned long long value = strtoull(s, &end, base);
	if (errno || end == s || value > UINT32_MAX)
		die_invalid(s);
	errno = saved_errno;
	if (suffixes && *end) {
		for (; suffixes->suffix; suffixes++) {
			if (strcmp(suffixes->suffix, end) != 0)
				continue;
			value *= suffixes->mult;
			if (value > UINT32_MAX)
				die_range(s, lower, upper);
			end += strlen(end);
			break;
		}
	}
	if (*end)
		die_invalid(s);
	if (value < lower || value > upper)
		die_range(s, lower, upper);
	return (uint32_t)value;
}

uint32_t xstrtoul(const char *s, int base)
{
	return xstrtoul_range_sfx(s, base, 0, UINT32_MAX, nullptr);
}

uint32_t xatoul_range(const char *s, uint32_t lower, uint32_t upper)
{
	return xstrtoul_range_sfx(s, 10, lower, upper, nullptr);
}

uint32_t xatoul_sfx(const char *s, const suffix_mult *suffixes)
{
	return xstrtoul_range_sfx(s, 10, 0, UINT32_MAX, suffixes);
}

uint32_t xatoul(const char *s)
{
	return xatoul_range(s, 0, UINT32_MAX);
}

int32_t xatoi_u(const char *s)
{
	return (int32_t)xatoul_range(s, 0, INT32_MAX);
}

uint16_t xatou16(const char *s)
{
	return (uint16_t)xatoul_range(s, 0, UINT16_MAX);
}

int32_t xstrtol_range_sfx(const char *s, int base, int32_t lower, int32_t upper,
	const suffix_mult *suffixes)
{
	bool negative = s[0] == '-';
	// The unsigned parser rejects a second sign, so "--5" and "-+5" fail there.
	uint32_t magnitude = xstrtoul_range_sfx(s + negative, base, 0,
		negative ? 2147483648u : (uint32_t)INT32_MAX, suffixes);
	int64_t value = negative ? -(int64_t)magnitude : (int64_t)magnitude;
	if (value < lower || value > upper)
		px_error_msg_and_die("number %s is not in %lld..%lld range", s,
			(long long)lower, (long long)upper);
	return (int32_t)value;
}

int32_t xatol_range(const char *s, int32_t lower, int32_t upper)
{
	return xstrtol_range_sfx(s, 10, lower, upper, nullptr);
}

int32_t xatol(const char *s)
{
	return xatol_range(s, INT32_MIN, INT32_MAX);
}

// The quiet parsers: errno 0 means the whole text was a number, EINVAL a
// number followed by punctuation (value returned), ERANGE no usable number.

static bool quiet_error(char **endp, const char *end)
{
	if (endp)
		*endp = (char *)end;
	errno = ERANGE;
	return true;
}

// The common tail once strto*ll has run; true when the result is "all ones".
static bool quiet_check(const char *s, char *end, char **endp)
{
	if (endp)
		*endp = end;
	// Nothing converted: a lone or dangling minus sign, or no digits at all.
	if (end == s)
		return quiet_error(endp, end);
	if (*end) {
		if (isalnum((unsigned char)*end) || errno)
			return quiet_error(endp, end);
		errno = EINVAL;
	}
	return false;
}

uint32_t px_strtoul(const char *s, char **endp, int base)
{
	if (!isalnum((unsigned char)s[0])) {
		quiet_error(endp, s);
		return UINT32_MAX;
	}
	errno = 0;
	char *end;
	unsigned long long value = strtoull(s, &end, base);
	if (value > UINT32_MAX) {
		value = UINT32_MAX;
		errno = ERANGE;
	}
	if (quiet_check(s, end, endp))
		return UINT32_MAX;
	return (uint32_t)value;
}

int32_t px_strtol(const char *s, char **endp, int base)
{
	if (!isalnum((unsigned char)s[0]) && s[0] != '-') {
		quiet_error(endp, s);
		return -1;
	}
	errno = 0;
	char *end;
	long long value = strtoll(s, &end, base);
	if (value > INT32_MAX || value < INT32_MIN) {
		value = value < 0 ? INT32_MIN : INT32_MAX;
		errno = ERANGE;
	}
	if (quiet_check(s, end, endp))
		return -1;
	return (int32_t)value;
}
