// Logging in from Debian's telnet client through inetd, telnetd and login
// with real SHA-512 and yescrypt hashes; refused logins and what they log;
// login's own rules on a terminal; hostile and many clients.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/login_sandbox.h"

namespace {

const char telnet_conf[] = "telnet stream tcp nowait root @D@/bin/telnetd telnetd -l @D@/bin/login\n";

// The local flags of the terminal that the sandbox's one login or shell
// reads (-1 while there is none).
long remote_lflag(const login_sandbox &sb, const std::string &only = "")
{
	for (pid_t pid : sb.processes()) {
		std::string comm = px_read_file("/proc/" + std::to_string(pid) + "/comm");
		if ((comm != "login\n" && comm != "sh\n") || (!only.empty() && comm != only + "\n"))
			continue;
		int fd = open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
		if (fd < 0)
			continue;
		struct termios t;
		int rc = tcgetattr(fd, &t);
		close(fd);
		if (rc == 0)
			return (long)t.c_lflag;
	}
	return -1;
}

// Debian's telnet client on a terminal of the test's, talking to the
// sandbox; one session at a time, so the remote terminal is known.
struct telnet_client : login_pty {
	const login_sandbox &sb;
	explicit telnet_client(const login_sandbox &s) : sb(s) { start({"telnet", "127.0.0.1", "23"}); }
	bool remote_without(tcflag_t flags)
	{
		return wait_until([&] {
			pump(5);
			long l = remote_lflag(sb);
			return l >= 0 && (l & (long)flags) == 0;
		}, 15000, 0);
	}
	// The user name at the prompt.
	bool user(const std::string &name)
	{
		if (!expect("login: "))
			return false;
		send(name + "\r");
		return true;
	}
	bool password(const std::string &pw)
	{
		if (!expect("Password: ") || !remote_without(ECHO))
			return false;
		send(pw + "\r");
		return true;
	}
	// A command line, typed once the shell reads keys; true when `until`
	// appears after it.
	bool line(const std::string &cmd, const std::string &until)
	{
		if (!remote_without(ICANON))
			return false;
		send(cmd + "\r");
		return expect(until);
	}
	bool closed() { return wait_exit() >= 0; }
};

struct accounts_fixture {
	std::vector<test_account> users;
	accounts_fixture()
	{
		users = {
			{"alice", 2001, "x", make_hash("sha-512", "wonderland")},
			{"bob", 2002, "x", make_hash("yescrypt", "builder")},
			{"carol", 2003, "x", "!" + make_hash("sha-512", "carolpw")},
			{"dave", 2004, "*", make_hash("sha-512", "davepw")},
			{"erin", 2005, "x", ""},
			{"frank", 2006, "x", "", false},
		};
	}
};

struct telnet_sandbox : login_sandbox {
	netns_scope net;
	accounts_fixture acc;
	bool up = false;
	explicit telnet_sandbox(const std::string &securetty = "console\n")
	{
		accounts(acc.users);
		if (!securetty.empty())
			write("etc/securetty", securetty);
		up = net.ok && start(telnet_conf, {23});
	}
};

TEST(TelnetLogin, SessionsWithSha512AndYescryptHashes)
{
	LOGIN_SANDBOX_REQUIREMENTS();
	PASSWORD_HASHING_REQUIRED();
	telnet_sandbox sb;
	ASSERT_TRUE(sb.up) << sb.read("daemon.out");
	const struct {
		const char *user, *password;
		int uid;
	} users[] = {{"alice", "wonderland", 2001}, {"bob", "builder", 2002}};
	for (const auto &u : users) {
		telnet_client c(sb);
		ASSERT_TRUE(c.user(u.user)) << c.out;
		ASSERT_TRUE(c.password(u.password)) << c.out;
		ASSERT_TRUE(c.expect("px$ ")) << c.out;
		std::string uid = std::to_string(u.uid);
		EXPECT_TRUE(c.line("echo ID=$(id -u):$(id -g) MODE=$(stat -c %u:%a $(tty)) ARGV0=$(tr '\\0' ' ' </proc/$$/cmdline)",
			"ID=" + uid + ":" + uid + " MODE=" + uid + ":600 ARGV0=-sh\r\n")) << c.out;
		EXPECT_TRUE(c.line("env | sort | tr '\\n' ' '; echo END$((1+1))ENV", "END2ENV\r\n")) << c.out;
		c.send("exit\r");
		EXPECT_TRUE(c.closed()) << c.out;
		// The options first (the client answers them), then the issue file
		// and the prompt; the message of the day after the log-in.
		EXPECT_NE(c.out.find("Plexora on gateway"), std::string::npos) << c.out;
		EXPECT_NE(c.out.find("Message of the day"), std::string::npos) << c.out;
		size_t env_at = c.out.rfind("HOME=");
		ASSERT_NE(env_at, std::string::npos) << c.out;
		std::string env = c.out.substr(env_at);
		EXPECT_NE(env.find("PATH=/bin:/usr/bin "), std::string::npos) << env;
		EXPECT_NE(env.find("USER=" + std::string(u.user) + " "), std::string::npos) << env;
		EXPECT_NE(env.find("LOGNAME=" + std::string(u.user) + " "), std::string::npos) << env;
		EXPECT_NE(env.find("SHELL=" + sb.bin("sh") + " "), std::string::npos) << env;
		EXPECT_EQ(env.find("inetd_dummy"), std::string::npos) << "inetd's environment reached the shell: " << env;
	}
	// Each session ended with its shell: nothing of them is left.
	EXPECT_TRUE(wait_until([&] { return sb.processes().size() == 2 && sb.ptys() == 0; }, 10000))
		<< sb.processes().size() << " processes, " << sb.ptys() << " terminals left";
}

TEST(TelnetLogin, WrongPasswordsLockedAndUnknownAccountsGetNowhere)
{
	LOGIN_SANDBOX_REQUIREMENTS();
	telnet_sandbox sb;
	ASSERT_TRUE(sb.up) << sb.read("daemon.out");
	struct attempt {
		const char *user, *password;  // null: no password prompt expected
	};
	const std::vector<attempt> sessions[] = {
		// The right passwords of locked accounts, whichever field locks
		// them; root on a terminal that /etc/securetty does not list.
		{{"carol", "carolpw"}, {"dave", "davepw"}, {"root", nullptr}},
		{{"mallory", "x"}, {"frank", ""}, {"alice", "Wonderland"}},
		{{"alice", "wrong"}, {"bob", "wonderland"}, {"nosuchuser", "pw"}},
	};
	std::string transcripts[3];
	for (int i = 0; i < 3; i++) {
		telnet_client c(sb);
		for (const attempt &a : sessions[i]) {
			ASSERT_TRUE(c.user(a.user)) << c.out;
			if (a.password) {
				ASSERT_TRUE(c.password(a.password)) << c.out;
			}
			ASSERT_TRUE(c.expect("Login incorrect")) << c.out;
		}
		EXPECT_TRUE(c.closed()) << c.out;
		EXPECT_EQ(c.out.find("px$ "), std::string::npos) << "a shell started: " << c.out;
		transcripts[i] = c.out;
	}
	std::string root_part = transcripts[0].substr(transcripts[0].rfind("login: root"));
	EXPECT_EQ(root_part.find("Password:"), std::string::npos) << root_part;
	EXPECT_NE(transcripts[1].find("no valid shadow password, checking ordinary one"), std::string::npos)
		<< transcripts[1];
	// The third failure of each session is logged, at auth.warning.
	EXPECT_TRUE(sb.log_has("auth.warn [4] login[")) << sb.log();
	for (const char *who : {"'root' on 'pts/", "'alice' on 'pts/", "'UNKNOWN' on 'pts/"})
		EXPECT_TRUE(sb.log_has(std::string("invalid password for ") + who)) << who << "\n" << sb.log();
	EXPECT_TRUE(wait_until([&] { return sb.processes().size() == 2 && sb.ptys() == 0; }, 10000));
}

TEST(TelnetLogin, RootOnAListedTerminalAndTheEmptyPassword)
{
	LOGIN_SANDBOX_REQUIREMENTS();
	std::string all;
	for (int i = 0; i < 10; i++)
		all += "pts/" + std::to_string(i) + "\n";
	telnet_sandbox sb("# the sandbox's terminals\n\n" + all);
	ASSERT_TRUE(sb.up) << sb.read("daemon.out");
	// An empty shadow field lets its user in without asking; the name is
	// taken without the blanks before it and the words after it.
	{
		telnet_client c(sb);
		ASSERT_TRUE(c.user("   erin trailing words") && c.expect("px$ ")) << c.out;
		EXPECT_TRUE(c.line("echo I=$(id -un)", "I=erin\r\n")) << c.out;
		c.send("exit\r");
		EXPECT_TRUE(c.closed()) << c.out;
		EXPECT_EQ(c.out.find("Password:"), std::string::npos) << c.out;
	}
	PASSWORD_HASHING_REQUIRED();
	telnet_client c(sb);
	ASSERT_TRUE(c.user("root") && c.password("rootpw") && c.expect("px$ ")) << c.out;
	EXPECT_TRUE(c.line("echo P=$PATH", "P=/sbin:/usr/sbin:/bin:/usr/bin\r\n")) << c.out;
	c.send("exit\r");
	EXPECT_TRUE(c.closed()) << c.out;
	EXPECT_TRUE(sb.log_has("auth.info [6] login[")) << sb.log();
	EXPECT_TRUE(sb.log_has("root login on 'pts/")) << sb.log();
}

TEST(TelnetLogin, NologinKeepsUsersOutAndLetsRootIn)
{
	LOGIN_SANDBOX_REQUIREMENTS();
	PASSWORD_HASHING_REQUIRED();
	telnet_sandbox sb("");
	ASSERT_TRUE(sb.up) << sb.read("daemon.out");
	sb.write("etc/nologin", "Down for maintenance\n");
	{
		telnet_client c(sb);
		ASSERT_TRUE(c.user("bob") && c.password("builder")) << c.out;
		EXPECT_TRUE(c.expect("Down for maintenance\r\r\n")) << c.out;
		EXPECT_TRUE(c.closed()) << c.out;
		EXPECT_EQ(c.out.find("px$ "), std::string::npos) << c.out;
	}
	// Without /etc/securetty root may log in anywhere.
	telnet_client c(sb);
	ASSERT_TRUE(c.user("root") && c.password("rootpw")) << c.out;
	EXPECT_TRUE(c.expect("[Disconnect bypassed -- root login allowed.]") && c.expect("px$ ")) << c.out;
	c.send("exit\r");
	EXPECT_TRUE(c.closed()) << c.out;
}

// login started directly on a terminal, in the sandbox's view of /etc.
struct direct_login : login_pty {
	explicit direct_login(const login_sandbox &sb, const std::string &args)
	{
		// Under emulation: where login and the shell run under the emulator.
		std::vector<std::string> argv = px_binfmt_wrapper();
		argv.insert(argv.end(), {"unshare", "--mount", "--uts", "--propagation", "private", "sh", "-c",
			sb.mounts() + "exec " + sb.bin("login") + " " + args});
		start(argv);
	}
	bool password(const std::string &pw)
	{
		if (!expect("Password: ") || !reading_without(ECHO))
			return false;
		send(pw + "\r");
		return true;
	}
	bool shell_says(const std::string &cmd, const std::string &until)
	{
		if (!expect("px$ ") || !reading_without(ICANON))
			return false;
		send(cmd + "\r");
		return expect(until);
	}
};

TEST(Login, MinusFOnlySkipsTheFirstPasswordAndNeverALock)
{
	LOGIN_SANDBOX_REQUIREMENTS();
	login_sandbox sb;
	sb.accounts(accounts_fixture().users);
	{
		direct_login l(sb, "-f alice");
		EXPECT_TRUE(l.shell_says("echo I=$(id -un); exit", "I=alice\r\n")) << l.out;
		EXPECT_EQ(l.wait_exit(), 0) << l.out;
		EXPECT_EQ(l.out.find("Password:"), std::string::npos) << l.out;
	}
	{
		direct_login l(sb, "-f dave");
		EXPECT_TRUE(l.expect("Login incorrect")) << l.out;
	}
	// A locked account is refused with -f; the next attempt asks for a
	// password again.
	PASSWORD_HASHING_REQUIRED();
	direct_login l(sb, "-f carol");
	ASSERT_TRUE(l.expect("Login incorrect") && l.expect("login: ")) << l.out;
	l.send("alice\r");
	ASSERT_TRUE(l.password("wonderland")) << l.out;
	EXPECT_TRUE(l.shell_says("exit", "exit")) << l.out;
	EXPECT_EQ(l.wait_exit(), 0) << l.out;
}

TEST(Login, MinusFIsForRootOnly)
{
	LOGIN_NAMESPACE_REQUIREMENTS();
	// A set-user-id copy, run by a user: root's rights but not root's call.
	login_sandbox sb;
	std::string copy = sb.path("bin/login-suid");
	ASSERT_EQ(system(("cp " + px_binary() + " " + copy + " && chmod 4755 " + copy).c_str()), 0);
	std::string link = sb.path("bin/suid/login");
	mkdir(sb.path("bin/suid").c_str(), 0755);
	symlink(copy.c_str(), link.c_str());
	run_options opts = px_set_id_run("nobody", link);
	run_result r = px_run({"login", "-f", "root"}, opts);
	if (r.err.find("requires root") != std::string::npos)
		GTEST_SKIP() << "set-user-id programs do not run from " << sb.dir;
	EXPECT_EQ(r.err, "login: -f is for root only\n");
	EXPECT_EQ(r.status, 1);
}

TEST(Login, ATimeOutIsAFailure)
{
	LOGIN_SANDBOX_REQUIREMENTS();
	login_sandbox sb;
	sb.accounts(accounts_fixture().users);
	direct_login l(sb, "");
	EXPECT_TRUE(l.expect("login: ")) << l.out;
	EXPECT_TRUE(l.expect("\r\nLogin timed out after 60 seconds\r", 75000)) << l.out;
	EXPECT_EQ(l.wait_exit(), 1) << l.out;
}

// ---- hostile and many clients ----

TEST(Telnetd, HostileClientsLeaveNothingBehind)
{
	LOGIN_SANDBOX_REQUIREMENTS();
	telnet_sandbox sb;
	ASSERT_TRUE(sb.up) << sb.read("daemon.out");
	std::vector<int> open_fds;
	// Garbage: every byte value, commands cut anywhere, unfinished ones.
	{
		std::string junk;
		for (int i = 0; i < 70000; i++)
			junk += (char)((i * 7919) >> 3);
		junk += "\xff\xfa\x1f\x00";
		int fd = tcp_connect(23);
		ASSERT_GE(fd, 0);
		ssize_t ignored = write(fd, junk.data(), junk.size());
		(void)ignored;
		close(fd);
	}
	// At once; after the options; at the prompt; at "Password:"; during the
	// delay after a wrong password; from a shell printing without end.
	const std::vector<std::pair<std::string, std::string>> stages[] = {
		{},
		{{"\xff\xfb\x03", ""}},
		{{"login: ", "alice\r\n"}},
		{{"login: ", "alice\r\n"}, {"Password: ", "wrong\r\n"}},
		{{"login: ", "erin\r\n"}, {"px$ ", ""}},
	};
	for (const auto &stage : stages) {
		int fd = tcp_connect(23);
		ASSERT_GE(fd, 0);
		std::string got;
		for (const auto &[until, send] : stage) {
			EXPECT_TRUE(read_until(fd, until, got)) << until << ": " << got;
			ssize_t ignored = write(fd, send.data(), send.size());
			(void)ignored;
		}
		if (!stage.empty() && stage.back().first == "px$ ") {
			EXPECT_TRUE(wait_until([&] {
				long l = remote_lflag(sb, "sh");
				return l >= 0 && !(l & ICANON);
			}, 10000)) << "the shell never reads keys";
			const char yes[] = "while :; do echo flooding; done\r\n";
			ssize_t ignored = write(fd, yes, sizeof(yes) - 1);
			(void)ignored;
			EXPECT_TRUE(read_until(fd, "flooding\r\nflooding\r\n", got));
		}
		open_fds.push_back(fd);
	}
	// One that stalls: it never reads what the terminal writes while it
	// sends a window size across every offset of the ring.
	int stall = tcp_connect(23);
	ASSERT_GE(stall, 0);
	{
		std::string got;
		ASSERT_TRUE(read_until(stall, "login: ", got));
		std::string flood;
		for (int i = 0; i < 400; i++)
			flood += std::string(37, 'a') + "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0";
		fcntl(stall, F_SETFL, O_NONBLOCK);
		ssize_t ignored = write(stall, flood.data(), flood.size());
		(void)ignored;
	}
	// telnetd of the stalled client waits in select instead of spinning.
	std::vector<pid_t> telnetds;
	ASSERT_TRUE(wait_until([&] { return (telnetds = sb.processes_named("telnetd")).size() == 6; }, 10000))
		<< telnetds.size();
	for (pid_t pid : telnetds) {
		EXPECT_TRUE(wait_until([&] {
			std::string w = proc_wchan(pid);
			return proc_state(pid) == 'S' && (w.find("select") != std::string::npos || w.find("poll") != std::string::npos);
		}, 10000)) << "telnetd " << pid << " never waits: " << proc_state(pid) << " " << proc_wchan(pid);
	}
	for (int fd : open_fds)
		close(fd);
	close(stall);
	EXPECT_TRUE(wait_until([&] { return sb.processes().size() == 2 && sb.ptys() == 0; }, 15000))
		<< sb.processes().size() << " processes, " << sb.ptys() << " terminals left";
}

TEST(Telnetd, TwoHundredSessionsAtOnceGetTheirPrompts)
{
	LOGIN_SANDBOX_REQUIREMENTS();
	telnet_sandbox sb;
	ASSERT_TRUE(sb.up) << sb.read("daemon.out");
	enum { SESSIONS = 200 };
	std::vector<int> fds;
	std::vector<std::string> got(SESSIONS);
	for (int i = 0; i < SESSIONS; i++) {
		int fd = tcp_connect(23);
		ASSERT_GE(fd, 0) << i;
		fds.push_back(fd);
	}
	long long deadline = test_now_ms() + 60000;
	int prompted = 0;
	std::vector<bool> done(SESSIONS);
	while (prompted < SESSIONS && test_now_ms() < deadline) {
		std::vector<struct pollfd> pfd;
		for (int i = 0; i < SESSIONS; i++)
			pfd.push_back({fds[i], (short)(done[i] ? 0 : POLLIN), 0});
		poll(pfd.data(), pfd.size(), 1000);
		for (int i = 0; i < SESSIONS; i++) {
			if (done[i] || !(pfd[i].revents & POLLIN))
				continue;
			char buf[4096];
			ssize_t n = read(fds[i], buf, sizeof(buf));
			if (n <= 0) {
				done[i] = true;
				continue;
			}
			got[i].append(buf, (size_t)n);
			if (got[i].find("gateway login: ") != std::string::npos) {
				done[i] = true;
				prompted++;
			}
		}
	}
	for (int i = 0; i < SESSIONS; i++)
		EXPECT_NE(got[i].find("gateway login: "), std::string::npos) << "session " << i << ": " << got[i];
	for (int fd : fds)
		close(fd);
	EXPECT_TRUE(wait_until([&] { return sb.processes().size() == 2 && sb.ptys() == 0; }, 30000))
		<< sb.processes().size() << " processes, " << sb.ptys() << " terminals left";
}

}  // namespace
