// ls: list files and directories, in columns, one per line or in long form.
// Every option only adds bits to one display-format word; the printer walks
// that word field by field.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <span>
#include <vector>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/process.h"
#include "lib/xfuncs.h"
#include "lib/forever.h"

namespace {

// Mostly single-bit flags, with two packed fields: the style in bits 21 and 22 and the sort key in
// bits 28 to 30. Compare those only under their masks. LS_STYLE_SINGLE is 3 in its field, so a
// bare & with it would also hit columns (1) and long (2). A style of zero means none was asked
// for, which build_format settles.
enum : uint32_t {
	LS_INODE = 1u << 0,
	LS_BLOCKS = 1u << 1,
	LS_MODE = 1u << 2,
	LS_NLINKS = 1u << 3,
	LS_OWNER_NAMES = 1u << 4,
	LS_OWNER_IDS = 1u << 5,
	LS_SIZE = 1u << 7,
	LS_DATE = 1u << 9,
	LS_FULL_TIME = 1u << 10,
	LS_NAME = 1u << 11,
	LS_LINK_TARGET = 1u << 12,
	LS_TYPE_CHAR = 1u << 13,
	LS_EXEC_CHAR = 1u << 14,
	LS_DIR_HEADERS = 1u << 15,
	LS_HIDDEN = 1u << 16,
	LS_DOT_ENTRIES = 1u << 17,
	LS_DIRS_AS_FILES = 1u << 18,
	LS_RECURSIVE = 1u << 19,
	LS_ACROSS = 1u << 20,
	LS_STYLE_COLUMNS = 1u << 21,
	LS_STYLE_LONG = 2u << 21,
	LS_STYLE_SINGLE = 3u << 21,
	LS_STYLE_MASK = 3u << 21,
	LS_CTIME = 1u << 23,
	LS_ATIME = 1u << 24,
	LS_FOLLOW_LINKS = 1u << 25,
	LS_SORT_REVERSE = 1u << 27,
	LS_SORT_MASK = 7u << 28,
	// The bits that -x clears: from the directory headers to the across bit.
	LS_ACROSS_GROUP = LS_DIR_HEADERS | LS_HIDDEN | LS_DOT_ENTRIES | LS_DIRS_AS_FILES
		| LS_RECURSIVE | LS_ACROSS,
};

// The key must stay within 0 to 7 to fit LS_SORT_MASK: SORT_MTIME (4) becomes 4 << 28, and
// compare_entries shifts it back down.
constexpr uint32_t ls_sort(uint32_t key)
{
	return key << 28;
}

// SORT_NAME has to be zero, so that a format word without sort bits means order by name.
enum { SORT_NAME, SORT_SIZE, SORT_ATIME, SORT_CTIME, SORT_MTIME, SORT_VERSION, SORT_EXTENSION };

constexpr const char ls_options[] = "Cadil1gnsxAkcetuSXrvFpLR";
constexpr uint32_t LS_OPT_COLOR = opt_bit_long(ls_options, 0);

// The format bits each option adds, in the order of ls_options: a later
// option's style, sort key or time field replaces an earlier one's.
struct ls_option_format {
	uint32_t option;
	uint32_t format;
};

// "Later" means later in this table, not on the command line, since the options arrive as a set of
// bits: -1 -C and -C -1 both end in the single style. Moving a row therefore changes which option
// wins. Rows with zero bits change nothing in the format.
constexpr ls_option_format ls_option_formats[] = {
	{opt_bit(ls_options, 'C'), LS_STYLE_COLUMNS | LS_NAME},
	{opt_bit(ls_options, 'a'), LS_HIDDEN | LS_DOT_ENTRIES},
	{opt_bit(ls_options, 'd'), LS_DIRS_AS_FILES},
	{opt_bit(ls_options, 'i'), LS_INODE},
	{opt_bit(ls_options, 'l'), LS_STYLE_LONG | LS_MODE | LS_NLINKS | LS_OWNER_NAMES | LS_SIZE
		| LS_DATE | LS_NAME | LS_LINK_TARGET},
	{opt_bit(ls_options, '1'), LS_STYLE_SINGLE | LS_NAME},
	{opt_bit(ls_options, 'g'), 0},
	{opt_bit(ls_options, 'n'), LS_OWNER_IDS},
	{opt_bit(ls_options, 's'), LS_BLOCKS},
	{opt_bit(ls_options, 'x'), LS_ACROSS},
	{opt_bit(ls_options, 'A'), LS_HIDDEN},
	{opt_bit(ls_options, 'k'), 0},
	{opt_bit(ls_options, 'c'), LS_CTIME | ls_sort(SORT_CTIME)},
	{opt_bit(ls_options, 'e'), LS_FULL_TIME},
	{opt_bit(ls_options, 't'), ls_sort(SORT_MTIME)},
	{opt_bit(ls_options, 'u'), LS_ATIME | ls_sort(SORT_ATIME)},
	{opt_bit(ls_options, 'S'), ls_sort(SORT_SIZE)},
	{opt_bit(ls_options, 'X'), ls_sort(SORT_EXTENSION)},
	{opt_bit(ls_options, 'r'), LS_SORT_REVERSE},
	{opt_bit(ls_options, 'v'), ls_sort(SORT_VERSION)},
	{opt_bit(ls_options, 'F'), LS_TYPE_CHAR | LS_EXEC_CHAR},
	{opt_bit(ls_options, 'p'), LS_TYPE_CHAR},
	{opt_bit(ls_options, 'L'), LS_FOLLOW_LINKS},
	{opt_bit(ls_options, 'R'), LS_RECURSIVE},
};

const struct option ls_long_options[] = {
	{"color", optional_argument, nullptr, 0xff},
	{nullptr, 0, nullptr, 0},
};

enum {
	TERMINAL_WIDTH = 80,
	// Seconds: older than about half a year, or more than a quarter hour
	// ahead, shows the year instead of the time of day.
	RECENT_PAST = 15767999,
	RECENT_FUTURE = 899,
};

// Entries are copied bitwise by qsort and xrealloc, so the members must stay plain data. For
// something read from a directory, name points into the tail of path and is valid only as long as
// path is.
struct ls_entry {
	const char *name; // as printed
	char *path;       // for examining the file
	// True when path is a heap block that entry_list must free; false for command-line arguments,
	// whose path is the argument itself.
	bool own_path;
	// All zero when entries_need_status let list_directory skip the examination.
	struct stat st;
};

// ls_main sets these before anything is examined or printed, and the helpers below read them
// instead of taking parameters.
uint32_t ls_format;
bool ls_color;
// Taken once, so that every entry is judged recent or old against the same moment.
time_t ls_now;
int ls_status;
// The directories being listed, outermost first: a directory met again below
// itself (only possible through followed links) is not entered twice.
using ancestor_list = std::vector<std::pair<dev_t, ino_t>>;
PX_FOREVER(ancestor_list, ls_ancestors);

// Folds the option bits into one format word, then settles the combinations that the table alone
// cannot. arg_count is the number of names left after the options, so it is 0 for a plain ls,
// whose single listing gets no header for that reason.
uint32_t build_format(uint32_t opts, bool stdout_is_tty, int arg_count)
{
	uint32_t fmt = LS_NAME;
	for (const ls_option_format &o : ls_option_formats) {
		if (!(opts & o.option))
			continue;
		uint32_t bits = o.format;
		if (bits & LS_STYLE_MASK)
			fmt &= ~LS_STYLE_MASK;
		// Keys must be replaced, not ORed together: -t (4) followed by -S (1) would otherwise give
		// 5, which is SORT_VERSION.
		if (bits & LS_SORT_MASK)
			fmt &= ~LS_SORT_MASK;
		// Only bits from earlier rows are cleared; rows after -x, such as -A and -R, still add
		// theirs.
		if (bits & LS_ACROSS)
			fmt &= ~LS_ACROSS_GROUP;
		if (bits & (LS_CTIME | LS_ATIME))
			fmt &= ~(LS_CTIME | LS_ATIME);
		fmt |= bits;
	}
	if (fmt & LS_DIRS_AS_FILES)
		fmt &= ~LS_RECURSIVE;
	// A chosen time field also fixes the sort key, even over a later row: with -c -S the loop ends
	// on size and this puts ctime back.
	if (fmt & LS_CTIME)
		fmt = (fmt & ~LS_SORT_MASK) | ls_sort(SORT_CTIME);
	if (fmt & LS_ATIME)
		fmt = (fmt & ~LS_SORT_MASK) | ls_sort(SORT_ATIME);
	// Owners and the full time belong to the long form only. There, numeric ids displace the
	// names, so print_entry never prints both.
	if ((fmt & LS_STYLE_MASK) != LS_STYLE_LONG)
		fmt &= ~(LS_OWNER_NAMES | LS_OWNER_IDS | LS_FULL_TIME);
	else if (fmt & LS_OWNER_IDS)
		fmt &= ~LS_OWNER_NAMES;
	if (!(fmt & LS_STYLE_MASK))
		fmt |= stdout_is_tty ? LS_STYLE_COLUMNS : LS_STYLE_SINGLE;
	if (arg_count > 1)
		fmt |= LS_DIR_HEADERS;
	return fmt;
}

// Whether the entries of a directory must be examined: for a field, a sort
// key, a colour, a type character, the recursion, or the message about a
// link that -L cannot follow.  A plain list of names sorted by name needs
// no status of any entry.
bool entries_need_status()
{
	// LS_EXEC_CHAR can be left out because -F, the one option that sets it, sets LS_TYPE_CHAR too.
	// A new field that reads st must be added here, or it would print zeros.
	const uint32_t status_fields = LS_INODE | LS_BLOCKS | LS_MODE | LS_NLINKS | LS_OWNER_NAMES
		| LS_OWNER_IDS | LS_SIZE | LS_DATE | LS_FULL_TIME | LS_LINK_TARGET | LS_TYPE_CHAR
		| LS_RECURSIVE | LS_FOLLOW_LINKS;
	return (ls_format & status_fields) || (ls_format & LS_SORT_MASK) != ls_sort(SORT_NAME)
		|| ls_color;
}

// Follows links under -L, and for arguments in column style, so that a link to a directory named
// there is listed as that directory; in the long and single styles the link itself is shown. A
// failure is reported and recorded in ls_status, and the caller drops the entry and goes on.
bool examine(const char *path, struct stat *st, bool is_argument)
{
	bool follow = (ls_format & LS_FOLLOW_LINKS)
		|| (is_argument && (ls_format & LS_STYLE_MASK) == LS_STYLE_COLUMNS);
	if ((follow ? stat(path, st) : lstat(path, st)) == 0)
		return true;
	px_perror_msg("%s", path);
	ls_status = EXIT_FAILURE;
	return false;
}

// build_format leaves at most one of the two time bits set, so the order of the tests does not
// matter. The result refers into st and must not outlive it.
const struct timespec &shown_time(const struct stat &st)
{
	if (ls_format & LS_ATIME)
		return st.st_atim;
	if (ls_format & LS_CTIME)
		return st.st_ctim;
	return st.st_mtim;
}

// Newest first: the result is positive when a is the older one. Nanoseconds decide within the same
// second.
int compare_time(const struct timespec &a, const struct timespec &b)
{
	if (a.tv_sec != b.tv_sec)
		return a.tv_sec < b.tv_sec ? 1 : -1;
	if (a.tv_nsec != b.tv_nsec)
		return a.tv_nsec < b.tv_nsec ? 1 : -1;
	return 0;
}

// The qsort callback. Large sizes come first: 10 against 300 gives 1, which puts the 300 ahead.
// Sizes are compared, not subtracted, since a 64-bit difference need not fit an int.
int compare_entries(const void *va, const void *vb)
{
	const ls_entry *a = (const ls_entry *)va, *b = (const ls_entry *)vb;
	int result = 0;
	switch ((ls_format & LS_SORT_MASK) >> 28) {
	case SORT_SIZE:
		if (a->st.st_size != b->st.st_size)
			result = a->st.st_size < b->st.st_size ? 1 : -1;
		break;
	case SORT_ATIME:
		result = compare_time(a->st.st_atim, b->st.st_atim);
		break;
	case SORT_CTIME:
		result = compare_time(a->st.st_ctim, b->st.st_ctim);
		break;
	case SORT_MTIME:
		result = compare_time(a->st.st_mtim, b->st.st_mtim);
		break;
	default:
		break;
	}
	// Equal keys fall back to the byte order of the names. The reversal comes after this, so -r
	// turns the order of ties round as well.
	if (result == 0)
		result = strcmp(a->name, b->name);
	return (ls_format & LS_SORT_REVERSE) ? -result : result;
}

void sort_entries(std::span<ls_entry> entries)
{
	// An empty list may have a null data pointer, which must not reach qsort.
	if (entries.size() > 1)
		qsort(entries.data(), entries.size(), sizeof(ls_entry), compare_entries);
}

bool is_executable_file(mode_t mode)
{
	return S_ISREG(mode) && (mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

// Returns 0 for no character. With -p alone only directories are marked; the other marks need the
// bit that -F adds.
char type_indicator(mode_t mode)
{
	if (S_ISDIR(mode))
		return '/';
	if (!(ls_format & LS_EXEC_CHAR))
		return 0;
	if (is_executable_file(mode))
		return '*';
	if (S_ISFIFO(mode))
		return '|';
	if (S_ISSOCK(mode))
		return '=';
	if (S_ISLNK(mode))
		return '@';
	return 0;
}

// A directory comes out as ESC[1;34m, its name and ESC[0m. Nothing is returned: callers count the
// text's length themselves, so the escape codes never disturb the padding.
void print_colored(const char *text, mode_t mode)
{
	int attr = 0, color = 0;
	if (S_ISDIR(mode)) {
		attr = 1;
		color = 34;
	} else if (S_ISLNK(mode)) {
		attr = 1;
		color = 36;
	} else if (is_executable_file(mode)) {
		attr = 1;
		color = 32;
	} else if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode)) {
		attr = 1;
		color = 35;
	} else if (S_ISFIFO(mode)) {
		color = 35;
	}
	printf("\33[%d;%dm%s\33[0m", attr, color, text);
}

// The date columns, from the text that ctime would give.  A time that the C
// library cannot break down (tmpfs keeps any 64-bit value) shows its seconds.
void print_date(time_t when)
{
	struct tm tm;
	char text[64];
	if (!localtime_r(&when, &tm) || tm.tm_year > 9999 - 1900 || tm.tm_year < -1900
			|| !strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y", &tm)) {
		// The widths match the normal forms: 24 characters for the full time, otherwise 12 and a
		// space, the same 13 that month, day and time or year take below.
		printf((ls_format & LS_FULL_TIME) ? "%24lld " : "%12lld ", (long long)when);
		return;
	}
	if (ls_format & LS_FULL_TIME) {
		printf("%24.24s ", text);
		return;
	}
	// In the ctime layout the month and day start at offset 4, the time at 11 and the year at 20.
	printf("%6.6s ", text + 4);
	// Differences are taken in 64 bits: a far-off time must not wrap round.
	long long age = (long long)ls_now - (long long)when;
	// The limits themselves still count as recent: an age of 15767999 shows the time and 15768000
	// the year; 899 seconds ahead shows the time and 900 the year.
	if (age > RECENT_PAST || age < -RECENT_FUTURE)
		printf(" %4.4s ", text + 20);
	else
		printf("%5.5s ", text + 11);
}

// Prints the entry's fields; returns the number of characters (escape codes
// aside) so that columns can be padded.
unsigned print_entry(const ls_entry &e)
{
	const struct stat &st = e.st;
	unsigned column = 0;
	uint32_t fmt = ls_format;
	// The inode field takes 8 characters and the block field 5, spaces included; print_group adds
	// the same numbers to its column width, so change them together.
	if (fmt & LS_INODE)
		column += printf("%7" PRIu64 " ", (uint64_t)st.st_ino);
	// st_blocks counts 512-byte units and the output is in kilobytes: 8 becomes 4.
	if (fmt & LS_BLOCKS)
		column += printf("%4" PRId64 " ", (int64_t)st.st_blocks / 2);
	if (fmt & LS_MODE)
		column += printf("%-10s ", px_mode_string(st.st_mode));
	if (fmt & LS_NLINKS)
		column += printf("%4" PRIu64 " ", (uint64_t)st.st_nlink);
	if (fmt & LS_OWNER_NAMES)
		column += printf("%-8.8s %-8.8s", get_cached_username(st.st_uid),
			get_cached_groupname(st.st_gid));
	if (fmt & LS_OWNER_IDS)
		column += printf("%-8u %-8u", (unsigned)st.st_uid, (unsigned)st.st_gid);
	if (fmt & LS_SIZE) {
		if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
			column += printf("%4u, %3u ", px_major(st.st_rdev),
				px_minor(st.st_rdev));
		else
			column += printf("%9" PRId64 " ", (int64_t)st.st_size);
	}
	// The date is not added to column. That does no harm, because the date bits never occur
	// together with the column style, the only one that uses the count.
	if (fmt & (LS_DATE | LS_FULL_TIME))
		print_date(shown_time(st).tv_sec);

	mode_t indicator_mode = st.st_mode;
	if (fmt & LS_NAME) {
		if (ls_color) {
			struct stat own;
			// The colour is that of the name itself: where examine followed a link, st describes
			// the target, so the link is looked up again.
			print_colored(e.name, lstat(e.path, &own) == 0 ? own.st_mode : st.st_mode);
		} else {
			fputs(e.name, stdout);
		}
		column += strlen(e.name);
	}
	if ((fmt & LS_LINK_TARGET) && S_ISLNK(st.st_mode)) {
		char *target = xmalloc_readlink_or_warn(e.path);
		if (target) {
			struct stat target_st;
			// A dangling link has no target mode, so its own is used for the colour and the type
			// character.
			mode_t target_mode = stat(e.path, &target_st) == 0 ? target_st.st_mode : st.st_mode;
			fputs(" -> ", stdout);
			if (ls_color)
				print_colored(target, target_mode);
			else
				fputs(target, stdout);
			column += 4 + strlen(target);
			// The type character now lands behind the target's name, so it has to describe the
			// target.
			indicator_mode = target_mode;
			free(target);
		}
	}
	if (fmt & LS_TYPE_CHAR) {
		char c = type_indicator(indicator_mode);
		if (c) {
			putchar(c);
			column++;
		}
	}
	return column;
}

void print_group(std::span<const ls_entry> entries)
{
	if (entries.empty())
		return;
	if ((ls_format & LS_STYLE_MASK) != LS_STYLE_COLUMNS) {
		for (const ls_entry &e : entries) {
			print_entry(e);
			putchar('\n');
		}
		return;
	}
	size_t longest = 0;
	for (const ls_entry &e : entries)
		longest = std::max(longest, strlen(e.name));
	// The two extra characters are the gap between columns; a type character uses up one of them
	// and still leaves a space.
	size_t width = longest + 2;
	if (ls_format & LS_INODE)
		width += 8;
	if (ls_format & LS_BLOCKS)
		width += 5;
	size_t columns = TERMINAL_WIDTH / width;
	// Also covers names wider than the terminal, where the division gives 0 and the row count
	// below would divide by it.
	if (columns < 2)
		columns = 1;
	size_t count = entries.size();
	size_t rows = (count + columns - 1) / columns;
	for (size_t row = 0; row < rows; row++) {
		size_t printed = 0;
		for (size_t col = 0; col < columns; col++) {
			// With 7 entries in 6 columns there are 2 rows. Filled downwards, the first row holds
			// entries 0, 2, 4, 6 and the second 1, 3, 5; across, they hold 0 to 5 and 6.
			size_t i = (ls_format & LS_ACROSS) ? row * columns + col : row + col * rows;
			if (i >= count)
				continue;
			// Padding is written before an entry, not after it, so lines carry no trailing blanks.
			if (col > 0) {
				while (printed < col * width) {
					putchar(' ');
					printed++;
				}
			}
			printed += print_entry(entries[i]);
		}
		putchar('\n');
	}
}

// The entries of one directory, in a block grown by realloc: a large block
// moves by remapping its pages instead of copying every entry.
struct entry_list {
	ls_entry *items = nullptr;
	size_t count = 0, room = 0;
	entry_list() = default;
	entry_list(const entry_list &) = delete;
	entry_list &operator=(const entry_list &) = delete;
	~entry_list()
	{
		for (size_t i = 0; i < count; i++)
			if (items[i].own_path)
				free(items[i].path);
		free(items);
	}
	// Takes over e.path when own_path is set. e must not refer to an element of this list, since
	// growing may move the block. Room goes 64, 128, 256 and so on; the names stay valid because
	// they point into the separate path blocks.
	void add(const ls_entry &e)
	{
		if (count == room) {
			room = room ? room * 2 : 64;
			items = (ls_entry *)xrealloc(items, room * sizeof *items);
		}
		items[count++] = e;
	}
	// The span is stale after the next add.
	std::span<ls_entry> all() { return {items, count}; }
};

bool is_dot_or_dotdot(const char *name)
{
	return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

// Prints one directory and, under -R, everything below it, depth first. dir.st must be filled in
// when recursing, which holds because arguments are always examined and LS_RECURSIVE makes
// entries_need_status true. A directory that cannot be opened costs only its own listing.
void list_directory(const ls_entry &dir, bool blank_line)
{
	if (blank_line)
		putchar('\n');
	if (ls_format & (LS_DIR_HEADERS | LS_RECURSIVE))
		printf("%s:\n", dir.path);
	DIR *d = warn_opendir(dir.path);
	if (!d) {
		ls_status = EXIT_FAILURE;
		return;
	}
	entry_list list;
	bool need_status = entries_need_status();
	struct dirent *de;
	while ((de = readdir(d)) != nullptr) {
		const char *name = de->d_name;
		if (name[0] == '.') {
			// "." and ".." need the bit that only -a sets; other dot names need LS_HIDDEN, which
			// -A sets too.
			if (is_dot_or_dotdot(name) ? !(ls_format & LS_DOT_ENTRIES) : !(ls_format & LS_HIDDEN))
				continue;
		}
		ls_entry e{};
		e.path = concat_path_file(dir.path, name);
		e.own_path = true;
		// The name is the tail of the joined path: for "dir/a.txt", 9 - 5 puts it at offset 4.
		e.name = e.path + strlen(e.path) - strlen(name);
		if (need_status && !examine(e.path, &e.st, false)) {
			// The entry never reached the list, so its path has to be freed here.
			free(e.path);
			continue;
		}
		list.add(e);
	}
	// Closed before the recursion, so that a deep tree does not hold one open descriptor per
	// level.
	closedir(d);
	std::span<ls_entry> entries = list.all();
	sort_entries(entries);
	print_group(entries);
	if (ls_format & LS_RECURSIVE) {
		ls_ancestors.emplace_back(dir.st.st_dev, dir.st.st_ino);
		for (const ls_entry &e : entries) {
			// Without -L a link to a directory has the link's own mode and is passed over here.
			// "." and ".." would lead back to this directory or its parent.
			if (!S_ISDIR(e.st.st_mode) || is_dot_or_dotdot(e.name))
				continue;
			bool loop = false;
			for (const auto &a : ls_ancestors)
				loop |= a.first == e.st.st_dev && a.second == e.st.st_ino;
			if (loop) {
				px_error_msg("recursive directory loop at '%s'", e.path);
				ls_status = EXIT_FAILURE;
				continue;
			}
			list_directory(e, true);
		}
		// Removed again on the way out, so that a directory reached a second time from a sibling
		// is listed and not taken for a loop.
		ls_ancestors.pop_back();
	}
}

} // namespace

int ls_main(int argc, char **argv)
{
	char *color_arg = nullptr;
	applet_long_options = ls_long_options;
	uint32_t opts = getopt32(argc, argv, ls_options, &color_arg);
	argv += optind;
	argc -= optind;
	bool tty = isatty(STDOUT_FILENO);

	ls_color = false;
	ls_status = EXIT_SUCCESS;
	if (opts & LS_OPT_COLOR) {
		// A bare --color counts as "always"; an unknown word leaves colour off.
		if (!color_arg || strcmp(color_arg, "always") == 0)
			ls_color = true;
		else if (strcmp(color_arg, "never") == 0)
			ls_color = false;
		else if (strcmp(color_arg, "auto") == 0)
			ls_color = tty;
	}
	ls_format = build_format(opts, tty, argc);
	time(&ls_now);

	// The loop below stops at a null pointer, so the default list ends with one just as argv does.
	static char dot[] = ".";
	char *const default_args[] = {dot, nullptr};
	char *const *args = argc ? argv : default_args;

	std::vector<ls_entry> files, dirs;
	for (; *args; args++) {
		ls_entry e{};
		e.name = e.path = *args;
		if (!examine(e.path, &e.st, true))
			continue;
		// Under -d directories go with the files and are never opened.
		if (!(ls_format & LS_DIRS_AS_FILES) && S_ISDIR(e.st.st_mode))
			dirs.push_back(e);
		else
			files.push_back(e);
	}
	sort_entries(files);
	print_group(files);
	sort_entries(dirs);
	// Blank lines only separate blocks: the first directory gets one only if files were printed
	// before it.
	bool blank_line = !files.empty();
	for (const ls_entry &d : dirs) {
		list_directory(d, blank_line);
		blank_line = true;
	}
	fflush_stdout_and_exit(ls_status);
}
