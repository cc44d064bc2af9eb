// Dispatch by start name, the listing and usage texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/applets.h"
#include "tests/support/lib-b_child.h"
#include "tests/support/run.h"

TEST(AppletTable, SortedAndComplete)
{
	ASSERT_EQ(applets[PX_APPLET_COUNT].name, nullptr);
	for (int i = 1; i < PX_APPLET_COUNT; i++)
		EXPECT_LT(strcmp(applets[i - 1].name, applets[i].name), 0) << applets[i].name;
	for (int i = 0; i < PX_APPLET_COUNT; i++)
		EXPECT_EQ(find_applet_by_name(applets[i].name), &applets[i]);
	// Names between, before and after the rows, and prefixes either way.
	for (const char *name : {"plexora", "", "!", "zzz", "ca", "cats", "[[[", "sh ", "true\x80"})
		EXPECT_EQ(find_applet_by_name(name), nullptr) << name;
}

TEST(Dispatch, StartNames)
{
	struct {
		const char *start;
		int status;
		const char *err;
	} cases[] = {
		{"true", 0, ""},
		{"/bin/true", 0, ""},
		{"-true", 0, ""},
		{"-/bin/false", 1, ""},
		{"/bin/-true", 1, "-true: applet not found\n"},
		{"nosuchapplet", 1, "nosuchapplet: applet not found\n"},
	};
	for (auto &c : cases) {
		run_result r = px_run({c.start});
		EXPECT_EQ(r.status, c.status) << c.start;
		EXPECT_EQ(r.err, c.err) << c.start;
	}
}

namespace {

const char banner[] = "Plexora v1.6.1 (2012-06-20 18:08:25 CST) multi-call binary\n";
const char built_heading[] = "Currently defined functions:\n";
const char pending_heading[] = "Not built in this version:\n";

// The names of one section of the listing, in order.
std::vector<std::string> listed_names(const std::string &listing, const char *heading)
{
	std::vector<std::string> names;
	size_t pos = listing.find(heading);
	if (pos == std::string::npos)
		return names;
	pos += strlen(heading);
	size_t end = listing.find("\n\n", pos);
	std::string section = listing.substr(pos, end - pos);
	for (size_t i = 0; i < section.size();) {
		size_t stop = section.find_first_of(",\n", i);
		if (stop == std::string::npos)
			stop = section.size();
		std::string name = section.substr(i, stop - i);
		if (!name.empty() && (name[0] == '\t' || name[0] == ' '))
			name.erase(0, 1);
		names.push_back(name);
		i = section.find_first_not_of(",\n ", stop);
		if (i == std::string::npos)
			break;
	}
	return names;
}

} // namespace

// The wrap rule on a small table: a line ends once it passes 52 columns
// (52 exactly still takes the next name), and names not built yet are
// listed apart.
TEST(Dispatch, ListingLineBreaking)
{
	static const applet_entry table[] = {
		{"[", true_main, PRIV_DROP},
		{"arp", px_applet_not_built, PRIV_DROP},
		{"cat", true_main, PRIV_DROP},
		{"echo", true_main, PRIV_DROP},
		{"grep", true_main, PRIV_DROP},
		{"mkdir", true_main, PRIV_DROP},
		{"mount", px_applet_not_built, PRIV_DROP},
		{"start-stop-daemon", true_main, PRIV_DROP},
		{"sleep", true_main, PRIV_DROP},
		{"tar", true_main, PRIV_DROP},
		{"true", true_main, PRIV_DROP},
		{nullptr, nullptr, 0},
	};
	child_result r = px_in_child([] {
		print_applet_listing(table);
		return fflush(stdout) == 0 ? 0 : 1;
	});
	EXPECT_EQ(r.status, 0);
	std::string tail = std::string(built_heading) +
		"\t[, cat, echo, grep, mkdir, start-stop-daemon, sleep, tar,\n"
		"\ttrue\n"
		"\n" + pending_heading +
		"\tarp, mount\n"
		"\n";
	ASSERT_GE(r.out.size(), tail.size());
	EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
	EXPECT_EQ(r.out.rfind(banner, 0), 0u) << r.out;

	// With every name built there is no second section.
	static const applet_entry all_built[] = {
		{"cat", true_main, PRIV_DROP},
		{"tty", true_main, PRIV_DROP},
		{nullptr, nullptr, 0},
	};
	r = px_in_child([] {
		print_applet_listing(all_built);
		return fflush(stdout) == 0 ? 0 : 1;
	});
	EXPECT_EQ(r.status, 0);
	tail = std::string(built_heading) + "\tcat, tty\n\n";
	ASSERT_GE(r.out.size(), tail.size());
	EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
	EXPECT_EQ(r.out.find(pending_heading), std::string::npos) << r.out;
}

// The executable's own names all show the listing of the real table: the
// built names as defined functions, the others apart, each once in table
// order.
TEST(Dispatch, ListingNamesEveryApplet)
{
	std::vector<std::string> built, pending;
	for (const applet_entry *a = applets; a->name; a++)
		(applet_is_built(a) ? built : pending).push_back(a->name);
	for (auto args : {std::vector<std::string>{"plexora"}, {"plexora", "--help"},
			 {"plexora.static"}, {"plexora", "--help", "plexora"}}) {
		run_result r = px_run(args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
		EXPECT_EQ(listed_names(r.out, built_heading), built) << r.out;
		EXPECT_EQ(listed_names(r.out, pending_heading), pending) << r.out;
		EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
	}
}

namespace {

// Usage texts by name, as the registry gives them: the first and last rows,
// names sharing a main function, texts of several lines and the empty one.
const struct {
	const char *name;
	const char *text; // "\b": no help
} usage_cases[] = {
	{"[", "EXPRESSION\n  or   [ EXPRESSION ]"},
	{"[[", "\b"},
	{"cat", "[-u] [FILE]..."},
	{"ls", "[-1AacCdeFilnpLRrSstuvxXk] [filenames...]"},
	{"kill", "[-l] [-signal] process-id [process-id ...]"},
	{"killall", "[-l] [-q] [-signal] process-name [process-name ...]"},
	{"linuxrc", "\b"},
	{"mv", "[OPTION]... SOURCE DEST\nor: mv [OPTION]... SOURCE... DIRECTORY"},
	{"poweroff", "[-d<delay>] [-n<nosync>] [-f<force>]"},
	{"sh", "\b"},
	{"start-stop-daemon", "[OPTIONS] [--start|--stop] ... [-- arguments...]"},
	{"tar", "-[czxtvO] [-f TARFILE] [-C DIR] [FILE(s)] ..."},
	{"test", "EXPRESSION\n  or   [ EXPRESSION ]"},
	{"true", ""},
	{"tty", ""},
	{"vnetconfig", "COMMAND [OPTIONS] ..."},
	{"arp", "\n[-vn]\t[-H type] [-i if] -a [hostname]\n"
		"[-v]\t\t  [-i if] -d hostname [pub]\n"
		"[-v]\t[-H type] [-i if] -s hostname hw_addr [temp]\n"
		"[-v]\t[-H type] [-i if] -s hostname hw_addr [netmask nm] pub\n"
		"[-v]\t[-H type] [-i if] -Ds hostname ifa [netmask nm] pub\n"},
};

} // namespace

// A lone --help prints the name's own text, or for a name not built yet
// says so.
TEST(Dispatch, UsageTexts)
{
	for (const auto &c : usage_cases) {
		const applet_entry *entry = find_applet_by_name(c.name);
		ASSERT_NE(entry, nullptr) << c.name;
		std::string want = !applet_is_built(entry)
			? std::string(c.name) + ": applet not built in this version\n"
			: std::string(banner) + "\n" +
				(c.text[0] == '\b' ? std::string("No help available.\n\n")
						   : "Usage: " + std::string(c.name) + " " + c.text + "\n\n");
		for (auto args : {std::vector<std::string>{c.name, "--help"},
				 {"plexora", "--help", c.name}}) {
			run_result r = px_run(args);
			EXPECT_EQ(r.status, 1) << c.name;
			EXPECT_EQ(r.err, want) << c.name;
			EXPECT_EQ(r.out, "") << c.name;
		}
	}
}

// The block expands to one text per row in table order; each name finds
// its own.
TEST(Dispatch, UsageBlockExpands)
{
	EXPECT_EQ(memcmp(px_usage_block, "BZh1", 4), 0);
	char *texts = unpack_usage_texts();
	ASSERT_NE(texts, nullptr);
	std::vector<const char *> by_row;
	const char *p = texts;
	for (int i = 0; i < PX_APPLET_COUNT; i++, p += strlen(p) + 1)
		by_row.push_back(p);
	// The empty text of the terminating entry ends the block.
	EXPECT_EQ(*p, '\0');
	EXPECT_EQ((size_t)(p + 1 - texts), px_usage_texts_len);
	for (const auto &c : usage_cases) {
		const applet_entry *entry = find_applet_by_name(c.name);
		ASSERT_NE(entry, nullptr) << c.name;
		EXPECT_STREQ(by_row[(size_t)(entry - applets)], c.text) << c.name;
	}
	free(texts);
}

// A name whose row is not built yet runs the placeholder, with or without
// --help, and fails.
TEST(Dispatch, PlaceholderSaysNotBuilt)
{
	for (const char *arg : {"--help", "-a", (const char *)nullptr}) {
		child_result r = px_in_child([arg]() -> int {
			static const applet_entry later = {"later", px_applet_not_built, PRIV_DROP};
			current_applet = &later;
			char name[] = "later";
			char *argv[] = {name, const_cast<char *>(arg), nullptr};
			run_current_applet_and_exit(argv);
		});
		EXPECT_EQ(r.status, 1) << (arg ? arg : "no argument");
		EXPECT_EQ(r.err, "later: applet not built in this version\n") << (arg ? arg : "no argument");
		EXPECT_EQ(r.out, "");
	}
}

TEST(Dispatch, MulticallRunsNamedApplet)
{
	run_result r = px_run({"plexora", "false"});
	EXPECT_EQ(r.status, 1);
	r = px_run({"plexora", "nosuch"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "nosuch: applet not found\n");
	r = px_run({"plexora", "--help", "nosuch"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "nosuch: applet not found\n");
	// --help with more arguments is an ordinary argument.
	r = px_run({"plexora", "echo", "--help", "x"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "--help x\n");
}

TEST(Dispatch, RequireRoot)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to switch to an unprivileged user";
	run_options o;
	o.as_user = "nobody";
	run_result r = px_run({"login"}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "login: applet requires root privileges!\n");
}

TEST(Dispatch, EmptyArgumentVector)
{
	std::string out;
	int status;
	if (px_emulated()) {
		// The call is made by a program of this machine where the kernel
		// hands every executable of the target to the emulator.
		run_options o;
		o.exe = "/usr/bin/perl";
		o.wrapper = px_binfmt_wrapper();
		run_result r = px_run({"perl", "-e", "%ENV = (); exec {$ARGV[0]} () or exit 127", px_binary()}, o);
		out = r.out;
		status = r.status;
	} else {
		child_result r = px_in_child([] {
			char *no_args[] = {nullptr};
			char *no_env[] = {nullptr};
			execve(px_binary().c_str(), no_args, no_env);
			return 127;
		});
		out = r.out;
		status = r.status;
	}
	EXPECT_EQ(status, 0);
	EXPECT_NE(out.find("Currently defined functions:"), std::string::npos) << out;
}

namespace {

// A copy of the executable in dir with the given owner and set-id mode, or
// an empty string if it could not be made.
std::string setid_copy(const std::string &dir, uid_t owner, gid_t group, mode_t mode)
{
	std::string copy = dir + "/plexora";
	px_write_file(copy, px_read_file(px_binary()));
	if (chown(copy.c_str(), owner, group) < 0 || chmod(copy.c_str(), mode) < 0)
		return "";
	return copy;
}

// The real, effective, saved and file-system ids of one "Uid:" or "Gid:"
// line of /proc/self/status.
std::vector<unsigned> status_ids(const std::string &status, const char *key)
{
	std::vector<unsigned> ids;
	size_t pos = status.find(key);
	if (pos == std::string::npos)
		return ids;
	const char *p = status.c_str() + pos + strlen(key);
	for (int i = 0; i < 4; i++) {
		char *end;
		ids.push_back((unsigned)strtoul(p, &end, 10));
		p = end;
	}
	return ids;
}

// Runs an applet of the copy; behind a wrapper, which cannot choose the
// start name, in the "plexora NAME args" form.
run_result run_copy(std::vector<std::string> argv, const run_options &o)
{
	if (!o.wrapper.empty())
		argv.insert(argv.begin(), "plexora");
	return px_run(argv, o);
}

} // namespace

// A set-user-id installation runs ordinary applets with the caller's ids.
TEST(Dispatch, SetUidInstallDropsPrivileges)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to make a set-user-id copy";
	std::string dir = px_make_temp_dir();
	ASSERT_FALSE(dir.empty());
	chmod(dir.c_str(), 0777);
	std::string copy = setid_copy(dir, 0, 0, 04755);
	ASSERT_FALSE(copy.empty());
	run_options o = px_set_id_run("nobody", copy);
	o.cwd = dir;
	run_result r = run_copy({"mkdir", "made"}, o);
	struct stat st;
	if (r.status == 0 && stat((dir + "/made").c_str(), &st) == 0) {
		// Created with the caller's ids, not root's.
		EXPECT_NE(st.st_uid, 0u);
	} else {
		ADD_FAILURE() << r.err;
	}
	// The superuser-only applet asks for effective root, which a set-user-id
	// root copy gives: the rule lets it through (whatever login then does).
	o.no_stdin = true;
	o.timeout_ms = 3000;
	r = run_copy({"login"}, o);
	EXPECT_EQ(r.err.find("applet requires root privileges!"), std::string::npos) << r.err;
	px_remove_tree(dir);
}

// A set-user-id (and set-group-id) install owned by an ordinary account
// leaves no saved id behind that the applet could take back.
TEST(Dispatch, SetUidInstallLeavesNoSavedIds)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root to make a set-user-id copy";
	std::string dir = px_make_temp_dir();
	ASSERT_FALSE(dir.empty());
	chmod(dir.c_str(), 0755);
	std::string copy = setid_copy(dir, 65534, 65534, 06755);
	ASSERT_FALSE(copy.empty());
	run_result r = run_copy({"cat", "/proc/self/status"}, px_set_id_run("daemon", copy));
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<unsigned> caller = {1, 1, 1, 1};
	EXPECT_EQ(status_ids(r.out, "\nUid:"), caller) << r.out;
	EXPECT_EQ(status_ids(r.out, "\nGid:"), caller) << r.out;
	px_remove_tree(dir);
}

// The listing fails like any other output that cannot be written.
TEST(Dispatch, ListingToFullDevice)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		int full = open("/dev/full", O_WRONLY);
		if (full < 0 || dup2(full, 1) < 0)
			_exit(99);
		char name[] = "plexora";
		char *argv[] = {name, nullptr};
		run_applet_and_exit(name, argv);
		_exit(98);
	}
	int ws;
	ASSERT_EQ(waitpid(pid, &ws, 0), pid);
	ASSERT_TRUE(WIFEXITED(ws));
	EXPECT_EQ(WEXITSTATUS(ws), 1);
}
