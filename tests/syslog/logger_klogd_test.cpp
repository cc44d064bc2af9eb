// logger and klogd, with the datagrams they send caught on the sandbox's
// /dev/log; logger side by side with util-linux logger, klogd with a
// stand-in for the kernel log.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cerrno>
#include <sched.h>

#include "core/applets.h"
#include "init/platform.h"
#include "tests/support/system_sandbox.h"

namespace {

// A datagram socket bound at the sandbox's dev/log.
struct log_catcher {
	int fd = -1;
	explicit log_catcher(const sandbox &sb)
	{
		fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sb.path("dev/log").c_str());
		bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
		chmod(addr.sun_path, 0666);
		struct timeval tv = {0, 300000};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	}
	~log_catcher() { close(fd); }
	// Every datagram until none arrives for 300 ms.
	std::vector<std::string> all()
	{
		std::vector<std::string> out;
		char buf[8192];
		ssize_t n;
		while ((n = recv(fd, buf, sizeof(buf), 0)) >= 0)
			out.emplace_back(buf, (size_t)n);
		return out;
	}
};

// "<PRI>Mmm dd hh:mm:ss rest" without its timestamp: "<PRI>rest".
std::string without_timestamp(const std::string &d)
{
	size_t gt = d.find('>');
	if (gt == std::string::npos || d.size() < gt + 17)
		return "BAD: " + d;
	return d.substr(0, gt + 1) + d.substr(gt + 17);
}

std::vector<std::string> split_words(const std::string &text)
{
	std::vector<std::string> words;
	size_t start = 0;
	while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
		size_t end = text.find(' ', start);
		words.push_back(text.substr(start, end - start));
		start = end;
	}
	return words;
}

run_result run_in_sandbox(const sandbox &sb, const std::string &command, const std::string &input = "")
{
	run_options opts;
	opts.exe = "/usr/bin/unshare";
	opts.wrapper = px_binfmt_wrapper();
	opts.input = input;
	opts.no_stdin = input.empty();
	return px_run({"unshare", "--mount", "--uts", "--propagation", "private", "sh", "-c",
		sb.mounts() + "exec " + command + "\n"}, opts);
}

struct logger_case {
	const char *args;
	const char *input;
	std::vector<std::string> datagrams;  // without their timestamps
	bool compare_with_peer;
};

TEST(Logger, EncodesPriorityTagAndText)
{
	SANDBOX_NEEDS_ROOT();
	static const logger_case cases[] = {
		{"-p local0.warn -t tag word", "", {"<132>tag: word"}, true},
		{"-p LOCAL0.INFO -t T two words", "", {"<134>T: two words"}, true},
		{"-p 128.3 -t T numbers", "", {"<131>T: numbers"}, true},
		{"-p err -t T level only", "", {"<11>T: level only"}, true},
		{"-p Daemon.Debug -t T x", "", {"<31>T: x"}, true},
		{"-t T", "one\n\n\ntwo\n", {"<13>T: one", "<13>T: two"}, false},
	};
	for (const logger_case &c : cases) {
		sandbox sb;
		log_catcher ours(sb);
		run_result r = run_in_sandbox(sb, sb.bin("logger") + " " + c.args, c.input);
		EXPECT_EQ(r.status, 0) << c.args << r.err;
		std::vector<std::string> got;
		for (const std::string &d : ours.all())
			got.push_back(without_timestamp(d));
		EXPECT_EQ(got, c.datagrams) << c.args;
		if (!c.compare_with_peer)
			continue;
		run_options opts;
		opts.exe = "/usr/bin/logger";
		std::vector<std::string> argv = {"logger", "-u", sb.path("dev/log")};
		for (const std::string &w : split_words(c.args))
			argv.push_back(w);
		r = px_run(argv, opts);
		std::vector<std::string> peer;
		for (const std::string &d : ours.all())
			peer.push_back(without_timestamp(d));
		EXPECT_EQ(peer, c.datagrams) << "util-linux logger " << c.args;
	}
}

TEST(Logger, UnknownNamesDieAndDefaultsApply)
{
	SANDBOX_NEEDS_ROOT();
	struct bad_case {
		const char *args;
		const char *message;
	};
	static const bad_case bad[] = {
		{"-p user.bogus x", "logger: unknown priority name: user.bogus\n"},
		{"-p bogus.info x", "logger: unknown facility name: bogus\n"},
		{"-p nosuch x", "logger: unknown priority name: nosuch\n"},
	};
	for (const bad_case &c : bad) {
		sandbox sb;
		log_catcher ours(sb);
		run_result r = run_in_sandbox(sb, sb.bin("logger") + " " + c.args);
		EXPECT_EQ(r.status, 1) << c.args;
		EXPECT_EQ(r.err, c.message);
		EXPECT_TRUE(ours.all().empty());
	}
	// -s copies the message to standard error; a user without a name is
	// tagged with the number.
	sandbox sb;
	log_catcher ours(sb);
	run_result r = run_in_sandbox(sb, "setpriv --reuid 4242 --regid 4242 --clear-groups " + sb.bin("logger") + " -s no name");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("4242: no name"), std::string::npos) << r.err;
	std::vector<std::string> got = ours.all();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(without_timestamp(got[0]), "<13>4242: no name");
}

// The kernel log stand-in: a script of answers to the read request, and a
// record of every request, written to a pipe for the test to read.
struct kernel_answer {
	const char *data;  // null: fail with `error`
	int error;
};
const kernel_answer *script;
int record_fd = -1;

int fake_klogctl(int type, char *buf, int len)
{
	char note[32];
	int n = snprintf(note, sizeof(note), "%d %d\n", type, type == 2 ? 0 : len);
	if (write(record_fd, note, (size_t)n) < 0)
		_exit(99);
	if (type != 2)
		return 0;
	const kernel_answer *a = script++;
	if (!a->data && a->error == 0) {
		// Nothing more from the kernel: wait, as the real read blocks.
		for (;;)
			pause();
	}
	if (!a->data) {
		errno = a->error;
		return -1;
	}
	int size = (int)strlen(a->data);
	if (size > len)
		size = len;
	memcpy(buf, a->data, (size_t)size);
	return size;
}

struct klogd_run {
	int status;
	std::string requests;
	std::vector<std::string> datagrams;
};

// Runs klogd_main in a child whose /dev is the sandbox's.
klogd_run run_klogd(const std::vector<const char *> &args, const kernel_answer *answers, bool terminate)
{
	sandbox sb;
	log_catcher catcher(sb);
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		if (unshare(CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
		    mount(sb.path("dev").c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr))
			_exit(98);
		script = answers;
		record_fd = fds[1];
		px_klogctl = fake_klogctl;
		applet_name = "klogd";
		std::vector<char *> argv;
		for (const char *a : args)
			argv.push_back(const_cast<char *>(a));
		argv.push_back(nullptr);
		_exit(klogd_main((int)args.size(), argv.data()));
	}
	close(fds[1]);
	klogd_run run;
	run.datagrams = catcher.all();
	if (terminate)
		kill(pid, SIGTERM);
	int status;
	waitpid(pid, &status, 0);
	run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	char buf[512];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		run.requests.append(buf, (size_t)n);
	close(fds[0]);
	for (const std::string &d : catcher.all())
		run.datagrams.push_back(d);
	for (std::string &d : run.datagrams)
		d = without_timestamp(d);
	return run;
}

TEST(Klogd, LogsEachKernelLineWithItsLevel)
{
	SANDBOX_NEEDS_ROOT();
	static const kernel_answer answers[] = {
		{"<3>disk error\n<6>usb ok\nno level\n", 0},
		{nullptr, EINTR},
		{"", 0},
		{"<12>user level\n<>empty level", 0},
		{nullptr, EIO},
	};
	klogd_run run = run_klogd({"klogd", "-n"}, answers, false);
	EXPECT_EQ(run.status, 1);
	std::vector<std::string> expected = {
		"<5>kernel: klogd started: Plexora v1.6.1 (2012-06-20 18:08:25 CST)",
		"<3>kernel: disk error", "<6>kernel: usb ok", "<6>kernel: no level",
		"<12>kernel: user level", "<0>kernel: empty level",
		"<3>kernel: klogd: error from klogctl(2): 5 - Input/output error"};
	EXPECT_EQ(run.datagrams, expected);
	EXPECT_EQ(run.requests, "1 0\n2 0\n2 0\n2 0\n2 0\n2 0\n");
}

TEST(Klogd, ConsoleLevelAndOrderlyExit)
{
	SANDBOX_NEEDS_ROOT();
	static const kernel_answer answers[] = {{"<4>warning %s %n\n", 0}, {nullptr, 0}};
	klogd_run run = run_klogd({"klogd", "-n", "-c", "4"}, answers, true);
	EXPECT_EQ(run.status, 0);
	ASSERT_EQ(run.datagrams.size(), 3u);
	// Kernel text is never a format.
	EXPECT_EQ(run.datagrams[1], "<4>kernel: warning %s %n");
	EXPECT_EQ(run.datagrams[2], "<5>kernel: Kernel log daemon exiting");
	// open, console level 4, read, read (interrupted), console on, close
	EXPECT_EQ(run.requests, "1 0\n8 4\n2 0\n2 0\n7 0\n0 0\n");
}

TEST(Klogd, RefusedKernelLogIsReportedOnce)
{
	SANDBOX_NEEDS_ROOT();
	// In a user namespace the kernel refuses its log: the real request fails
	// without reading anything.
	sandbox sb;
	log_catcher catcher(sb);
	run_options opts;
	opts.exe = "/usr/bin/unshare";
	opts.wrapper = px_binfmt_wrapper();
	opts.no_stdin = true;
	run_result r = px_run({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
		"mount --bind " + sb.path("dev") + " /dev && exec " + sb.bin("klogd") + " -n"}, opts);
	EXPECT_EQ(r.status, 1) << r.err;
	std::vector<std::string> got = catcher.all();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(without_timestamp(got[1]), "<3>kernel: klogd: error from klogctl(2): 1 - Operation not permitted");
	// Bad levels are refused before anything happens.
	r = px_run({"klogd", "-n", "-c", "9"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "klogd: number 9 is not in 1..8 range\n");
}

}  // namespace
