// The interactive shell at a pseudo-terminal: start-up files (profiles and
// ENV), prompts, ignoreeof, Ctrl-C at the prompt, the terminal restored
// after read -s, the mail check, the history file and completion through
// the line editor, and a shell started in the background.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>
#include <cstring>
#include <string>
#include <pwd.h>
#include <utime.h>

#include "tests/support/run.h"
#include "tests/support/shell_pty.h"

namespace {

const char prompt[] = "PX> ";

class Interactive : public ::testing::Test {
protected:
	std::string dir;
	shell_pty sh;

	void SetUp() override
	{
		dir = px_make_temp_dir();
	}
	void TearDown() override { px_remove_tree(dir); }

	shell_pty_options options()
	{
		shell_pty_options o;
		o.env = shell_pty_env(dir, prompt);
		o.cwd = dir;
		return o;
	}

	// Starts the shell and returns what it printed before its first prompt.
	std::string start(const shell_pty_options &o, const std::string &first_prompt = prompt)
	{
		EXPECT_TRUE(sh.start(o));
		EXPECT_TRUE(sh.expect(first_prompt)) << sh.out;
		return shell_pty_plain(sh.out.substr(0, sh.seen - first_prompt.size()));
	}

	std::string type(const std::string &line, const std::string &next_prompt = prompt)
	{
		std::string output;
		EXPECT_TRUE(sh.type_line(line, next_prompt, &output)) << sh.out;
		return output;
	}
};

TEST_F(Interactive, DefaultPromptShowsTheDirectoryAndRootsHash)
{
	shell_pty_options o = options();
	o.env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "TERM=dumb"};
	struct passwd *pw = getpwuid(geteuid());
	ASSERT_NE(pw, nullptr);
	std::string sign = geteuid() == 0 ? "# " : "$ ";
	start(o, dir + " " + sign);
	EXPECT_EQ(type("cd /", "/ " + sign), "");
	std::string custom = std::string(pw->pw_name) + "@/" + sign;
	EXPECT_EQ(type("PS1='\\u@\\W\\$ '", custom), "");
	// The secondary prompt for a command that goes on.
	sh.send("if true\n");
	ASSERT_TRUE(sh.expect("if true\r\n> ")) << sh.out;
	EXPECT_EQ(type("then echo yes; fi", custom), "yes\n");
	// The user's home directory shows as ~.
	EXPECT_EQ(type(std::string("PS1='\\w\\$ '; cd ") + pw->pw_dir, "~" + sign), "");
}

TEST_F(Interactive, LoginShellReadsProfilesThenEnv)
{
	if (!px_is_root())
		GTEST_SKIP() << "binding a test /etc/profile needs root";
	std::string home = dir + "/home";
	mkdir(home.c_str(), 0755);
	px_write_file(dir + "/etc-profile", "echo etc-profile; FROM_ETC=yes\n");
	px_write_file(home + "/.profile", "echo home-profile $FROM_ETC; ENV=$HOME/env.sh\n");
	px_write_file(home + "/env.sh", "echo env-file\n");
	// A login shell started elsewhere never runs a .profile found there.
	px_write_file(dir + "/.profile", "echo planted-profile\n");
	px_write_file(dir + "/env2.sh", "echo env-from-environment\n");

	struct {
		const char *argv0;
		std::vector<std::string> args;
		std::string env_var;
		std::string before_prompt;
	} cases[] = {
		{"-sh", {}, "", "etc-profile\nhome-profile yes\nenv-file\n"},
		{"sh", {"--login"}, "", "etc-profile\nhome-profile yes\nenv-file\n"},
		{"sh", {"-i"}, "ENV=" + dir + "/env2.sh", "env-from-environment\n"},
		{"sh", {"-i"}, "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.argv0) + " " + (c.args.empty() ? "" : c.args[0]) + " " + c.env_var);
		shell_pty login;
		shell_pty_options o;
		o.argv0 = c.argv0;
		o.args = c.args;
		o.env = shell_pty_env(home, prompt);
		if (!c.env_var.empty())
			o.env.push_back(c.env_var);
		o.cwd = dir;
		o.binds = {{dir + "/etc-profile", "/etc/profile"}};
		ASSERT_TRUE(login.start(o));
		ASSERT_TRUE(login.expect(prompt)) << login.out;
		EXPECT_EQ(shell_pty_plain(login.out.substr(0, login.seen - strlen(prompt))), c.before_prompt);
	}
}

TEST(NonInteractive, NoEnvFile)
{
	std::string dir = px_make_temp_dir();
	px_write_file(dir + "/env.sh", "echo env-file\n");
	run_options opts;
	opts.no_stdin = true;
	opts.env = {"ENV=" + dir + "/env.sh"};
	run_result r = px_run({"sh", "-c", "echo command"}, opts);
	EXPECT_EQ(r.out, "command\n");
	px_remove_tree(dir);
}

TEST_F(Interactive, IgnoreEofKeepsTheShell)
{
	start(options());
	type("set -o ignoreeof");
	for (int i = 0; i < 3; i++) {
		sh.send("\x04");
		ASSERT_TRUE(sh.expect("\r\nUse \"exit\" to leave shell.\r\n" + std::string(prompt))) << sh.out;
	}
	EXPECT_EQ(type("echo alive"), "alive\n");
	type("set +o ignoreeof");
	sh.send("\x04");
	EXPECT_EQ(sh.wait_exit(), 0) << sh.out;
}

TEST_F(Interactive, CtrlCAtThePromptAndInABuiltinLoop)
{
	start(options());
	sh.send("echo partial");
	ASSERT_TRUE(sh.expect("echo partial"));
	sh.send("\x03");
	ASSERT_TRUE(sh.expect(prompt)) << sh.out;
	EXPECT_EQ(type("echo fresh"), "fresh\n");

	sh.send("while :; do :; done; echo not reached\n");
	ASSERT_TRUE(sh.expect("not reached\r\n"));
	ASSERT_TRUE(wait_until([&] { return sh.line_editor_done() && proc_state(sh.pid) == 'R'; }, 10000))
		<< "the shell never ran the loop with the terminal back in canonical mode";
	sh.send("\x03");
	ASSERT_TRUE(sh.expect(prompt)) << sh.out;
	EXPECT_EQ(shell_pty_plain(sh.pending()).find("not reached"), std::string::npos);
	EXPECT_EQ(type("echo $?"), std::to_string(128 + SIGINT) + "\n");
}

TEST_F(Interactive, SignalsAndTrapsOfTheInteractiveShell)
{
	start(options());
	// SIGTERM and SIGQUIT do not end an interactive shell; SIGINT ends the
	// command line only.
	EXPECT_EQ(type("kill -TERM $$; kill -QUIT $$; echo alive"), "alive\n");
	EXPECT_EQ(type("kill -INT $$; echo not reached"), "\n");
	// With a trap, Ctrl-C at the prompt sends the signal, and the trap runs
	// after the next command.
	type("trap 'echo caught $?' INT");
	sh.send("\x03");
	ASSERT_TRUE(sh.expect(prompt)) << sh.out;
	EXPECT_EQ(type("echo next"), "next\ncaught 0\n");
	EXPECT_EQ(type("trap"), "trap -- 'echo caught $?' INT\n");
	type("trap - INT");
	sh.send("\x03");
	ASSERT_TRUE(sh.expect(prompt));
	EXPECT_EQ(shell_pty_plain(sh.pending()).find("caught"), std::string::npos);
}

TEST_F(Interactive, ReadSilentRestoresTheTerminal)
{
	start(options());
	// read -s has the terminal: canonical, signal keys on, echo off, and
	// the shell asleep on its read.
	auto in_silent_read = [&] {
		tcflag_t m = sh.local_modes();
		return (m & ICANON) && (m & ISIG) && !(m & ECHO) && proc_state(sh.pid) == 'S';
	};
	sh.send("read -s x; echo \"[$x]\"\n");
	ASSERT_TRUE(sh.expect("echo \"[$x]\"\r\n"));
	ASSERT_TRUE(wait_until(in_silent_read, 10000)) << "the shell never waited in read -s with the echo off";
	sh.send("secret\n");
	ASSERT_TRUE(sh.expect("[secret]\r\n" + std::string(prompt))) << sh.out;
	EXPECT_EQ(sh.out.find("secret\r\n["), std::string::npos) << "typed without echo";

	// Interrupted: echo comes back all the same.
	sh.send("read -s y\n");
	ASSERT_TRUE(sh.expect("read -s y\r\n"));
	ASSERT_TRUE(wait_until(in_silent_read, 10000)) << "the shell never waited in read -s with the echo off";
	sh.send("\x03");
	ASSERT_TRUE(sh.expect(prompt)) << sh.out;
	std::string settings = type("stty -a");
	EXPECT_NE(settings.find(" echo "), std::string::npos) << settings;
	EXPECT_EQ(settings.find("-echo "), std::string::npos) << settings;
	EXPECT_NE(settings.find(" icanon "), std::string::npos) << settings;
}

TEST_F(Interactive, MailCheckBeforeThePrompt)
{
	std::string mbox = dir + "/mbox";
	px_write_file(mbox, "old mail\n");
	shell_pty_options o = options();
	o.env.push_back("MAIL=" + mbox);
	// Mail already there when the shell starts is not news.
	EXPECT_EQ(start(o), "");
	auto touch = [&](long when) {
		struct utimbuf t = {when, when};
		ASSERT_EQ(utime(mbox.c_str(), &t), 0);
	};
	touch(1000000000);
	EXPECT_EQ(type(":"), "you have mail\n");
	EXPECT_EQ(type(":"), "") << "reported once";
	// A new MAILPATH is taken in without a report; its own message follows.
	EXPECT_EQ(type("MAILPATH=" + mbox + "%'new letter'"), "");
	touch(1100000000);
	EXPECT_EQ(type(":"), "new letter\n");
	EXPECT_EQ(type("unset MAILPATH MAIL"), "");
	touch(1200000000);
	EXPECT_EQ(type(":"), "");
}

TEST_F(Interactive, HistoryFileAndRecall)
{
	start(options());
	type("echo one");
	type("echo two");
	EXPECT_EQ(px_read_file(dir + "/.ash_history"), "echo one\necho two\n");
	struct stat st;
	ASSERT_EQ(stat((dir + "/.ash_history").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u) << "commands may hold secrets";

	// A new shell starts with that history: up, up, Enter runs "echo one".
	shell_pty again;
	ASSERT_TRUE(again.start(options()));
	ASSERT_TRUE(again.expect(prompt));
	again.send("\x1b[A\x1b[A\n");
	ASSERT_TRUE(again.expect("\r\none\r\n" + std::string(prompt))) << again.out;
}

TEST_F(Interactive, CommandCompletionUsesTheShellsPath)
{
	std::string bin = dir + "/bin";
	mkdir(bin.c_str(), 0755);
	px_write_file(bin + "/zzjobscmd", "#!/bin/sh\necho ran\n");
	chmod((bin + "/zzjobscmd").c_str(), 0755);
	start(options());
	// Not exported to the environment: the editor must take the shell's.
	type("PATH=" + bin + ":/usr/bin:/bin");
	sh.send("zzjob\t");
	ASSERT_TRUE(sh.expect("zzjobscmd ")) << sh.out;
	sh.send("\n");
	ASSERT_TRUE(sh.expect("ran\r\n" + std::string(prompt))) << sh.out;
}

// A shell started in the background of another stops until it is brought
// to the foreground, then reads the terminal; the outer shell gets the
// terminal back when it ends.
TEST_F(Interactive, ShellStartedInTheBackgroundWaitsForTheTerminal)
{
	start(options());
	sh.send("PS1='IN> ' " + px_binary() + " sh -i &\n");
	ASSERT_TRUE(sh.expect(prompt));
	pid_t inner = 0;
	ASSERT_TRUE(shell_pty::wait_until([&] {
		for (pid_t p : child_pids(sh.pid))
			if (read_proc_info(p).state == 'T')
				inner = p;
		return inner != 0;
	})) << sh.out;
	std::string listing = type("jobs");
	EXPECT_NE(listing.find(std::string("[1] + ") + strsignal(SIGTTIN)), std::string::npos) << listing;
	sh.send("fg\n");
	ASSERT_TRUE(sh.expect("IN> ")) << sh.out;
	EXPECT_EQ(type("echo inner $$", "IN> "), "inner " + std::to_string(inner) + "\n");
	EXPECT_EQ(sh.foreground_group(), inner);
	sh.send("exit\n");
	ASSERT_TRUE(sh.expect(prompt)) << sh.out;
	EXPECT_EQ(sh.foreground_group(), sh.pid);
	EXPECT_EQ(type("echo outer"), "outer\n");
}

} // namespace
