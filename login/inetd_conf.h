// inetd's reading of /etc/inetd.conf, apart from name lookups and sockets:
// the file is cut into logical lines (a line starting with a blank
// continues the one before) and each into its fields, in place.  inetd and
// its fuzz target share it.
#pragma once

#include <cstddef>
#include <span>

enum { INETD_MAXARGV = 20 };

struct inetd_conf_entry {
	const char *hosts;     // comma-separated list, or the default host
	const char *service;   // name, port number, or socket path
	int socktype;          // SOCK_STREAM, SOCK_DGRAM...
	const char *protocol;  // as written
	bool local;            // protocol "unix"
	bool ipv6;             // protocol ending in '6' (served as IPv4)
	bool wait;
	int max;               // per minute from "nowait.N", -1 when not given
	const char *user;
	const char *group;     // null when not given
	const char *server;    // null for "internal"
	int argc;
	const char *argv[INETD_MAXARGV + 1];
};

enum class inetd_line : unsigned char {
	entry,         // *entry filled
	end,           // no more lines
	default_host,  // "HOST:" alone: the following lines' default host
	rpc,           // an rpc/ protocol, not served
	bad_socktype,
	bad_wait,      // "wait.N" or "nowait.N" with N not a number
	incomplete,    // fewer than six fields
};

struct inetd_conf_reader {
	std::span<char> text;       // the whole file, cut up in place
	size_t pos;
	const char *default_host;   // starts as "*"
	const char *line;           // the logical line just read (for messages)
};

// The text ends with a NUL byte (one that does not is read as empty).
void inetd_conf_start(inetd_conf_reader &r, std::span<char> text);
// Reads the next logical line that is not a comment or blank.
inetd_line inetd_conf_next(inetd_conf_reader &r, inetd_conf_entry &entry);
