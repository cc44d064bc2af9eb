// telnetd: serves the telnet connection on standard input and output (from
// inetd) with a pseudo-terminal session running the login program.
#include <sys/ioctl.h>
#include <sys/select.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <termios.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/xfuncs.h"
#include "login/login_support.h"
#include "login/telnet_parse.h"

// Relays between a telnet client and a login program on a pseudo-terminal. make_telnet_connection
// opens the terminal, queues the opening option requests and forks; the child becomes the login
// program in start_login, while the parent stays in telnet_relay. There, client bytes pass through
// the decoder into to_term and terminal output goes through to_sock, with select choosing what can
// move. The relay ends when either side closes or fails, after flushing to_sock if it was the
// terminal.
struct telnet_connection {
	int sockfd_read, sockfd_write, ptyfd;
	pid_t shell_pid;
	telnet_decoder decoder;
	telnet_ring to_term;  // from the client, protocol stripped
	telnet_ring to_sock;  // from the terminal
};

static const unsigned char telnet_options[] = {
	TELNET_IAC, TELNET_DO, TELOPT_ECHO,
	TELNET_IAC, TELNET_DO, TELOPT_NAWS,
	TELNET_IAC, TELNET_DO, TELOPT_LFLOW,
	TELNET_IAC, TELNET_WILL, TELOPT_ECHO,
	TELNET_IAC, TELNET_WILL, TELOPT_SGA,
};

static int open_pty_master(char *slave_name, size_t size)
{
	int fd = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
	// Descriptor 0 would mean standard input was closed, and the connection is expected there, so
	// it is refused like a failure.
	if (fd <= 0) {
		if (fd == 0)
			close(fd);
		return -1;
	}
	// The slave side cannot be opened until it has been granted and unlocked.
	const char *name = grantpt(fd) == 0 && unlockpt(fd) == 0 ? ptsname(fd) : nullptr;
	if (!name) {
		px_perror_msg("ptsname error (is /dev/pts mounted?)");
		close(fd);
		return -1;
	}
	// ptsname returns static storage, so the name is copied for the child.
	safe_strncpy(slave_name, name, size);
	return fd;
}

[[noreturn]] static void start_login(const char *slave_name, const char *issue_file, const char *loginpath)
{
	// A session leader without a terminal takes the one it opens next as its controlling terminal,
	// so this comes before the open.
	setsid();
	int fd = xopen(slave_name, O_RDWR);
	for (int i = 0; i < 3; i++)
		dup2(fd, i);
	// Drops the extra descriptor of the slave along with whatever else was inherited.
	close_descriptors_from(3);
	tcsetpgrp(STDIN_FILENO, getpid());
	struct termios tio;
	if (tcgetattr(STDIN_FILENO, &tio) == 0) {
		// The decoder reduces CR LF to CR, which the terminal has to turn into the newline
		// programs expect.
		tio.c_iflag |= ICRNL;
		tio.c_iflag &= ~IXOFF;
		tio.c_oflag |= ONLCR | TAB3;
		// telnetd offers to do the echoing (WILL ECHO), and the terminal carries it out.
		tio.c_lflag |= ECHO;
		tcsetattr(STDIN_FILENO, TCSANOW, &tio);
	}
	print_login_issue(issue_file, nullptr);
	// Only the program's own name: nothing the client sends reaches its
	// command line.
	const char *args[] = {loginpath, nullptr};
	execv(loginpath, (char **)args);
	px_perror_msg_and_die("execv");
}

static telnet_connection *make_telnet_connection(const char *issue_file, const char *loginpath)
{
	char slave_name[32];
	int fd = open_pty_master(slave_name, sizeof(slave_name));
	if (fd < 0) {
		px_error_msg("all terminals in use");
		return nullptr;
	}
	// Zeroed memory is the valid start: both rings are empty and the decoder is in its data state.
	auto *ts = (telnet_connection *)xzalloc(sizeof(telnet_connection));
	ts->ptyfd = fd;
	ts->sockfd_read = STDIN_FILENO;
	ts->sockfd_write = STDOUT_FILENO;
	// Neither side may block the relay, or a stalled client would also hold up the other
	// direction.
	ndelay_on(fd);
	ndelay_on(STDIN_FILENO);
	ndelay_on(STDOUT_FILENO);
	// Queued before the fork, so these 15 bytes reach the client ahead of the terminal's output.
	memcpy(ts->to_sock.buf, telnet_options, sizeof(telnet_options));
	ring_added(ts->to_sock, sizeof(telnet_options));
	pid_t pid = fork();
	if (pid < 0) {
		free(ts);
		close(fd);
		px_perror_msg("fork");
		return nullptr;
	}
	if (pid == 0)
		start_login(slave_name, issue_file, loginpath);
	ts->shell_pid = pid;
	return ts;
}

static bool would_block(ssize_t n)
{
	// An interrupted call counts as well: the byte is not lost, only left for the next round.
	return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Writes what the ring holds up to its end; a failed write ends the relay.
static void write_from_ring(int fd, telnet_ring &ring)
{
	if (!ring.count)
		return;
	std::span<unsigned char> piece = ring_data(ring);
	// A partial write removes only what was taken. SIGPIPE is ignored by then, so a client that
	// has gone shows up as an error here.
	ssize_t n = write(fd, piece.data(), piece.size());
	if (n >= 0)
		ring_removed(ring, (size_t)n);
	else if (!would_block(n))
		exit(0);
}

// What the terminal wrote last still goes to the client before the end.
[[noreturn]] static void flush_and_exit(telnet_connection *ts)
{
	// Back to blocking mode, so that full_write waits for a slow client instead of failing.
	int flags = fcntl(ts->sockfd_write, F_GETFL);
	if (flags >= 0)
		fcntl(ts->sockfd_write, F_SETFL, flags & ~O_NONBLOCK);
	// Wrapped data takes two passes, one for each contiguous piece.
	while (ts->to_sock.count) {
		std::span<unsigned char> piece = ring_data(ts->to_sock);
		if (full_write(ts->sockfd_write, piece.data(), piece.size()) != (ssize_t)piece.size())
			break;
		ring_removed(ts->to_sock, piece.size());
	}
	exit(0);
}

[[noreturn]] static void telnet_relay(telnet_connection *ts)
{
	// sockfd_read is standard input, 0, and so never the highest.
	int maxfd = ts->ptyfd > ts->sockfd_write ? ts->ptyfd : ts->sockfd_write;
	for (;;) {
		// select overwrites the sets, so they are rebuilt from the state of the rings each round.
		fd_set rdfdset, wrfdset;
		FD_ZERO(&rdfdset);
		FD_ZERO(&wrfdset);
		if (ts->to_term.count)
			FD_SET(ts->ptyfd, &wrfdset);
		// A full ring stops the reading from its source until the other side has drained some of
		// it.
		if (ts->to_term.count < TELNET_BUFSIZE)
			FD_SET(ts->sockfd_read, &rdfdset);
		if (ts->to_sock.count)
			FD_SET(ts->sockfd_write, &wrfdset);
		if (ts->to_sock.count < TELNET_BUFSIZE)
			FD_SET(ts->ptyfd, &rdfdset);
		int ready = select(maxfd + 1, &rdfdset, &wrfdset, nullptr, nullptr);
		if (ready == 0)
			exit(0);
		// After an error the sets are not usable, so the round starts over.
		if (ready < 0)
			continue;
		// Each direction that would block waits for the next select.
		if (FD_ISSET(ts->ptyfd, &wrfdset))
			write_from_ring(ts->ptyfd, ts->to_term);
		if (FD_ISSET(ts->sockfd_write, &wrfdset))
			write_from_ring(ts->sockfd_write, ts->to_sock);
		if (FD_ISSET(ts->sockfd_read, &rdfdset) && ts->to_term.count < TELNET_BUFSIZE) {
			std::span<unsigned char> room = ring_room(ts->to_term);
			ssize_t n = read(ts->sockfd_read, room.data(), room.size());
			if (n == 0 || (n < 0 && !would_block(n)))
				exit(0);
			if (n > 0) {
				// Decoded inside the ring before being counted, so only the bytes kept for the
				// terminal are added, possibly none.
				ring_added(ts->to_term, telnet_decode(ts->decoder, room.first((size_t)n)));
				if (ts->decoder.naws_ready) {
					struct winsize ws = {};
					ws.ws_col = ts->decoder.width;
					ws.ws_row = ts->decoder.height;
					// The kernel passes the new size on to the programs on the terminal with
					// SIGWINCH.
					ioctl(ts->ptyfd, TIOCSWINSZ, &ws);
					ts->decoder.naws_ready = false;
				}
			}
		}
		if (FD_ISSET(ts->ptyfd, &rdfdset) && ts->to_sock.count < TELNET_BUFSIZE) {
			std::span<unsigned char> room = ring_room(ts->to_sock);
			ssize_t n = read(ts->ptyfd, room.data(), room.size());
			// On Linux, reading the master fails with EIO once the slave side is closed, so the
			// end of the session normally arrives as an error.
			if (n == 0 || (n < 0 && !would_block(n)))
				flush_and_exit(ts);
			if (n > 0)
				ring_added(ts->to_sock, (size_t)n);
		}
	}
}

int telnetd_main(int argc, char **argv)
{
	const char *issue_file = "/etc/issue.net";
	const char *loginpath = "/bin/login";
	getopt32(argc, argv, "f:l:", &issue_file, &loginpath);
	openlog(applet_name, 0, LOG_USER);
	// Under inetd the standard descriptors may lead to the client, so messages go to the log
	// instead.
	logmode = MSG_TO_SYSLOG;
	telnet_connection *ts = make_telnet_connection(issue_file, loginpath);
	if (!ts)
		return 1;
	// Only now: the login program and its shell keep the default action.
	signal(SIGPIPE, SIG_IGN);
	telnet_relay(ts);
}
