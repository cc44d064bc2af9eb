// mount's option table, option lists, type lists and the NFS options.
#include "storage/mount_options.h"

#include <sys/mount.h>
#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "lib/messages.h"
#include "lib/numbers.h"

namespace {

// The table is searched from the top and the first matching name wins, so a second row for a name
// would have no effect.
struct option_row {
	const char *name;
	uint32_t flags;
	bool clears;   // the flags are taken away instead of added
};

// Opposite names share one flag: "ro" sets MS_RDONLY and "rw" takes it away. The row for
// "defaults" carries no flag but still matters, because a matched word is kept out of the data
// text for the file system.
const option_row option_table[] = {
	{"defaults", 0, false},
	{"noauto", MOUNT_NOAUTO, false},
	{"sw", MOUNT_SWAP, false},
	{"swap", MOUNT_SWAP, false},
	{"nosuid", MS_NOSUID, false},
	{"suid", MS_NOSUID, true},
	{"dev", MS_NODEV, true},
	{"nodev", MS_NODEV, false},
	{"exec", MS_NOEXEC, true},
	{"noexec", MS_NOEXEC, false},
	{"sync", MS_SYNCHRONOUS, false},
	{"async", MS_SYNCHRONOUS, true},
	{"atime", MS_NOATIME, true},
	{"noatime", MS_NOATIME, false},
	{"diratime", MS_NODIRATIME, true},
	{"nodiratime", MS_NODIRATIME, false},
	{"loud", MS_SILENT, true},
	{"bind", MS_BIND, false},
	{"move", MS_MOVE, false},
	{"shared", MS_SHARED, false},
	{"slave", MS_SLAVE, false},
	{"private", MS_PRIVATE, false},
	{"unbindable", MS_UNBINDABLE, false},
	{"rshared", MS_SHARED | MS_REC, false},
	{"rslave", MS_SLAVE | MS_REC, false},
	{"rprivate", MS_PRIVATE | MS_REC, false},
	{"runbindable", MS_UNBINDABLE | MS_REC, false},
	{"ro", MS_RDONLY, false},
	{"rw", MS_RDONLY, true},
	{"remount", MS_REMOUNT, false},
	// The kernel lists these in /proc/mounts; a remount that reads them back
	// must not hand them to the file system as options it does not know.
	{"relatime", MS_RELATIME, false},
	{"norelatime", MS_RELATIME, true},
	{"dirsync", MS_DIRSYNC, false},
	{"lazytime", MS_LAZYTIME, false},
	{"nolazytime", MS_LAZYTIME, true},
};

// Compares without regard to case. The lengths are checked first because a need not end in a zero
// byte, and so that "no" does not match "noexec".
bool same_word(std::string_view a, const char *b)
{
	return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Calls f on each non-empty comma-separated item.
template <typename F>
void each_item(std::string_view text, F f)
{
	// With "a,,b" the passes see "a", an empty item that is skipped, then "b". The last item has
	// no comma, which ends the loop. f cannot stop the walk early; callers that want to stop must
	// ignore the remaining items themselves.
	while (!text.empty()) {
		size_t comma = text.find(',');
		std::string_view item = text.substr(0, comma);
		if (!item.empty())
			f(item);
		if (comma == std::string_view::npos)
			break;
		text.remove_prefix(comma + 1);
	}
}

// Whole items are compared, with case: "nfs" is not found in "nfs4,ext2". An empty want is not
// found in any list, since empty items are skipped.
bool has_item(std::string_view text, std::string_view want)
{
	bool found = false;
	each_item(text, [&](std::string_view item) { found |= item == want; });
	return found;
}

// An unsigned decimal as xatoi_u takes it (which ends the applet on junk).
unsigned number(std::string_view v)
{
	// The view may point into the middle of a longer list, so it is copied to get a terminated
	// string.
	std::string s(v);
	return (unsigned)xatoi_u(s.c_str());
}

bool all_digits(std::string_view v)
{
	if (v.empty())
		return false;
	for (char c : v)
		if (c < '0' || c > '9')
			return false;
	return true;
}

// Handles one name=value item. False is returned just for an unknown name; an unsupported namlen
// or an odd proto value gives a warning and parsing goes on.
bool nfs_value_option(std::string_view name, std::string_view value, int record_version,
	nfs_options *o)
{
	static const struct {
		const char *name;
		// A pointer to member lets one loop store all plain numbers. Two names may share a field,
		// as "nfsvers" and "vers" do.
		unsigned nfs_options::*field;
	} numeric[] = {
		{"rsize", &nfs_options::rsize}, {"wsize", &nfs_options::wsize},
		{"timeo", &nfs_options::timeo}, {"retrans", &nfs_options::retrans},
		{"acregmin", &nfs_options::acregmin}, {"acregmax", &nfs_options::acregmax},
		{"acdirmin", &nfs_options::acdirmin}, {"acdirmax", &nfs_options::acdirmax},
		{"retry", &nfs_options::retry}, {"port", &nfs_options::port},
		{"mountport", &nfs_options::mountport}, {"mountprog", &nfs_options::mountprog},
		{"mountvers", &nfs_options::mountvers}, {"nfsprog", &nfs_options::nfsprog},
		{"nfsvers", &nfs_options::nfsvers}, {"vers", &nfs_options::nfsvers},
	};
	for (const auto &row : numeric) {
		if (name == row.name) {
			o->*row.field = number(value);
			return true;
		}
	}
	if (name == "actimeo") {
		unsigned t = number(value);
		// One value sets all four attribute cache times, so its place in the list counts:
		// "actimeo=5,acregmin=1" ends with acregmin 1, the reverse order with 5.
		o->acregmin = o->acregmax = o->acdirmin = o->acdirmax = t;
	} else if (name == "namlen") {
		// The number is read before the version test, so junk ends the applet even where the
		// option is unsupported.
		unsigned n = number(value);
		if (record_version >= 2)
			o->namlen = n;
		else
			px_error_msg("warning: option namlen is not supported\n");
	} else if (name == "mounthost") {
		o->mounthost = std::string(value.substr(0, value.find_first_of(" \t\n,")));
	} else if (name == "proto") {
		// Three characters are compared, so a longer value beginning with "tcp" or "udp" is
		// accepted as well.
		if (value.substr(0, 3) == "tcp")
			o->tcp = true;
		else if (value.substr(0, 3) == "udp")
			o->tcp = false;
		else
			px_error_msg("warning: unrecognized proto= option");
	} else if (name == "addr") {
		// the kernel's own form of the server address: nothing to do
	} else {
		std::string n(name), v(value);
		// A value that is no number is shown as it was given.
		if (all_digits(value))
			px_error_msg("unknown nfs mount parameter: %s=%d", n.c_str(), (int)number(value));
		else
			px_error_msg("unknown nfs mount parameter: %s=%s", n.c_str(), v.c_str());
		return false;
	}
	return true;
}

bool nfs_flag_option(std::string_view item, int record_version, nfs_options *o)
{
	bool on = true;
	std::string_view name = item;
	// The prefix is cut off and the meaning turned round: "nolock" becomes "lock" with on false,
	// which sets nolock, and "nofg" sets bg.
	if (name.substr(0, 2) == "no") {
		on = false;
		name.remove_prefix(2);
	}
	if (name == "bg")
		o->bg = on;
	else if (name == "fg")
		o->bg = !on;
	else if (name == "soft")
		o->soft = on;
	else if (name == "hard")
		o->soft = !on;
	else if (name == "intr")
		o->intr = on;
	else if (name == "posix")
		o->posix = on;
	else if (name == "cto")
		o->nocto = !on;
	else if (name == "ac")
		o->noac = !on;
	else if (name == "tcp")
		o->tcp = on;
	else if (name == "udp")
		o->tcp = !on;
	else if (name == "lock") {
		if (record_version >= 3)
			o->nolock = !on;
		else
			px_error_msg("warning: option nolock is not supported");
	} else {
		std::string n(name);
		px_error_msg("unknown nfs mount option: %s%s", on ? "" : "no", n.c_str());
		return false;
	}
	return true;
}

}  // namespace

void parse_mount_options(std::string_view options, uint32_t *flags, std::string *data)
{
	each_item(options, [&](std::string_view item) {
		for (const option_row &row : option_table) {
			if (same_word(item, row.name)) {
				if (row.clears)
					*flags &= ~row.flags;
				else
					*flags |= row.flags;
				// Leaves the lambda for this item; the walk goes on with the next one. Later items
				// override earlier ones, so "ro,rw" ends writable.
				return;
			}
		}
		if (!data->empty())
			*data += ',';
		*data += item;
	});
}

// more must not point into *text, because appending can move the string's storage.
void add_mount_options(std::string *text, std::string_view more)
{
	if (text->empty()) {
		*text = std::string(more);
		return;
	}
	// The check runs against the growing text, so an item repeated in more is added once: "rw"
	// plus "ro,rw,ro" gives "rw,ro".
	each_item(more, [&](std::string_view item) {
		if (!has_item(*text, item)) {
			*text += ',';
			*text += item;
		}
	});
}

int match_fstype(std::string_view type, const char *list)
{
	if (!list)
		return 0;
	std::string_view names = list;
	// A leading "no" negates the whole list, not just its first name: "nonfs,tmpfs" rejects both
	// nfs and tmpfs and accepts ext2.
	bool negated = names.substr(0, 2) == "no";
	if (negated)
		names.remove_prefix(2);
	bool listed = has_item(names, type);
	return listed != negated ? 0 : -1;
}

// The result is a view into the caller's line and lives no longer than that buffer. "\text4\n"
// gives "ext4".
std::string_view filesystem_list_line(std::string_view line)
{
	size_t start = line.find_first_not_of(" \t");
	if (start == std::string_view::npos)
		return {};
	line.remove_prefix(start);
	while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
		line.back() == '\t'))
		line.remove_suffix(1);
	if (line.empty() || line[0] == '#' || line[0] == '*')
		return {};
	// The blank after "nodev" is required, so a type whose name merely starts with those letters
	// is kept.
	if (line.substr(0, 5) == "nodev" && line.size() > 5 && (line[5] == ' ' || line[5] == '\t'))
		return {};
	return line;
}

bool parse_nfs_options(std::string_view data, int record_version, nfs_options *o)
{
	bool ok = true;
	each_item(data, [&](std::string_view item) {
		// each_item cannot be stopped, so items after the first failure are passed over here and
		// one message is printed.
		if (!ok)
			return;
		size_t eq = item.find('=');
		if (eq != std::string_view::npos)
			ok = nfs_value_option(item.substr(0, eq), item.substr(eq + 1), record_version, o);
		else
			ok = nfs_flag_option(item, record_version, o);
	});
	return ok;
}

int nfs_record_version(unsigned v)
{
	// Packs a version so that plain integer comparison orders it: 2.2.17 becomes 0x020211.
	auto kv = [](unsigned a, unsigned b, unsigned c) { return a << 16 | b << 8 | c; };
	// The tests run upwards, each relying on those before it. Unknown gives 4; below 2.1.32 gives
	// 1; up to 2.2.17 gives 3; the rest of 2.2 gives 4; 2.3.0 to 2.3.98 gives 3; anything later
	// gives 4.
	if (!v)
		return 4;
	if (v < kv(2, 1, 32))
		return 1;
	if (v <= kv(2, 2, 17))
		return 3;
	if (v < kv(2, 3, 0))
		return 4;
	if (v <= kv(2, 3, 98))
		return 3;
	return 4;
}
