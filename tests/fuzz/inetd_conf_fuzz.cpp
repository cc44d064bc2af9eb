// inetd's configuration parser on whole files: every entry it gives has
// whole fields without blanks, at most the argument limit, and reads back
// the same when written out as a line of its own and parsed again.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "login/inetd_conf.h"

namespace {

void check_field(const char *f)
{
	// as_line joins the fields with single spaces, so an empty field or one holding a blank would
	// shift the columns after it.
	if (!f || !f[0] || strpbrk(f, " \t\r\n"))
		abort();
}

const char *type_name(int type)
{
	switch (type) {
	case SOCK_STREAM: return "stream";
	case SOCK_DGRAM: return "dgram";
	case SOCK_RDM: return "rdm";
	case SOCK_SEQPACKET: return "seqpacket";
	case SOCK_RAW: return "raw";
	}
	abort();
}

// Spells the entry in configuration syntax: a null server becomes "internal", and wait false with
// max 40 gives "nowait.40", while a negative max leaves the suffix out.
std::string as_line(const inetd_conf_entry &e)
{
	std::string line = std::string(" ") + e.hosts + ":" + e.service + " " + type_name(e.socktype) + " " +
		e.protocol + " " + (e.wait ? "wait" : "nowait");
	if (e.max >= 0)
		line += "." + std::to_string(e.max);
	line += std::string(" ") + e.user;
	if (e.group)
		line += std::string(":") + e.group;
	line += std::string(" ") + (e.server ? e.server : "internal");
	for (int i = 0; i < e.argc; i++)
		line += std::string(" ") + e.argv[i];
	return line + "\n";
}

bool same(const char *a, const char *b)
{
	return (!a && !b) || (a && b && strcmp(a, b) == 0);
}

void check_entry(const inetd_conf_entry &e)
{
	check_field(e.hosts);
	check_field(e.service);
	check_field(e.protocol);
	check_field(e.user);
	if (e.group)
		check_field(e.group);
	if (e.server)
		check_field(e.server);
	// The range tests come first because they guard the index; the slot after the last argument
	// must hold null.
	if (e.argc < 0 || e.argc > INETD_MAXARGV || e.argv[e.argc])
		abort();
	for (int i = 0; i < e.argc; i++)
		check_field(e.argv[i]);
	// as_line puts a colon before the service and before the group, so one inside these fields
	// would split them elsewhere on reading back.
	if (strchr(e.service, ':') || strpbrk(e.user, ".:"))
		abort();

	std::string line = as_line(e);
	std::vector<char> again(line.begin(), line.end());
	again.push_back('\0');
	inetd_conf_reader r;
	inetd_conf_start(r, again);
	inetd_conf_entry f;
	if (inetd_conf_next(r, f) != inetd_line::entry)
		abort();
	// as_line does not write local or ipv6, so the second parse has to derive both again from the
	// written fields.
	if (!same(e.hosts, f.hosts) || !same(e.service, f.service) || e.socktype != f.socktype ||
	    !same(e.protocol, f.protocol) || e.local != f.local || e.ipv6 != f.ipv6 || e.wait != f.wait ||
	    e.max != f.max || !same(e.user, f.user) || !same(e.group, f.group) || !same(e.server, f.server) ||
	    e.argc != f.argc)
		abort();
	for (int i = 0; i < e.argc; i++)
		if (!same(e.argv[i], f.argv[i]))
			abort();
	// The single written line must give exactly one entry.
	if (inetd_conf_next(r, f) != inetd_line::end)
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// A heap block of exactly the file and its NUL.
	std::vector<char> text(data, data + size);
	text.push_back('\0');
	inetd_conf_reader r;
	inetd_conf_start(r, text);
	inetd_conf_entry e;
	size_t lines = 0;
	for (inetd_line kind; (kind = inetd_conf_next(r, e)) != inetd_line::end;) {
		// An input of size bytes has at most size newlines, hence size + 1 lines: 3 bytes can make
		// 4. A higher count means the reader has stopped advancing.
		if (++lines > size + 1)
			abort();
		if (kind == inetd_line::entry)
			check_entry(e);
		else if (kind == inetd_line::default_host)
			check_field(r.default_host);
	}
	return 0;
}
