// Running the plexora executable from tests.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

struct run_result {
	int status = -1;        // exit status, or 128 + signal number
	int signal = 0;         // the signal that ended it, or 0
	bool timed_out = false; // killed after the time-out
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
};

// Path of the executable under test.
const std::string &px_binary();

// Run plexora with argv[0] as the start name (the applet), the rest as its
// arguments.  With opts.exe set, runs that program instead (argv[0] is passed
// as its name).
run_result px_run(const std::vector<std::string> &argv, const run_options &opts = {});

// Run through a pseudo-terminal: the program's standard input, output and
// error are the terminal's slave side; `input` is typed on the master side
// (each chunk after the previous one, with delay_ms between them).  Returns
// everything the terminal showed.
run_result px_run_pty(const std::vector<std::string> &argv, const std::vector<std::string> &input,
	const run_options &opts = {}, int delay_ms = 100);

// A fresh empty directory below the system's temporary directory, removed by
// px_remove_tree.
std::string px_make_temp_dir();
void px_remove_tree(const std::string &path);
void px_write_file(const std::string &path, const std::string &data);
std::string px_read_file(const std::string &path);

// True where the tests run as root (CI does).  Tests that need it skip
// cleanly otherwise:  if (!px_is_root()) GTEST_SKIP() << "needs root";
bool px_is_root();
// True when the executable runs under user-mode emulation (another CPU).
bool px_emulated();
