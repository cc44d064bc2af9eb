// tftp against tftpd-hpa in a namespace of its own, and against scripted
// servers for what a real server does not do on request: a stray packet
// from the first port or another address, a repeated block, an empty error
// text, silence, a repeated acknowledgement.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <poll.h>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/netlab.h"

namespace {

// Runs tftp with a scratch directory as its working directory and compares the files on both sides
// afterwards. The scripted tests fork a child that plays the server one datagram at a time: packet
// builds what it sends, and describe turns what it receives into a short log. The child shares no
// memory with the test, so its port and its log come back through pipes, and the test judges the
// order of packets from the log after tftp has ended. Several tests put an old file in place
// first, to show that a failed get leaves it unchanged and adds no other file.
std::string pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	// 512 x 131 is a multiple of 256, so without the i / 509 term every 512-byte block would be
	// the same. With it, neighbouring blocks differ, and a lost, repeated or swapped block shows.
	for (size_t i = 0; i < n; i++)
		s[i] = (char)((i * 131 + seed + i / 509) & 0xFF);
	return s;
}

// Names that begin with a dot are left out, and with them "." and "..". The rest are sorted
// because readdir promises no order. A directory that cannot be opened gives an empty list.
std::vector<std::string> dir_entries(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.push_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

class TftpLab : public netlab_host_test {
protected:
	std::string served, local;
	const char *host_name() const override { return "t"; }
	void SetUp() override
	{
		netlab_host_test::SetUp();
		if (set_up_failed())
			return;
		// An address besides loopback, so that the server's lookups
		// find an IPv4 interface.
		ASSERT_TRUE(netlab::link(ns, "t0", "10.83.0.1/24", ns, "t1", ""));
		served = px_make_temp_dir();
		local = px_make_temp_dir();
		// The server does its file work as another user, who must be able to create uploads here.
		chmod(served.c_str(), 0777);
	}
	void TearDown() override
	{
		// The names stay empty when SetUp stops early, and then there is nothing to remove.
		if (!served.empty())
			px_remove_tree(served);
		if (!local.empty())
			px_remove_tree(local);
	}
	void start_server()
	{
		if (access("/usr/sbin/in.tftpd", X_OK) != 0)
			GTEST_SKIP() << "tftpd-hpa is not installed";
		// -L keeps the server in the foreground as the process that was started, --secure makes
		// the served directory its root, so requests use bare names, and --create permits uploads
		// of new files.
		ASSERT_GT(lab.start(ns, {"/usr/sbin/in.tftpd", "-L", "-4", "--address", "127.0.0.1:69", "--secure",
			"--create", served}), 0);
		// The process exists before its socket is bound, and a request sent in between would be
		// lost. The space after 69 keeps a port such as 690 from matching.
		ASSERT_TRUE(wait_until([&] {
			return netlab::capture(ns, "ss -uln").find("127.0.0.1:69 ") != std::string::npos;
		}, 5000)) << "tftpd never listened";
	}
	run_result tftp(const std::vector<std::string> &words, int timeout_ms = 120000)
	{
		std::vector<std::string> argv = {"tftp"};
		argv.insert(argv.end(), words.begin(), words.end());
		run_options o;
		o.cwd = local;
		o.timeout_ms = timeout_ms;
		return netlab::run(ns, argv, o);
	}
};

TEST_F(TftpLab, GetAndPutAgainstTftpdHpa)
{
	start_server();
	// The last size runs past 65,535 blocks, so the block number wraps.
	for (size_t size : {(size_t)0, (size_t)1, (size_t)511, (size_t)512, (size_t)513, (size_t)1024,
		     (size_t)65536 * 512 + 100}) {
		// A transfer ends with a block shorter than 512 bytes, so 0, 512 and 1024 need an empty
		// last block, while 1, 511 and 513 end with a partial one. The largest size is 65536 full
		// blocks and one of 100 bytes; in 16 bits these last two are numbered 0 and 1.
		std::string name = "f" + std::to_string(size);
		std::string data = pattern(size, (unsigned)size);
		px_write_file(served + "/" + name, data);
		chmod((served + "/" + name).c_str(), 0644);
		run_result get = tftp({"-g", "-r", name, "127.0.0.1"});
		ASSERT_EQ(get.status, 0) << size << ": " << get.err;
		EXPECT_EQ(get.err, "");
		// Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of data.
		EXPECT_TRUE(px_read_file(local + "/" + name) == data) << "get of " << size << " bytes";

		// A name of its own keeps the upload from being compared with the file served for the
		// download.
		std::string up = "u" + std::to_string(size);
		px_write_file(local + "/" + up, data);
		// The port is given as a service name here, as a number further down, and left out in the
		// get above.
		run_result put = tftp({"-p", "-l", up, "-r", up, "127.0.0.1", "tftp"});
		ASSERT_EQ(put.status, 0) << size << ": " << put.err;
		EXPECT_TRUE(px_read_file(served + "/" + up) == data) << "put of " << size << " bytes";
	}
	// Standard output, and a local name that differs from the remote one.
	run_result out = tftp({"-g", "-r", "f513", "-l", "-", "127.0.0.1", "69"});
	ASSERT_EQ(out.status, 0) << out.err;
	// The loop left f513 on the server; its seed is its size.
	EXPECT_TRUE(out.out == pattern(513, 513));
	run_result renamed = tftp({"-g", "-r", "f1024", "-l", "copy", "127.0.0.1"});
	ASSERT_EQ(renamed.status, 0) << renamed.err;
	EXPECT_TRUE(px_read_file(local + "/copy") == pattern(1024, 1024));
}

TEST_F(TftpLab, FailedGetKeepsTheLocalFile)
{
	start_server();
	px_write_file(local + "/keep", "precious\n");
	run_result r = tftp({"-g", "-r", "nosuch", "-l", "keep", "127.0.0.1"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tftp: server error: (1) File not found\n");
	EXPECT_EQ(px_read_file(local + "/keep"), "precious\n");
	run_result fresh = tftp({"-g", "-r", "nosuch", "127.0.0.1"});
	EXPECT_EQ(fresh.status, 1);
	// Without -l the local name is taken from -r, so a careless client would leave an empty
	// "nosuch" here.
	EXPECT_EQ(dir_entries(local), std::vector<std::string>{"keep"}) << "no file, no temporary left";

	// 507 and 506 are the two sides of the limit: the longer name is refused by the client itself,
	// the shorter one gets as far as the server, where it is still too long for a file name.
	std::string long_name(507, 'n');
	run_result too_long = tftp({"-g", "-r", long_name, "-l", "x", "127.0.0.1"});
	EXPECT_EQ(too_long.status, 1);
	EXPECT_EQ(too_long.err, "tftp: remote filename is too long\n");
	run_result fits = tftp({"-g", "-r", std::string(506, 'n'), "-l", "x", "127.0.0.1"});
	EXPECT_EQ(fits.status, 1);
	// The server refuses the name, so it was sent.
	EXPECT_EQ(fits.err, "tftp: server error: (0) File name too long\n");
	EXPECT_EQ(dir_entries(local), std::vector<std::string>{"keep"});

	// In turn: both directions, no direction, no file name, no host.
	for (std::vector<std::string> words : {std::vector<std::string>{"-g", "-p", "-l", "x", "127.0.0.1"},
		     {"-r", "x", "127.0.0.1"}, {"-g", "127.0.0.1"}, {"-g", "-r", "x"}}) {
		run_result u = tftp(words);
		EXPECT_EQ(u.status, 1);
		EXPECT_NE(u.err.find("Usage: tftp"), std::string::npos) << u.err;
	}
	run_result missing = tftp({"-p", "-l", "absent", "127.0.0.1"});
	EXPECT_EQ(missing.status, 1);
	EXPECT_EQ(missing.err, "tftp: can't open 'absent': No such file or directory\n");
}

// ---- scripted servers ----

struct udp {
	int fd = -1;
	// Port 0 lets the kernel choose, and port() then tells which one it was.
	explicit udp(const char *addr, uint16_t port = 0)
	{
		fd = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		inet_aton(addr, &a.sin_addr);
		bind(fd, (struct sockaddr *)&a, sizeof(a));
		// A script waiting for a packet that never comes goes on after 10 s instead of hanging.
		// That is longer than the client's 5 s wait, so a resent packet is still caught.
		struct timeval tv = {10, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	}
	~udp() { close(fd); }
	uint16_t port() const
	{
		struct sockaddr_in a = {};
		socklen_t len = sizeof(a);
		getsockname(fd, (struct sockaddr *)&a, &len);
		return ntohs(a.sin_port);
	}
	// One datagram; empty on time-out.
	std::string recv(struct sockaddr_in *from)
	{
		// A full data packet is 4 + 512 = 516 bytes, so one that is too long would show up in the
		// log as such.
		char buf[600];
		socklen_t len = sizeof(*from);
		ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)from, &len);
		return n < 0 ? std::string() : std::string(buf, (size_t)n);
	}
	void send(const std::string &pkt, const struct sockaddr_in &to)
	{
		sendto(fd, pkt.data(), pkt.size(), 0, (const struct sockaddr *)&to, sizeof(to));
	}
};

// Both numbers go out high byte first. In an error packet (opcode 5) the second is the error code
// instead of a block number.
std::string packet(uint16_t opcode, uint16_t number, const std::string &payload = "")
{
	std::string p = {(char)(opcode >> 8), (char)opcode, (char)(number >> 8), (char)number};
	return p + payload;
}

// What a received packet is, as "OP:NUMBER[:LENGTH]" ("RRQ:name" for a
// request).
std::string describe(const std::string &p)
{
	// A receive that timed out gives an empty string, so it is logged as "short" too.
	if (p.size() < 4)
		return "short";
	int op = (unsigned char)p[1];
	// The name runs from offset 2 to the first zero byte; the transfer mode after it is not
	// logged. For "boot.img" the zero is at 10, so 8 characters are taken.
	if (op == 1 || op == 2)
		return std::string(op == 1 ? "RRQ:" : "WRQ:") + p.substr(2, p.find('\0', 2) - 2);
	int num = (unsigned char)p[2] << 8 | (unsigned char)p[3];
	if (op == 3)
		return "DATA:" + std::to_string(num) + ":" + std::to_string(p.size() - 4);
	return (op == 4 ? "ACK:" : "OP" + std::to_string(op) + ":") + std::to_string(num);
}

class TftpScripted : public TftpLab {
protected:
	// Runs `script` in a child inside the namespace on a socket bound to
	// 127.0.0.1 (port chosen by the kernel), tftp against it, and returns
	// the script's log.
	std::string with_server(std::function<void(udp &main, std::string &log)> script,
		const std::vector<std::string> &words, run_result *result)
	{
		int ports[2], logs[2];
		if (pipe(ports) || pipe(logs))
			return "pipe";
		pid_t pid = fork();
		if (pid == 0) {
			close(ports[0]);
			close(logs[0]);
			if (!netlab::enter(ns))
				_exit(1);
			// A socket belongs to the namespace in which it is created, so this has to follow
			// netlab::enter.
			udp main_sock("127.0.0.1");
			uint16_t port = main_sock.port();
			// Sent only once the socket is bound, so the client cannot start before there is a
			// port to talk to.
			if (write(ports[1], &port, sizeof(port)) != sizeof(port))
				_exit(1);
			std::string log;
			script(main_sock, log);
			if (write(logs[1], log.data(), log.size()) < 0)
				_exit(1);
			// _exit skips the destructors and the test framework's own exit work, which belong to
			// the parent.
			_exit(0);
		}
		// The parent must give up its copies of the write ends; otherwise the read loop on the log
		// would never see the end of the pipe.
		close(ports[1]);
		close(logs[1]);
		uint16_t port = 0;
		if (read(ports[0], &port, sizeof(port)) != sizeof(port))
			port = 0;
		close(ports[0]);
		std::vector<std::string> argv = words;
		argv.push_back("127.0.0.1");
		argv.push_back(std::to_string(port));
		*result = tftp(argv, 60000);
		// Read after tftp has finished; until then the log waits in the pipe, whose buffer easily
		// holds these short texts.
		std::string log;
		char buf[512];
		ssize_t n;
		while ((n = read(logs[0], buf, sizeof(buf))) > 0)
			log.append(buf, (size_t)n);
		close(logs[0]);
		waitpid(pid, nullptr, 0);
		return log;
	}
};

TEST_F(TftpScripted, StrayPacketsAndRepeatedBlocks)
{
	// Each source has its own letter, so an accepted stray block would be visible in the file.
	const std::string a(512, 'A'), b(100, 'B'), x(512, 'X');
	run_result r;
	std::string log = with_server([&](udp &main_sock, std::string &log) {
		struct sockaddr_in client;
		log += describe(main_sock.recv(&client)) + " ";
		// A TFTP server answers from a new port, and the client has to use that one for the rest
		// of the transfer.
		udp transfer("127.0.0.1");
		// Another host first: it must not become the peer.
		udp other_host("127.0.0.2");
		other_host.send(packet(3, 1, x), client);
		transfer.send(packet(3, 1, a), client);
		log += describe(transfer.recv(&client)) + " ";
		// The first port again, after the transfer moved on: ignored.
		main_sock.send(packet(3, 2, x), client);
		// Block 1 again (as if our ACK was lost): acknowledged, not kept.
		transfer.send(packet(3, 1, a), client);
		// A second ACK:1 also shows that block 2 from the first port was not taken, since that
		// would have brought ACK:2.
		log += describe(transfer.recv(&client)) + " ";
		transfer.send(packet(3, 2, b), client);
		log += describe(transfer.recv(&client));
	}, {"-g", "-r", "boot.img"}, &r);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(log, "RRQ:boot.img ACK:1 ACK:1 ACK:2");
	EXPECT_TRUE(px_read_file(local + "/boot.img") == a + b) << "only the server's blocks, each once";
}

TEST_F(TftpScripted, ErrorWithoutText)
{
	px_write_file(local + "/boot.img", "old image");
	run_result r;
	with_server([&](udp &main_sock, std::string &) {
		struct sockaddr_in client;
		main_sock.recv(&client);
		udp transfer("127.0.0.1");
		// Half a block arrives first, then the error.
		transfer.send(packet(3, 1, std::string(512, 'N')), client);
		// Waiting for the acknowledgement makes sure the block was accepted before the error
		// follows.
		transfer.recv(&client);
		transfer.send(packet(5, 1, ""), client);
	}, {"-g", "-r", "boot.img"}, &r);
	EXPECT_EQ(r.status, 1);
	// The lower-case text is the client's own for code 1; the real server's message began with a
	// capital.
	EXPECT_EQ(r.err, "tftp: server error: (1) file not found\n");
	EXPECT_EQ(px_read_file(local + "/boot.img"), "old image");
	EXPECT_EQ(dir_entries(local), std::vector<std::string>{"boot.img"});
}

TEST_F(TftpScripted, UploadIgnoresARepeatedAck)
{
	std::string data = pattern(1024, 7);
	px_write_file(local + "/up", data);
	run_result r;
	std::string log = with_server([&](udp &main_sock, std::string &log) {
		struct sockaddr_in client;
		log += describe(main_sock.recv(&client)) + " ";
		udp transfer("127.0.0.1");
		// Acknowledging block 0 is how a server accepts a write request.
		transfer.send(packet(4, 0), client);
		log += describe(transfer.recv(&client)) + " ";
		transfer.send(packet(4, 1), client);
		transfer.send(packet(4, 1), client);
		// A client that answers every ACK would send block 2 twice.
		log += describe(transfer.recv(&client)) + " ";
		transfer.send(packet(4, 2), client);
		// Had the repeated ACK brought block 2 again, that copy would be read here instead of
		// block 3. Block 3 is empty because 1024 bytes fill two blocks exactly.
		log += describe(transfer.recv(&client)) + " ";
		transfer.send(packet(4, 3), client);
		log += "done";
	}, {"-p", "-l", "up"}, &r);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(log, "WRQ:up DATA:1:512 DATA:2:512 DATA:3:0 done");
}

TEST_F(TftpScripted, StrayPacketsDoNotPutOffTheTimeOut)
{
	px_write_file(local + "/boot.img", "old image");
	run_result r;
	std::string log = with_server([&](udp &main_sock, std::string &log) {
		struct sockaddr_in client;
		log += describe(main_sock.recv(&client)) + " ";
		// Another host sends every half second, for at most 20 s; the
		// request must come again when its wait of 5 s is over all the same.
		udp other_host("127.0.0.2");
		// The short wait paces the loop: each pass sends one stray packet and then listens for
		// half a second, so the second request is due at about the tenth pass.
		struct timeval half = {0, 500000};
		setsockopt(main_sock.fd, SOL_SOCKET, SO_RCVTIMEO, &half, sizeof(half));
		std::string again;
		for (int i = 0; i < 40 && again.empty(); i++) {
			other_host.send(packet(3, 1, "stray"), client);
			again = main_sock.recv(&client);
		}
		log += again.empty() ? "no second request" : describe(again);
		// Ends the client at once, so that a single time-out line is expected.
		main_sock.send(packet(5, 1, ""), client);
	}, {"-g", "-r", "boot.img"}, &r);
	EXPECT_EQ(log, "RRQ:boot.img RRQ:boot.img");
	EXPECT_EQ(r.err, "tftp: timeout\ntftp: server error: (1) file not found\n");
	EXPECT_EQ(px_read_file(local + "/boot.img"), "old image");
}

TEST_F(TftpScripted, FiveTimeOutsInAll)
{
	px_write_file(local + "/boot.img", "old image");
	run_result r;
	std::string log = with_server([&](udp &main_sock, std::string &log) {
		struct sockaddr_in client;
		// The request, sent again after each time-out; one block arrives
		// in between, and the budget is not refilled.
		for (int i = 0; i < 3; i++)
			log += describe(main_sock.recv(&client)) + " ";
		udp transfer("127.0.0.1");
		transfer.send(packet(3, 1, std::string(512, 'D')), client);
		for (int i = 0; i < 3; i++)
			log += describe(transfer.recv(&client)) + " ";
	}, {"-g", "-r", "boot.img"}, &r);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tftp: timeout\ntftp: timeout\ntftp: timeout\ntftp: timeout\ntftp: last timeout\n");
	// Two time-outs bring the second and third request, two more the second and third ACK:1, and
	// the fifth ends the run. Had the block restored the count, more acknowledgements would
	// follow.
	EXPECT_EQ(log, "RRQ:boot.img RRQ:boot.img RRQ:boot.img ACK:1 ACK:1 ACK:1 ");
	EXPECT_EQ(px_read_file(local + "/boot.img"), "old image");
	EXPECT_EQ(dir_entries(local), std::vector<std::string>{"boot.img"});
}

} // namespace
