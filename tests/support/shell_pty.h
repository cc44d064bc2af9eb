// Driving an interactive plexora shell through a pseudo-terminal: type
// keys, wait for text to appear, and look at the processes it started
// (process groups, the terminal's foreground group) through /proc.
#pragma once

#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/wait.h"

// Fields of /proc/PID/stat that job control is about.
struct proc_info {
	bool exists = false;
	char state = 0; // R, S, T (stopped), Z ...
	pid_t ppid = 0, pgrp = 0, session = 0, tpgid = 0;
	std::string comm;
};

inline proc_info read_proc_info(pid_t pid)
{
	proc_info info;
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
	FILE *f = fopen(path, "r");
	if (!f)
		return info;
	char buf[1024];
	size_t n = fread(buf, 1, sizeof buf - 1, f);
	fclose(f);
	buf[n] = '\0';
	// The name is in parentheses and may itself hold spaces or ')'.
	char *open = strchr(buf, '(');
	char *close = strrchr(buf, ')');
	if (!open || !close)
		return info;
	info.comm.assign(open + 1, close);
	int ppid, pgrp, session, tty, tpgid;
	if (sscanf(close + 2, "%c %d %d %d %d %d", &info.state, &ppid, &pgrp, &session, &tty, &tpgid) != 6)
		return info;
	info.exists = true;
	info.ppid = ppid;
	info.pgrp = pgrp;
	info.session = session;
	info.tpgid = tpgid;
	return info;
}

// Processes whose parent is `parent` (zombies included), optionally only
// those with this command name.
inline std::vector<pid_t> child_pids(pid_t parent, const std::string &comm = "")
{
	std::vector<pid_t> pids;
	DIR *d = opendir("/proc");
	if (!d)
		return pids;
	while (struct dirent *e = readdir(d)) {
		pid_t pid = (pid_t)atoi(e->d_name);
		if (pid <= 0)
			continue;
		proc_info info = read_proc_info(pid);
		if (info.exists && info.ppid == parent && (comm.empty() || info.comm == comm))
			pids.push_back(pid);
	}
	closedir(d);
	return pids;
}

// "\r\n" as the terminal shows line ends, back to "\n".
inline std::string shell_pty_plain(const std::string &s)
{
	std::string r;
	for (char c : s)
		if (c != '\r')
			r += c;
	return r;
}

struct shell_pty_options {
	std::string argv0 = "sh";          // "-sh" starts a login shell
	std::vector<std::string> args = {"-i"};
	std::vector<std::string> env;      // the whole environment
	std::string cwd;
	unsigned short rows = 24, cols = 80;
	// Files bound over others in a mount namespace of the shell's own
	// (needs root), e.g. {"/tmp/x/profile", "/etc/profile"}.
	std::vector<std::pair<std::string, std::string>> binds;
};

struct shell_pty {
	int master = -1;
	pid_t pid = -1;
	std::string out;  // everything the terminal showed
	size_t seen = 0;  // how far expect() has consumed `out`
	int status = -1;  // exit status (128 + signal) once it ended

	shell_pty() = default;
	shell_pty(const shell_pty &) = delete;
	shell_pty &operator=(const shell_pty &) = delete;

	bool start(const shell_pty_options &o)
	{
		struct winsize ws = {o.rows, o.cols, 0, 0};
		// Under emulation the shell runs under the emulator, in a namespace
		// where the executables of the target it starts itself (links of
		// the executable, /bin/sh bound over) run under it too.
		std::vector<std::string> cmd = px_binfmt_wrapper();
		std::vector<std::string> emu = px_emulator_words();
		cmd.insert(cmd.end(), emu.begin(), emu.end());
		if (emu.empty())
			cmd.push_back(o.argv0);
		else
			cmd.insert(cmd.end(), {"-0", o.argv0, px_binary()});
		cmd.insert(cmd.end(), o.args.begin(), o.args.end());
		std::string path = emu.empty() ? px_binary() : cmd[0];
		std::vector<char *> argv;
		for (const std::string &a : cmd)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		const char *limits = px_child_limits();
		pid = forkpty(&master, nullptr, nullptr, &ws);
		if (pid < 0)
			return false;
		if (pid == 0) {
			px_enter_limits(limits);
			if (!o.binds.empty()) {
				if (unshare(CLONE_NEWNS) != 0 ||
					mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
					_exit(125);
				for (const auto &b : o.binds)
					if (mount(b.first.c_str(), b.second.c_str(), nullptr, MS_BIND, nullptr) != 0)
						_exit(125);
			}
			// As a terminal emulator would: whatever the test runner ignores
			// or blocks (a background job ignores SIGINT) is not the shell's.
			for (int sig = 1; sig < NSIG; sig++)
				signal(sig, SIG_DFL);
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			clearenv();
			for (const std::string &e : o.env)
				putenv(strdup(e.c_str()));
			if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
				_exit(126);
			execvp(path.c_str(), argv.data());
			_exit(127);
		}
		fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
		return true;
	}

	// Reads what is there, waiting at most `ms`; false once the slave side
	// is gone.
	bool pump(int ms)
	{
		struct pollfd pfd = {master, POLLIN, 0};
		if (poll(&pfd, 1, ms) <= 0)
			return true;
		char buf[4096];
		for (;;) {
			ssize_t n = read(master, buf, sizeof buf);
			if (n > 0) {
				out.append(buf, (size_t)n);
				continue;
			}
			if (n < 0 && errno == EINTR)
				continue;
			return n < 0 && errno == EAGAIN;
		}
	}

	// Waits until `text` shows up after what earlier calls consumed, and
	// consumes up to its end.
	bool expect(const std::string &text, int timeout_ms = 10000)
	{
		long long deadline = test_now_ms() + timeout_ms;
		for (;;) {
			size_t at = out.find(text, seen);
			if (at != std::string::npos) {
				seen = at + text.size();
				return true;
			}
			long long left = deadline - test_now_ms();
			if (left <= 0)
				return false;
			if (!pump((int)(left < 50 ? left : 50))) {
				// The shell is gone: only what it wrote before counts.
				at = out.find(text, seen);
				if (at == std::string::npos)
					return false;
				seen = at + text.size();
				return true;
			}
		}
	}

	// Types a line, waits for its echo and then for the next prompt, and
	// gives what came in between (line ends as "\n").
	bool type_line(const std::string &line, const std::string &next_prompt, std::string *output)
	{
		output->clear();
		send(line + "\n");
		if (!expect(line + "\r\n"))
			return false;
		size_t from = seen;
		if (!expect(next_prompt))
			return false;
		*output = shell_pty_plain(out.substr(from, seen - from - next_prompt.size()));
		return true;
	}

	// What appeared since the last expect(), after a short settling pause.
	std::string pending(int settle_ms = 200)
	{
		long long deadline = test_now_ms() + settle_ms;
		while (test_now_ms() < deadline && pump(20))
			;
		return out.substr(seen);
	}

	void send(const std::string &keys)
	{
		size_t done = 0;
		while (done < keys.size()) {
			ssize_t n = write(master, keys.data() + done, keys.size() - done);
			if (n > 0)
				done += (size_t)n;
			else if (n < 0 && errno != EINTR && errno != EAGAIN)
				return;
		}
	}

	// Polls until cond() holds.
	template <class F> static bool wait_until(F cond, int timeout_ms = 10000)
	{
		long long deadline = test_now_ms() + timeout_ms;
		while (!cond()) {
			if (test_now_ms() > deadline)
				return false;
			usleep(10000);
		}
		return true;
	}

	// The terminal's foreground process group.
	pid_t foreground_group() { return tcgetpgrp(master); }

	// The terminal's local modes (ECHO, ICANON, ISIG) as the shell last set
	// them: the master reports the slave's settings.  0 if unreadable.
	tcflag_t local_modes()
	{
		struct termios t;
		return tcgetattr(master, &t) == 0 ? t.c_lflag : 0;
	}

	// After the echo of a typed line: the line editor has given the terminal
	// back (canonical mode and the signal keys on), so the line runs and a
	// Ctrl-C typed now is a signal, not a key the editor reads.
	bool line_editor_done()
	{
		tcflag_t m = local_modes();
		return (m & ICANON) && (m & ISIG);
	}

	// Waits for the shell to end; its exit status, or -1 on time-out.
	int wait_exit(int timeout_ms = 10000)
	{
		long long deadline = test_now_ms() + timeout_ms;
		while (status < 0) {
			int ws;
			pid_t r = waitpid(pid, &ws, WNOHANG);
			if (r == pid) {
				status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
				break;
			}
			if (test_now_ms() > deadline)
				return -1;
			pump(20);
		}
		pump(0);
		return status;
	}

	// Ends the shell and everything it started in its session (its jobs).
	~shell_pty()
	{
		if (pid > 0) {
			if (DIR *d = opendir("/proc")) {
				while (struct dirent *e = readdir(d)) {
					pid_t p = (pid_t)atoi(e->d_name);
					if (p > 0 && p != pid && read_proc_info(p).session == pid)
						kill(p, SIGKILL);
				}
				closedir(d);
			}
			if (status < 0) {
				kill(pid, SIGKILL);
				waitpid(pid, nullptr, 0);
			}
		}
		if (master >= 0)
			close(master);
	}
};

// The environment every interactive test starts from.
inline std::vector<std::string> shell_pty_env(const std::string &home, const std::string &ps1 = "$ ")
{
	return {"PATH=/usr/bin:/bin", "HOME=" + home, "TERM=dumb", "LC_ALL=C", "PS1=" + ps1};
}
