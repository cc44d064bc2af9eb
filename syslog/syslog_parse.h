// syslogd's handling of one received datagram, apart from sockets and
// files: the maker's prefix rewrite, the split into messages with their
// priorities and escapes, and the log line.  syslogd and its fuzz target
// share it.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <ctime>
#include <span>

enum {
	SYSLOG_MAX_DATAGRAM = 255,
	// One datagram and its NUL.
	SYSLOG_RECV_SIZE = SYSLOG_MAX_DATAGRAM + 1,
	// Each received byte becomes at most two.
	SYSLOG_MSG_SIZE = 2 * SYSLOG_MAX_DATAGRAM + 2,
	SYSLOG_LINE_SIZE = 640,
};

// The datagram's `len` bytes (1 to SYSLOG_MAX_DATAGRAM) followed by a NUL.
// Rewrites the text up to its first NUL in place and returns the datagram's
// new length: its text and NUL when the text changed, else `len`; -1 without
// memory.
ssize_t rewrite_vendor_prefix(std::span<char, SYSLOG_RECV_SIZE> datagram, ssize_t len);

// Called for each message with its priority value (0 to 1023) and its
// escaped, NUL-terminated text.
typedef void syslog_message_fn(int pri, const char *text, size_t len);

// Splits `len` bytes of the datagram at its NULs; each message is escaped
// into msg_buf before log_message sees it.
void split_datagram(std::span<char, SYSLOG_RECV_SIZE> datagram, size_t len,
	std::span<char, SYSLOG_MSG_SIZE> msg_buf, syslog_message_fn *log_message);

// Formats the log line of one message received at `tm`, without the sender's
// classic timestamp; a null host name gives the short form.  Returns the
// line's length, -1 if it cannot be formatted.
int format_log_line(std::span<char, SYSLOG_LINE_SIZE> line, const struct tm &tm, const char *hostname, int pri,
	const char *text, size_t len);
