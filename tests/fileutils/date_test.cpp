// date: output formats, the time forms it reads, and setting the clock
// (through a recorder: the host's clock is never set).
#include <gtest/gtest.h>

#include "core/applets.h"
#include "fileutils/date.h"
#include "lib/options.h"
#include "tests/support/fileutils_fs.h"

namespace {

// 2012-06-20 18:08:25 UTC
const time_t reference_time = 1340215705;

// Members are initialised in declaration order, so dir must stay above file, whose path is built
// from it. Passing the file to -r makes date show a fixed time instead of reading the clock.
struct date_fixture {
	fu_temp_dir dir;
	std::string file = dir / "ref";
	date_fixture()
	{
		// The write comes first, because writing after fu_set_time would move the modification
		// time to now.
		px_write_file(file, "");
		fu_set_time(file, reference_time);
	}
};

// The assignment replaces the environment from fu_options as a whole. The C locale keeps day and
// month names in English, as the expected texts have them.
run_options date_options(const char *tz)
{
	run_options o = fu_options();
	o.env = {std::string("TZ=") + tz, "LC_ALL=C"};
	return o;
}

// When TZ names a missing zone file the C library quietly falls back to UTC, so tests ask here
// first and skip the zone rather than compare against wrong hours.
bool have_zone(const char *zone)
{
	return access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK) == 0;
}

TEST(Date, FormatsAgreeWithGnuDate)
{
	date_fixture f;
	const std::vector<std::vector<std::string>> cases = {
		{},
		{"-u"},
		{"-R"},
		{"+%Y-%m-%d %H:%M:%S"},
		{"+%s"},
		{"+%a %A %b %B %d %e %j %U %w %y %Z %z %%"},
		{"-u", "+%H:%M %Z"},
		{"+"},
	};
	for (const char *tz : {"UTC0", "Europe/Berlin", "America/New_York"}) {
		// UTC0 is a POSIX TZ string that carries its own offset and needs no zone file, so it has
		// to bypass have_zone, which looks for a file of that name.
		if (strcmp(tz, "UTC0") != 0 && !have_zone(tz))
			continue;
		for (const auto &args : cases) {
			std::vector<std::string> argv{"date", "-r", f.file};
			argv.insert(argv.end(), args.begin(), args.end());
			run_result r = px_run(argv, date_options(tz));
			std::string label = std::string(tz) + " " + ::testing::PrintToString(args);
			EXPECT_EQ(r.status, 0) << label << r.err;
			EXPECT_EQ(r.err, "") << label;
			// The peer gets the same argv, zone and file and differs only in its executable, so
			// the two outputs can be compared byte for byte.
			run_options peer = date_options(tz);
			peer.exe = "/bin/date";
			EXPECT_EQ(r.out, px_run(argv, peer).out) << label;
		}
	}
}

// The out text is the whole of stdout, newline included, for a run with -r on the reference file.
struct output_case {
	std::vector<std::string> args;
	const char *tz;
	const char *out;
};

// The forms this date defines itself.
const output_case own_outputs[] = {
	{{}, "UTC0", "Wed Jun 20 18:08:25 UTC 2012\n"},
	{{"-I"}, "UTC0", "2012-06-20\n"},
	{{"-Idate"}, "UTC0", "2012-06-20\n"},
	{{"-Ihours"}, "UTC0", "2012-06-20T18+0000\n"},
	{{"-Iminutes"}, "UTC0", "2012-06-20T18:08+0000\n"},
	{{"-Iseconds"}, "UTC0", "2012-06-20T18:08:25+0000\n"},
	{{"-u", "-Iseconds"}, "UTC0", "2012-06-20T18:08:25UTC\n"},
	{{"-u", "-R"}, "UTC0", "Wed, 20 Jun 2012 18:08:25 UTC\n"},
	{{"-Iseconds"}, "Europe/Berlin", "2012-06-20T20:08:25+0200\n"},
	{{"-u", "-Iseconds"}, "Europe/Berlin", "2012-06-20T18:08:25UTC\n"},
	{{"+%f"}, "UTC0", "2012.06.20-18:08:25\n"},
	{{"+%f and the rest is dropped"}, "UTC0", "2012.06.20-18:08:25\n"},
	{{"+"}, "UTC0", "\n"},
	{{"+%Y", "+%m"}, "UTC0", "2012\n"},
};

TEST(Date, OwnOutputForms)
{
	date_fixture f;
	// Berlin is two hours ahead of UTC in June, so 18:08:25 shows as 20:08:25+0200, while -u
	// brings back 18:08:25 and ends in UTC instead of an offset. The last row pins that a second
	// format word is ignored: +%Y +%m prints just 2012.
	for (const output_case &c : own_outputs) {
		if (strcmp(c.tz, "UTC0") != 0 && !have_zone(c.tz))
			continue;
		std::vector<std::string> argv{"date", "-r", f.file};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_result r = px_run(argv, date_options(c.tz));
		std::string label = std::string(c.tz) + " " + ::testing::PrintToString(c.args);
		EXPECT_EQ(r.out, c.out) << label;
		EXPECT_EQ(r.status, 0) << label << r.err;
	}
}

// Fields the text leaves out come from the reference date or become zero: 12:30 keeps 2012-06-20
// and clears the seconds, and 07.04-09:10 keeps the year 2012. In the all-digit form the year
// comes last, so 0101120012 ends in the two-digit year 12 and means 1912, while 010112002012 gives
// 2012 in full.
struct shown_case {
	std::vector<std::string> args;
	const char *out; // with -r reference and TZ=UTC0
};

// -d reads a time into the broken-down reference time and shows it.
const shown_case shown_times[] = {
	{{"-d", "12:30"}, "2012-06-20 12:30:00\n"},
	{{"-d", "12:30:45"}, "2012-06-20 12:30:45\n"},
	{{"-d", "2012.06.21-18:08"}, "2012-06-21 18:08:00\n"},
	{{"-d", "1999.12.31-23:59:59"}, "1999-12-31 23:59:59\n"},
	{{"-d", "07.04-09:10"}, "2012-07-04 09:10:00\n"},
	{{"-d", "07.04-09:10:11"}, "2012-07-04 09:10:11\n"},
	{{"-d", "01011200"}, "2012-01-01 12:00:00\n"},
	{{"-d", "0101120012"}, "1912-01-01 12:00:00\n"},
	{{"-d", "010112002012"}, "2012-01-01 12:00:00\n"},
	{{"-d", "010112001999"}, "1999-01-01 12:00:00\n"},
	{{"-d", "01011200.30"}, "2012-01-01 12:00:30\n"},
	{{"-D", "%Y-%m-%d %H:%M", "-d", "2012-02-29 07:05"}, "2012-02-29 07:05:00\n"},
	{{"-D", "%d/%m", "-d", "03/04"}, "2012-04-03 00:00:00\n"},
};

TEST(Date, ReadsItsTimeForms)
{
	date_fixture f;
	for (const shown_case &c : shown_times) {
		std::vector<std::string> argv{"date", "-r", f.file};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		// This format shows all six fields, so one kept from the reference is as visible as one
		// that was read.
		argv.push_back("+%Y-%m-%d %H:%M:%S");
		run_result r = px_run(argv, date_options("UTC0"));
		std::string label = ::testing::PrintToString(c.args);
		EXPECT_EQ(r.out, c.out) << label;
		EXPECT_EQ(r.status, 0) << label << r.err;
	}
}

// The reference time lies in summer, so its daylight saving flag must not be carried over to the
// time read by -d. Noon on 1 July is 10:00 UTC, 1341136800. Noon on 1 January is 11:00 UTC,
// 1325415600; with the summer flag kept it would come out an hour early, as 11:00 CET.
TEST(Date, DaylightSavingIsTheSystemsChoice)
{
	if (!have_zone("Europe/Berlin"))
		GTEST_SKIP() << "no tzdata";
	date_fixture f;
	run_result summer = px_run({"date", "-r", f.file, "-d", "2012.07.01-12:00", "+%H:%M %Z %s"},
		date_options("Europe/Berlin"));
	EXPECT_EQ(summer.out, "12:00 CEST 1341136800\n");
	run_result winter = px_run({"date", "-r", f.file, "-d", "2012.01.01-12:00", "+%H:%M %Z %s"},
		date_options("Europe/Berlin"));
	EXPECT_EQ(winter.out, "12:00 CET 1325415600\n");
}

// Both a text too short for its -D format (2012-06) and one with words left over after it
// (2012-06-20 junk) have to be refused.
TEST(Date, InvalidTimesAreErrors)
{
	const std::vector<std::vector<std::string>> cases = {
		{"-d", "xx"},
		{"-d", "123"},
		{"-d", "25"},
		{"-d", "01011200.x"},
		{"-d", "a:b"},
		{"-D", "%Y-%m-%d", "-d", "2012-06"},
		{"-D", "%Y-%m-%d", "-d", "2012-06-20 junk"},
		{"-D", "%H:%M", "-d", "nonsense"},
	};
	for (const auto &args : cases) {
		std::vector<std::string> argv{"date"};
		argv.insert(argv.end(), args.begin(), args.end());
		run_result r = px_run(argv, date_options("UTC0"));
		// The message quotes the last argument, so each case must end with the bad time text.
		EXPECT_EQ(r.err, "date: invalid date '" + args.back() + "'\n")
			<< ::testing::PrintToString(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
	}
}

TEST(Date, ResultLongerThanTheBufferIsAnError)
{
	date_fixture f;
	// The limit leaves out the newline: 199 characters pass and are followed by one, while 200 are
	// refused without any partial output.
	std::string fits = "+" + std::string(199, 'x');
	run_result r = px_run({"date", "-r", f.file, fits}, date_options("UTC0"));
	EXPECT_EQ(r.out, std::string(199, 'x') + "\n");
	EXPECT_EQ(r.status, 0);

	r = px_run({"date", "-r", f.file, "+" + std::string(200, 'x')}, date_options("UTC0"));
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "date: date text longer than 199 bytes\n");
	EXPECT_EQ(r.status, 1);

	// The limit applies to the result and not to the format: 60 times %Y is just 120 bytes of
	// format, but expands to 240 bytes of text.
	std::string many;
	for (int i = 0; i < 60; i++)
		many += "%Y";
	r = px_run({"date", "-r", f.file, "+" + many}, date_options("UTC0"));
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 1);
}

TEST(Date, UsageAndFileErrors)
{
	date_fixture f;
	// -R with -I is refused in either order, and so is -d together with -s, although each time
	// text here would be the same. No case may leave anything on stdout.
	for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
			{"date", "-R", "-I"}, {"date", "-I", "-R"}, {"date", "-d", "1:2", "-s", "1:2"},
			{"date", "-Ifoo"}, {"date", "-x"}}) {
		run_result r = px_run(argv, date_options("UTC0"));
		EXPECT_TRUE(fu_is_usage(r)) << ::testing::PrintToString(argv) << r.err;
		EXPECT_EQ(r.out, "");
	}
	run_result r = px_run({"date", "-r", f.dir / "missing"}, date_options("UTC0"));
	// The / operator binds tighter than +, so the path is joined before the message is put
	// together.
	EXPECT_EQ(r.err, "date: can't stat '" + f.dir / "missing" + "': No such file or directory\n");
	EXPECT_EQ(r.status, 1);
}

// tmpfs keeps any 64-bit time; the C library cannot break such a time down.
TEST(Date, ReferenceTimeOutOfRange)
{
	std::string path = fu_make_far_future_file("date");
	if (path.empty())
		GTEST_SKIP() << "no file system here keeps such a time";
	run_result r = px_run({"date", "-r", path}, date_options("UTC0"));
	// No fu_temp_dir is held here, so the test removes the file itself.
	unlink(path.c_str());
	// 100000000000000000 seconds are over three billion years, more than the int in tm_year can
	// hold, so the C library returns a null pointer instead of a struct tm. A zero signal shows
	// that date did not crash on it.
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	// With a 32-bit time_t (the target's C library) stat already refuses
	// the file.
	if (sizeof(time_t) < 8)
		EXPECT_EQ(r.err, "date: can't stat '" + path + "': Value too large for defined data type\n");
	else
		EXPECT_EQ(r.err, "date: time 100000000000000000 is out of range\n");
}

// --- Setting the clock, through the recorder in a child process. ---

int recorder_errno;

// Takes the place of the real call behind date_set_clock. It writes its line before it looks at
// recorder_errno, so a refused attempt is recorded too, and then fails as a system call does, with
// -1 and errno set.
int record_clock(time_t when)
{
	fprintf(stderr, "[set %lld]\n", (long long)when);
	if (recorder_errno) {
		errno = recorder_errno;
		return -1;
	}
	return 0;
}

// Calls date_main directly, since the recorder can only be put in place within the same process.
// The child keeps the changed globals, the TZ setting and the exit away from the test program. A
// nonzero fail_errno makes the recorder refuse with that error.
fu_child_result run_date_in_child(std::vector<std::string> args, const char *tz, int fail_errno = 0)
{
	return fu_in_child([&] {
		recorder_errno = fail_errno;
		date_set_clock = record_clock;
		setenv("TZ", tz, 1);
		// localtime_r need not look at TZ again by itself, so the new zone is put into effect
		// here.
		tzset();
		args.insert(args.begin(), "date");
		// The pointers lead into the strings of args, so they are taken after the insert, which
		// moves those strings, and args must not change from here on.
		std::vector<char *> argv;
		for (std::string &s : args)
			argv.push_back(s.data());
		// The closing null is expected by getopt and is not counted, which is why argc below comes
		// from args and not from argv.
		argv.push_back(nullptr);
		applet_name = "date";
		current_applet = find_applet_by_name("date");
		// Zero rather than one makes getopt start afresh, dropping any scan state inherited from
		// the parent.
		optind = 0;
		exit(date_main((int)args.size(), argv.data()));
	});
}

// struct tm counts years from 1900 and months from 0, so June 2012 is stored as 112 and 5. timegm
// ignores TZ, so the result does not depend on the zone the tests run in.
long long utc(int year, int mon, int day, int hour, int min, int sec)
{
	struct tm tm{};
	tm.tm_year = year - 1900;
	tm.tm_mon = mon - 1;
	tm.tm_mday = day;
	tm.tm_hour = hour;
	tm.tm_min = min;
	tm.tm_sec = sec;
	return (long long)timegm(&tm);
}

// Digit forms without a year take the current one when the clock is set, so the expected value has
// to follow the calendar. UTC matches the UTC0 zone of the tests that use it.
int this_year()
{
	time_t now = time(nullptr);
	struct tm tm;
	gmtime_r(&now, &tm);
	return tm.tm_year + 1900;
}

// Has to match the format written by record_clock.
std::string set_line(long long when)
{
	return "[set " + std::to_string(when) + "]\n";
}

// Each case checks two things: the recorder's line on stderr gives the time passed to the clock,
// and stdout must show that same time, although the recorder has left the clock as it was. The
// 1912 case also covers a time before 1970, which is a negative number.
TEST(DateSet, SetsWhatTheTimeSays)
{
	int year = this_year();
	struct set_case {
		std::vector<std::string> args;
		long long when;
	};
	const set_case cases[] = {
		{{"01011200"}, utc(year, 1, 1, 12, 0, 0)},
		{{"-s", "01011200"}, utc(year, 1, 1, 12, 0, 0)},
		{{"0101120012"}, utc(1912, 1, 1, 12, 0, 0)},
		{{"010112002012"}, utc(2012, 1, 1, 12, 0, 0)},
		{{"01011200.30"}, utc(year, 1, 1, 12, 0, 30)},
		{{"-s", "2012.06.20-18:08:30"}, utc(2012, 6, 20, 18, 8, 30)},
		{{"-D", "%Y-%m-%d %H:%M", "-s", "2012-06-20 18:08"}, utc(2012, 6, 20, 18, 8, 0)},
		// The argument of -I must be attached: a separate word is a TIME.
		{{"-I", "010112002012"}, utc(2012, 1, 1, 12, 0, 0)},
		// Only the first argument counts: a format after a TIME is ignored.
		{{"010112002012", "+%Y"}, utc(2012, 1, 1, 12, 0, 0)},
	};
	for (const set_case &c : cases) {
		fu_child_result r = run_date_in_child(c.args, "UTC0");
		std::string label = ::testing::PrintToString(c.args);
		EXPECT_EQ(r.err, set_line(c.when)) << label;
		EXPECT_EQ(r.status, 0) << label;
		time_t t = (time_t)c.when;
		struct tm tm;
		gmtime_r(&t, &tm);
		char expected[64];
		// The expected text is rebuilt from the same number, as the year of some cases is not
		// known beforehand. The -I case prints the date alone, the others the default form.
		strftime(expected, sizeof expected,
			c.args[0] == "-I" ? "%Y-%m-%d\n" : "%a %b %e %H:%M:%S UTC %Y\n", &tm);
		EXPECT_EQ(r.out, expected) << label;
	}
}

TEST(DateSet, UtcOptionOverridesTheZone)
{
	if (!have_zone("Europe/Berlin"))
		GTEST_SKIP() << "no tzdata";
	// Berlin is at +0200 in June, so 18:08 read as local time is 16:08 UTC. With -u the same text
	// means 18:08 UTC.
	fu_child_result local = run_date_in_child({"-s", "2012.06.20-18:08"}, "Europe/Berlin");
	EXPECT_EQ(local.err, set_line(utc(2012, 6, 20, 16, 8, 0)));
	fu_child_result r = run_date_in_child({"-u", "-s", "2012.06.20-18:08"}, "Europe/Berlin");
	EXPECT_EQ(r.err, set_line(utc(2012, 6, 20, 18, 8, 0)));
	EXPECT_EQ(r.out, "Wed Jun 20 18:08:00 UTC 2012\n");
}

TEST(DateSet, ShowingNeverSets)
{
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
			{"-d", "01011200"}, {"-d", "12:00", "01011200"}, {"+%Y"}, {}}) {
		// The recorder would write to stderr on any call, so an empty stderr proves that the clock
		// was not touched. With -d given, even a further TIME word sets nothing.
		fu_child_result r = run_date_in_child(args, "UTC0");
		EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
		EXPECT_EQ(r.status, 0);
	}
}

TEST(DateSet, UnparsableTimeSetsNothing)
{
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
			{"-s", "tomorrow"}, {"0101"}, {"-D", "%Y-%m-%d", "-s", "2012-06"},
			{"-D", "%H:%M", "-s", "12:30 and more"}}) {
		fu_child_result r = run_date_in_child(args, "UTC0");
		// An exact match also rules out a recorder line before the message, so the text was
		// refused before any attempt to set the clock.
		EXPECT_EQ(r.err, "date: invalid date '" + args.back() + "'\n")
			<< ::testing::PrintToString(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
	}
}

TEST(DateSet, RefusedSetWarnsAndStillPrints)
{
	// The order of the two lines shows that the call was tried and then refused. The time printed
	// is the one asked for, not the clock's, and the refusal does not change the exit status.
	fu_child_result r = run_date_in_child({"-s", "010112002012"}, "UTC0", EPERM);
	EXPECT_EQ(r.err, set_line(utc(2012, 1, 1, 12, 0, 0))
		+ "date: cannot set date: Operation not permitted\n");
	EXPECT_EQ(r.out, "Sun Jan  1 12:00:00 UTC 2012\n");
	EXPECT_EQ(r.status, 0);
}

// The real system call, made without the right to change the clock.
TEST(DateSet, RealCallWithoutPrivilegeWarns)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to run as nobody";
	run_options o = date_options("UTC0");
	o.as_user = "nobody";
	// This runs the program itself through px_run, so no recorder is in place and the refusal
	// comes from the kernel.
	run_result r = px_run({"date", "-s", "010112002012"}, o);
	EXPECT_EQ(r.err, "date: cannot set date: Operation not permitted\n");
	EXPECT_EQ(r.out, "Sun Jan  1 12:00:00 UTC 2012\n");
	EXPECT_EQ(r.status, 0);
}

// The real system call and its argument, seen by strace, which answers in
// its place; the program runs as nobody, so even a strace that did not
// intercept could not change the clock.
TEST(DateSet, RealCallCarriesTheTime)
{
	if (!px_is_root() || access("/usr/bin/strace", X_OK) != 0)
		GTEST_SKIP() << "needs root and strace";
	fu_temp_dir dir;
	std::string trace = dir / "trace";
	run_options o = date_options("UTC0");
	o.exe = "/usr/bin/strace";
	// Under emulation strace sees the emulator's calls, which carry the
	// program's own.
	o.wrapper = px_binfmt_wrapper();
	// The -qq option and the trace file keep strace's own words off stderr, which must stay empty.
	// Both calls are named because a C library may set the clock through either one, and retval=0
	// makes strace skip the call and report success.
	run_result r = px_run({"strace", "-qq", "-u", "nobody", "-o", trace,
		"-e", "trace=clock_settime,settimeofday",
		"-e", "inject=clock_settime,settimeofday:retval=0",
		px_binary(), "date", "-s", "2012.06.20-18:08:30"}, o);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "Wed Jun 20 18:08:30 UTC 2012\n");
	std::string log = px_read_file(trace);
	// 18:08:30 is five seconds after the reference time, so the log must hold tv_sec=1340215710.
	EXPECT_NE(log.find("tv_sec=" + std::to_string(utc(2012, 6, 20, 18, 8, 30))), std::string::npos)
		<< log;
	// strace adds this mark to a call it has answered itself, so it shows that the kernel did not
	// carry out the call.
	EXPECT_NE(log.find("(INJECTED)"), std::string::npos) << log;
}

} // namespace
