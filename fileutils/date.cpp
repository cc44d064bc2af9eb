// date: show the time in a chosen format, parse a given time, set the clock.
#include "fileutils/date.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/xfuncs.h"

namespace {

constexpr const char date_options[] = "Rs:ud:r:I::D:";
constexpr const char date_rules[] = "?:d--s:s--d:R--I:I--R";

constexpr uint32_t DATE_OPT_RFC2822 = opt_bit(date_options, 'R');
constexpr uint32_t DATE_OPT_SET = opt_bit(date_options, 's');
constexpr uint32_t DATE_OPT_UTC = opt_bit(date_options, 'u');
constexpr uint32_t DATE_OPT_ISO8601 = opt_bit(date_options, 'I');
constexpr uint32_t DATE_OPT_STR2DT = opt_bit(date_options, 'D');

// The output never grows beyond this; a longer result is an error.
enum { DATE_MAX_OUTPUT = 200 };

int date_set_system_clock(time_t when)
{
	struct timespec ts = {when, 0};
	return clock_settime(CLOCK_REALTIME, &ts);
}

void put_utc_zone()
{
	static char tz_utc[] = "TZ=UTC0";
	if (putenv(tz_utc) != 0)
		px_error_msg_and_die("%s", px_msg_memory_exhausted);
	tzset();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
[[noreturn]] void invalid_date(const char *text)
{
	px_error_msg_and_die(px_msg_invalid_date, text);
}

// The format is the user's; strftime takes it as data, not as printf input.
size_t format_time(char *buf, size_t size, const char *format, const struct tm *tm)
{
	return strftime(buf, size, format, tm);
}
#pragma GCC diagnostic pop

// Fields are limited to nine digits so that no conversion can overflow an int.
bool parse_compact(const char *text, struct tm *tm)
{
	int year = 0;
	int fields = sscanf(text, "%2d%2d%2d%2d%9d", &tm->tm_mon, &tm->tm_mday,
		&tm->tm_hour, &tm->tm_min, &year);
	if (fields < 4 || fields > 5)
		return false;
	const char *dot = strchr(text, '.');
	if (dot && sscanf(dot + 1, "%2d", &tm->tm_sec) != 1)
		return false;
	if (fields == 5)
		tm->tm_year = year >= 1900 ? year - 1900 : year;
	tm->tm_mon--;
	return true;
}

// The forms are tried in order and the first that reads all its fields wins.
// Each form fills the tail of (year, month, day, hour, minute, second).
bool parse_with_colon(const char *text, struct tm *tm)
{
	int v[6] = {0, 0, 0, 0, 0, 0};
	int first;
	if (sscanf(text, "%9d:%9d:%9d", &v[3], &v[4], &v[5]) == 3
			|| sscanf(text, "%9d:%9d", &v[3], &v[4]) == 2)
		first = 3;
	else if (sscanf(text, "%9d.%9d-%9d:%9d:%9d", &v[1], &v[2], &v[3], &v[4], &v[5]) == 5
			|| sscanf(text, "%9d.%9d-%9d:%9d", &v[1], &v[2], &v[3], &v[4]) == 4)
		first = 1;
	else if (sscanf(text, "%9d.%9d.%9d-%9d:%9d:%9d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6
			|| sscanf(text, "%9d.%9d.%9d-%9d:%9d", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5)
		first = 0;
	else
		return false;
	if (first == 0)
		tm->tm_year = v[0] - 1900;
	if (first <= 1) {
		tm->tm_mon = v[1] - 1;
		tm->tm_mday = v[2];
	}
	tm->tm_hour = v[3];
	tm->tm_min = v[4];
	tm->tm_sec = v[5];
	return true;
}

// strptime must take the whole text: a half-read time would be shown, or set
// on the clock, as if it were what the user asked for.
bool parse_with_format(const char *text, const char *format, struct tm *tm)
{
	const char *end = strptime(text, format, tm);
	if (!end)
		return false;
	while (isspace((unsigned char)*end))
		end++;
	return *end == '\0';
}

const char *const iso_precisions[] = {"date", "hours", "minutes", "seconds", nullptr};

const char *choose_format(uint32_t opts, const char *iso_arg)
{
	bool utc = opts & DATE_OPT_UTC;
	if (opts & DATE_OPT_RFC2822)
		return utc ? "%a, %d %b %Y %H:%M:%S %Z" : "%a, %d %b %Y %H:%M:%S %z";
	if (opts & DATE_OPT_ISO8601) {
		int precision = iso_arg ? index_in_str_array(iso_precisions, iso_arg) : 0;
		static const char *const local_formats[] = {
			"%Y-%m-%d", "%Y-%m-%dT%H%z", "%Y-%m-%dT%H:%M%z", "%Y-%m-%dT%H:%M:%S%z"};
		static const char *const utc_formats[] = {
			"%Y-%m-%d", "%Y-%m-%dT%H%Z", "%Y-%m-%dT%H:%M%Z", "%Y-%m-%dT%H:%M:%S%Z"};
		if (precision < 0)
			px_show_usage();
		return utc ? utc_formats[precision] : local_formats[precision];
	}
	return "%a %b %e %H:%M:%S %Z %Y";
}

} // namespace

int (*date_set_clock)(time_t when) = date_set_system_clock;

int date_main(int argc, char **argv)
{
	char *date_text = nullptr;
	char *reference = nullptr;
	char *iso_arg = nullptr;
	char *parse_format = nullptr;
	opt_complementary = date_rules;
	uint32_t opts = getopt32(argc, argv, date_options, &date_text, &date_text,
		&reference, &iso_arg, &parse_format);
	argv += optind;
	if (opts & DATE_OPT_UTC)
		put_utc_zone();

	const char *format = nullptr;
	bool set_clock = opts & DATE_OPT_SET;
	if (argv[0] && argv[0][0] == '+') {
		format = argv[0] + 1;
	} else if (!date_text && argv[0]) {
		date_text = argv[0];
		set_clock = true;
	}

	time_t when;
	if (reference) {
		struct stat st;
		xstat(reference, &st);
		when = st.st_mtime;
	} else {
		time(&when);
	}
	struct tm tm_buf;
	struct tm *tm = localtime_r(&when, &tm_buf);
	if (!tm)
		px_error_msg_and_die("time %lld is out of range", (long long)when);

	if (date_text) {
		tm->tm_sec = tm->tm_min = tm->tm_hour = 0;
		bool ok;
		if (opts & DATE_OPT_STR2DT)
			ok = parse_with_format(date_text, parse_format, tm);
		else if (!strchr(date_text, ':'))
			ok = parse_compact(date_text, tm);
		else
			ok = parse_with_colon(date_text, tm);
		if (!ok)
			invalid_date(date_text);
		tm->tm_isdst = -1;
		// Only -1 is mktime's failure: times before 1970 are negative too.
		when = mktime(tm);
		if (when == (time_t)-1)
			invalid_date(date_text);
		if (opts & DATE_OPT_UTC)
			put_utc_zone();
		if (set_clock && date_set_clock(when) != 0)
			px_perror_msg("cannot set date");
	}

	if (!format)
		format = choose_format(opts, iso_arg);
	else if (strncmp(format, "%f", 2) == 0)
		format = "%Y.%m.%d-%H:%M:%S";

	char *out = px_common_bufsiz1;
	out[0] = '\0';
	if (format[0] && format_time(out, DATE_MAX_OUTPUT, format, tm) == 0) {
		// Zero means either an empty result or one that did not fit: only a
		// larger buffer tells them apart.
		std::string probe(4096, '\0');
		if (format_time(probe.data(), probe.size(), format, tm) != 0)
			px_error_msg_and_die("date text longer than %d bytes", DATE_MAX_OUTPUT - 1);
	}
	puts(out);
	fflush_stdout_and_exit(EXIT_SUCCESS);
}
