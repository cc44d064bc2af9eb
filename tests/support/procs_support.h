// Test support for the process tools: children to look at, PID namespaces
// for everything that can signal by name, group or "all".
#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/system_sandbox.h"  // split_lines, sandbox_command
#include "tests/support/wait.h"

// Waits (up to five seconds) until /proc shows this command line (the
// arguments each ended by a NUL): the process has executed it.
inline bool procs_wait_cmdline(pid_t pid, const std::string &cmdline)
{
	return wait_until([&] { return px_read_file("/proc/" + std::to_string(pid) + "/cmdline") == cmdline; }, 5000);
}

// A child of the test that sleeps until it is killed.  `name` becomes its
// command name; `nice_value` its nice value; with `exec_sleep` it executes
// sleep (so it has a real command line) instead of pausing in a fork.
inline pid_t procs_start_child(const char *name = nullptr, int nice_value = 0, bool exec_sleep = false)
{
	const char *limits = px_child_limits();
	pid_t pid = fork();
	if (pid == 0) {
		px_enter_limits(limits);
		if (nice_value)
			nice(nice_value);
		if (exec_sleep) {
			execlp("sleep", "sleep", "1000", (char *)nullptr);
			_exit(127);
		}
		if (name)
			prctl(PR_SET_NAME, name);
		for (;;)
			pause();
	}
	// Not before the child has its name, or its command line once it has
	// executed sleep: a scan could see the parent's.
	if (exec_sleep)
		procs_wait_cmdline(pid, std::string("sleep\0" "1000\0", 11));
	else if (name)
		wait_until([&] { return px_read_file("/proc/" + std::to_string(pid) + "/comm") == std::string(name).substr(0, 15) + "\n"; }, 5000);
	return pid;
}

// Stops and reaps a child started by the test.
inline void procs_reap(pid_t pid)
{
	if (pid <= 0)
		return;
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

// Waits (up to five seconds) until /proc shows the child in `state`.
inline bool procs_wait_state(pid_t pid, char state)
{
	return wait_until([&] { return proc_state(pid) == state; }, 5000);
}

// Field N (1-based, as in proc(5)) of /proc/PID/stat, or "" if gone.
inline std::string procs_stat_field(pid_t pid, int field)
{
	std::string text = px_read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t close = text.rfind(')');
	if (close == std::string::npos)
		return "";
	// Fields after the name start at 3.
	size_t pos = close + 2;
	for (int i = 3; i < field; i++) {
		pos = text.find(' ', pos);
		if (pos == std::string::npos)
			return "";
		pos++;
	}
	return text.substr(pos, text.find(' ', pos) - pos);
}

// Runs a shell script as process 1 of a new PID namespace with its own
// /proc (and a private mount namespace).  $PX is the executable under test;
// "named PID NAME" waits (up to 3 s, S times that under emulation) until
// PID has executed NAME; "upto CONDITION" waits (up to 10 s, times S) until
// the shell condition holds, and says on standard output if it never did.
inline run_result procs_run_in_pidns(const std::string &script, run_options opts = {})
{
	opts.exe = "/bin/sh";
	opts.wrapper = sandbox_command({"unshare", "--pid", "--fork", "--mount-proc"});
	opts.env.push_back("PX=" + px_binary());
	// Never on the host's PID namespace: there process 1 is not ours.
	return px_run({"sh", "-c", "[ $$ = 1 ] || exit 99; S=" + std::to_string(sandbox_slowdown()) + "; "
		"named() { i=0; while [ $i -lt $((300 * S)) ]; do [ \"$(cat /proc/$1/comm 2>/dev/null)\" = \"$2\" ] "
		"&& return 0; sleep 0.01; i=$((i+1)); done; return 1; }; "
		"upto() { i=0; until eval \"$1\"; do [ $i -lt $((1000 * S)) ] || { echo \"never: $1\"; return 1; }; "
		"sleep 0.01; i=$((i+1)); done; }; " + script}, opts);
}

// Why namespace tests cannot run here, or "" when they can.
inline std::string procs_pidns_unavailable()
{
	if (!px_is_root())
		return "needs root for PID namespaces";
	static int works = -1;
	if (works < 0) {
		run_result r = procs_run_in_pidns("test $$ = 1");
		works = r.status == 0;
	}
	return works ? "" : "unshare --pid does not work here";
}

#define PROCS_NEED_PIDNS() \
	do { \
		std::string why_ = procs_pidns_unavailable(); \
		if (!why_.empty()) \
			GTEST_SKIP() << why_; \
	} while (0)
