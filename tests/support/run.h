// Running the plexora executable from tests.
#pragma once

#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>

struct run_result {
	int status = -1;        // exit status, or 128 + signal number
	int signal = 0;         // the signal that ended it, or 0
	bool timed_out = false; // killed after the time-out
	bool stopped = false;   // killed once stop_when held
	std::string out;
	std::string err;
};

struct run_options {
	std::string input;                 // standard input (a pipe; closed after writing)
	bool no_stdin = false;             // standard input on /dev/null instead
	std::vector<std::string> env;      // NAME=VALUE added to (or, with clear_env, replacing) the environment
	bool clear_env = false;
	std::string cwd;                   // working directory for the run
	int timeout_ms = 20000;            // killed (SIGKILL to its process group) after this
	std::string as_user;               // run with this user's ids (needs root), e.g. "nobody"
	std::vector<std::string> wrapper;  // command put in front, e.g. {"unshare","--pid","--fork"}
	std::string exe;                   // executable to run instead of plexora (a peer program)
	// For a program that runs until it is stopped: checked on the output so
	// far after each read; once true, the process group is killed.
	std::function<bool(const run_result &)> stop_when;
	// px_run_pty: input chunk i is typed only once the terminal has shown
	// type_after[i] (when given and not empty) since the chunk before.
	std::vector<std::string> type_after;
};

// Path of the executable under test.
const std::string &px_binary();

// Run plexora with argv[0] as the start name (the applet), the rest as its
// arguments.  With opts.exe set, runs that program instead (argv[0] is passed
// as its name).
run_result px_run(const std::vector<std::string> &argv, const run_options &opts = {});

// Run through a pseudo-terminal: the program's standard input, output and
// error are the terminal's slave side; `input` is typed on the master side
// (each chunk after the previous one, with delay_ms between them, and after
// its opts.type_after text has shown).  Returns everything the terminal
// showed.
run_result px_run_pty(const std::vector<std::string> &argv, const std::vector<std::string> &input,
	const run_options &opts = {}, int delay_ms = 100);

// Every child the harness starts is bounded in time (run_options.timeout_ms,
// or the stop of its owner) and in number: as root, it joins a pids cgroup
// of this test program (at most PX_CHILD_PIDS_MAX processes and threads, all
// killed and the group removed when the program ends), so a runaway case
// fails its own test instead of filling the machine.  px_child_limits()
// prepares the group in the parent and returns what the child passes to
// px_enter_limits() between fork and exec (nullptr where there is no group:
// not root, or no pids controller).
constexpr int PX_CHILD_PIDS_MAX = 2048;
const char *px_child_limits();
void px_enter_limits(const char *limits);
// The cgroup's directory, "" where there is none.
std::string px_child_cgroup();
// Kills every process left in the cgroup (all started by this program).
void px_stop_children();

// A fresh empty directory below the system's temporary directory, removed by
// px_remove_tree.
std::string px_make_temp_dir();
void px_remove_tree(const std::string &path);
void px_write_file(const std::string &path, const std::string &data);
std::string px_read_file(const std::string &path);
// Options that run a set-id copy of the executable (`copy`) as `user`.
// Under emulation the user is taken inside the emulator's wrapper (which
// needs root to set itself up), where the kernel still honours the copy's
// set-id bits; a wrapper cannot choose argv[0], so the copy runs under the
// name it was started by.
run_options px_set_id_run(const char *user, const std::string &copy);
// In a forked child: executes argv (searched on PATH), or ends with 127.
[[noreturn]] void px_exec(const std::vector<std::string> &argv);
// What a shell command prints on its standard output (empty if it cannot run).
std::string px_capture(const std::string &command);
// The lines of a text in sorted order (a last line without a line break
// stays last): for output whose order the tools do not fix.
std::string px_sorted_lines(const std::string &text);

// True where the tests run as root (CI does).  Tests that need it skip
// cleanly otherwise:  if (!px_is_root()) GTEST_SKIP() << "needs root";
bool px_is_root();
// True when the executable runs under user-mode emulation (another CPU).
bool px_emulated();
// Under emulation: the words to put before a command of this machine
// (unshare, a boot script) so that in it every executable of the target's
// processor runs under the emulator whoever starts it (links of the
// executable, the shell's and init's children, staged roots): a user
// namespace of its own, every user and group mapped to itself, with the
// emulator registered for that processor.  Empty when not emulated.
std::vector<std::string> px_binfmt_wrapper();
// The emulator's words ("qemu-mips -L SYSROOT") put before the executable
// to run it from a program of this machine; empty when not emulated.
std::vector<std::string> px_emulator_words();
// True inside such a command (the environment says so): executables of
// the target are then started directly, under their own names.
bool px_binfmt();
