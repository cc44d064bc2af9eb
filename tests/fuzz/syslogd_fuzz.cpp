// syslogd's handling of one datagram: the prefix rewrite, the split into
// messages and the log lines, checked against a plain model of each step.
// The buffers are heap blocks of exactly syslogd's sizes, so any access past
// them is a finding.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/numbers.h"
#include "syslog/syslog_parse.h"

namespace {

struct message {
	int pri;
	std::string text;
};

std::vector<message> got;

void collect(int pri, const char *text, size_t len)
{
	if (len >= SYSLOG_MSG_SIZE || strlen(text) != len)
		abort();
	got.push_back({pri, std::string(text, len)});
}

// The rewrite as the daemon documents it, on the text up to the first NUL.
std::string rewritten(std::string text, bool &changed)
{
	changed = false;
	for (size_t at; (at = text.find("X_ZENQ-COM")) != std::string::npos; changed = true)
		text.replace(at, 10, "X_JM-COM");
	size_t tail = text.find(".X_Z");
	if (tail != std::string::npos) {
		text = text.substr(0, tail) + ".X_JM-COM";
		if (text.size() > SYSLOG_MAX_DATAGRAM)
			text.resize(SYSLOG_MAX_DATAGRAM);
		changed = true;
	}
	return text;
}

// The messages the datagram's first len bytes hold.
std::vector<message> split(const std::string &datagram)
{
	std::vector<message> out;
	const char *p = datagram.c_str(), *end = p + datagram.size();
	while (p < end) {
		int pri = 13;
		if (*p == '<') {
			char *after;
			uint32_t value = px_strtoul(p + 1, &after, 10);
			p = after + (*after == '>');
			pri = value > 1023 ? 13 : (int)value;
		}
		std::string text;
		for (; *p; p++) {
			unsigned char c = (unsigned char)*p;
			if (c == '\n')
				text += ' ';
			else if (c < 32)
				text += {'^', (char)(c + 64)};
			else
				text += (char)c;
		}
		out.push_back({pri, text});
		p++;
	}
	return out;
}

void check_lines(const message &m, char *line)
{
	static const std::string host(63, 'h');
	struct tm tm = {};
	tm.tm_year = 9999 - 1900;
	tm.tm_mon = 11;
	tm.tm_mday = 31;
	std::string text = m.text;
	if (text.size() >= 16 && text[3] == ' ' && text[6] == ' ' && text[9] == ':' && text[12] == ':' &&
	    text[15] == ' ')
		text.erase(0, 16);
	std::string ending = " [" + std::to_string(m.pri & 7) + "] " + text + "\r\n";
	for (const char *hostname : {host.c_str(), (const char *)nullptr}) {
		int n = format_log_line(std::span<char, SYSLOG_LINE_SIZE>(line, SYSLOG_LINE_SIZE), tm, hostname, m.pri,
			m.text.c_str(), m.text.size());
		// The longest message with the longest names still fits whole.
		if (n < 0 || n >= SYSLOG_LINE_SIZE || line[n] != '\0' || strlen(line) != (size_t)n)
			abort();
		std::string l(line, (size_t)n);
		if (l.compare(0, 20, "9999-12-31 00:00:00 ") != 0 || l.size() < ending.size() ||
		    l.compare(l.size() - ending.size(), ending.size(), ending) != 0)
			abort();
		if (hostname && l.compare(20, host.size() + 1, host + " ") != 0)
			abort();
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	// recv() keeps what fits and drops the rest of a longer datagram.
	size_t len = size < SYSLOG_MAX_DATAGRAM ? size : SYSLOG_MAX_DATAGRAM;
	if (len == 0)
		return 0;
	char *buf = static_cast<char *>(malloc(SYSLOG_RECV_SIZE));
	char *msg = static_cast<char *>(malloc(SYSLOG_MSG_SIZE));
	char *line = static_cast<char *>(malloc(SYSLOG_LINE_SIZE));
	memcpy(buf, data, len);
	buf[len] = '\0';
	std::string received(buf, len);

	bool changed;
	std::string text = rewritten(std::string(buf), changed);
	std::span<char, SYSLOG_RECV_SIZE> datagram(buf, SYSLOG_RECV_SIZE);
	ssize_t new_len = rewrite_vendor_prefix(datagram, (ssize_t)len);
	if (new_len < 0)
		abort();  // only without memory
	std::string expected = changed ? text + '\0' : received;
	if ((size_t)new_len != expected.size() || new_len > SYSLOG_RECV_SIZE ||
	    memcmp(buf, expected.data(), expected.size()) != 0)
		abort();

	got.clear();
	split_datagram(datagram, (size_t)new_len, std::span<char, SYSLOG_MSG_SIZE>(msg, SYSLOG_MSG_SIZE), collect);
	std::vector<message> want = split(expected);
	if (got.size() != want.size())
		abort();
	for (size_t i = 0; i < got.size(); i++) {
		if (got[i].pri != want[i].pri || got[i].text != want[i].text)
			abort();
		check_lines(got[i], line);
	}
	free(line);
	free(msg);
	free(buf);
	return 0;
}
