// Test support for login, telnetd and inetd: inetd runs as process 1 of new
// PID, mount and UTS namespaces, in a network namespace of the test's own
// (its loopback only), with /etc overlaid by the test's accounts and
// inetd.conf, a private /dev with its own pseudo-terminal instance, and
// Plexora's syslogd writing the log to the sandbox's log/messages.  The
// test's own thread enters the network namespace, so its clients reach the
// services on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/system_sandbox.h"
#include "tests/support/wait.h"

// The calling thread in a new network namespace with loopback up, until
// the scope ends.
struct netns_scope {
	int saved = -1;
	bool ok = false;
	netns_scope()
	{
		saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
		if (saved < 0 || unshare(CLONE_NEWNET) != 0)
			return;
		ok = system("ip link set lo up") == 0;
		// Under emulation the services run in a user namespace of their own,
		// without the right to bind this namespace's low ports: they are
		// open to everyone in here, which is the test's alone.
		if (ok && px_emulated()) {
			int fd = open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_WRONLY | O_CLOEXEC);
			ok = fd >= 0 && write(fd, "0\n", 2) == 2;
			if (fd >= 0)
				close(fd);
		}
	}
	~netns_scope()
	{
		if (saved >= 0) {
			if (setns(saved, CLONE_NEWNET) != 0)
				abort();
			close(saved);
		}
	}
};

inline std::string shell_output(const std::string &command)
{
	std::string out = px_capture(command);
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

inline std::vector<pid_t> children_of(pid_t pid)
{
	std::vector<pid_t> out;
	std::string text = px_read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
	for (const char *s = text.c_str(); *s;) {
		char *end;
		long v = strtol(s, &end, 10);
		if (end == s)
			break;
		out.push_back((pid_t)v);
		s = end;
	}
	return out;
}

inline std::string proc_status_field(pid_t pid, const std::string &field)
{
	std::string status = px_read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("\n" + field + ":");
	if (at == std::string::npos)
		return "";
	at += field.size() + 2;
	size_t end = status.find('\n', at);
	std::string v = status.substr(at, end - at);
	size_t first = v.find_first_not_of(" \t");
	size_t last = v.find_last_not_of(" \t");
	return first == std::string::npos ? "" : v.substr(first, last - first + 1);
}

// A connected TCP socket to 127.0.0.1:port (from source port src if not 0).
inline int tcp_connect(int port, int src = 0)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (src) {
		int one = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sin.sin_port = htons((uint16_t)src);
		if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
			close(fd);
			return -1;
		}
	}
	sin.sin_port = htons((uint16_t)port);
	if (connect(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Reads until `needle` has arrived (returns true), the peer closes or the
// deadline passes; everything read is appended to `got`.
inline bool read_until(int fd, const std::string &needle, std::string &got, int timeout_ms = 10000)
{
	long long deadline = test_now_ms() + timeout_ms;
	for (;;) {
		if (!needle.empty() && got.find(needle) != std::string::npos)
			return true;
		long long left = deadline - test_now_ms();
		if (left <= 0)
			return false;
		struct pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, (int)left) <= 0)
			continue;
		char buf[8192];
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			return needle.empty();
		got.append(buf, (size_t)n);
	}
}

struct test_account {
	std::string name;
	int uid;
	std::string passwd_field;  // "x" to use the shadow entry
	std::string shadow_hash;   // null: no shadow line
	bool has_shadow = true;
};

inline std::string make_hash(const std::string &method, const std::string &password)
{
	return shell_output("printf '%s' '" + password + "' | mkpasswd -m " + method + " -s");
}

struct login_sandbox : sandbox {
	pid_t wrapper = -1;  // the unshare process
	pid_t inetd = -1;    // process 1 inside

	login_sandbox()
	{
		for (const char *name : {"login", "telnetd", "inetd", "sh"})
			symlink(px_binary().c_str(), bin(name).c_str());
		mkdir(path("home").c_str(), 0755);
		write("etc/profile", "PS1='px$ '\n");
		write("etc/motd", "Message of the day\n");
		write("etc/issue.net", "Plexora on %h\n");
	}
	~login_sandbox() { stop(); }

	// Writes passwd, shadow and group with root (password "rootpw") and
	// these accounts, each with a home of its own and Plexora's shell.
	void accounts(const std::vector<test_account> &users)
	{
		std::string passwd = "root:x:0:0:root:" + path("home") + ":" + bin("sh") + "\n"
				     "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n";
		std::string shadow = "root:" + make_hash("sha-512", "rootpw") + ":19000:0:99999:7:::\n";
		std::string group = "root:x:0:\nnogroup:x:65534:\nstaff:x:3000:";
		for (const test_account &u : users) {
			std::string home = path("home/" + u.name);
			mkdir(home.c_str(), 0755);
			if (chown(home.c_str(), (uid_t)u.uid, (gid_t)u.uid) != 0)
				ADD_FAILURE() << "chown " << home;
			passwd += u.name + ":" + u.passwd_field + ":" + std::to_string(u.uid) + ":" + std::to_string(u.uid) +
				  "::" + home + ":" + bin("sh") + "\n";
			if (u.has_shadow)
				shadow += u.name + ":" + u.shadow_hash + ":19000:0:99999:7:::\n";
			group += u.name == "alice" ? "alice," : "";
		}
		group += "\n";
		for (const test_account &u : users)
			group += u.name + ":x:" + std::to_string(u.uid) + ":\n";
		write("etc/passwd", passwd);
		write("etc/shadow", shadow);
		chmod(path("etc/shadow").c_str(), 0600);
		write("etc/group", group);
	}

	// Starts syslogd and inetd -f with this inetd.conf ("@D@" is the
	// sandbox directory) and inetd's extra options; waits for the log
	// socket and for every TCP port in `ports` to listen.
	bool start(const std::string &conf, const std::vector<int> &ports, const std::string &options = "",
		bool user_namespace = false)
	{
		write("etc/inetd.conf", expand(conf));
		std::string guard = "[ \"$(stat -L -c %i /proc/self/ns/pid)\" != " + host_pid_namespace() +
				    " ] && [ $$ = 1 ] || exit 99\n";
		std::string script = guard + mounts() +
			"mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts || exit 98\n"
			"ln -sf pts/ptmx /dev/ptmx\n" +
			bin("syslogd") + " -n &\n"
			"i=0; while [ ! -S /dev/log ] && [ $i -lt 500 ]; do i=$((i+1)); sleep 0.01; done\n"
			"exec " + bin("inetd") + " -f " + options + " /etc/inetd.conf\n";
		// Under emulation: where inetd, telnetd, login and the shell run
		// under the emulator whoever starts them.
		std::vector<std::string> args = px_binfmt_wrapper();
		args.push_back("unshare");
		if (user_namespace)
			args.insert(args.end(), {"--user", "--map-root-user"});
		for (const std::string &w : sandbox_pid_wrapper())
			if (w != "unshare")
				args.push_back(w);
		args.insert(args.end(), {"sh", "-c", script});
		const char *limits = px_child_limits();
		wrapper = fork();
		if (wrapper == 0) {
			setpgid(0, 0);
			px_enter_limits(limits);
			int fd = open(path("daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
			int null_fd = open("/dev/null", O_RDONLY);
			dup2(null_fd, 0);
			dup2(fd, 1);
			dup2(fd, 2);
			px_exec(args);
		}
		// Under emulation the process is the emulator's (its /proc/PID/exe),
		// and the wrapper has a helper child of its own for a moment.
		bool up = wait_until([&] {
			for (pid_t kid : children_of(wrapper)) {
				std::string exe = shell_output("readlink /proc/" + std::to_string(kid) + "/exe");
				if ((px_emulated() || exe == px_binary()) &&
				    px_read_file("/proc/" + std::to_string(kid) + "/comm") == "inetd\n") {
					inetd = kid;
					return true;
				}
			}
			return false;
		}, 10000);
		if (!up)
			return false;
		for (int port : ports)
			if (!wait_until([&] { return listening(port); }, 10000))
				return false;
		return true;
	}

	void stop()
	{
		if (wrapper > 0)
			sandbox_stop(wrapper, SIGKILL);
		wrapper = inetd = -1;
	}

	// Whether inetd's network namespace has a TCP socket listening on port.
	bool listening(int port) const { return !listening_inode(port).empty(); }

	// The inode of the socket inetd listens on for `port` ("" when none).
	// The same for a UDP socket bound to port.
	bool bound_udp(int port) const { return !listening_inode(port, "udp", "07").empty(); }
	std::string listening_inode(int port, const std::string &proto = "tcp", const std::string &want = "0A") const
	{
		char hex[8];
		snprintf(hex, sizeof(hex), ":%04X", port);
		for (const std::string &line : split_lines(px_read_file("/proc/" + std::to_string(inetd) + "/net/" + proto))) {
			char local[64], remote[64], state[8];
			unsigned long inode;
			if (sscanf(line.c_str(), "%*d: %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state,
				   &inode) == 4 &&
			    std::string(state) == want && std::string(local).size() > 5 &&
			    std::string(local).substr(std::string(local).size() - 5) == hex)
				return std::to_string(inode);
		}
		return "";
	}

	// Processes of the sandbox's PID namespace (inetd and syslogd at rest).
	std::vector<pid_t> processes() const
	{
		std::vector<pid_t> out;
		struct stat own;
		if (stat(("/proc/" + std::to_string(inetd) + "/ns/pid").c_str(), &own) != 0)
			return out;
		DIR *d = opendir("/proc");
		while (struct dirent *e = readdir(d)) {
			pid_t pid = atoi(e->d_name);
			struct stat st;
			if (pid > 0 && stat(("/proc/" + std::string(e->d_name) + "/ns/pid").c_str(), &st) == 0 &&
			    st.st_ino == own.st_ino && proc_state(pid) != 'Z')
				out.push_back(pid);
		}
		closedir(d);
		return out;
	}
	std::vector<pid_t> processes_named(const std::string &comm) const
	{
		std::vector<pid_t> out;
		for (pid_t pid : processes())
			if (px_read_file("/proc/" + std::to_string(pid) + "/comm") == comm + "\n")
				out.push_back(pid);
		return out;
	}
	// Pseudo-terminals of the sandbox's own instance now in use.
	int ptys() const { return count_entries("root/dev/pts"); }
	int inetd_fds() const { return count_entries("fd"); }
	// The numbered entries of /proc/INETD/dir, -1 if unreadable.
	int count_entries(const std::string &dir) const
	{
		int n = 0;
		DIR *d = opendir(("/proc/" + std::to_string(inetd) + "/" + dir).c_str());
		if (!d)
			return -1;
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
				n++;
		closedir(d);
		return n;
	}
	std::string log() const { return read("log/messages"); }
	bool log_has(const std::string &text, int timeout_ms = 10000) const
	{
		return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms);
	}
};

// Runs an expect script (in the calling thread's network namespace) and
// returns its result; `spawn` lines in it start the programs under test.
inline run_result run_expect(const std::string &script, int timeout_ms = 60000)
{
	run_options opts;
	opts.exe = "/usr/bin/expect";
	opts.no_stdin = true;
	opts.timeout_ms = timeout_ms;
	return px_run({"expect", "-c", script}, opts);
}

// Skips a test that needs root for the sandbox's namespaces.  Under
// emulation they are made inside the emulator's own user namespace.
#define LOGIN_NAMESPACE_REQUIREMENTS()                                                \
	do {                                                                              \
		if (!px_is_root())                                                            \
			GTEST_SKIP() << "needs root (namespaces and mounts)";                     \
	} while (0)

// Whether the C library of the executable's processor hashes passwords
// (libcrypt, found as the build found it): where it has none, the
// executable refuses every password, right or wrong.
inline bool target_has_libcrypt()
{
	void *h = dlopen("libcrypt.so.1", RTLD_LAZY | RTLD_LOCAL);
	if (h)
		dlclose(h);
	return h != nullptr;
}

// Skips the rest of a test that needs a right password to get in.
#define PASSWORD_HASHING_REQUIRED()                                                   \
	do {                                                                              \
		if (!target_has_libcrypt())                                                   \
			GTEST_SKIP() << "no libcrypt for the target's processor here: the executable " \
					"built for it refuses every password";                       \
	} while (0)

#define LOGIN_SANDBOX_REQUIREMENTS()                                                  \
	do {                                                                              \
		LOGIN_NAMESPACE_REQUIREMENTS();                                               \
		if (access("/usr/bin/expect", X_OK) != 0 || access("/usr/bin/telnet", X_OK) != 0 || \
		    access("/usr/bin/mkpasswd", X_OK) != 0)                                   \
			GTEST_SKIP() << "needs expect, inetutils telnet and mkpasswd";            \
	} while (0)

#include <pty.h>
#include <termios.h>

// A program on a pseudo-terminal of the test's own, typed at like a person
// would: text is typed only once the program reads for it (the password
// only once echo is off, a shell line only once the shell reads keys).
struct login_pty {
	pid_t pid = -1;
	int master = -1;
	std::string out;
	size_t seen = 0;

	~login_pty()
	{
		if (pid > 0)
			sandbox_stop(pid, SIGKILL);
		if (master >= 0)
			close(master);
	}

	bool start(const std::vector<std::string> &argv)
	{
		struct winsize ws = {24, 80, 0, 0};
		const char *limits = px_child_limits();
		pid = forkpty(&master, nullptr, nullptr, &ws);
		if (pid < 0)
			return false;
		if (pid == 0) {
			px_enter_limits(limits);
			for (int sig = 1; sig < NSIG; sig++)
				signal(sig, SIG_DFL);
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			px_exec(argv);
		}
		fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
		return true;
	}

	void pump(int ms)
	{
		struct pollfd pfd = {master, POLLIN, 0};
		if (poll(&pfd, 1, ms) <= 0)
			return;
		char buf[4096];
		ssize_t n;
		while ((n = read(master, buf, sizeof(buf))) > 0)
			out.append(buf, (size_t)n);
	}

	// Waits for `text` after what was consumed before, and consumes it.
	bool expect(const std::string &text, int timeout_ms = 15000)
	{
		return wait_until([&] {
			pump(20);
			size_t at = out.find(text, seen);
			if (at == std::string::npos)
				return false;
			seen = at + text.size();
			return true;
		}, timeout_ms, 0);
	}

	// Whether the terminal reads with these local flags off (ECHO for a
	// password, ICANON for a line editor).
	bool reading_without(tcflag_t flags, int timeout_ms = 15000)
	{
		return wait_until([&] {
			pump(5);
			struct termios t;
			return tcgetattr(master, &t) == 0 && (t.c_lflag & flags) == 0;
		}, timeout_ms, 0);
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

	// The exit status once the program ends (-1 on time-out).
	int wait_exit(int timeout_ms = 15000)
	{
		int status = -1;
		bool ended = wait_until([&] {
			pump(5);
			return waitpid(pid, &status, WNOHANG) == pid;
		}, timeout_ms, 0);
		if (!ended)
			return -1;
		pid = -1;
		pump(0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}
};
