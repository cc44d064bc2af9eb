// Dispatch by start name, the listing and usage texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
	EXPECT_EQ(find_applet_by_name("plexora"), nullptr);
	EXPECT_EQ(find_applet_by_name(""), nullptr);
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

TEST(Dispatch, ListingLineBreaking)
{
	for (auto args : {std::vector<std::string>{"plexora"}, {"plexora", "--help"},
			 {"plexora.static"}, {"plexora", "--help", "plexora"}}) {
		run_result r = px_run(args);
		EXPECT_EQ(r.status, 0);
		size_t pos = r.out.find("Currently defined functions:\n");
		ASSERT_NE(pos, std::string::npos) << r.out;
		EXPECT_EQ(r.out.rfind("Plexora v1.6.1 (2012-06-20 18:08:25 CST) multi-call binary\n", 0), 0u);
		std::string names = r.out.substr(pos + strlen("Currently defined functions:\n"));
		EXPECT_EQ(names.rfind("\t[, [[, arp, ash, cat, chmod, cp, date, echo, env, expr,\n", 0), 0u) << names;
		ASSERT_GE(names.size(), 2u);
		EXPECT_EQ(names.substr(names.size() - 2), "\n\n");
		std::string last = "\ttty, umount, vconfig, vnetconfig\n\n";
		EXPECT_EQ(names.substr(names.size() - last.size()), last);
		int lines = 0;
		for (char ch : names)
			lines += ch == '\n';
		EXPECT_EQ(lines, 9); // eight lines of names and the empty line
	}
}

TEST(Dispatch, UsageTexts)
{
	struct {
		std::vector<std::string> argv;
		const char *err;
	} cases[] = {
		{{"ls", "--help"}, "Usage: ls [-1AacCdeFilnpLRrSstuvxXk] [filenames...]\n\n"},
		{{"plexora", "--help", "cat"}, "Usage: cat [-u] [FILE]...\n\n"},
		{{"true", "--help"}, "Usage: true \n\n"},
		{{"sh", "--help"}, "No help available.\n\n"},
		{{"[", "--help"}, "Usage: [ EXPRESSION\n  or   [ EXPRESSION ]\n\n"},
		{{"vnetconfig", "--help"}, "Usage: vnetconfig COMMAND [OPTIONS] ...\n\n"},
		{{"arp", "--help"}, "Usage: arp \n[-vn]\t[-H type] [-i if] -a [hostname]\n"},
	};
	for (auto &c : cases) {
		run_result r = px_run(c.argv);
		EXPECT_EQ(r.status, 1) << c.argv[0];
		EXPECT_EQ(r.err.rfind("Plexora v1.6.1 (2012-06-20 18:08:25 CST) multi-call binary\n\n", 0), 0u) << r.err;
		EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		EXPECT_EQ(r.out, "");
	}
}

TEST(Dispatch, UsageBlockExpands)
{
	char *texts = unpack_usage_texts();
	ASSERT_NE(texts, nullptr);
	// 62 texts and the empty one of the terminating entry.
	const char *p = texts;
	for (int i = 0; i < PX_APPLET_COUNT; i++)
		p += strlen(p) + 1;
	EXPECT_EQ(*p, '\0');
	EXPECT_EQ((size_t)(p + 1 - texts), px_usage_texts_len);
	EXPECT_EQ(px_usage_texts_len, 1879u);
	EXPECT_EQ(std::string(texts), "EXPRESSION\n  or   [ EXPRESSION ]");
	EXPECT_EQ(memcmp(px_usage_block, "BZh1", 4), 0);
	free(texts);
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
	if (px_emulated())
		GTEST_SKIP() << "the emulator always passes a start name";
	child_result r = px_in_child([] {
		char *no_args[] = {nullptr};
		char *no_env[] = {nullptr};
		execve(px_binary().c_str(), no_args, no_env);
		return 127;
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("Currently defined functions:"), std::string::npos);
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

} // namespace

// A set-user-id installation runs ordinary applets with the caller's ids.
TEST(Dispatch, SetUidInstallDropsPrivileges)
{
	if (!px_is_root() || px_emulated())
		GTEST_SKIP() << "needs root to make a set-user-id copy";
	std::string dir = px_make_temp_dir();
	ASSERT_FALSE(dir.empty());
	chmod(dir.c_str(), 0777);
	run_options o;
	o.as_user = "nobody";
	o.exe = setid_copy(dir, 0, 0, 04755);
	ASSERT_FALSE(o.exe.empty());
	o.cwd = dir;
	run_result r = px_run({"mkdir", "made"}, o);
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
	r = px_run({"login"}, o);
	EXPECT_EQ(r.err.find("applet requires root privileges!"), std::string::npos) << r.err;
	px_remove_tree(dir);
}

// A set-user-id (and set-group-id) install owned by an ordinary account
// leaves no saved id behind that the applet could take back.
TEST(Dispatch, SetUidInstallLeavesNoSavedIds)
{
	if (!px_is_root() || px_emulated())
		GTEST_SKIP() << "needs root to make a set-user-id copy";
	std::string dir = px_make_temp_dir();
	ASSERT_FALSE(dir.empty());
	chmod(dir.c_str(), 0755);
	run_options o;
	o.as_user = "daemon";
	o.exe = setid_copy(dir, 65534, 65534, 06755);
	ASSERT_FALSE(o.exe.empty());
	run_result r = px_run({"cat", "/proc/self/status"}, o);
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
