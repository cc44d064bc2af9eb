// fuser for files, directories, file systems and ports, side by side with
// psmisc fuser; -k and -m run inside namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/procs_support.h"

namespace {

// Starts processes that hold a file, a directory, a socket or a mount, and checks that fuser names
// exactly those processes and returns the right status. Holders made by fork are first watched
// through /proc until they really hold their target, because fork returns before the child has
// acted. Where the system has its own fuser, both programs are run on the same target and compared
// through pid_set, which strips non-digits from each word ("1234c" gives 1234) and ignores order
// and repeats. The mount and kill cases run in a separate pid namespace, so the signals stay
// inside it.
std::set<int> pid_set(const std::string &text)
{
	std::set<int> pids;
	std::istringstream in(text);
	std::string word;
	while (in >> word) {
		word.erase(std::remove_if(word.begin(), word.end(), [](char c) { return !isdigit((unsigned char)c); }), word.end());
		if (!word.empty())
			pids.insert(std::stoi(word));
	}
	return pids;
}

// Gives each test a fresh directory with two files and a subdirectory. The file "idle" is opened
// by nobody, for the case without holders.
struct fuser_fixture : ::testing::Test {
	std::string dir;
	void SetUp() override
	{
		dir = px_make_temp_dir();
		px_write_file(dir + "/held", "x");
		px_write_file(dir + "/idle", "x");
		mkdir((dir + "/sub").c_str(), 0755);
	}
	void TearDown() override { px_remove_tree(dir); }
};

TEST_F(fuser_fixture, FilesAndDirectories)
{
	pid_t holder = fork();
	if (holder == 0) {
		int fd = open((dir + "/held").c_str(), O_RDONLY);
		(void)fd;
		// pause returns after a handled signal, so the loop keeps the child here; falling out
		// would run the rest of the test a second time in the child.
		for (;;)
			pause();
	}
	pid_t sitter = fork();
	if (sitter == 0) {
		// _exit skips the exit handlers and stdio buffers copied from the test program.
		if (chdir((dir + "/sub").c_str()) != 0)
			_exit(1);
		for (;;)
			pause();
	}
	// readlink adds no terminating null, so the string is built from the length. A failure gives
	// an empty string, which equals none of the paths compared.
	auto link_of = [](pid_t pid, const char *what) {
		char to[4096];
		ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/" + what).c_str(), to, sizeof to);
		return std::string(to, n > 0 ? (size_t)n : 0);
	};
	// The child inherits the test program's descriptors, so the number its open received is not
	// known, and the first 64 are tried.
	auto holds = [&](pid_t pid, const std::string &file) {
		for (int fd = 0; fd < 64; fd++)
			if (link_of(pid, ("fd/" + std::to_string(fd)).c_str()) == file)
				return true;
		return false;
	};
	ASSERT_TRUE(wait_until([&] { return holds(holder, dir + "/held"); }, 5000))
		<< "the holder never opened the file";
	ASSERT_TRUE(wait_until([&] { return link_of(sitter, "cwd") == dir + "/sub"; }, 5000))
		<< "the sitter never entered the directory";

	run_result held = px_run({"fuser", dir + "/held"});
	EXPECT_EQ(held.status, 0);
	// The exact format is each pid followed by a space, then one newline.
	EXPECT_EQ(held.out, std::to_string(holder) + " \n");
	run_result sub = px_run({"fuser", dir + "/sub"});
	EXPECT_EQ(sub.out, std::to_string(sitter) + " \n");
	run_result both = px_run({"fuser", dir + "/held", dir + "/sub"});
	// Compared as a set because the order of the two pids is not promised.
	EXPECT_EQ(pid_set(both.out), (std::set<int>{holder, sitter}));
	// Whoever runs our executable: fuser itself, through exe and maps.
	run_result self = px_run({"fuser", px_binary()});
	EXPECT_EQ(self.status, 0);

	run_result idle = px_run({"fuser", dir + "/idle"});
	// Nobody holding the file gives status 1 and no output, and it is not reported as an error on
	// standard output.
	EXPECT_EQ(idle.status, 1);
	EXPECT_EQ(idle.out, "");
	// With -s the answer is in the status alone.
	run_result silent = px_run({"fuser", "-s", dir + "/held"});
	EXPECT_EQ(silent.status, 0);
	EXPECT_EQ(silent.out, "");

	// Under emulation the comparison is left out. The peer runs with the same argv[0] but another
	// executable.
	if (access("/usr/bin/fuser", X_OK) == 0 && !px_emulated()) {
		run_options peer;
		peer.exe = "/usr/bin/fuser";
		for (const std::string &target : {dir + "/held", dir + "/sub"}) {
			run_result theirs = px_run({"fuser", target}, peer);
			run_result mine = px_run({"fuser", target});
			EXPECT_EQ(pid_set(mine.out), pid_set(theirs.out)) << target;
			EXPECT_EQ(mine.status, theirs.status) << target;
		}
	}
	procs_reap(holder);
	procs_reap(sitter);
}

TEST_F(fuser_fixture, Errors)
{
	// Here err is a piece to be found in the error output, and an empty err demands complete
	// silence. The case "-mz" shows that letters can share one dash: m is accepted and z is the
	// one reported.
	struct { std::vector<std::string> args; int status; std::string out, err; } cases[] = {
		{{}, 1, "", "Usage: fuser"},
		{{"-m"}, 1, "", ""},
		{{"-"}, 1, "", ""},
		{{"-x", "/"}, 1, "", "fuser: unsupported option 'x'\n"},
		{{"-mz", "/"}, 1, "", "fuser: unsupported option 'z'\n"},
		{{dir + "/missing"}, 1, "", "fuser: cannot open '" + dir + "/missing': No such file or directory\n"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {"fuser"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		run_result r = px_run(argv);
		std::string label = c.args.empty() ? "(none)" : c.args[0];
		EXPECT_EQ(r.status, c.status) << label;
		EXPECT_EQ(r.out, c.out) << label;
		EXPECT_NE(r.err.find(c.err), std::string::npos) << label << ": " << r.err;
		// Searching for an empty string succeeds in any text, so the silent cases need this exact
		// comparison.
		if (c.err.empty()) {
			EXPECT_EQ(r.err, "") << label;
		}
	}
}

TEST_F(fuser_fixture, Ports)
{
	// SOCK_CLOEXEC keeps the socket out of the fuser process started later. An inherited copy
	// would make fuser a holder too, and the output would no longer be this test's pid alone.
	int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(v4, (struct sockaddr *)&sin, sizeof(sin)), 0);
	ASSERT_EQ(listen(v4, 1), 0);
	socklen_t len = sizeof(sin);
	// The port was left 0 in bind, so the kernel chose a free one; it has to be read back before
	// it can be named.
	getsockname(v4, (struct sockaddr *)&sin, &len);
	std::string port = std::to_string(ntohs(sin.sin_port));
	std::string me = std::to_string(getpid()) + " \n";

	int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in usin = sin;
	// The copy brings along the TCP port just read. Clearing it lets the kernel choose a port for
	// UDP as well.
	usin.sin_port = 0;
	ASSERT_EQ(bind(udp, (struct sockaddr *)&usin, sizeof(usin)), 0);
	// getsockname both reads and writes the length, so it is set again before each call.
	len = sizeof(usin);
	getsockname(udp, (struct sockaddr *)&usin, &len);
	std::string uport = std::to_string(ntohs(usin.sin_port));

	EXPECT_EQ(px_run({"fuser", port + "/tcp"}).out, me);
	EXPECT_EQ(px_run({"fuser", "-4", port + "/tcp"}).out, me);
	EXPECT_EQ(px_run({"fuser", "-6", port + "/tcp"}).status, 1);  // no IPv4 sockets then
	EXPECT_EQ(px_run({"fuser", uport + "/udp"}).out, me);

	int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// On a host without IPv6 the socket or the bind fails, and this part is passed over without
	// failing the test.
	if (v6 >= 0) {
		struct sockaddr_in6 s6 = {};
		s6.sin6_family = AF_INET6;
		s6.sin6_addr = in6addr_loopback;
		if (bind(v6, (struct sockaddr *)&s6, sizeof(s6)) == 0 && listen(v6, 1) == 0) {
			len = sizeof(s6);
			getsockname(v6, (struct sockaddr *)&s6, &len);
			std::string p6 = std::to_string(ntohs(s6.sin6_port));
			EXPECT_EQ(px_run({"fuser", p6 + "/tcp6"}).out, me);
			// The mirror of the -6 case above: -4 leaves IPv6 sockets out, so the same port has no
			// holder.
			EXPECT_EQ(px_run({"fuser", "-4", p6 + "/tcp6"}).status, 1);
		}
		close(v6);
	}
	// An unknown protocol makes it a path.
	run_result bad = px_run({"fuser", port + "/nosuch"});
	EXPECT_EQ(bad.status, 1);
	EXPECT_NE(bad.err.find("cannot open '" + port + "/nosuch'"), std::string::npos);

	if (access("/usr/bin/fuser", X_OK) == 0 && !px_emulated()) {
		run_options peer;
		peer.exe = "/usr/bin/fuser";
		run_result theirs = px_run({"fuser", port + "/tcp"}, peer);
		EXPECT_EQ(pid_set(theirs.out), pid_set(me));
	}
	close(v4);
	close(udp);
	// Nobody holds it any more.
	EXPECT_EQ(px_run({"fuser", port + "/tcp"}).status, 1);
}

TEST_F(fuser_fixture, MountAndKillInANamespace)
{
	PROCS_NEED_PIDNS();
	// A private tmpfs: -m finds whoever has anything on it; -k ends them
	// and fuser lives on.
	std::string m = dir + "/sub";
	// Process a has its working directory on the mount, b has its standard input there, and c
	// touches nothing on it and must survive. The exec replaces the subshell, so $! is the sleep
	// itself. A failed mount exits with 99 before anything can be signalled.
	std::string script =
		"mount -t tmpfs none " + m + " || exit 99; mkdir " + m + "/d; echo x > " + m + "/f; "
		"(cd " + m + "/d && exec sleep 100) & a=$!; "
		"sleep 100 < " + m + "/f & b=$!; "
		"sleep 100 & c=$!; named $a sleep; named $b sleep; named $c sleep; "
		"echo \"m=$($PX fuser -m " + m + " | tr ' ' '\\n' | grep . | sort -n | tr '\\n' ' ')\"; "
		"echo \"want=$(printf '%s\\n' $a $b | sort -n | tr '\\n' ' ')\"; "
		"$PX fuser " + m + "/d; "
		"$PX fuser -k -m " + m + "; echo \"k=$?\"; wait $a; echo \"a=$?\"; wait $b; echo \"b=$?\"; "
		"kill -0 $c && echo \"c alive\"; "
		"$PX fuser -m " + m + "; echo \"after=$?\"; "
		"cd " + m + "; $PX fuser -k -m .; echo \"self=$?\"";
	run_result r = procs_run_in_pidns(script);
	std::vector<std::string> lines = split_lines(r.out);
	// Nine lines: m, want, the pid printed for the directory d, k, a, b, "c alive", after and
	// self. The fixed indexes below rely on this count, so fuser -k must add no line of its own to
	// standard output.
	ASSERT_EQ(lines.size(), 9u) << r.out << r.err;
	// The offsets cut off "m=" (2 characters) and "want=" (5), leaving two sorted lists of pids.
	EXPECT_EQ(lines[0].substr(2), lines[1].substr(5));  // exactly the two holders
	EXPECT_NE(lines[0], "m= ");
	EXPECT_EQ(lines[3], "k=0");
	// The shell reports death by signal as 128 plus its number: 128 + 15 for SIGTERM is 143.
	EXPECT_EQ(lines[4], "a=143");
	EXPECT_EQ(lines[5], "b=143");
	EXPECT_EQ(lines[6], "c alive");
	// With both holders gone the mount has no users, so the status is that of an idle target.
	EXPECT_EQ(lines[7], "after=1");
	// The shell (pid 1, cwd there) is signalled, and ignores SIGTERM as
	// process 1; fuser itself is never a victim.
	EXPECT_EQ(lines[8], "self=0");
}

}  // namespace
