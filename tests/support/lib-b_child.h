// Running a library call in a forked child: its exit status, what it wrote,
// optionally with given standard input (a pipe or a terminal) and as the
// unprivileged user nobody.  The child sets applet_name to "tst".
#pragma once

#include <sys/wait.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/applets.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

struct child_result {
	int status = -1; // exit status, or 128 + signal number
	std::string out;
	std::string err;
};

struct child_options {
	const char *input = nullptr; // standard input through a pipe
	bool terminal_input = false; // ... through a pseudo-terminal instead
	bool as_nobody = false;      // drop to uid/gid 65534 (only when root)
	int timeout_ms = 20000;      // killed after this
};

inline std::string px_child_drain(int fd)
{
	std::string data;
	char buf[1024];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		data.append(buf, (size_t)n);
	close(fd);
	return data;
}

// Reads the child's output and error until both are closed; at the deadline
// the child is killed (the ends close with it).
inline void px_child_collect(pid_t pid, int out_fd, int err_fd, child_result &r, int timeout_ms)
{
	long long deadline = test_now_ms() + timeout_ms;
	int fds[2] = {out_fd, err_fd};
	std::string *into[2] = {&r.out, &r.err};
	bool killed = false;
	while (fds[0] >= 0 || fds[1] >= 0) {
		long long left = deadline - test_now_ms();
		if (left <= 0 && killed)
			break; // something it started still holds them
		if (left <= 0) {
			kill(pid, SIGKILL);
			killed = true;
			left = 1000;
			deadline = test_now_ms() + left;
		}
		struct pollfd pfd[2];
		for (int i = 0; i < 2; i++)
			pfd[i] = {fds[i], POLLIN, 0};
		if (poll(pfd, 2, (int)left) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (fds[i] < 0 || !pfd[i].revents)
				continue;
			char buf[1024];
			ssize_t n = read(fds[i], buf, sizeof buf);
			if (n > 0) {
				into[i]->append(buf, (size_t)n);
			} else if (!(n < 0 && errno == EINTR)) {
				close(fds[i]);
				fds[i] = -1;
			}
		}
	}
	for (int fd : fds)
		if (fd >= 0)
			close(fd);
}

// fn() returns the child's exit status.
template <typename F> child_result px_in_child(F fn, const child_options &opts = {})
{
	int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
	if (pipe(out_pipe) || pipe(err_pipe))
		return {};
	int master = -1;
	std::string slave_name;
	if (opts.input && opts.terminal_input) {
		master = posix_openpt(O_RDWR | O_NOCTTY);
		if (master < 0 || grantpt(master) || unlockpt(master))
			return {};
		slave_name = ptsname(master);
	} else if (opts.input) {
		if (pipe(in_pipe))
			return {};
		// Small answers fit in the pipe, so writing first cannot block.
		if (write(in_pipe[1], opts.input, strlen(opts.input)) < 0)
			return {};
		close(in_pipe[1]);
	}
	fflush(nullptr);
	const char *limits = px_child_limits();
	pid_t pid = fork();
	if (pid == 0) {
		px_enter_limits(limits);
		if (master >= 0) {
			int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
			dup2(slave, 0);
			close(slave);
			close(master);
		} else if (in_pipe[0] >= 0) {
			dup2(in_pipe[0], 0);
			close(in_pipe[0]);
		}
		dup2(out_pipe[1], 1);
		dup2(err_pipe[1], 2);
		close(out_pipe[0]);
		close(err_pipe[0]);
		close(out_pipe[1]);
		close(err_pipe[1]);
		if (opts.as_nobody && geteuid() == 0) {
			if (setgroups(0, nullptr) || setgid(65534) || setuid(65534))
				_exit(120);
		}
		applet_name = "tst";
		int status = fn();
		fflush(nullptr);
		_exit(status);
	}
	if (in_pipe[0] >= 0)
		close(in_pipe[0]);
	close(out_pipe[1]);
	close(err_pipe[1]);
	if (master >= 0) {
		// Typed after the child opened the terminal side; the line waits
		// in the terminal until the child reads it.
		if (write(master, opts.input, strlen(opts.input)) < 0)
			perror("write to terminal");
	}
	child_result r;
	px_child_collect(pid, out_pipe[0], err_pipe[0], r, opts.timeout_ms);
	int ws = 0;
	waitpid(pid, &ws, 0);
	if (master >= 0)
		close(master);
	r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
	return r;
}
