// The password check of an unknown user name: never accepted, and hashed
// with the accounts' own method (root's stored hash as the setting) so that
// the answer takes as long as for a real account.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sched.h>

#include <string>

#include "login/login_support.h"
#include "tests/support/lib-b_child.h"
#include "tests/support/run.h"

namespace {

// Runs unknown_user_setting() in a child whose mount namespace shows the
// given passwd and shadow files as /etc/passwd and /etc/shadow.
std::string setting_with(const std::string &passwd, const std::string &shadow)
{
	std::string dir = px_make_temp_dir();
	px_write_file(dir + "/passwd", passwd);
	px_write_file(dir + "/shadow", shadow);
	child_result r = px_in_child([&] {
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
			mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
			mount((dir + "/shadow").c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
			perror("mount namespace");
			return 3;
		}
		printf("%s", unknown_user_setting());
		fflush(stdout);
		return 0;
	});
	px_remove_tree(dir);
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out;
}

} // namespace

TEST(PasswordCheck, UnknownUsersAreHashedLikeTheAccounts)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root for a mount namespace";
	const std::string sha = "$6$salt1234$" + std::string(86, 'a');
	const std::string yes = "$y$j9T$abcdefghijklmnop$" + std::string(43, 'b');
	const std::string root_x = "root:x:0:0:root:/root:/bin/sh\n";
	struct {
		std::string passwd, shadow, want;
	} cases[] = {
		{root_x, "root:" + sha + ":19000:0:99999:7:::\n", sha},
		{root_x, "root:" + yes + ":19000:0:99999:7:::\n", yes},
		// A hash in the password field itself.
		{"root:" + yes + ":0:0:root:/root:/bin/sh\n", "", yes},
		// Nothing to take the method from: the traditional setting.
		{root_x, "root:!" + sha + ":19000:0:99999:7:::\n", "aa"},
		{root_x, "root:*:19000:0:99999:7:::\n", "aa"},
		{root_x, "root::19000:0:99999:7:::\n", "aa"},
		{"daemon:x:1:1::/:/bin/false\n", "daemon:" + sha + ":19000:0:99999:7:::\n", "aa"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(setting_with(c.passwd, c.shadow), c.want) << c.passwd << c.shadow;
}
