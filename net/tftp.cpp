// tftp: gets a file from a TFTP server or puts one to it, octet mode,
// 512-byte blocks, one lock-step transfer over one UDP socket.
//
// A download goes to a temporary file beside the local one and replaces it
// only once the transfer succeeded, so a failed get never harms a file
// that was there.  Replies count only from the server's address and, after
// the first one, from the port it chose for the transfer.
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/sockaddr.h"
#include "lib/xfuncs.h"
#include "net/packets.h"

static constexpr const char tftp_opts[] = "gpl:r:";

enum { WAIT_SECONDS = 5, TIMEOUTS = 5, FILE_BUFFER = 16 * 1024 };

// The local file read in larger pieces than blocks.
struct block_reader {
	int fd;
	uint8_t buf[FILE_BUFFER];
	size_t start, end;
	bool at_eof;
};

// Up to one block; -1 on a read error.
static ssize_t read_block(block_reader &r, uint8_t *out)
{
	if (r.end - r.start < TFTP_BLOCK && !r.at_eof) {
		memmove(r.buf, r.buf + r.start, r.end - r.start);
		r.end -= r.start;
		r.start = 0;
		ssize_t n = full_read(r.fd, r.buf + r.end, sizeof(r.buf) - r.end);
		if (n < 0)
			return -1;
		r.end += (size_t)n;
		r.at_eof = r.end < sizeof(r.buf);
	}
	size_t n = r.end - r.start < (size_t)TFTP_BLOCK ? r.end - r.start : (size_t)TFTP_BLOCK;
	memcpy(out, r.buf + r.start, n);
	r.start += n;
	return (ssize_t)n;
}

static size_t build_ack(uint8_t *buf, uint16_t block)
{
	put_be16(buf, TFTP_ACK);
	put_be16(buf + 2, block);
	return 4;
}

static long long monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int transfer(bool get, int local_fd, const char *remote, const sock_address *server)
{
	fd_owner sock(xsocket(server->u.sa.sa_family, SOCK_DGRAM, 0));
	heap_owner<block_reader> reader;
	if (!get) {
		reader.p = (block_reader *)xzalloc(sizeof(block_reader));
		reader.p->fd = local_fd;
	}
	uint8_t out[TFTP_PACKET], in[TFTP_PACKET];
	size_t out_len = tftp_build_request(std::span<uint8_t, TFTP_PACKET>(out), get ? TFTP_RRQ : TFTP_WRQ, remote);
	if (!out_len) {
		px_error_msg("remote filename is too long");
		return 1;
	}
	struct sockaddr_in peer = server->u.sin;
	bool port_learned = false, finished = false;
	uint16_t block = 1;
	int timeouts_left = TIMEOUTS;

	for (;;) {
		xsendto(sock.fd, out, out_len, (struct sockaddr *)&peer, sizeof(peer));
		if (finished && get_be16(out) == TFTP_ACK)
			return 0;
		// One wait per packet sent: packets that are ignored (another
		// sender, a repeated block) do not start it again.
		long long deadline = monotonic_ms() + WAIT_SECONDS * 1000;
	wait:
		long long left = deadline - monotonic_ms();
		ssize_t n = -1;
		struct sockaddr_in from;
		if (left > 0) {
			struct timeval wait_time = {(time_t)(left / 1000), (suseconds_t)(left % 1000 * 1000)};
			setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &wait_time, sizeof(wait_time));
			socklen_t fromlen = sizeof(from);
			n = recvfrom(sock.fd, in, sizeof(in), 0, (struct sockaddr *)&from, &fromlen);
		} else {
			errno = EAGAIN;
		}
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			if (--timeouts_left > 0) {
				px_error_msg("timeout");
				continue;
			}
			px_error_msg("last timeout");
			return 1;
		}
		if (n < 0 && errno == EINTR)
			goto wait;
		if (n < 0) {
			px_perror_msg("recvfrom");
			return 1;
		}
		if (from.sin_family != AF_INET || from.sin_addr.s_addr != peer.sin_addr.s_addr)
			goto wait;
		if (!port_learned) {
			peer.sin_port = from.sin_port;
			port_learned = true;
		} else if (from.sin_port != peer.sin_port) {
			goto wait;
		}
		tftp_view v;
		if (!tftp_read_packet({in, (size_t)n}, &v))
			goto wait;
		if (v.opcode == TFTP_ERROR) {
			char text[TFTP_PACKET];
			px_error_msg("server error: (%u) %s", v.number, tftp_error_text(v, text));
			return 1;
		}
		if (get) {
			if (v.opcode != TFTP_DATA)
				goto wait;
			if (v.number == block) {
				if (full_write(local_fd, v.payload.data(), v.payload.size()) != (ssize_t)v.payload.size()) {
					px_perror_msg("%s", px_msg_write_error);
					return 1;
				}
				finished = v.payload.size() < TFTP_BLOCK;
				out_len = build_ack(out, block++);
			} else if (v.number == (uint16_t)(block - 1)) {
				out_len = build_ack(out, v.number);
			} else {
				goto wait;
			}
		} else {
			if (v.opcode != TFTP_ACK || v.number != (uint16_t)(block - 1))
				goto wait;
			if (finished)
				return 0;
			ssize_t got = read_block(*reader.p, out + 4);
			if (got < 0) {
				px_perror_msg("%s", px_msg_read_error);
				return 1;
			}
			finished = got < TFTP_BLOCK;
			put_be16(out, TFTP_DATA);
			put_be16(out + 2, block++);
			out_len = 4 + (size_t)got;
		}
	}
}

int tftp_main(int argc, char **argv)
{
	char *local = nullptr, *remote = nullptr;
	opt_complementary = "g:p:?g--p:p--g";
	uint32_t opts = getopt32(argc, argv, tftp_opts, &local, &remote);
	bool get = opts & opt_bit(tftp_opts, 'g');
	if (!local)
		local = remote;
	if (!remote)
		remote = local;
	argv += optind;
	if (!local || !argv[0])
		px_show_usage();
	uint16_t port = px_lookup_port(argv[1], "udp", htons(69));
	sock_address *server = xhost2sockaddr(argv[0], port);

	bool is_stdio = strcmp(local, "-") == 0;
	heap_owner<char> temp;
	int fd;
	struct stat st;
	if (is_stdio) {
		fd = get ? STDOUT_FILENO : STDIN_FILENO;
	} else if (!get) {
		fd = xopen(local, O_RDONLY);
	} else if (stat(local, &st) == 0 && !S_ISREG(st.st_mode)) {
		// A device or a pipe is written in place; there is nothing to keep.
		fd = xopen(local, O_WRONLY | O_TRUNC);
	} else {
		temp.reset(xasprintf("%s.XXXXXX", local));
		fd = mkstemp(temp.p);
		if (fd < 0)
			px_perror_msg_and_die("can't open '%s'", local);
		mode_t mask = umask(0);
		umask(mask);
		fchmod(fd, 0666 & ~mask);
	}
	int status = transfer(get, fd, remote, server);
	if (temp.p) {
		if (status == 0 && (close(fd) != 0 || rename(temp.p, local) != 0)) {
			px_perror_msg("can't write '%s'", local);
			status = 1;
		}
		if (status != 0)
			unlink(temp.p);
	}
	return status;
}
