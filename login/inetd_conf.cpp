// The inetd.conf line parser.
#include "login/inetd_conf.h"

#include <sys/socket.h>
#include <cstdlib>
#include <cstring>

// Turns the text of an inetd.conf into one result per call, cutting fields by writing NUL bytes
// into the caller's buffer. inetd_conf_start must run first; each inetd_conf_next then takes a
// logical line, splits it and checks its fields, returning at the first one that fails. The reader
// and the entries hold pointers into that buffer, so it must outlive both.
static bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

void inetd_conf_start(inetd_conf_reader &r, std::span<char> text)
{
	// Everything from the first NUL on is ignored; an empty span holds none.
	static char empty[1];
	// The final NUL lets the scans below stop without comparing against the size, and makes t[end
	// + 1] readable after a newline.
	r.text = text.empty() || text.back() != '\0' ? std::span<char>(empty) : text;
	r.pos = 0;
	r.default_host = "*";
	r.line = "";
}

// The next logical line, NUL-terminated in place, its continuation lines
// joined with blanks; null at the end of the text.
static char *next_logical_line(inetd_conf_reader &r)
{
	char *t = r.text.data();
	while (r.pos < r.text.size() && t[r.pos]) {
		size_t start = r.pos, end = start;
		for (;;) {
			while (t[end] != '\n' && t[end] != '\0')
				end++;
			if (t[end] == '\n' && is_blank(t[end + 1])) {
				// "a\n b" becomes "a  b", and the scan runs on to the next newline.
				t[end] = ' ';
				continue;
			}
			break;
		}
		// At the closing NUL pos stays on it, so the next call finds no more lines.
		r.pos = t[end] ? end + 1 : end;
		t[end] = '\0';
		char *line = t + start;
		size_t first = 0;
		while (is_blank(line[first]) || line[first] == '\r')
			first++;
		// The '#' test sees the joined line, so continuation lines under a comment are skipped
		// with it.
		if (line[first] && line[0] != '#')
			return line;
	}
	return nullptr;
}

static char *next_field(char **cursor)
{
	char *s = *cursor;
	while (is_blank(*s) || *s == '\r')
		s++;
	if (!*s) {
		*cursor = s;
		return nullptr;
	}
	char *start = s;
	while (*s && !is_blank(*s) && *s != '\r')
		s++;
	if (*s)
		*s++ = '\0';
	*cursor = s;
	return start;
}

static const struct {
	char name[10];
	int type;
} socket_types[] = {
	{"stream", SOCK_STREAM},
	{"dgram", SOCK_DGRAM},
	{"rdm", SOCK_RDM},
	{"seqpacket", SOCK_SEQPACKET},
	{"raw", SOCK_RAW},
};

inetd_line inetd_conf_next(inetd_conf_reader &r, inetd_conf_entry &e)
{
	char *line = next_logical_line(r);
	if (!line)
		return inetd_line::end;
	r.line = line;
	char *cursor = line;
	char *fields[6];
	for (char *&f : fields)
		f = next_field(&cursor);
	memset(&e, 0, sizeof(e));
	size_t first_len = strlen(fields[0]);
	// A lone ":" fails the length test and ends up as incomplete.
	if (!fields[1] && first_len > 1 && fields[0][first_len - 1] == ':') {
		fields[0][first_len - 1] = '\0';
		r.default_host = fields[0];
		return inetd_line::default_host;
	}
	if (!fields[5])
		return inetd_line::incomplete;

	e.hosts = r.default_host;
	e.service = fields[0];
	// The last colon separates, so "::1:ftp" gives host "::1" and service "ftp".
	if (char *colon = strrchr(fields[0], ':')) {
		*colon = '\0';
		e.hosts = fields[0];
		e.service = colon + 1;
		if (!e.hosts[0] || !e.service[0])
			return inetd_line::incomplete;
	}
	e.socktype = -1;
	for (const auto &t : socket_types)
		if (strcmp(fields[1], t.name) == 0)
			e.socktype = t.type;
	if (e.socktype < 0)
		return inetd_line::bad_socktype;
	e.protocol = fields[2];
	if (strncmp(e.protocol, "rpc/", 4) == 0)
		return inetd_line::rpc;
	e.local = strcmp(e.protocol, "unix") == 0;
	e.ipv6 = !e.local && e.protocol[strlen(e.protocol) - 1] == '6';

	e.max = -1;
	if (char *dot = strchr(fields[3], '.')) {
		*dot++ = '\0';
		char *end;
		long max = strtol(dot, &end, 10);
		// "nowait.40" gives 40; "nowait." and "nowait.5x" are refused.
		if (!*dot || *end || max < 0 || max > 1000000 || *dot == '-' || *dot == '+')
			return inetd_line::bad_wait;
		e.max = (int)max;
	}
	e.wait = strcmp(fields[3], "wait") == 0;

	e.user = fields[4];
	if (char *sep = strpbrk(fields[4], ".:")) {
		*sep = '\0';
		e.group = sep[1] ? sep + 1 : nullptr;
	}
	if (!e.user[0])
		return inetd_line::incomplete;
	e.server = strcmp(fields[5], "internal") == 0 ? nullptr : fields[5];
	while (char *arg = next_field(&cursor)) {
		// Words beyond INETD_MAXARGV are read but dropped, which keeps the last slot for the null.
		if (e.argc < INETD_MAXARGV)
			e.argv[e.argc++] = arg;
	}
	// Without arguments the server path doubles as argv[0].
	if (e.argc == 0 && e.server)
		e.argv[e.argc++] = e.server;
	e.argv[e.argc] = nullptr;
	return inetd_line::entry;
}
