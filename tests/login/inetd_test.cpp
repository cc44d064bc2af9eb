// inetd in a network namespace of its own: the built-in services byte for
// byte, external servers with their identity, descriptors and signals,
// wait services, re-reading the table, the rate limit, refused identity
// changes, and a flood of connections with SIGHUPs in between.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <atomic>
#include <random>
#include <thread>

#include "tests/support/login_sandbox.h"

namespace {

struct inetd_sandbox : login_sandbox {
	netns_scope net;
	bool up = false;
	inetd_sandbox(const std::string &conf, const std::vector<int> &ports, const std::string &options = "",
		bool user_namespace = false)
	{
		up = net.ok && start(conf, ports, options, user_namespace);
	}
};

// Sends `payload`, half-closes, and returns everything until the server closes.
std::string exchange(int port, const std::string &payload, int timeout_ms = 20000)
{
	int fd = tcp_connect(port);
	if (fd < 0)
		return "CONNECT FAILED";
	std::string got;
	size_t sent = 0;
	long long deadline = test_now_ms() + timeout_ms;
	fcntl(fd, F_SETFL, O_NONBLOCK);
	bool eof = false;
	while (!eof && test_now_ms() < deadline) {
		struct pollfd pfd = {fd, (short)(POLLIN | (sent < payload.size() ? POLLOUT : 0)), 0};
		poll(&pfd, 1, 100);
		if (sent < payload.size() && (pfd.revents & POLLOUT)) {
			ssize_t n = write(fd, payload.data() + sent, payload.size() - sent);
			if (n > 0 && (sent += (size_t)n) == payload.size())
				shutdown(fd, SHUT_WR);
		}
		if (pfd.revents & (POLLIN | POLLHUP)) {
			char buf[65536];
			ssize_t n;
			while ((n = read(fd, buf, sizeof(buf))) > 0)
				got.append(buf, (size_t)n);
			if (n == 0)
				eof = true;
		}
		if (payload.empty() && sent == 0) {
			shutdown(fd, SHUT_WR);
			sent = 1;
		}
	}
	close(fd);
	return eof ? got : got + "[NO EOF]";
}

int udp_socket(int src_port)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons((uint16_t)src_port);
	bind(fd, (struct sockaddr *)&sin, sizeof(sin));
	return fd;
}

bool udp_send(int fd, int port, const std::string &data)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons((uint16_t)port);
	return sendto(fd, data.data(), data.size(), 0, (struct sockaddr *)&sin, sizeof(sin)) == (ssize_t)data.size();
}

std::string udp_reply(int fd, int timeout_ms)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	if (poll(&pfd, 1, timeout_ms) <= 0)
		return "[NOTHING]";
	char buf[8192];
	ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
	return n < 0 ? "[ERROR]" : std::string(buf, (size_t)n);
}

const char builtin_conf[] =
	"# the built-in services\n"
	"echo stream tcp nowait root internal\n"
	"echo dgram udp wait root internal\n"
	"discard stream tcp nowait root internal\n"
	"chargen stream tcp nowait root internal\n"
	"chargen dgram udp wait root internal\n"
	"daytime stream tcp nowait root internal\n"
	"time stream tcp nowait root internal\n"
	"time dgram udp wait root internal\n"
	"finger stream tcp nowait root internal\n";

TEST(Inetd, BuiltInServices)
{
	LOGIN_NAMESPACE_REQUIREMENTS();
	inetd_sandbox sb(builtin_conf, {7, 9, 19, 13, 37});
	ASSERT_TRUE(sb.up) << sb.read("daemon.out") << sb.log();
	ASSERT_TRUE(wait_until([&] { return sb.bound_udp(7) && sb.bound_udp(19) && sb.bound_udp(37); }, 10000));
	EXPECT_TRUE(sb.log_has("internal service finger unknown")) << sb.log();

	std::string payload;
	for (int i = 0; i < 100000; i++)
		payload += (char)(i * 31 + i / 7);
	EXPECT_TRUE(exchange(7, payload) == payload) << "echo";
	EXPECT_EQ(exchange(9, payload), "");

	// chargen: 72 characters from the ring of printable ones, CR LF, each
	// line one character on.
	int fd = tcp_connect(19);
	ASSERT_GE(fd, 0);
	std::string lines;
	EXPECT_TRUE(read_until(fd, std::string(1, '\n') + "\"#$", lines));
	close(fd);
	std::string first;
	for (char c = ' '; c <= 'g'; c++)
		first += c;
	ASSERT_GE(lines.size(), 148u);
	EXPECT_EQ(lines.substr(0, 74), first + "\r\n");
	EXPECT_EQ(lines.substr(74, 74), first.substr(1) + "h\r\n");

	std::string day = exchange(13, "");
	struct tm tm = {};
	ASSERT_EQ(day.size(), 26u) << day;
	EXPECT_NE(strptime(day.c_str(), "%a %b %d %H:%M:%S %Y\r\n", &tm), nullptr) << day;

	std::string t = exchange(37, "");
	ASSERT_EQ(t.size(), 4u);
	uint32_t since_1900 = (uint32_t)((unsigned char)t[0] << 24 | (unsigned char)t[1] << 16 | (unsigned char)t[2] << 8 |
					 (unsigned char)t[3]);
	long long now = (long long)time(nullptr) + 2208988800LL;
	EXPECT_LE(std::llabs((long long)since_1900 - (now & 0xffffffffLL)), 2);

	// Datagrams: a privileged source port gets no answer, another one does;
	// inetd takes them in order, so the second answer shows the first was
	// seen.
	int low = udp_socket(1000), high = udp_socket(2000);
	ASSERT_TRUE(udp_send(low, 7, "from 1000"));
	ASSERT_TRUE(udp_send(high, 7, "from 2000"));
	EXPECT_EQ(udp_reply(high, 5000), "from 2000");
	EXPECT_EQ(udp_reply(low, 0), "[NOTHING]");
	ASSERT_TRUE(udp_send(high, 19, "x"));
	std::string cg = udp_reply(high, 5000);
	EXPECT_EQ(cg.size(), 74u);
	EXPECT_EQ(cg.substr(72), "\r\n");
	ASSERT_TRUE(udp_send(high, 37, "x"));
	EXPECT_EQ(udp_reply(high, 5000).size(), 4u);
	close(low);
	close(high);

	// A client from port 20 is closed without being served.
	int ftp = tcp_connect(7, 20);
	ASSERT_GE(ftp, 0);
	ASSERT_EQ(write(ftp, "ping", 4), 4);
	std::string none;
	EXPECT_TRUE(read_until(ftp, "", none));
	EXPECT_EQ(none, "");
	close(ftp);
}

TEST(Inetd, ExternalServersRunAsTheirUserWithCleanDescriptorsAndSignals)
{
	LOGIN_NAMESPACE_REQUIREMENTS();
	inetd_sandbox sb("9000 stream tcp nowait nobody:nogroup /bin/cat mycat -u\n"
			 "9001 stream tcp nowait nobody /nonexistent/server server\n"
			 "9002 stream tcp nowait nosuchuser /bin/cat cat\n",
		{9000, 9001, 9002});
	ASSERT_TRUE(sb.up) << sb.read("daemon.out") << sb.log();
	int fd = tcp_connect(9000);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "hello\n", 6), 6);
	std::string got;
	EXPECT_TRUE(read_until(fd, "hello\n", got));
	std::vector<pid_t> cats = sb.processes_named("cat");
	ASSERT_EQ(cats.size(), 1u);
	pid_t cat = cats[0];
	EXPECT_EQ(proc_status_field(cat, "Uid"), "65534\t65534\t65534\t65534");
	EXPECT_EQ(proc_status_field(cat, "Gid"), "65534\t65534\t65534\t65534");
	EXPECT_EQ(proc_status_field(cat, "Groups"), "65534");
	// SIGPIPE back to its default for the server.
	unsigned long long ignored = strtoull(proc_status_field(cat, "SigIgn").c_str(), nullptr, 16);
	EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
	std::string cmdline = px_read_file("/proc/" + std::to_string(cat) + "/cmdline");
	EXPECT_EQ(cmdline, std::string("mycat\0-u\0", 9));
	std::set<std::string> fds;
	DIR *d = opendir(("/proc/" + std::to_string(cat) + "/fd").c_str());
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			fds.insert(e->d_name);
	closedir(d);
	EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
	close(fd);

	EXPECT_EQ(exchange(9001, "x"), "");
	EXPECT_TRUE(sb.log_has("execv /nonexistent/server: No such file or directory")) << sb.log();
	EXPECT_EQ(exchange(9002, "x"), "");
	EXPECT_TRUE(sb.log_has("getpwnam: nosuchuser: no such user")) << sb.log();
}

// In a user namespace that maps only root, no other identity can be taken:
// the server must then not run at all.
TEST(Inetd, AFailedIdentityChangeRunsNoServer)
{
	LOGIN_NAMESPACE_REQUIREMENTS();
	inetd_sandbox sb("9000 stream tcp nowait nobody /bin/echo echo served\n", {9000}, "", true);
	ASSERT_TRUE(sb.up) << sb.read("daemon.out") << sb.log();
	EXPECT_EQ(exchange(9000, ""), "");
	EXPECT_TRUE(sb.log_has("nobody: cannot change identity")) << sb.log();
}

TEST(Inetd, AWaitServiceIsNotWatchedWhileItsServerRuns)
{
	LOGIN_NAMESPACE_REQUIREMENTS();
	inetd_sandbox sb("5000 dgram udp wait nobody /bin/sleep sleep 600\n", {});
	ASSERT_TRUE(sb.up) << sb.read("daemon.out") << sb.log();
	ASSERT_TRUE(wait_until([&] { return sb.bound_udp(5000); }, 10000)) << sb.log();
	int fd = udp_socket(0);
	ASSERT_TRUE(udp_send(fd, 5000, "one"));
	std::vector<pid_t> sleeps;
	ASSERT_TRUE(wait_until([&] { return (sleeps = sb.processes_named("sleep")).size() == 1; }, 10000));
	// The server holds the datagram; more of them start nothing.
	ASSERT_TRUE(udp_send(fd, 5000, "two"));
	// A negative check needs a window: an inetd that watched the socket
	// would start a second server within it.
	EXPECT_FALSE(wait_until([&] { return sb.processes_named("sleep").size() > 1; }, 1000))
		<< "a second server started while the first held the socket";
	kill(sleeps[0], SIGTERM);
	EXPECT_TRUE(sb.log_has("/bin/sleep: exit signal 0xf")) << sb.log();
	// Watched again: the waiting datagram starts the next server.
	std::vector<pid_t> next;
	EXPECT_TRUE(wait_until([&] {
		next = sb.processes_named("sleep");
		return next.size() == 1 && next[0] != sleeps[0];
	}, 10000));
	close(fd);
}

TEST(Inetd, RereadingKeepsUnchangedSocketsAndFollowsChanges)
{
	LOGIN_NAMESPACE_REQUIREMENTS();
	inetd_sandbox sb("echo stream tcp nowait root internal\n"
			 "discard stream tcp nowait root internal\n"
			 "8000 stream tcp nowait root /bin/echo echo eight\n"
			 "@D@/run/local.sock stream unix nowait root /bin/echo echo local\n",
		{7, 9, 8000});
	ASSERT_TRUE(sb.up) << sb.read("daemon.out") << sb.log();
	std::string echo_inode = sb.listening_inode(7);
	ASSERT_TRUE(wait_until([&] { return access(sb.path("run/local.sock").c_str(), F_OK) == 0; }, 5000));
	// The port of the external service moves; discard and the local one go.
	sb.write("etc/inetd.conf", "echo stream tcp nowait root internal\n"
				   "8001 stream tcp nowait root /bin/echo echo eight\n");
	kill(sb.inetd, SIGHUP);
	ASSERT_TRUE(wait_until([&] { return sb.listening(8001) && !sb.listening(9) && !sb.listening(8000); }, 10000));
	EXPECT_EQ(sb.listening_inode(7), echo_inode) << "an unchanged service was reopened";
	EXPECT_EQ(exchange(8001, ""), "eight\n");
	EXPECT_EQ(exchange(7, "still here"), "still here");
	EXPECT_TRUE(wait_until([&] { return access(sb.path("run/local.sock").c_str(), F_OK) != 0; }, 5000))
		<< "the removed local service's socket file is still there";
	// SIGTERM closes everything and ends inetd with status 0.
	kill(sb.inetd, SIGTERM);
	EXPECT_TRUE(wait_until([&] { return proc_state(sb.inetd) == 0 || proc_state(sb.inetd) == 'Z'; }, 5000));
}

TEST(Inetd, TheRateLimitStopsLoopingServicesAndDropsOthers)
{
	LOGIN_NAMESPACE_REQUIREMENTS();
	inetd_sandbox sb("23 stream tcp nowait root /bin/echo echo low\n"
			 "2323 stream tcp nowait root /bin/echo echo high\n",
		{23, 2323}, "-R 5");
	ASSERT_TRUE(sb.up) << sb.read("daemon.out") << sb.log();
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(exchange(23, ""), "low\n") << i;
		EXPECT_EQ(exchange(2323, ""), "high\n") << i;
	}
	// The fifth within the minute: port 23 is switched off...
	EXPECT_EQ(exchange(23, ""), "");
	EXPECT_TRUE(sb.log_has("23/tcp server failing (looping), service terminated")) << sb.log();
	EXPECT_TRUE(wait_until([&] { return !sb.listening(23); }, 5000));
	EXPECT_LT(tcp_connect(23), 0);
	// ...while on 2323 only that connection is dropped.
	EXPECT_EQ(exchange(2323, ""), "");
	EXPECT_TRUE(sb.listening(2323));
	// The retry (its alarm, sent early) opens the stopped service again.
	kill(sb.inetd, SIGALRM);
	EXPECT_TRUE(wait_until([&] { return sb.listening(23); }, 5000));
}

// 10,000 connections, 200 at a time, half to the echo built-in and half to
// an external cat, each with its own payload; 100 SIGHUPs during the flood.
TEST(Inetd, AFloodOfConnectionsGetsEveryPayloadBack)
{
	LOGIN_NAMESPACE_REQUIREMENTS();
	const char conf[] = "echo stream tcp nowait root internal\n"
			    "9000 stream tcp nowait nobody /bin/cat cat\n";
	inetd_sandbox sb(conf, {7, 9000});
	ASSERT_TRUE(sb.up) << sb.read("daemon.out") << sb.log();
	int fds_before = sb.inetd_fds();
	std::string echo_inode = sb.listening_inode(7), cat_inode = sb.listening_inode(9000);
	enum { TOTAL = 10000, AT_ONCE = 200 };
	std::atomic<int> next{0}, wrong{0}, hups{0};
	std::vector<std::thread> workers;
	for (int w = 0; w < AT_ONCE; w++)
		workers.emplace_back([&, w] {
			std::mt19937 rng((unsigned)w);
			for (int i; (i = next++) < TOTAL;) {
				std::string payload(1 + rng() % 16384, '\0');
				for (char &c : payload)
					c = (char)rng();
				if (exchange(i % 2 ? 9000 : 7, payload) != payload)
					wrong++;
				if (i % (TOTAL / 100) == 0 && hups < 100) {
					hups++;
					kill(sb.inetd, SIGHUP);
				}
			}
		});
	for (std::thread &t : workers)
		t.join();
	EXPECT_EQ(wrong.load(), 0) << "connections that did not get their payload back";
	EXPECT_EQ(hups.load(), 100);
	EXPECT_EQ(sb.listening_inode(7), echo_inode);
	EXPECT_EQ(sb.listening_inode(9000), cat_inode);
	EXPECT_TRUE(wait_until([&] { return sb.inetd_fds() == fds_before && sb.processes().size() == 2; }, 15000))
		<< sb.inetd_fds() << " descriptors (" << fds_before << " before), " << sb.processes().size()
		<< " processes";
	EXPECT_EQ(sb.log().find("accept"), std::string::npos) << sb.log();
	EXPECT_EQ(sb.log().find("fork"), std::string::npos) << sb.log();
}

}  // namespace
