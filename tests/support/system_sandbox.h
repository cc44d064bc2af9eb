// Test support for init, the shutdown commands and the log daemons: a
// private view of /dev, /etc, /var/log and /run inside new namespaces, so
// that nothing the tests start can touch the host's own files, logging or
// processes.
//
// A sandbox is a temporary directory on the host.  Inside the namespaces its
// dev/ is /dev (with the real null, zero, tty and pts bound in), etc/ is the
// upper layer of an overlay over /etc, log/ is /var/log and run/ is /run (so
// also /var/run).  The test reads the results from the host side afterwards.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/wait.h"

struct sandbox {
	std::string dir;

	sandbox()
	{
		dir = px_make_temp_dir();
		// Open to the unprivileged users some tests run as.
		chmod(dir.c_str(), 0755);
		for (const char *sub : {"dev", "etc", "log", "run", "bin", ".work"})
			mkdir((dir + "/" + sub).c_str(), 0755);
		// Names the tests start through: the executable under applet names.
		for (const char *name : {"init", "linuxrc", "reboot", "halt", "poweroff", "syslogd",
			     "klogd", "logger"})
			symlink(px_binary().c_str(), (dir + "/bin/" + name).c_str());
		px_write_file(dir + "/dev/tty5", "");
		px_write_file(dir + "/dev/console", "");
	}
	~sandbox() { px_remove_tree(dir); }
	sandbox(const sandbox &) = delete;
	sandbox &operator=(const sandbox &) = delete;

	std::string path(const std::string &rel) const { return dir + "/" + rel; }
	std::string bin(const std::string &name) const { return dir + "/bin/" + name; }
	std::string read(const std::string &rel) const { return px_read_file(path(rel)); }
	void write(const std::string &rel, const std::string &data) const { px_write_file(path(rel), data); }
	// The text with each "@D@" replaced by the sandbox directory.
	std::string expand(std::string text) const
	{
		for (size_t at; (at = text.find("@D@")) != std::string::npos;)
			text.replace(at, 3, dir);
		return text;
	}

	// Shell commands that set up the private view; run first inside the
	// mount namespace.
	std::string mounts() const
	{
		const std::string &d = dir;
		// The host name is only ever set in a UTS namespace of its own.
		struct stat uts;
		std::string host_uts = stat("/proc/self/ns/uts", &uts) == 0 ? std::to_string((unsigned long long)uts.st_ino) : "unknown";
		return "set -e\n"
		       "[ \"$(stat -L -c %i /proc/self/ns/uts)\" = " + host_uts + " ] || hostname gateway\n"
		       "for n in null zero tty random urandom full; do : > " + d + "/dev/$n; "
		       "mount --bind /dev/$n " + d + "/dev/$n; done\n"
		       "mkdir -p " + d + "/dev/pts\n"
		       "mount --bind /dev/pts " + d + "/dev/pts\n"
		       "ln -sf pts/ptmx " + d + "/dev/ptmx\n"
		       "mount --rbind " + d + "/dev /dev\n"
		       "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + d + "/etc,workdir=" + d +
		       "/.work /etc\n"
		       "mount --bind " + d + "/log /var/log\n"
		       "mount --bind " + d + "/run /run\n"
		       "set +e\n";
	}
};

// New PID (with its own /proc), mount and UTS namespaces; the namespace
// ends with unshare, whatever is left in it.
inline std::vector<std::string> sandbox_pid_wrapper()
{
	return {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--mount", "--uts",
		"--propagation", "private"};
}

// A command of this machine that starts the sandbox, behind the emulator's
// wrapper when the executable is for another processor: in it the links
// of the executable, init's children and the shell's run as they would on
// the device.
inline std::vector<std::string> sandbox_command(const std::vector<std::string> &command)
{
	std::vector<std::string> words = px_binfmt_wrapper();
	words.insert(words.end(), command.begin(), command.end());
	return words;
}

// How much longer the waits of a sandbox's scripts may take: under
// emulation every start of the executable goes through the emulator.
inline int sandbox_slowdown()
{
	return px_emulated() ? 10 : 1;
}

// The inode of the test's own PID namespace: a script that sees the same one
// is not in a namespace of its own and must not go on.
inline std::string host_pid_namespace()
{
	struct stat st;
	if (stat("/proc/self/ns/pid", &st) != 0)
		return "unknown";
	return std::to_string((unsigned long long)st.st_ino);
}

// Runs `script` with /bin/sh as process 1 of new namespaces, after the
// sandbox's mounts.  The script usually ends by exec'ing init.  It refuses
// to run (status 99) unless it really is in a PID namespace of its own.
inline run_result sandbox_run(const sandbox &sb, const std::string &script, run_options opts = {})
{
	opts.wrapper = sandbox_command(sandbox_pid_wrapper());
	opts.exe = "/bin/sh";
	if (opts.input.empty())
		opts.no_stdin = true;
	std::string guard = "[ \"$(stat -L -c %i /proc/self/ns/pid)\" != " + host_pid_namespace() +
		" ] && [ $$ = 1 ] || exit 99\n";
	return px_run({"sh", "-c", guard + sb.mounts() + script}, opts);
}

// Starts `script` in the background in new mount and UTS namespaces (no
// PID namespace: for programs that signal nobody but themselves).  Its
// output goes to daemon.out in the sandbox.  The script should exec the
// program under test, so that the pid returned is that program's.
inline pid_t sandbox_start(const sandbox &sb, const std::string &script)
{
	std::string full = sb.mounts() + script;
	std::vector<std::string> words = sandbox_command({"unshare", "--mount", "--uts", "--propagation",
		"private", "sh", "-c", full});
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	const char *limits = px_child_limits();
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		px_enter_limits(limits);
		int fd = open(sb.path("daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		int null_fd = open("/dev/null", O_RDONLY);
		dup2(null_fd, 0);
		dup2(fd, 1);
		dup2(fd, 2);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	return pid;
}

// Stops a process the test started, by its pid; returns its wait status,
// or -1 if it had to be killed after `timeout_ms`.
inline int sandbox_stop(pid_t pid, int sig = SIGTERM, int timeout_ms = 5000)
{
	if (pid <= 0)
		return -1;
	kill(pid, sig);
	int status = 0;
	if (wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms))
		return status;
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	return -1;
}

// Stops a started process when the test leaves, however it leaves.
struct sandbox_process {
	pid_t pid;
	explicit sandbox_process(pid_t p) : pid(p) {}
	~sandbox_process() { sandbox_stop(pid); }
	sandbox_process(const sandbox_process &) = delete;
	sandbox_process &operator=(const sandbox_process &) = delete;
};

inline size_t count_of(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
		n++;
	return n;
}

inline std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		if (nl == std::string::npos)
			nl = text.size();
		lines.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	return lines;
}

// A datagram sent to a local socket path (the sandbox's /dev/log from the
// host side); true if it was sent.
inline bool send_datagram(const std::string &socket_path, const std::string &data)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (fd < 0)
		return false;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
	ssize_t n = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr *>(&addr),
		sizeof(addr));
	close(fd);
	return n == (ssize_t)data.size();
}

// Skips a test that needs root for its namespaces and mounts.  Sandboxes
// started through sandbox_command() run under emulation too.
#define SANDBOX_NEEDS_ROOT()                                                       \
	do {                                                                           \
		if (!px_is_root())                                                         \
			GTEST_SKIP() << "needs root (namespaces and mounts)";                  \
	} while (0)

// The same for sandboxes whose commands do not start through
// sandbox_command(): under emulation a link of the executable started by
// the sandbox's shell would not run.
#define SANDBOX_REQUIREMENTS()                                                     \
	do {                                                                           \
		SANDBOX_NEEDS_ROOT();                                                      \
		if (px_emulated())                                                         \
			GTEST_SKIP() << "namespaces are not available under emulation";        \
	} while (0)
