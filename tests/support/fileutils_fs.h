// Test support for the file and text utilities: scratch trees, fixed times,
// peers run side by side, scripts in a private mount namespace.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/run.h"

// A scratch directory, removed with everything in it at the end of the scope.
struct fu_temp_dir {
	std::string path = px_make_temp_dir();
	fu_temp_dir() = default;
	fu_temp_dir(const fu_temp_dir &) = delete;
	fu_temp_dir &operator=(const fu_temp_dir &) = delete;
	~fu_temp_dir() { px_remove_tree(path); }
	std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Comparisons with the peers are made in the C locale and in UTC.
inline run_options fu_options(const std::string &cwd = {})
{
	run_options o;
	o.env = {"TZ=UTC0", "LC_ALL=C"};
	o.cwd = cwd;
	o.no_stdin = true;
	return o;
}

inline run_options fu_peer_options(const std::string &exe, const std::string &cwd = {})
{
	run_options o = fu_options(cwd);
	o.exe = exe;
	return o;
}

// Sets both times of a path (not following a link).
inline void fu_set_time(const std::string &path, time_t when, long nsec = 0)
{
	struct timespec ts[2] = {{when, nsec}, {when, nsec}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A file on tmpfs (which keeps any 64-bit time) dated 10^17 seconds after
// the epoch, far beyond what the C library can break down.  Returns its path,
// or an empty text where no such file can be made.  A system with a 32-bit
// time_t cannot even name the time: there the 64-bit call sets it.
inline std::string fu_make_far_future_file(const char *tag)
{
	std::string path = std::string("/dev/shm/fu_far_") + tag + "_" + std::to_string(getpid());
	px_write_file(path, "");
	const long long far_future = 100000000000000000LL;
	int rc = -1;
	if (sizeof(time_t) >= 8) {
		struct timespec ts[2] = {};
		ts[0].tv_sec = ts[1].tv_sec = (time_t)far_future;
		rc = utimensat(AT_FDCWD, path.c_str(), ts, 0);
	} else {
#ifdef SYS_utimensat_time64
		struct { long long sec, nsec; } ts[2] = {{far_future, 0}, {far_future, 0}};
		rc = (int)syscall(SYS_utimensat_time64, AT_FDCWD, path.c_str(), ts, 0);
#endif
	}
	if (rc != 0) {
		unlink(path.c_str());
		return {};
	}
	return path;
}

inline struct stat fu_lstat(const std::string &path)
{
	struct stat st{};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
	return st;
}

inline bool fu_exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// The usage text begins with the banner line; every usage error shows it.
inline bool fu_is_usage(const run_result &r)
{
	return r.status == 1 && r.err.find("Usage: ") != std::string::npos;
}

// For a script of this machine's shell that starts the executable itself
// ("$0" or $1): under emulation it runs where every executable of the
// target's processor goes to the emulator.
inline run_options fu_shell_options(const std::string &cwd = {})
{
	run_options o = fu_options(cwd);
	o.exe = "/bin/sh";
	o.wrapper = px_binfmt_wrapper();
	return o;
}

// Runs a shell script as root in a private mount namespace (so that it can
// mount tmpfs file systems that vanish with it); $1 is the plexora binary.
inline run_result fu_run_in_mount_ns(const std::string &script, const std::string &cwd,
	int timeout_ms = 60000)
{
	run_options o = fu_options(cwd);
	o.exe = "/usr/bin/unshare";
	o.wrapper = px_binfmt_wrapper();
	o.timeout_ms = timeout_ms;
	return px_run({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec", script,
		"sh", px_binary()}, o);
}

// Runs fn in a forked child with standard output and error sent to files;
// the child ends with fn's exit or with 99 when fn returns.
struct fu_child_result {
	int status = -1;
	std::string out;
	std::string err;
};

template <typename F> fu_child_result fu_in_child(F fn)
{
	fu_child_result r;
	char out_name[] = "/tmp/fu_out_XXXXXX", err_name[] = "/tmp/fu_err_XXXXXX";
	int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
	EXPECT_GE(out_fd, 0);
	EXPECT_GE(err_fd, 0);
	fflush(stdout);
	fflush(stderr);
	const char *limits = px_child_limits();
	pid_t pid = fork();
	if (pid == 0) {
		px_enter_limits(limits);
		dup2(out_fd, 1);
		dup2(err_fd, 2);
		fn();
		fflush(stdout);
		_exit(99);
	}
	int ws = 0;
	waitpid(pid, &ws, 0);
	r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
	r.out = px_read_file(out_name);
	r.err = px_read_file(err_name);
	close(out_fd);
	close(err_fd);
	unlink(out_name);
	unlink(err_name);
	return r;
}
