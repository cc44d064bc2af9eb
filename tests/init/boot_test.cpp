// The sandbox boot of tools/boot-sandbox.sh: the assembled root file system
// comes up with init as process 1, and every way out of it ends all of its
// processes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <vector>

#include "lib/owners.h"
#include "tests/support/system_sandbox.h"
#include "tests/support/wait.h"

namespace {

TEST(Boot, SandboxComesUpAndPowersOff)
{
	SANDBOX_NEEDS_ROOT();
	sandbox sb;
	std::string build = px_binary().substr(0, px_binary().rfind('/'));
	// Programs that need no shell first, then the shell path.
	sb.write("inittab",
		"::sysinit:/bin/echo booted\n"
		"::wait:/bin/ls /etc /dev/tty5\n"
		"::once:/bin/sh -c 'echo \"shell $((6 * 7)) as $$ on $(cat /proc/sys/kernel/hostname)\"; /sbin/poweroff -d 1'\n");
	run_options opts;
	opts.exe = "/bin/sh";
	opts.wrapper = px_binfmt_wrapper();
	opts.no_stdin = true;
	opts.timeout_ms = 60000;
	opts.env = {"BOOT_ROOT=" + sb.path("root"), "BOOT_INITTAB=" + sb.path("inittab")};
	run_result r = px_run({"sh", std::string(PLEXORA_SOURCE_DIR) + "/tools/boot-sandbox.sh", "--no-build", build}, opts);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("booted\n"), std::string::npos) << r.out << r.err;
	// The staged /etc: the accounts (with the log-in account's hash), the
	// start-up files, inetd's table, and the RPC library's transports where
	// the root holds that library (a MIPS tool chain has none).
	glob_t rpc;
	bool has_rpc = glob(sb.path("root/lib{,/*}/libtirpc.so.3").c_str(), GLOB_BRACE, nullptr, &rpc) == 0;
	globfree(&rpc);
	EXPECT_NE(r.out.find("/dev/tty5\n\n/etc:\ngroup\ninetd.conf\ninit.d\ninittab\nissue.net\nmotd\n" +
		std::string(has_rpc ? "netconfig\n" : "") + "passwd\nprofile\nsecuretty\nshadow\n"), std::string::npos) << r.out;
	// The C library in the root is the executable's own: the host's for a
	// native build, the tool chain's in /lib for another processor.
	if (px_emulated()) {
		EXPECT_EQ(access(sb.path("root/lib/ld.so.1").c_str(), R_OK), 0);
		EXPECT_EQ(access(sb.path("root/lib/libc.so.6").c_str(), R_OK), 0);
		EXPECT_EQ(access(sb.path("root/lib64/ld-linux-x86-64.so.2").c_str(), F_OK), -1);
	}
	EXPECT_NE(r.out.find("shell 42 as "), std::string::npos) << r.out << r.err;
	EXPECT_NE(r.out.find(" on plexora\n"), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("Requesting system poweroff\n"), std::string::npos) << r.err;
	EXPECT_NE(r.out.find("Plexora sandbox ended: power off."), std::string::npos) << r.out;
	// init's own log stayed inside: the sandbox's /dev is a private tmpfs.
	EXPECT_EQ(access(sb.path("root/dev/tty5").c_str(), F_OK), -1);
	EXPECT_EQ(access(sb.path("root/sbin/init").c_str(), X_OK), 0);
}

}  // namespace

namespace {

// The processes below `pid`, found through each task's children, with the
// start time that tells a process from a later one with the same pid.
struct learned_process {
	pid_t pid;
	std::string start;
};

std::string start_time_of(pid_t pid)
{
	std::string stat = px_read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t close = stat.rfind(") ");
	if (close == std::string::npos)
		return "";
	size_t at = close + 2;
	for (int field = 3; field < 22 && at != std::string::npos; field++)
		at = stat.find(' ', at) + 1;
	return stat.substr(at, stat.find(' ', at) - at);
}

void learn_descendants(pid_t pid, std::vector<learned_process> &into)
{
	DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
	if (!d)
		return;
	std::vector<pid_t> children;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::string list = px_read_file("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/children");
		for (const char *p = list.c_str(); *p;) {
			char *end;
			long child = strtol(p, &end, 10);
			if (end == p)
				break;
			children.push_back((pid_t)child);
			p = end;
		}
	}
	closedir(d);
	for (pid_t child : children) {
		// One that ended meanwhile (the script's own sleep) is not learned.
		std::string start = start_time_of(child);
		if (start.empty())
			continue;
		into.push_back({child, start});
		learn_descendants(child, into);
	}
}

std::string ns_of(pid_t pid, const char *kind)
{
	char target[128];
	ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/" + kind).c_str(), target, sizeof target);
	return n > 0 ? std::string(target, (size_t)n) : "";
}

// Processes of the whole machine in a namespace.
std::vector<pid_t> members_of(const std::string &ns, const char *kind)
{
	std::vector<pid_t> found;
	DIR *d = opendir("/proc");
	while (struct dirent *e = d ? readdir(d) : nullptr) {
		pid_t pid = (pid_t)atoi(e->d_name);
		if (pid > 0 && ns_of(pid, kind) == ns)
			found.push_back(pid);
	}
	if (d)
		closedir(d);
	return found;
}

enum way_kind { TYPED, CLOSE_TERMINAL, SIGNAL };

struct way_out {
	const char *name;
	bool terminal;     // the script's standard input is a terminal (the relay)
	way_kind kind;
	const char *typed; // TYPED: what goes into the sandbox's shell
	int sig;           // SIGNAL: sent to the script
	const char *last;  // the script's last line ("" when the terminal is gone)
	int status;
};

class BootWayOut : public ::testing::TestWithParam<way_out> {};

// Drives the boot script on a pseudo-terminal as a user would: up to the
// shell's prompt, then out by one way.  Afterwards no process it started
// is left, nor anything in the sandbox's namespaces.
TEST_P(BootWayOut, EndsEveryProcessOfTheSandbox)
{
	SANDBOX_NEEDS_ROOT();
	const way_out &w = GetParam();
	if (w.terminal && access("/usr/bin/socat", X_OK) != 0)
		GTEST_SKIP() << "no socat for the console relay";
	sandbox sb;
	std::string build = px_binary().substr(0, px_binary().rfind('/'));
	std::string script = std::string(PLEXORA_SOURCE_DIR) + "/tools/boot-sandbox.sh";
	std::string root = "BOOT_ROOT=" + sb.path("root");
	std::vector<std::string> words = sandbox_command({"/bin/sh", script, "--no-build", build});
	std::vector<char *> argv;
	for (std::string &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	int input[2];
	ASSERT_EQ(pipe(input), 0);
	int master = -1;
	struct winsize ws = {24, 80, 0, 0};
	const char *limits = px_child_limits();
	pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		px_enter_limits(limits);
		if (!w.terminal)
			dup2(input[0], 0);
		close(input[0]);
		close(input[1]);
		putenv(const_cast<char *>(root.c_str()));
		execvp(argv[0], argv.data());
		_exit(127);
	}
	close(input[0]);
	std::string shown;
	auto pump = [&](int ms) {
		struct pollfd pfd = {master, POLLIN, 0};
		if (master >= 0 && poll(&pfd, 1, ms) > 0) {
			char buf[4096];
			ssize_t n = read(master, buf, sizeof buf);
			if (n > 0)
				shown.append(buf, (size_t)n);
		}
	};
	// Enter is a carriage return on a terminal, a line end through a pipe.
	auto type = [&](std::string text) {
		if (!w.terminal)
			for (char &c : text)
				c = c == '\r' ? '\n' : c;
		ASSERT_EQ(write(w.terminal ? master : input[1], text.data(), text.size()), (ssize_t)text.size());
	};
	int status = -1;
	auto ended = [&] {
		int wstatus = 0;
		if (waitpid(pid, &wstatus, WNOHANG) != pid)
			return false;
		status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
		return true;
	};
	// Up: the console asks for Enter, then the login shell takes commands.
	ASSERT_TRUE(wait_until([&] { pump(20); return shown.find("press Enter") != std::string::npos; }, 30000))
		<< "the console never asked for Enter:\n" << shown;
	type("\r");
	type("echo up $((6 * 7))\r");
	ASSERT_TRUE(wait_until([&] { pump(20); return shown.find("up 42") != std::string::npos; }, 30000))
		<< "the shell never answered:\n" << shown;
	// The banner says where the list of applets is.
	EXPECT_NE(shown.find("Type \"plexora\" to list the applets"), std::string::npos) << shown;

	std::vector<learned_process> learned;
	learn_descendants(pid, learned);
	pid_t inside = 0;
	for (const learned_process &p : learned)
		if (!inside && ns_of(p.pid, "pid") != ns_of(getpid(), "pid"))
			inside = p.pid;
	ASSERT_NE(inside, 0) << "no process of the sandbox was found below the script";
	// Held open, the namespaces cannot end and hand their numbers to new
	// ones: a process found in them afterwards is the sandbox's.
	std::string ns_dir = "/proc/" + std::to_string(inside) + "/ns/";
	fd_owner pidns_fd(open((ns_dir + "pid").c_str(), O_RDONLY | O_CLOEXEC));
	fd_owner mntns_fd(open((ns_dir + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
	std::string pidns = ns_of(inside, "pid"), mntns = ns_of(inside, "mnt");
	ASSERT_TRUE(pidns_fd.fd >= 0 && mntns_fd.fd >= 0);

	switch (w.kind) {
	case TYPED: type(w.typed); break;
	case CLOSE_TERMINAL: close(master); master = -1; break;
	case SIGNAL: kill(pid, w.sig); break;
	}
	bool done = wait_until([&] { pump(20); return ended(); }, 60000);
	if (!done) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	ASSERT_TRUE(done) << "the script never ended:\n" << shown;
	while (master >= 0 && shown.size() < (1 << 20)) {
		size_t before = shown.size();
		pump(100);
		if (shown.size() == before)
			break;
	}
	if (master >= 0)
		close(master);
	close(input[1]);

	EXPECT_EQ(status, w.status) << shown;
	if (*w.last) {
		std::vector<std::string> lines = split_lines(shown);
		while (!lines.empty() && (lines.back().empty() || lines.back() == "\r"))
			lines.pop_back();
		ASSERT_FALSE(lines.empty());
		std::string last = lines.back();
		if (!last.empty() && last.back() == '\r')
			last.pop_back();
		EXPECT_EQ(last, w.last) << shown;
	}
	// Checked at once: the script waits until they are gone.
	for (const learned_process &p : learned)
		EXPECT_NE(start_time_of(p.pid), p.start) << "process " << p.pid << " of the sandbox is left";
	EXPECT_TRUE(members_of(pidns, "pid").empty()) << "processes are left in " << pidns;
	EXPECT_TRUE(members_of(mntns, "mnt").empty()) << "the sandbox's mounts are held in " << mntns;
}

INSTANTIATE_TEST_SUITE_P(Ways, BootWayOut, ::testing::Values(
	way_out{"poweroff", true, TYPED, "poweroff\r", 0, "Plexora sandbox ended: power off.", 0},
	way_out{"reboot", true, TYPED, "reboot\r", 0, "Plexora sandbox ended: reboot.", 0},
	way_out{"halt", true, TYPED, "halt\r", 0, "Plexora sandbox ended: halt.", 0},
	way_out{"escape", true, TYPED, "\x1d", 0, "Plexora sandbox ended: left with ctrl-].", 0},
	way_out{"hangup", true, CLOSE_TERMINAL, nullptr, 0, "", 129},
	way_out{"sigterm", true, SIGNAL, nullptr, SIGTERM, "Plexora sandbox ended: SIGTERM.", 143},
	way_out{"sigint", false, SIGNAL, nullptr, SIGINT, "Plexora sandbox ended: SIGINT.", 130},
	way_out{"poweroff_no_terminal", false, TYPED, "poweroff\n", 0, "Plexora sandbox ended: power off.", 0}),
	[](const ::testing::TestParamInfo<way_out> &info) { return std::string(info.param.name); });

}  // namespace
