// Number parsing: dying parsers with ranges and the quiet errno parsers,
// including the 32-bit limits that must hold on a 64-bit host as well.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/numbers.h"

using ::testing::ExitedWithCode;

namespace {

// One parse that must succeed. Both bounds are inclusive, as the row with "7" shows: lower, upper
// and the expected value are all 7.
struct valid_case {
	const char *text;
	int base;
	uint32_t lower, upper;
	uint32_t expected;
};

// Base 0 takes the radix from the prefix, so "010" is 8 there but 10 when base 10 is given. Base
// 16 accepts the digits with or without "0x". UINT32_MAX appears as both bound and result to pin
// the top of the range.
const valid_case unsigned_valid[] = {
	{ "0", 10, 0, UINT32_MAX, 0 },
	{ "255", 10, 0, 255, 255 },
	{ "4294967295", 10, 0, UINT32_MAX, UINT32_MAX },
	{ "0x1f", 16, 0, UINT32_MAX, 31 },
	{ "1f", 16, 0, UINT32_MAX, 31 },
	{ "0x10", 0, 0, UINT32_MAX, 16 },
	{ "010", 0, 0, UINT32_MAX, 8 },
	{ "010", 10, 0, UINT32_MAX, 10 },
	{ "ffffffff", 16, 0, UINT32_MAX, UINT32_MAX },
	{ "7", 10, 7, 7, 7 },
};

TEST(Numbers, UnsignedValid)
{
	for (const valid_case &c : unsigned_valid) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(xstrtoul_range_sfx(c.text, c.base, c.lower, c.upper, nullptr), c.expected);
	}
}

TEST(Numbers, Wrappers)
{
	EXPECT_EQ(xatoul("4294967295"), UINT32_MAX);
	EXPECT_EQ(xatoi_u("2147483647"), INT32_MAX);
	EXPECT_EQ(xatou16("65535"), 65535);
	EXPECT_EQ(xatol("-2147483648"), INT32_MIN);
	EXPECT_EQ(xatol("2147483647"), INT32_MAX);
	EXPECT_EQ(xatol("-0"), 0);
	EXPECT_EQ(xatol_range("-5", -10, 10), -5);
	// The sign is taken before the radix prefix, so "-0x10" is minus 0x10, which is -16.
	EXPECT_EQ(xstrtol_range_sfx("-0x10", 16, INT32_MIN, INT32_MAX, nullptr), -16);
	EXPECT_EQ(xatoul_range("10", 10, 20), 10u);
}

TEST(Numbers, DyingParserKeepsErrno)
{
	// A nonzero value set beforehand shows that a successful parse hands the caller's errno back,
	// neither cleared nor overwritten.
	errno = EBADF;
	EXPECT_EQ(xatoul("12"), 12u);
	EXPECT_EQ(errno, EBADF);
}

// The table is passed without a length, so the null entry has to stay last to mark its end.
const suffix_mult sizes[] = {
	{ "k", 1024 },
	{ "b", 512 },
	{ nullptr, 0 },
};

TEST(Numbers, Suffixes)
{
	EXPECT_EQ(xatoul_sfx("4k", sizes), 4096u);
	EXPECT_EQ(xatoul_sfx("3b", sizes), 1536u);
	EXPECT_EQ(xatoul_sfx("3", sizes), 3u);
	// The multiplier applies to signed values too: -2 * 1024 = -2048.
	EXPECT_EQ(xstrtol_range_sfx("-2k", 10, INT32_MIN, INT32_MAX, sizes), -2048);
}

// Each case dies with exit status 1 and this message on standard error.
struct dying_case {
	// One signature lets a single table drive every parser. The wrappers below fix the extra
	// arguments and cast signed results; the value is dropped, since the call must not return.
	uint32_t (*parse)(const char *);
	const char *text;
	// A regular expression matched against the child's standard error, hence the escaped plus
	// signs and dots.
	const char *message;
};

uint32_t parse_ul(const char *s) { return xatoul(s); }
uint32_t parse_byte(const char *s) { return xatoul_range(s, 0, 255); }
uint32_t parse_int_u(const char *s) { return (uint32_t)xatoi_u(s); }
uint32_t parse_u16(const char *s) { return xatou16(s); }
uint32_t parse_hex(const char *s) { return xstrtoul(s, 16); }
uint32_t parse_l(const char *s) { return (uint32_t)xatol(s); }
uint32_t parse_0_10(const char *s) { return (uint32_t)xatol_range(s, 0, 10); }
uint32_t parse_sfx(const char *s) { return xatoul_sfx(s, sizes); }

// The full-range signed parser reports text and limits without the leading minus: "--5" is quoted
// as "-5", and "-2147483649" is checked against 2147483648, one more than positive numbers get.
// With explicit bounds, as in parse_0_10, the sign is kept. 4194304k is 4194304 * 1024 =
// 4294967296, one past the limit, so the product is checked and not just the digits.
const dying_case dying[] = {
	// Malformed text.
	{ parse_int_u, "-1", "tst: invalid number '-1'" },
	{ parse_int_u, "", "tst: invalid number ''" },
	{ parse_ul, " 1", "tst: invalid number ' 1'" },
	{ parse_ul, "+1", "tst: invalid number '\\+1'" },
	{ parse_ul, "1 ", "tst: invalid number '1 '" },
	{ parse_hex, "12abcg", "tst: invalid number '12abcg'" },
	{ parse_ul, "12abc", "tst: invalid number '12abc'" },
	{ parse_l, "+5", "tst: invalid number '\\+5'" },
	{ parse_l, "--5", "tst: invalid number '-5'" },
	{ parse_l, "- 5", "tst: invalid number ' 5'" },
	{ parse_l, "-", "tst: invalid number ''" },
	{ parse_sfx, "4m", "tst: invalid number '4m'" },
	// Ranges.
	{ parse_byte, "256", "tst: number 256 is not in 0\\.\\.255 range" },
	{ parse_u16, "65536", "tst: number 65536 is not in 0\\.\\.65535 range" },
	{ parse_int_u, "2147483648", "tst: number 2147483648 is not in 0\\.\\.2147483647 range" },
	{ parse_l, "2147483648", "tst: number 2147483648 is not in 0\\.\\.2147483647 range" },
	{ parse_l, "-2147483649", "tst: number 2147483649 is not in 0\\.\\.2147483648 range" },
	{ parse_0_10, "-5", "tst: number -5 is not in 0\\.\\.10 range" },
	{ parse_0_10, "11", "tst: number 11 is not in 0\\.\\.10 range" },
	{ parse_sfx, "4194304k", "tst: number 4194304k is not in 0\\.\\.4294967295 range" },
	// Beyond 32 bits: rejected as the 32-bit target's strtoul rejects it,
	// never truncated (4294967297 would otherwise read as 1).
	{ parse_ul, "4294967296", "tst: invalid number '4294967296'" },
	{ parse_ul, "4294967297", "tst: invalid number '4294967297'" },
	{ parse_ul, "18446744073709551617", "tst: invalid number '18446744073709551617'" },
	{ parse_byte, "4294967297", "tst: invalid number '4294967297'" },
	{ parse_hex, "100000001", "tst: invalid number '100000001'" },
	{ parse_int_u, "4294967297", "tst: invalid number '4294967297'" },
	{ parse_u16, "4294967297", "tst: invalid number '4294967297'" },
	{ parse_l, "4294967297", "tst: invalid number '4294967297'" },
	{ parse_l, "-4294967297", "tst: invalid number '4294967297'" },
};

TEST(NumbersDeathTest, Messages)
{
	applet_name = "tst";
	for (const dying_case &c : dying) {
		SCOPED_TRACE(c.text);
		// Each call runs in a child process, so its exit leaves the loop free to go on.
		EXPECT_EXIT(c.parse(c.text), ExitedWithCode(1), c.message);
	}
}

TEST(NumbersDeathTest, ExitStatusFollowsApplet)
{
	applet_name = "tst";
	// The status is changed inside the statement, so only the child sees it and other tests keep
	// the value they had.
	EXPECT_EXIT({
		xfunc_error_retval = 2;
		xatoul("x");
	}, ExitedWithCode(2), "tst: invalid number 'x'");
}

struct quiet_case {
	bool is_signed;
	const char *text;
	int base;
	// 64 bits wide so that UINT32_MAX and negative results fit the same column.
	int64_t value;
	int err;
	int end_offset;  // -1: not checked
};

// A separator after the digits gives EINVAL with the value still returned and end pointing at it
// ("10:20" gives 10, offset 2). A letter there, or no digits, gives ERANGE with UINT32_MAX, or -1
// when signed. Signed overflow clamps to the nearer limit instead, unless a letter follows.
const quiet_case quiet[] = {
	{ false, "10", 10, 10, 0, 2 },
	{ false, "10:20", 10, 10, EINVAL, 2 },
	{ false, "10x", 10, UINT32_MAX, ERANGE, -1 },
	{ false, "HUP", 10, UINT32_MAX, ERANGE, -1 },
	{ false, "", 10, UINT32_MAX, ERANGE, -1 },
	{ false, "-5", 10, UINT32_MAX, ERANGE, -1 },
	{ false, " 5", 10, UINT32_MAX, ERANGE, -1 },
	{ false, "4294967295", 10, UINT32_MAX, 0, 10 },
	{ false, "4294967296", 10, UINT32_MAX, ERANGE, 10 },
	{ false, "4294967305", 10, UINT32_MAX, ERANGE, 10 },
	{ false, "4294967305:", 10, UINT32_MAX, ERANGE, -1 },
	{ false, "1f", 16, 31, 0, 2 },
	{ false, "0x1f", 0, 31, 0, 4 },
	{ true, "-5", 10, -5, 0, 2 },
	{ true, "-", 10, -1, ERANGE, -1 },
	{ true, "-x", 10, -1, ERANGE, -1 },
	{ true, "--5", 10, -1, ERANGE, -1 },
	{ true, "+5", 10, -1, ERANGE, -1 },
	{ true, "12,", 10, 12, EINVAL, 2 },
	{ true, "-2147483648", 10, INT32_MIN, 0, 11 },
	{ true, "2147483647", 10, INT32_MAX, 0, 10 },
	// Out of 32-bit range: ERANGE and the clamped value as on the target.
	{ true, "2147483648", 10, INT32_MAX, ERANGE, 10 },
	{ true, "4294967297", 10, INT32_MAX, ERANGE, 10 },
	{ true, "-2147483649", 10, INT32_MIN, ERANGE, 11 },
	{ true, "4294967297x", 10, -1, ERANGE, -1 },
};

TEST(Numbers, QuietParsers)
{
	for (const quiet_case &c : quiet) {
		SCOPED_TRACE(c.text);
		char *end = nullptr;
		// A value no row expects, so rows with err 0 prove that the parser clears errno itself.
		errno = 12345;
		// Each branch is widened separately; a common unsigned type could turn a signed -1 into a
		// large positive number.
		int64_t value = c.is_signed ? (int64_t)px_strtol(c.text, &end, c.base)
			: (int64_t)px_strtoul(c.text, &end, c.base);
		EXPECT_EQ(value, c.value);
		EXPECT_EQ(errno, c.err);
		if (c.end_offset >= 0) {
			EXPECT_EQ(end - c.text, c.end_offset);
		}
	}
	errno = 0;
	// A null end pointer is accepted, and 77 in octal is 7 * 8 + 7 = 63.
	EXPECT_EQ(px_strtoul("77", nullptr, 8), 63u);
	EXPECT_EQ(errno, 0);
}

} // namespace
