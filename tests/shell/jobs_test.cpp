// Job control of the shell, for real through a pseudo-terminal: process
// groups and the terminal's foreground group (read from /proc and the
// terminal), Ctrl-Z, Ctrl-C, fg, bg, jobs, job specifications, kill %n,
// wait, the job notices and the stopped-jobs warning; and the job built-ins
// of a shell without job control.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "tests/support/run.h"
#include "tests/support/shell_pty.h"

namespace {

const char prompt[] = "PX> ";

// A job line as the listings print it: the status field runs to column 33.
std::string job_line(const std::string &head, const std::string &cmd)
{
	std::string line = head;
	line.append(line.size() < 33 ? 33 - line.size() : 1, ' ');
	return line + cmd + "\n";
}

// Line ends as the terminal shows them.
std::string tty(const std::string &s)
{
	std::string r;
	for (char c : s) {
		if (c == '\n')
			r += '\r';
		r += c;
	}
	return r;
}

std::string number(int n)
{
	return std::to_string(n);
}

class JobControl : public ::testing::Test {
protected:
	std::string dir;
	shell_pty sh;

	void SetUp() override
	{
		dir = px_make_temp_dir();
		shell_pty_options o;
		o.env = shell_pty_env(dir, prompt);
		o.cwd = dir;
		ASSERT_TRUE(sh.start(o));
		ASSERT_TRUE(sh.expect(prompt)) << sh.out;
	}
	void TearDown() override { px_remove_tree(dir); }

	// Types a line and returns what it printed up to the next prompt.
	std::string type(const std::string &line)
	{
		std::string output;
		EXPECT_TRUE(sh.type_line(line, prompt, &output)) << sh.out;
		return output;
	}

	// The shell's and its children's states, for failure messages.
	std::string debug_state()
	{
		std::string r;
		for (pid_t p : child_pids(sh.pid)) {
			proc_info i = read_proc_info(p);
			r += "\nchild " + number(p) + " " + i.comm + " " + i.state + " group " + number(i.pgrp);
		}
		proc_info i = read_proc_info(sh.pid);
		return r + "\nshell " + i.state + " group " + number(i.pgrp) + ", terminal's group " +
			number(sh.foreground_group());
	}

	// Starts a foreground command and waits until its process has the
	// terminal; returns the process (the first one named `comm`).
	pid_t run_foreground(const std::string &line, const std::string &comm)
	{
		sh.send(line + "\n");
		pid_t pid = 0;
		EXPECT_TRUE(shell_pty::wait_until([&] {
			for (pid_t kid : child_pids(sh.pid, comm)) {
				if (sh.foreground_group() == read_proc_info(kid).pgrp) {
					pid = kid;
					return true;
				}
			}
			return false;
		})) << sh.out;
		return pid;
	}
};

TEST_F(JobControl, BackgroundJobsListedAndKilledByJobNumber)
{
	type("sleep 100 &");
	EXPECT_EQ(type("jobs"), job_line("[1] + Running", "sleep 100"));
	type("sleep 200 >/dev/null &");
	EXPECT_EQ(type("jobs"), job_line("[2] + Running", "sleep 200 1>/dev/null") +
		job_line("[1] - Running", "sleep 100"));

	// Each job leads a process group of its own, apart from the shell's.
	pid_t p1 = std::stoi(type("jobs -p %1"));
	pid_t p2 = std::stoi(type("echo $!"));
	// The child may not have reached its exec yet.
	EXPECT_TRUE(shell_pty::wait_until([&] { return read_proc_info(p1).comm == "sleep"; }))
		<< read_proc_info(p1).comm;
	proc_info i1 = read_proc_info(p1), i2 = read_proc_info(p2);
	EXPECT_EQ(i1.pgrp, p1);
	EXPECT_EQ(i2.pgrp, p2);
	EXPECT_EQ(read_proc_info(sh.pid).pgrp, sh.pid);
	EXPECT_EQ(sh.foreground_group(), sh.pid);
	EXPECT_EQ(type("jobs -l %2"), job_line("[2] + " + number(p2) + " Running", "sleep 200 1>/dev/null"));

	// The notice comes once, at the prompt after the job ended.
	EXPECT_EQ(type("kill %1; wait %1; echo $?"), number(128 + SIGTERM) + "\n" +
		job_line(std::string("[1] - ") + strsignal(SIGTERM), "sleep 100"));
	EXPECT_FALSE(read_proc_info(p1).exists);
	EXPECT_EQ(type("jobs"), job_line("[2] + Running", "sleep 200 1>/dev/null"));

	// A job stopped by a signal from elsewhere is reported as stopped.
	type("kill -STOP %2");
	ASSERT_TRUE(shell_pty::wait_until([&] { return read_proc_info(p2).state == 'T'; }));
	EXPECT_EQ(type("jobs"), job_line(std::string("[2] + ") + strsignal(SIGSTOP), "sleep 200 1>/dev/null"));
	// Waiting for a stopped job returns at once; the notice comes either at
	// the next prompt or in the listing, once.
	std::string got = type("kill -KILL %2; wait %2; echo $?");
	std::string status = number(128 + SIGSTOP) + "\n";
	ASSERT_EQ(got.substr(0, status.size()), status);
	ASSERT_TRUE(shell_pty::wait_until([&] {
		proc_info i = read_proc_info(p2);
		return !i.exists || i.state == 'Z';
	}));
	EXPECT_EQ(got.substr(status.size()) + type("jobs") + type("jobs"),
		job_line(std::string("[2] + ") + strsignal(SIGKILL), "sleep 200 1>/dev/null"));
}

TEST_F(JobControl, CtrlZStopsTheForegroundJobThenBgAndFgResumeIt)
{
	pid_t pid = run_foreground("sleep 100", "sleep");
	ASSERT_GT(pid, 0);
	EXPECT_EQ(read_proc_info(pid).pgrp, pid);

	sh.send("\x1a");
	ASSERT_TRUE(sh.expect(tty(job_line("[1] + Stopped", "sleep 100")))) << sh.out;
	ASSERT_TRUE(sh.expect(prompt));
	EXPECT_EQ(read_proc_info(pid).state, 'T');
	EXPECT_EQ(sh.foreground_group(), sh.pid) << "the terminal goes back to the shell";

	EXPECT_EQ(type("bg"), "[1] sleep 100\n");
	EXPECT_TRUE(shell_pty::wait_until([&] { return read_proc_info(pid).state != 'T'; }));
	EXPECT_EQ(sh.foreground_group(), sh.pid);
	EXPECT_EQ(type("jobs"), job_line("[1] + Running", "sleep 100"));

	sh.send("fg\n");
	ASSERT_TRUE(sh.expect("fg\r\nsleep 100\r\n")) << sh.out;
	EXPECT_TRUE(shell_pty::wait_until([&] { return sh.foreground_group() == pid; }));

	// Ctrl-C reaches the job only: the shell takes the terminal back.
	sh.send("\x03");
	ASSERT_TRUE(sh.expect(prompt)) << sh.out << debug_state();
	EXPECT_FALSE(read_proc_info(pid).exists);
	EXPECT_EQ(type("echo alive $?"), "alive " + number(128 + SIGINT) + "\n");
	EXPECT_EQ(sh.foreground_group(), sh.pid);
}

TEST_F(JobControl, CtrlCEndsOnlyTheForegroundJobAndTheRestOfTheLine)
{
	type("sleep 300 &");
	pid_t bg = std::stoi(type("echo $!"));
	pid_t fg = run_foreground("sleep 100 | sleep 101; echo not reached", "sleep");
	ASSERT_GT(fg, 0);
	// The pipeline is one job: one process group, holding the terminal.
	std::vector<pid_t> pipeline;
	ASSERT_TRUE(shell_pty::wait_until([&] {
		pipeline.clear();
		for (pid_t p : child_pids(sh.pid, "sleep"))
			if (p != bg)
				pipeline.push_back(p);
		return pipeline.size() == 2;
	}));
	pid_t group = read_proc_info(pipeline[0]).pgrp;
	EXPECT_EQ(read_proc_info(pipeline[1]).pgrp, group);
	EXPECT_TRUE(group == pipeline[0] || group == pipeline[1]);
	EXPECT_EQ(sh.foreground_group(), group);
	EXPECT_NE(read_proc_info(bg).pgrp, group);

	sh.send("\x03");
	ASSERT_TRUE(sh.expect(prompt)) << sh.out << debug_state();
	EXPECT_EQ(shell_pty_plain(sh.pending()).find("not reached"), std::string::npos);
	for (pid_t p : pipeline)
		EXPECT_FALSE(read_proc_info(p).exists);
	proc_info b = read_proc_info(bg);
	EXPECT_TRUE(b.exists && b.state != 'Z') << "the background job survives";
	EXPECT_EQ(type("echo alive"), "alive\n");

	// Ctrl-C while the shell itself waits interrupts the wait only.
	sh.send("wait; echo not reached\n");
	ASSERT_TRUE(sh.expect("wait; echo not reached\r\n"));
	ASSERT_TRUE(wait_until([&] { return sh.line_editor_done() && proc_wchan(sh.pid) == "do_wait"; }, 10000))
		<< "the shell never slept in wait: " << proc_wchan(sh.pid) << debug_state();
	sh.send("\x03");
	ASSERT_TRUE(sh.expect(prompt)) << sh.out << debug_state();
	EXPECT_EQ(shell_pty_plain(sh.pending()).find("not reached"), std::string::npos);
	b = read_proc_info(bg);
	EXPECT_TRUE(b.exists && b.state != 'Z') << "the background job survives";
	EXPECT_EQ(type("echo $?"), number(128 + SIGINT) + "\n");
}

TEST_F(JobControl, StoppedPipelineListedWithEveryProcess)
{
	run_foreground("sleep 100 | sleep 101", "sleep");
	ASSERT_TRUE(shell_pty::wait_until([&] { return child_pids(sh.pid, "sleep").size() == 2; }));
	sh.send("\x1a");
	ASSERT_TRUE(sh.expect("Stopped")) << sh.out;
	ASSERT_TRUE(sh.expect(prompt));
	EXPECT_EQ(type("jobs"), job_line("[1] + Stopped", "sleep 100 | sleep 101"));
	std::string pids = type("jobs -p");
	pid_t first = std::stoi(pids);
	std::vector<pid_t> kids = child_pids(sh.pid, "sleep");
	ASSERT_EQ(kids.size(), 2u);
	pid_t second = kids[0] == first ? kids[1] : kids[0];
	std::string head = "[1] + " + number(first) + " Stopped";
	std::string next = "      " + number(second) + " ";
	EXPECT_EQ(type("jobs -l"), job_line(head, "sleep 100 |") + job_line(next, "sleep 101"));
	std::string got = type("kill -KILL %1");
	ASSERT_TRUE(shell_pty::wait_until([&] {
		proc_info a = read_proc_info(first), b = read_proc_info(second);
		return (!a.exists || a.state == 'Z') && (!b.exists || b.state == 'Z');
	}));
	got += type("jobs");
	EXPECT_EQ(got, job_line(std::string("[1] + ") + strsignal(SIGKILL), "sleep 100 | sleep 101"));
}

TEST_F(JobControl, JobSpecifications)
{
	type("sleep 100 &");
	type("sleep 200 &");
	type("(sleep 300) &");
	struct {
		const char *line;
		std::string out;
	} cases[] = {
		{"jobs %1", job_line("[1]   Running", "sleep 100")},
		{"jobs %+", job_line("[3] + Running", "(sleep 300)")},
		{"jobs %%", job_line("[3] + Running", "(sleep 300)")},
		{"jobs %", job_line("[3] + Running", "(sleep 300)")},
		{"jobs %-", job_line("[2] - Running", "sleep 200")},
		{"jobs %?200", job_line("[2] - Running", "sleep 200")},
		{"jobs '%(s'", job_line("[3] + Running", "(sleep 300)")},
		{"jobs %sle", "sh: jobs: %sle: ambiguous\n"},
		{"jobs %?sleep", "sh: jobs: %?sleep: ambiguous\n"},
		{"jobs %9", "sh: jobs: No such job: %9\n"},
		{"jobs %nothing", "sh: jobs: No such job: %nothing\n"},
		{"jobs 1", "sh: jobs: No such job: 1\n"},
		{"kill %sle; echo $?", "sh: kill: %sle: ambiguous\n2\n"},
		{"fg %4", "sh: fg: No such job: %4\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(type(c.line), c.out) << c.line;

	// A job started while job control was off has no group to continue.
	type("set +m; sleep 400 & set -m");
	EXPECT_EQ(type("fg %4"), "sh: fg: job %4 not created under job control\n");
	EXPECT_EQ(type("bg"), "sh: bg: job %% not created under job control\n");
}

// Jobs are listed with their commands written back in shell syntax.
TEST_F(JobControl, CommandTextsOfJobs)
{
	struct {
		const char *line;
		const char *text;
	} cases[] = {
		{"if true; then sleep 100; else :; fi &", "if true; then sleep 100; else :; fi"},
		{"while :; do sleep 100; done &", "while :; do sleep 100; done"},
		{"until false; do sleep 100; done &", "until false; do sleep 100; done"},
		{"for i in a \"b c\"; do sleep 100; done &", "for i in a \"b c\"; do sleep 100; done"},
		{"case x in x|y) sleep 100;; *) :;; esac &", "case x in x) sleep 100;; *) :;; esac"},
		{"{ sleep 100; } &", "sleep 100"},
		{"sleep 100 && echo \"a 'q' $HOME \\$x\" || : &",
			"sleep 100 && echo \"a \\'q\\' ${HOME} \\$x\" || :"},
		{"x=1 sleep 100 2>&1 >/dev/null <&- 3<>f 4>>f &", "sleep 100 2>&1 1>/dev/null 0<&- 3<>f 4>>f"},
		{"sleep $((100)) ${t:-1}00 ${#x}0 ${y%%.*} `echo 1` &",
			"sleep $((100)) ${t:-1}00 ${#x}0 ${y%%.*} $(...)"},
		{"! sleep 100 | (sleep 100; :) &", "!sleep 100 | (sleep 100; :)"},
		{"f() { sleep 100; }; f &", "f"},
	};
	int n = 0;
	for (const auto &c : cases) {
		type(c.line);
		n++;
		EXPECT_EQ(type("jobs %" + number(n)), job_line("[" + number(n) + "] + Running", c.text)) << c.line;
	}
	sh.send("sleep 100 <<E &\nx\nE\n");
	ASSERT_TRUE(sh.expect("E\r\n" + std::string(prompt)));
	EXPECT_EQ(type("jobs %+"), job_line("[" + number(n + 1) + "] + Running", "sleep 100 <<..."));
}

TEST_F(JobControl, DoneNoticesAndSignalTexts)
{
	EXPECT_EQ(type("true & wait"), job_line("[1] + Done", "true"));
	EXPECT_EQ(type("(exit 3) & wait"), job_line("[1] + Done(3)", "(exit 3)"));
	EXPECT_EQ(type("jobs"), "") << "a job is reported once";
	// A foreground job that dies of a signal is named by its signal, except
	// for SIGINT and SIGPIPE.
	EXPECT_EQ(type("sh -c 'kill -TERM $$'"), std::string(strsignal(SIGTERM)) + "\n");
	// SIGINT ends the rest of the line as Ctrl-C at the terminal would.
	EXPECT_EQ(type("sh -c 'kill -INT $$'; echo not reached"), "\n");
	EXPECT_EQ(type("sh -c 'kill -PIPE $$'; echo $?"), number(128 + SIGPIPE) + "\n");
}

TEST_F(JobControl, StoppedJobsWarningOnExitAndEndOfFile)
{
	struct {
		const char *leave;
		bool renewed_by_a_command; // exit is a command itself: it lowers the state too
	} cases[] = {{"exit\n", true}, {"\x04", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.leave);
		shell_pty sh2;
		shell_pty_options o;
		o.env = shell_pty_env(dir, prompt);
		o.cwd = dir;
		ASSERT_TRUE(sh2.start(o));
		ASSERT_TRUE(sh2.expect(prompt));
		sh2.send("sleep 100\n");
		ASSERT_TRUE(shell_pty::wait_until([&] { return !child_pids(sh2.pid, "sleep").empty(); }));
		sh2.send("\x1a");
		ASSERT_TRUE(sh2.expect("Stopped")) << sh2.out;
		ASSERT_TRUE(sh2.expect(prompt));
		sh2.send(c.leave);
		ASSERT_TRUE(sh2.expect("You have stopped jobs.\r\n" + std::string(prompt))) << sh2.out;
		sh2.send("echo still here\n");
		ASSERT_TRUE(sh2.expect("still here\r\n"));
		ASSERT_TRUE(sh2.expect(prompt));
		if (c.renewed_by_a_command) {
			sh2.send(c.leave);
			ASSERT_TRUE(sh2.expect("You have stopped jobs.\r\n" + std::string(prompt))) << sh2.out;
		}
		// Right after the warning the shell leaves.
		sh2.send(c.leave);
		EXPECT_EQ(sh2.wait_exit(), 0) << sh2.out;
	}
}

// The shell's own process group and the terminal are handed back when it
// leaves: the terminal's group is the one it found.
TEST_F(JobControl, SetMonitorInAScriptOnATerminal)
{
	px_write_file(dir + "/script",
		"set -m\n"
		"sleep 100 &\n"
		"read -r pid comm state ppid pgrp rest </proc/$!/stat\n"
		"[ \"$pgrp\" = \"$!\" ] && echo job-group-ok\n"
		// The thread's own entry: an emulator makes up /proc/PID/stat of itself.
		"read -r pid comm state ppid pgrp rest </proc/$$/task/$$/stat\n"
		"[ \"$pgrp\" = \"$$\" ] && echo shell-group-ok\n"
		"kill %1; wait %1; echo status $?\n"
		"set +m\n"
		"sleep 100 &\n"
		"read -r pid comm state ppid pgrp rest </proc/$!/stat\n"
		"[ \"$pgrp\" = \"$$\" ] && echo no-group-without-monitor\n"
		"kill $!\n");
	shell_pty script;
	shell_pty_options o;
	o.args = {dir + "/script"};
	o.env = shell_pty_env(dir, prompt);
	o.cwd = dir;
	ASSERT_TRUE(script.start(o));
	EXPECT_EQ(script.wait_exit(), 0);
	// With job control on, a script reports its jobs too.
	EXPECT_EQ(shell_pty_plain(script.out), "job-group-ok\nshell-group-ok\nstatus " + number(128 + SIGTERM) +
		"\n" + job_line(std::string("[1] + ") + strsignal(SIGTERM), "sleep 100") +
		"no-group-without-monitor\n");
}

// ---------------------------------------------------------------- without a terminal

// The signals used here (TERM, ALRM) have the same numbers on the target.
TEST(JobBuiltins, WithoutJobControl)
{
	struct {
		const char *script;
		std::string out;
		bool err; // something on standard error
	} cases[] = {
		{"wait 999999; echo $?", "127\n", false},
		{"wait; echo $?", "0\n", false},
		{"(exit 5) & wait $!; echo $?", "5\n", false},
		{"(exit 5) & p=$!; (exit 6) & wait $p; echo $?", "5\n", false},
		{"(exit 5) & (exit 6) & wait; echo $?", "0\n", false},
		{"(exit 5) & wait %1; echo $?", "5\n", false},
		{"sleep 5 & kill $!; wait $!; echo $?", number(128 + SIGTERM) + "\n", false},
		{"kill; echo alive $?", "You need to specify whom to kill\nalive 1\n", false},
		{"kill -l TERM; echo alive", number(SIGTERM) + "\nalive\n", false},
		{"kill -BOGUS 1; echo alive $?", "alive 1\n", true},
		{"kill abc; echo alive $?", "alive 1\n", true},
		{"kill %1; echo alive $?", "alive 2\n", true},
		{"fg; echo alive $?", "alive 2\n", true},
		{"sleep 0.1 & fg; echo alive $?", "alive 2\n", true},
		{"sleep 0.1 & bg %1; echo alive $?", "alive 2\n", true},
		{"jobs -x; echo alive $?", "alive 2\n", true},
		{"trap 'echo got' ALRM; (sleep 0.3; kill -ALRM $$) & wait; echo after $?",
			"got\nafter " + number(128 + SIGALRM) + "\n", false},
	};
	for (const auto &c : cases) {
		run_options opts;
		opts.no_stdin = true;
		run_result r = px_run({"sh", "-c", c.script}, opts);
		EXPECT_EQ(r.out, c.out) << c.script;
		EXPECT_EQ(!r.err.empty(), c.err) << c.script << "\n" << r.err;
	}
}

// Where the kernel writes cores to a plain file, a foreground job that
// dumps one says so.
TEST(JobBuiltins, CoreDumpedInTheSignalText)
{
	if (px_read_file("/proc/sys/kernel/core_pattern") != "core\n")
		GTEST_SKIP() << "cores do not go to a plain file here";
	std::string dir = px_make_temp_dir();
	run_options opts;
	opts.no_stdin = true;
	opts.cwd = dir;
	run_result r = px_run({"sh", "-c", "ulimit -c unlimited; sh -c 'kill -SEGV $$'; echo $?"}, opts);
	EXPECT_EQ(r.out, number(128 + SIGSEGV) + "\n");
	EXPECT_EQ(r.err, std::string(strsignal(SIGSEGV)) + " (core dumped)\n");
	px_remove_tree(dir);
}

TEST(JobBuiltins, MessagesForJobsWithoutATerminal)
{
	run_options opts;
	opts.no_stdin = true;
	opts.wrapper = {"setsid", "-w"};
	run_result r = px_run({"sh", "-c", "set -m; set -o | grep monitor; sleep 0.1 & fg"}, opts);
	EXPECT_EQ(r.out, "monitor         off\n");
	EXPECT_EQ(r.err, "sh: set: line 1: can't access tty; job control turned off\n"
		"sh: fg: line 1: job %% not created under job control\n");
	EXPECT_EQ(r.status, 2);
}

// Finished background jobs nobody waits for are not kept without bound,
// while $! and wait keep working.
TEST(JobBuiltins, FinishedBackgroundJobsDoNotPileUp)
{
	std::string dir = px_make_temp_dir();
	run_options opts;
	opts.no_stdin = true;
	opts.cwd = dir;
	run_result r = px_run({"sh", "-c",
		"i=0; while [ $i -lt 500 ]; do true & i=$((i+1)); done\n"
		// Until every child has finished (none reaped yet), at most 20 s:
		// only builtins, so the shell starts no child of its own meanwhile.
		"n=0; while [ $n -lt 400 ]; do\n"
		"  read -r kids </proc/$$/task/$$/children; busy=\n"
		"  for p in $kids; do read -r st </proc/$p/stat || continue\n"
		"    st=${st#*) }; [ \"${st%% *}\" = Z ] || { busy=$p; break; }; done\n"
		"  [ -z \"$busy\" ] && break; sleep 0.05; n=$((n+1)); done\n"
		"[ -z \"$busy\" ] || echo still running: $busy\n"
		// The 32 newest finished jobs and $!'s are kept; the rest are freed.
		"jobs >list; n=$(wc -l <list); [ $n -le 33 ] && echo bounded || echo $n jobs kept\n"
		"(exit 9) & wait $!; echo last $?\n"
		"wait; echo all $?\n"}, opts);
	EXPECT_EQ(r.out, "bounded\nlast 9\nall 0\n") << r.err;
	EXPECT_EQ(r.status, 0);
	px_remove_tree(dir);
}

} // namespace
