// Drives read_line_input on a pseudo-terminal: a child process runs the
// editor once per expected call and after each call writes a record
// "\x1e<ret> <errno> <hex of the buffer> <T|F>\x1f" to the terminal, T when
// the terminal settings, the SIGWINCH disposition and the signal mask are
// as they were before the call.  The parent types keys and reads back the
// exact bytes the terminal received.
#pragma once

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "shell/lineedit.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

struct editor_setup {
	int width = 80;
	int flags = -1; // -1: call without a state
	std::string prompt = "> ";
	int size = 4096;
	std::string path;      // the state's path_lookup
	std::string cwd;
	std::string hist_file; // loaded before the first call
	bool as_nobody = false;
	bool no_echo = false;  // the terminal's echo is off before the calls
};

struct editor_call {
	int ret = 0;
	int err = 0;
	std::string line;
	bool restored = false;
};

struct pty_editor {
	int master = -1;
	pid_t pid = -1;
	std::string out;
	size_t mark = 0; // start of the current call's output

	~pty_editor()
	{
		if (master >= 0)
			close(master);
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
};

inline void lineedit_child_winch(int) {}

inline bool lineedit_same_tty(const termios &a, const termios &b)
{
	return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
		a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

[[noreturn]] inline void lineedit_child(const editor_setup &s, int calls)
{
	if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0)
		_exit(2);
	if (s.as_nobody) {
		struct passwd *pw = getpwnam("nobody");
		if (!pw || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
			_exit(2);
	}
	line_input_t *state = s.flags < 0 ? nullptr : new_line_input_t(s.flags);
	if (state) {
		state->path_lookup = s.path.c_str();
		if (!s.hist_file.empty())
			line_input_load_history(state, s.hist_file.c_str());
	}
	if (s.no_echo) {
		termios t;
		tcgetattr(0, &t);
		t.c_lflag &= ~(tcflag_t)ECHO;
		tcsetattr(0, TCSANOW, &t);
	}
	struct sigaction sa = {};
	sa.sa_handler = lineedit_child_winch;
	sigaction(SIGWINCH, &sa, nullptr);
	static char buf[4096];
	for (int i = 0; i < calls; i++) {
		termios before, after;
		sigset_t mask_before, mask_after;
		tcgetattr(0, &before);
		sigprocmask(SIG_SETMASK, nullptr, &mask_before);
		memset(buf, 'Z', sizeof buf);
		errno = 1234;
		int r = read_line_input(s.prompt.c_str(), buf, s.size, state);
		int err = errno;
		struct sigaction now;
		tcgetattr(0, &after);
		sigaction(SIGWINCH, nullptr, &now);
		sigprocmask(SIG_SETMASK, nullptr, &mask_after);
		bool ok = lineedit_same_tty(before, after) && now.sa_handler == lineedit_child_winch &&
			sigismember(&mask_before, SIGWINCH) == sigismember(&mask_after, SIGWINCH);
		std::string rec = "\x1e" + std::to_string(r) + " " + std::to_string(err) + " ";
		static const char hex[] = "0123456789abcdef";
		for (size_t j = 0; j < sizeof buf && buf[j]; j++) {
			rec += hex[(unsigned char)buf[j] >> 4];
			rec += hex[buf[j] & 15];
		}
		rec += ok ? " T\x1f" : " F\x1f";
		if (write(1, rec.data(), rec.size()) < 0)
			_exit(3);
	}
	_exit(0);
}

inline bool lineedit_start(pty_editor &p, const editor_setup &s, int calls)
{
	struct winsize ws = {};
	ws.ws_col = (unsigned short)s.width;
	ws.ws_row = 24;
	fflush(stdout);
	fflush(stderr);
	const char *limits = px_child_limits();
	p.pid = forkpty(&p.master, nullptr, nullptr, &ws);
	if (p.pid == 0) {
		px_enter_limits(limits);
		lineedit_child(s, calls);
	}
	return p.pid > 0;
}

// Reads what the terminal shows until `done` holds or the time is up.
template <typename Pred> bool lineedit_read_until(pty_editor &p, Pred done, int ms = 5000)
{
	long long deadline = test_now_ms() + ms;
	while (!done()) {
		long long left = deadline - test_now_ms();
		if (left <= 0)
			return false;
		struct pollfd pfd = { p.master, POLLIN, 0 };
		if (poll(&pfd, 1, (int)left) <= 0)
			continue;
		char buf[4096];
		ssize_t got = read(p.master, buf, sizeof buf);
		if (got > 0)
			p.out.append(buf, (size_t)got);
		else if (!(got < 0 && errno == EINTR))
			return done();
	}
	return true;
}

// Waits until the current call's output contains text.
inline bool lineedit_wait_for(pty_editor &p, const std::string &text, int ms = 5000)
{
	return lineedit_read_until(p, [&] { return p.out.find(text, p.mark) != std::string::npos; }, ms);
}

inline void lineedit_type(pty_editor &p, const std::string &keys)
{
	if (write(p.master, keys.data(), keys.size()) != (ssize_t)keys.size())
		p.out += "<short write>";
}

inline void lineedit_resize(pty_editor &p, int width)
{
	struct winsize ws = {};
	ws.ws_col = (unsigned short)width;
	ws.ws_row = 24;
	ioctl(p.master, TIOCSWINSZ, &ws);
}

// The end of the current call: its record and the screen output before it.
inline bool lineedit_finish_call(pty_editor &p, editor_call *call, std::string *screen)
{
	size_t start = 0, end = 0;
	bool ok = lineedit_read_until(p, [&] {
		start = p.out.find('\x1e', p.mark);
		end = start == std::string::npos ? start : p.out.find('\x1f', start);
		return end != std::string::npos;
	});
	if (!ok)
		return false;
	*screen = p.out.substr(p.mark, start - p.mark);
	std::string rec = p.out.substr(start + 1, end - start - 1);
	p.mark = end + 1;
	size_t first = rec.find(' '), second = rec.find(' ', first + 1), last = rec.rfind(' ');
	if (sscanf(rec.c_str(), "%d %d", &call->ret, &call->err) != 2 || second == std::string::npos || last <= second)
		return false;
	std::string hex = rec.substr(second + 1, last - second - 1);
	call->line.clear();
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		call->line += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
	call->restored = rec.back() == 'T';
	return true;
}
