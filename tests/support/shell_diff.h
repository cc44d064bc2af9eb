// Running shell scripts under plexora sh and under dash side by side.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/run.h"

// A script compared with dash: same standard output, same exit status, and
// standard error empty in both or in neither (message texts differ).
struct shell_case {
	const char *name;
	const char *script;
	const char *input = nullptr; // standard input for the -c and file runs
};

// A script whose result is fixed here: where this shell deliberately
// differs from dash, and for exact message texts.
struct pinned_case {
	const char *name;
	const char *script;
	const char *out;
	int status;
	const char *err = ""; // expected standard error (exact), or nullptr for "any"
	const char *input = nullptr;
};

enum shell_mode { MODE_STRING, MODE_FILE, MODE_STDIN };

inline const char *const shell_peer = "/usr/bin/dash";

inline run_result run_shell_script(const std::string &script, const char *input,
	const std::string &dir, shell_mode mode, bool peer)
{
	run_options opts;
	opts.clear_env = true;
	opts.env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "LC_ALL=C", "TERM=dumb"};
	opts.cwd = dir;
	opts.timeout_ms = 20000;
	if (peer)
		opts.exe = shell_peer;
	std::vector<std::string> argv = {"sh"};
	if (input)
		opts.input = input;
	else
		opts.no_stdin = true;
	switch (mode) {
	case MODE_STRING:
		argv.push_back("-c");
		argv.push_back(script);
		break;
	case MODE_FILE:
		px_write_file(dir + "/script.sh", script);
		argv.push_back("script.sh");
		break;
	case MODE_STDIN:
		opts.no_stdin = false;
		opts.input = script;
		break;
	}
	return px_run(argv, opts);
}

// Runs one case under both shells in a fresh directory each.
inline void expect_same_as_peer(const shell_case &c, shell_mode mode)
{
	SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode) + ": " +
		std::string(c.script).substr(0, 200));
	std::string mine_dir = px_make_temp_dir();
	std::string peer_dir = px_make_temp_dir();
	run_result mine = run_shell_script(c.script, c.input, mine_dir, mode, false);
	run_result peer = run_shell_script(c.script, c.input, peer_dir, mode, true);
	px_remove_tree(mine_dir);
	px_remove_tree(peer_dir);
	EXPECT_FALSE(mine.timed_out);
	EXPECT_EQ(mine.out, peer.out);
	EXPECT_EQ(mine.status, peer.status) << "stderr: " << mine.err << " | dash: " << peer.err;
	EXPECT_EQ(mine.err.empty(), peer.err.empty()) << "stderr: " << mine.err << " | dash: " << peer.err;
}

inline void expect_pinned(const pinned_case &c, shell_mode mode = MODE_STRING)
{
	SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.script).substr(0, 200));
	std::string dir = px_make_temp_dir();
	run_result r = run_shell_script(c.script, c.input, dir, mode, false);
	px_remove_tree(dir);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.status, c.status);
	if (c.err) {
		EXPECT_EQ(r.err, c.err);
	}
}

inline bool shell_peer_usable()
{
	return access(shell_peer, X_OK) == 0;
}
