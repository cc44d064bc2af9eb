// Load client for bench/login.sh, on 127.0.0.1:
//   px_netload conns PORT COUNT PARALLEL   connections per second, each
//                                          sending 64 bytes and reading them
//                                          back until the server closes
//   px_netload telnet PORT BYTES           bytes per second from a telnet
//                                          session until it closes (options
//                                          refused), at least BYTES
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Measures a local server over loopback and prints one rate, with failures going to standard error
// and the exit status. In one mode, threads share an atomic counter and run short echo connections
// until the count is used up. In the other, a single session is read to its end while its option
// requests are answered. Both modes start the clock before connecting, so set-up time is part of
// the rate.
static int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons((uint16_t)port);
	if (connect(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

static double seconds_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

static int conns(int port, int count, int parallel)
{
	std::atomic<int> next{0}, bad{0};
	auto start = std::chrono::steady_clock::now();
	std::vector<std::thread> workers;
	for (int w = 0; w < parallel; w++)
		workers.emplace_back([&] {
			char payload[64], back[128];
			memset(payload, 'p', sizeof(payload));
			// A worker claims a number before it connects, so the threads together never try more
			// than count connections. With count 2, claims 0 and 1 pass and a claim of 2 ends that
			// worker.
			while (next++ < count) {
				int fd = connect_to(port);
				if (fd < 0) {
					bad++;
					continue;
				}
				size_t got = 0;
				ssize_t n;
				if (write(fd, payload, sizeof(payload)) != (ssize_t)sizeof(payload))
					bad++;
				// Closes only the sending half: the server sees end of input, while its echo can
				// still be read below.
				shutdown(fd, SHUT_WR);
				while ((n = read(fd, back + got, sizeof(back) - got)) > 0)
					got += (size_t)n;
				if (got != sizeof(payload))
					bad++;
				close(fd);
			}
		});
	for (std::thread &t : workers)
		t.join();
	double secs = seconds_since(start);
	printf("%.0f\n", count / secs);
	if (bad)
		fprintf(stderr, "px_netload: %d connections failed\n", bad.load());
	return bad ? 1 : 0;
}

static int telnet(int port, long long want)
{
	auto start = std::chrono::steady_clock::now();
	int fd = connect_to(port);
	if (fd < 0)
		return 1;
	long long total = 0;
	unsigned char buf[65536];
	ssize_t n;
	// Lives outside the read loop because a command may be split between two reads: 0 is plain
	// data, 1 follows a 255, and 251 to 254 is a verb awaiting its option byte.
	int state = 0;
	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		total += n;
		// Refuse every option, so that neither server waits for answers.
		std::string reply;
		for (ssize_t i = 0; i < n; i++) {
			unsigned char c = buf[i];
			if (state == 0) {
				state = c == 255 ? 1 : 0;
			} else if (state == 1) {
				state = (c >= 251 && c <= 254) ? c : 0;
			} else {
				// DO and DONT (253, 254) are answered with WONT (252), WILL and WONT with DONT
				// (254): 255 253 1 gets 255 252 1.
				reply += (char)255;
				reply += (char)(state == 253 || state == 254 ? 252 : 254);
				reply += (char)c;
				state = 0;
			}
		}
		if (!reply.empty() && write(fd, reply.data(), reply.size()) < 0)
			break;
	}
	double secs = seconds_since(start);
	close(fd);
	printf("%.0f\n", total / secs);
	if (total < want) {
		fprintf(stderr, "px_netload: only %lld of %lld bytes\n", total, want);
		return 1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 5 && strcmp(argv[1], "conns") == 0)
		return conns(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
	if (argc == 4 && strcmp(argv[1], "telnet") == 0)
		return telnet(atoi(argv[2]), atoll(argv[3]));
	fprintf(stderr, "usage: px_netload conns PORT COUNT PARALLEL | telnet PORT BYTES\n");
	return 2;
}
