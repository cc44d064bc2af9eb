// syslogd's datagram handling without sockets or files (see syslog_parse.h).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/numbers.h"
#include "syslog/syslog_names.h"
#include "syslog/syslog_parse.h"

enum { PRI_USER_NOTICE = 13 };

static const char old_prefix[] = "X_ZENQ-COM";
static const char new_prefix[] = "X_JM-COM";
static const char tail_marker[] = ".X_Z";
static const char tail_replacement[] = ".X_JM-COM";

// Replaces the first `pattern` in the text by `replacement`, keeping at most
// `limit` bytes with the NUL.  1 if replaced, 0 if absent, -1 without memory
// (or for a text the work buffer cannot hold).
static int replace_first_occurrence(char *text, size_t limit, const char *pattern, const char *replacement)
{
	if (limit >= SYSLOG_RECV_SIZE) {
		errno = EMSGSIZE;
		return -1;
	}
	char *hit = strstr(text, pattern);
	if (!hit)
		return 0;
	char *work = static_cast<char *>(calloc(SYSLOG_RECV_SIZE, 1));
	if (!work)
		return -1;
	strcpy(work, text);
	size_t before = (size_t)(hit - text);
	snprintf(text, limit, "%.*s%s%s", (int)before, work, replacement, work + before + strlen(pattern));
	free(work);
	return 1;
}

// The maker's old parameter-name prefix becomes the new one; a remaining
// ".X_Z" tail ends the text.
ssize_t rewrite_vendor_prefix(std::span<char, SYSLOG_RECV_SIZE> datagram, ssize_t len)
{
	char *text = datagram.data();
	bool changed = false;
	int r;
	while ((r = replace_first_occurrence(text, (size_t)len, old_prefix, new_prefix)) > 0)
		changed = true;
	if (r < 0)
		return -1;
	char *tail = strstr(text, tail_marker);
	if (tail) {
		// Clipped to the receive buffer: the replacement is longer than the
		// marker, and the marker may sit at the very end of a full datagram.
		size_t room = datagram.size() - (size_t)(tail - text);
		size_t n = sizeof(tail_replacement) < room ? sizeof(tail_replacement) : room;
		memcpy(tail, tail_replacement, n);
		datagram.back() = '\0';
		changed = true;
	}
	return changed ? (ssize_t)strlen(text) + 1 : len;
}

// A datagram may hold several messages separated by NUL bytes.
void split_datagram(std::span<char, SYSLOG_RECV_SIZE> datagram, size_t len,
	std::span<char, SYSLOG_MSG_SIZE> msg_buf, syslog_message_fn *log_message)
{
	// A rewritten datagram already counts its NUL, which may be the
	// buffer's last byte.
	if (len < datagram.size())
		datagram[len] = '\0';
	const char *p = datagram.data();
	const char *end = p + len;
	while (p < end) {
		int pri = PRI_USER_NOTICE;
		if (*p == '<') {
			char *after;
			uint32_t value = px_strtoul(p + 1, &after, 10);
			if (*after == '>')
				after++;
			p = after;
			pri = value > 1023 ? PRI_USER_NOTICE : (int)value;
		}
		char *q = msg_buf.data();
		for (; *p; p++) {
			unsigned char c = (unsigned char)*p;
			if (c == '\n') {
				*q++ = ' ';
			} else if (c < 32) {
				*q++ = '^';
				*q++ = (char)(c + 64);
			} else {
				*q++ = (char)c;
			}
		}
		*q = '\0';
		log_message(pri, msg_buf.data(), (size_t)(q - msg_buf.data()));
		p++;
	}
}

int format_log_line(std::span<char, SYSLOG_LINE_SIZE> line, const struct tm &tm, const char *hostname, int pri,
	const char *text, size_t len)
{
	// The sender's own classic timestamp ("Mmm dd hh:mm:ss ") is replaced by
	// the time of reception.
	if (len >= 16 && text[3] == ' ' && text[6] == ' ' && text[9] == ':' && text[12] == ':' &&
	    text[15] == ' ')
		text += 16;
	int n;
	if (!hostname) {
		n = snprintf(line.data(), line.size(), "%04d-%02d-%02d %02d:%02d:%02d [%d] %s\r\n",
			tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
			pri & 7, text);
	} else {
		char name[20];
		const char *facility = syslog_code_name(facilitynames, pri & ~7);
		if (facility)
			snprintf(name, sizeof(name), "%s.%s", facility, syslog_code_name(prioritynames, pri & 7));
		else
			snprintf(name, sizeof(name), "<%d>", pri);
		n = snprintf(line.data(), line.size(), "%04d-%02d-%02d %02d:%02d:%02d %s %s [%d] %s\r\n",
			tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
			hostname, name, pri & 7, text);
	}
	if (n < 0)
		return -1;
	if ((size_t)n >= line.size())
		n = (int)line.size() - 1;
	return n;
}
