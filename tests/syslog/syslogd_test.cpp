// syslogd on the private /dev/log of a sandbox: message decoding, the log
// line, the maker's rewrite and event log, the options, start-up failures,
// file rotation and load.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/mount.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <syslog.h>
#include <thread>
#include <set>

#include "tests/syslog/syslog_support.h"

namespace {

// A datagram to send and what it must add to the main log, which may be no line, one or two. The
// datagram is a std::string so that it can hold a NUL byte in the middle, which the splitting
// cases need.
struct message_case {
	std::string datagram;
	std::vector<std::string> lines;  // expected main-log lines, after the time
};

// Builds a fixed table, then adds seven computed cases around the end of the receive buffer. The
// order matters: the test sends the cases in sequence and expects their lines in that same
// sequence.
std::vector<message_case> message_cases()
{
	// The number in angle brackets is facility * 8 + level: 30 is 3 * 8 + 6, daemon.info, and 200
	// is 25 * 8 + 0, whose facility has no name and is logged as the number. Text with an embedded
	// NUL must be given its length, or the string would stop at the NUL: "<13>first", the NUL and
	// "<14>second" make 9 + 1 + 10 = 20 bytes.
	std::vector<message_case> cases = {
		{"<30>Jan  2 03:04:05 dhcpd: lease renewed", {"gateway daemon.info [6] dhcpd: lease renewed"}},
		{"no priority", {"gateway user.notice [5] no priority"}},
		{"<99999>big value", {"gateway user.notice [5] big value"}},
		{"<30>tab\there\nnewline\x01", {"gateway daemon.info [6] tab^Ihere newline^A"}},
		{"<0>zero", {"gateway kern.emerg [0] zero"}},
		{"<200>no facility name", {"gateway <200> [0] no facility name"}},
		{std::string("<13>first\0<14>second", 20), {"gateway user.notice [5] first", "gateway user.info [6] second"}},
		// An empty datagram is nothing to log, and syslogd goes on.
		{"", {}},
		{"<13>a X_ZENQ-COM b X_ZENQ-COM c", {"gateway user.notice [5] a X_JM-COM b X_JM-COM c"}},
		// Once rewritten, a datagram ends with its first message...
		{std::string("<13>X_ZENQ-COM one\0<14>dropped", 30), {"gateway user.notice [5] X_JM-COM one"}},
		// ...and a remaining .X_Z ends the text.
		{"<13>param.X_ZTAIL rest", {"gateway user.notice [5] param.X_JM-COM"}},
		// At most 255 bytes of a datagram are read.
		{"<13>" + std::string(296, 'a'), {"gateway user.notice [5] " + std::string(251, 'a')}},
	};
	// The .X_Z ending is clipped to the receive buffer, wherever it starts.
	for (size_t at = 245; at <= 251; at++) {
		// Here `at` is the offset of .X_Z in the whole datagram, so the 4 bytes of "<13>" come off
		// the filler. The text is then exactly `at` bytes long.
		std::string text = std::string(at - 4, 'a') + ".X_Z";
		// Pads with b up to exactly 255 bytes. At 251 the padding is down to zero; a larger `at`
		// would make this unsigned length wrap around, so the loop must stop there.
		std::string datagram = "<13>" + text + std::string(255 - 4 - text.size(), 'b');
		// The replacement has 9 characters and 255 - at bytes of room. At 245 and 246 it fits
		// whole, at 247 it is cut to ".X_JM-CO", and at 251 only ".X_J" is left. The b padding
		// never shows up in the log.
		std::string ending = std::string(".X_JM-COM").substr(0, 255 - at);
		cases.push_back({datagram, {"gateway user.notice [5] " + std::string(at - 4, 'a') + ending}});
	}
	return cases;
}

TEST(Syslogd, DecodesEscapesRewritesAndStampsEachMessage)
{
	SANDBOX_NEEDS_ROOT();
	syslogd_sandbox sb;
	ASSERT_TRUE(sb.start("")) << sb.read("daemon.out");
	// start() returned only after this line was in the log, so it comes before everything sent
	// below.
	std::vector<std::string> expected = {"gateway syslog.info [6] syslogd started: Plexora v1.6.1"};
	for (const message_case &c : message_cases()) {
		ASSERT_TRUE(sb.send(c.datagram));
		expected.insert(expected.end(), c.lines.begin(), c.lines.end());
	}
	// A closing marker: it shows that syslogd survived the cases before it, and a surplus line
	// from one of them would push it out of its expected place.
	ASSERT_TRUE(sb.send("<13>last"));
	expected.push_back("gateway user.notice [5] last");
	std::vector<std::string> got = sb.lines("log/messages", expected.size());
	ASSERT_EQ(got.size(), expected.size()) << sb.read("log/messages");
	for (size_t i = 0; i < got.size(); i++)
		EXPECT_EQ(without_stamp(got[i]), expected[i]) << "line " << i;
	EXPECT_EQ(sb.read("log/messages").back(), '\n');
	// lines() strips the CR and would accept a line without one, so the raw file is counted here
	// to prove that each line ends in CR LF.
	EXPECT_EQ(count_of(sb.read("log/messages"), "\r\n"), expected.size());

	// SIGTERM: logged, said on standard output, status 1.
	int status = sb.stop();
	// stop() gives the raw wait status, so a death by signal must be told apart from an exit with
	// status 1.
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
	EXPECT_NE(sb.read("log/messages").find("gateway syslog.info [6] syslogd exiting\r\n"), std::string::npos);
	EXPECT_EQ(sb.read("daemon.out"), "syslogd exiting\n");
}

// One set of options and what the same four datagrams must leave in each of the two logs. An empty
// list means that nothing but a start line may be there. The name becomes part of the test's name,
// so it must be unique and free of spaces.
struct option_case {
	const char *name;
	const char *options;
	std::vector<std::string> main_log;   // after the time; the start line not included
	std::vector<std::string> event_log;
};

class SyslogdOptions : public ::testing::TestWithParam<option_case> {};

TEST_P(SyslogdOptions, ChooseTheLogsAndTheLine)
{
	SANDBOX_NEEDS_ROOT();
	const option_case &c = GetParam();
	syslogd_sandbox sb;
	std::string options = sb.expand(c.options);
	// Only -O moves the main log. A new case that uses it must name log/other, since that path is
	// fixed here.
	std::string main_file = options.find("-O") != std::string::npos ? "log/other" : "log/messages";
	// No start line is waited for: a threshold or forwarding can keep it out of the main log, and
	// start() would then run into its deadline. The socket alone counts as ready.
	ASSERT_TRUE(sb.start(options, "")) << sb.read("daemon.out");
	for (const char *d : {"<134>local0 info", "<0>emergency", "<30>daemon info"})
		ASSERT_TRUE(sb.send(d));
	ASSERT_TRUE(sb.send("<131>end"));  // local0.err: in both logs whenever they are on
	// The start line is there with some options and not with others, so it is dropped before
	// comparing. A line with a bad or old time stays in, marked by without_stamp(), and fails the
	// comparison.
	auto rest = [](std::vector<std::string> lines) {
		std::vector<std::string> out;
		for (const std::string &l : lines) {
			if (l.find("syslogd started") == std::string::npos)
				out.push_back(without_stamp(l));
		}
		return out;
	};
	// Must come before the logs are read. The counts passed to lines() leave out the start line,
	// so lines() could return one line too early, and for an empty list it does not wait at all;
	// only an idle syslogd shows that nothing more is coming.
	ASSERT_TRUE(sb.wait_idle()) << "syslogd never went back to waiting for datagrams";
	EXPECT_EQ(rest(sb.lines(main_file, c.main_log.size(), 2000)), c.main_log) << sb.read(main_file);
	EXPECT_EQ(rest(sb.lines("log/sysevent.txt", c.event_log.size(), 2000)), c.event_log);
}

// With -l N only levels below N reach the main log: -l 4 keeps emergency (0) and end (3) but drops
// the two info lines (6), and -l 1 keeps level 0 alone. The event log takes just the local0
// messages and ignores the threshold. The remote cases check the local files, not whether a packet
// arrives.
INSTANTIATE_TEST_SUITE_P(Cases, SyslogdOptions, ::testing::Values(
	option_case{"defaults", "",
		{"gateway local0.info [6] local0 info", "gateway kern.emerg [0] emergency",
			"gateway daemon.info [6] daemon info", "gateway local0.err [3] end"},
		{}},
	option_case{"event_log", "-T",
		{"gateway local0.info [6] local0 info", "gateway kern.emerg [0] emergency",
			"gateway daemon.info [6] daemon info", "gateway local0.err [3] end"},
		{"gateway local0.info [6] local0 info", "gateway local0.err [3] end"}},
	// The threshold keeps local0.info out of the main log, not out of the event log.
	option_case{"threshold", "-T -l 1",
		{"gateway kern.emerg [0] emergency"},
		{"gateway local0.info [6] local0 info", "gateway local0.err [3] end"}},
	option_case{"short", "-S -l 4",
		{"[0] emergency", "[3] end"}, {}},
	option_case{"outfile", "-O @D@/log/other -m 20",
		{"gateway local0.info [6] local0 info", "gateway kern.emerg [0] emergency",
			"gateway daemon.info [6] daemon info", "gateway local0.err [3] end"},
		{}},
	// Forwarding alone logs nothing locally, but the event log still works.
	option_case{"remote_only", "-T -R 127.0.0.1:9",
		{}, {"gateway local0.info [6] local0 info", "gateway local0.err [3] end"}},
	option_case{"remote_and_local", "-R 127.0.0.1:9 -L -l 1",
		{"gateway kern.emerg [0] emergency"}, {}}),
	[](const ::testing::TestParamInfo<option_case> &info) { return std::string(info.param.name); });

// Runs syslogd without -n, so an error must be reported by the process the caller started, before
// it detaches; otherwise the caller would see success and an empty standard error.
TEST(Syslogd, BadCommandLinesAndStartFailuresReachTheCaller)
{
	SANDBOX_NEEDS_ROOT();
	struct bad_case {
		const char *options;
		const char *message;
	};
	static const bad_case cases[] = {
		{"-l 9", "syslogd: number 9 is not in 1..8 range\n"},
		{"-l 0", "syslogd: number 0 is not in 1..8 range\n"},
		{"extra", "Usage: syslogd [OPTION]..."},
		{"-R no.such.host.invalid", "syslogd: bad address 'no.such.host.invalid'\n"},
		// Without -n: the socket is bound before the daemon detaches.
		{"", "syslogd: bind: Address already in use\n"},
	};
	for (const bad_case &c : cases) {
		sandbox sb;
		// Host names resolve from /etc/hosts only: a failing lookup is quick.
		sb.write("etc/nsswitch.conf", "hosts: files\n");
		// A directory where the socket should go cannot be replaced.
		mkdir(sb.path("dev/log").c_str(), 0755);
		// The file keeps the directory from being empty, so rmdir would fail on it as well as
		// unlink.
		px_write_file(sb.path("dev/log/keep"), "");
		run_options opts;
		opts.exe = "/usr/bin/unshare";
		opts.wrapper = px_binfmt_wrapper();
		opts.no_stdin = true;
		// Both unshare and the shell replace themselves by exec, so the status that comes back is
		// syslogd's own.
		run_result r = px_run({"unshare", "--mount", "--uts", "--propagation", "private", "sh", "-c",
			sb.mounts() + "exec " + sb.bin("syslogd") + " " + c.options + "\n"}, opts);
		EXPECT_NE(r.status, 0) << c.options;
		// Searched for rather than compared, because the usage text goes on after its first line.
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.options << ": " << r.err;
	}
}

TEST(Syslogd, DetachesOnlyOnceTheSocketIsReady)
{
	SANDBOX_NEEDS_ROOT();
	sandbox sb;
	// In a PID namespace, so the daemon ends with the namespace.
	run_result r = sandbox_run(sb, sb.bin("syslogd") + "; echo rc=$?\n"
				       "[ -S /dev/log ] && echo bound\n"
				       "[ \"$(stat -c %a /dev/log)\" = 666 ] && echo mode\n"
				       "logger -t tag hello world\n"
				       "i=0; until grep -q 'tag: hello world' /var/log/messages; do\n"
				       "  i=$((i+1)); [ $i -lt " + std::to_string(1000 * sandbox_slowdown()) +
				       " ] || { echo never logged; break; }; sleep 0.01\n"
				       "done\n");
	// The socket tests run right after syslogd returns, with no waiting, so "bound" and "mode"
	// prove that the socket was ready before the daemon detached. Should the message never show
	// up, the loop adds "never logged" and this comparison fails.
	EXPECT_EQ(r.out, "rc=0\nbound\nmode\n") << r.err;
	EXPECT_NE(sb.read("log/messages").find(" gateway user.notice [5] tag: hello world\r\n"), std::string::npos)
		<< sb.read("log/messages");
}

TEST(Syslogd, LinkedDevLogBindsTheTarget)
{
	SANDBOX_NEEDS_ROOT();
	syslogd_sandbox sb;
	// A relative link target is relative to /dev.
	symlink("log.real", sb.path("dev/log").c_str());
	ASSERT_TRUE(sb.start("", "")) << sb.read("daemon.out");
	ASSERT_TRUE(wait_until([&] {
		// stat() on the target's own name shows that the socket was made there and did not replace
		// the link.
		struct stat st;
		return stat(sb.path("dev/log.real").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
	}, 5000));
	ASSERT_TRUE(sb.send("<13>through the link"));
	// Two lines are awaited, the start line and this message, so the last one is the message.
	EXPECT_NE(sb.lines("log/messages", 2).back().find("through the link"), std::string::npos);
}

TEST(Syslogd, FollowsARemovedLogAndFallsBackToTheConsole)
{
	SANDBOX_NEEDS_ROOT();
	syslogd_sandbox sb;
	mkdir(sb.path("log/dir").c_str(), 0755);
	ASSERT_TRUE(sb.start("")) << sb.read("daemon.out");
	unlink(sb.path("log/messages").c_str());
	// Until the second changes, syslogd may go on writing to the file it has open, which no longer
	// has a name, and the message would be lost to the test.
	ASSERT_TRUE(sb.wait_next_second());
	ASSERT_TRUE(sb.send("<13>after removal"));
	std::vector<std::string> lines = sb.lines("log/messages", 1);
	// Exactly one line: the start line went away with the removed file, so this is a newly created
	// one.
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(without_stamp(lines[0]), "gateway user.notice [5] after removal");

	// A main log that cannot be opened: the line goes to /dev/console.
	syslogd_sandbox fallback;
	mkdir(fallback.path("log/dir").c_str(), 0755);
	// The path names a directory, which cannot be opened for writing. No start line is awaited,
	// since it cannot appear in log/messages.
	ASSERT_TRUE(fallback.start("-O /var/log/dir", "")) << fallback.read("daemon.out");
	ASSERT_TRUE(fallback.send("<13>to the console"));
	EXPECT_TRUE(wait_until([&] {
		return fallback.read("dev/console").find(" gateway user.notice [5] to the console\r\n") !=
		       std::string::npos;
	}, 5000)) << fallback.read("dev/console");
}

// Sends through glibc's syslog() to the sandbox's /dev/log.
void glibc_syslog(const sandbox &sb, int facility, int level, const char *text)
{
	// glibc has the path /dev/log built in, so the sandbox's dev must be mounted over /dev. A
	// child does it, which leaves the test process in its own mount namespace.
	pid_t pid = fork();
	if (pid == 0) {
		// The new namespace is made private before the bind mount; with shared propagation the
		// mount would spread back and cover the host's /dev.
		if (unshare(CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
		    mount(sb.path("dev").c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr))
			_exit(1);
		openlog("glibc", LOG_PID, facility);
		syslog(level, "%s", text);
		closelog();
		_exit(0);
	}
	int status;
	waitpid(pid, &status, 0);
	EXPECT_EQ(status, 0);
}

TEST(Syslogd, PeersAsSenders)
{
	SANDBOX_NEEDS_ROOT();
	syslogd_sandbox sb;
	ASSERT_TRUE(sb.start("-T")) << sb.read("daemon.out");
	// The child is waited for before logger runs, so the order of the two events is fixed.
	glibc_syslog(sb, LOG_LOCAL0, LOG_WARNING, "via glibc\twith tab");
	run_options opts;
	opts.exe = "/usr/bin/logger";
	run_result r = px_run({"logger", "-u", sb.socket_path(), "-p", "local0.notice", "-t", "util", "X_ZENQ-COM.Param"}, opts);
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> events = sb.lines("log/sysevent.txt", 2);
	ASSERT_EQ(events.size(), 2u);
	// LOG_PID puts the child's process number in the tag, which the test does not know, so the
	// parts before and after it are checked separately. rfind with position 0 tests for a prefix.
	EXPECT_EQ(without_stamp(events[0]).rfind("gateway local0.warn [4] glibc[", 0), 0u) << events[0];
	EXPECT_NE(events[0].find("]: via glibc^Iwith tab"), std::string::npos) << events[0];
	EXPECT_EQ(without_stamp(events[1]), "gateway local0.notice [5] util: X_JM-COM.Param");
}

TEST(Syslogd, ForwardsToRsyslogOverUdp)
{
	SANDBOX_NEEDS_ROOT();
	if (access("/usr/sbin/rsyslogd", X_OK) != 0)
		GTEST_SKIP() << "rsyslog is not installed";
	// A free loopback port for the peer.
	int probe = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	// The port is still zero, so the kernel picks a free one and getsockname() reads it back. The
	// socket is closed again to let rsyslogd bind that port; `sin` stays as the address for the
	// probes.
	ASSERT_EQ(bind(probe, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
	getsockname(probe, reinterpret_cast<struct sockaddr *>(&sin), &len);
	close(probe);
	std::string port = std::to_string(ntohs(sin.sin_port));

	// rsyslog in a sandbox of its own, listening on loopback only.
	sandbox peer;
	mkdir(peer.path("work").c_str(), 0755);
	// The template writes the priority number, a space, the tag and the text, which is the form
	// searched for below, such as "134 cwmp: ...".
	peer.write("rsyslog.conf",
		"global(workDirectory=\"" + peer.path("work") + "\")\n"
		"module(load=\"imudp\")\n"
		"input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + port + "\")\n"
		"template(name=\"fwd\" type=\"string\" string=\"%pri% %syslogtag%%msg%\\n\")\n"
		"*.* action(type=\"omfile\" file=\"" + peer.path("remote.log") + "\" template=\"fwd\")\n");
	sandbox_process rsyslogd(sandbox_start(peer, "exec /usr/sbin/rsyslogd -n -f " + peer.path("rsyslog.conf") +
						       " -i " + peer.path("run/rsyslogd.pid") + "\n"));
	// Ready once a probe sent straight to it arrives.
	int udp = socket(AF_INET, SOCK_DGRAM, 0);
	// A UDP datagram sent before rsyslogd listens is simply lost, so a new probe goes out on each
	// poll, every 50 ms. Extra probe lines do no harm, as the later checks search for other text.
	ASSERT_TRUE(wait_until([&] {
		static const char probe[] = "<13>probe: ready";
		sendto(udp, probe, sizeof(probe) - 1, 0, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
		return peer.read("remote.log").find("probe: ready") != std::string::npos;
	}, 5000, 50)) << "rsyslogd never logged a probe: " << peer.read("daemon.out");
	close(udp);

	syslogd_sandbox sb;
	ASSERT_TRUE(sb.start("-T -R 127.0.0.1:" + port, "")) << sb.read("daemon.out");
	ASSERT_TRUE(sb.send("<134>Jan  2 03:04:05 cwmp: X_ZENQ-COM.Device set"));
	ASSERT_TRUE(sb.send("<30>Jan  2 03:04:05 app: plain"));
	// The second message is awaited, as it was sent last; the file is then read once for both
	// checks.
	bool arrived = wait_until([&] { return peer.read("remote.log").find("app: plain") != std::string::npos; }, 5000);
	ASSERT_TRUE(arrived) << peer.read("remote.log");
	std::string remote = peer.read("remote.log");
	EXPECT_NE(remote.find("134 cwmp: X_JM-COM.Device set\n"), std::string::npos) << remote;
	EXPECT_NE(remote.find("30 app: plain\n"), std::string::npos) << remote;
	// Forwarding alone: no main log, but the event log keeps local0.
	EXPECT_EQ(access(sb.path("log/messages").c_str(), F_OK), -1);
	EXPECT_NE(sb.read("log/sysevent.txt").find(" gateway local0.info [6] cwmp: X_JM-COM.Device set\r\n"),
		std::string::npos);
}

TEST(Syslogd, TenSendersLoseNothingWhileTheLogIsRotated)
{
	SANDBOX_NEEDS_ROOT();
	syslogd_sandbox sb;
	ASSERT_TRUE(sb.start("")) << sb.read("daemon.out");
	const int senders = 10, per_sender = 10000;
	std::vector<std::thread> threads;
	for (int s = 0; s < senders; s++) {
		// The sender's number is captured by value because the loop changes it while the threads
		// run. The other captures are references to objects that outlive the join.
		threads.emplace_back([&, s] {
			// Blocking sends: a full socket queue makes the sender wait.
			int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
			struct sockaddr_un addr = {};
			addr.sun_family = AF_UNIX;
			snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sb.socket_path().c_str());
			for (int n = 0; n < per_sender; n++) {
				char msg[64];
				int len = snprintf(msg, sizeof(msg), "<13>sender=%d seq=%d", s, n);
				sendto(fd, msg, (size_t)len, 0, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
			}
			close(fd);
		});
	}
	// Meanwhile the log is moved away again and again.
	int rotations = 0;
	std::thread rotator([&] {
		for (int i = 0; i < 8; i++) {
			usleep(300000);
			// A new number each time keeps a rename from overwriting a log moved earlier. The
			// counter is read by the main thread only after the join.
			std::string to = sb.path("log/messages." + std::to_string(++rotations));
			// syslogd keeps writing to the moved file until it reopens by name, so lines may land
			// under the old or the new name. The result is ignored, since there may be no new file
			// yet to move.
			rename(sb.path("log/messages").c_str(), to.c_str());
		}
	});
	for (std::thread &t : threads)
		t.join();
	rotator.join();
	// In a later second syslogd reopens its log by name: the last line lands
	// in a fresh /var/log/messages.
	ASSERT_TRUE(sb.wait_next_second());
	ASSERT_TRUE(sb.send("<13>done"));
	// The marker was sent after the senders had finished and the socket queue keeps its order, so
	// once it is logged the earlier messages have been handled too.
	ASSERT_TRUE(wait_until([&] { return sb.read("log/messages").find("done") != std::string::npos; },
		10000 * sandbox_slowdown())) << "the last line never reached the reopened log";

	// The files are joined in no particular order, which is fine because lines are counted by
	// sender and number, not by position.
	std::string all = sb.read("log/messages");
	for (int i = 1; i <= rotations; i++)
		all += sb.read("log/messages." + std::to_string(i));
	std::vector<int> seen(senders * per_sender, 0);
	size_t torn = 0;
	for (const std::string &line : split_lines(all)) {
		int s, n;
		size_t at = line.find("sender=");
		if (at == std::string::npos)
			continue;
		// A whole line still has its CR after the split at LF. One that lost its end, or whose
		// numbers cannot be read, counts as torn.
		if (line.back() != '\r' || sscanf(line.c_str() + at, "sender=%d seq=%d", &s, &n) != 2)
			torn++;
		else
			seen[s * per_sender + n]++;
	}
	EXPECT_EQ(torn, 0u);
	size_t missing = 0, doubled = 0;
	for (int count : seen) {
		// Each comparison adds 0 or 1, so a message never seen and one logged twice are counted
		// apart and cannot cancel out.
		missing += count == 0;
		doubled += count > 1;
	}
	EXPECT_EQ(missing, 0u);
	EXPECT_EQ(doubled, 0u);
	EXPECT_EQ(kill(sb.pid, 0), 0) << "syslogd died";
}

}  // namespace
