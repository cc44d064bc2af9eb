// tar: list, extract and create ustar archives with the GNU long-name
// entries; -z reads through the built-in inflater and writes through gzip.
#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <limits>
#include <pwd.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "archive/archive.h"
#include "archive/inflate.h"
#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/xfuncs.h"

namespace {

constexpr const char tar_options[] = "txC:f:Opvkchz";

enum { BLOCK = 512, NAME_SIZE = 100, PREFIX_SIZE = 155 };
// GNU long names and POSIX extended headers beyond this are refused rather
// than allocated.
enum { LONG_NAME_MAX = 65536 };

// Header field offsets and widths.
enum {
	H_NAME = 0, H_MODE = 100, H_UID = 108, H_GID = 116, H_SIZE = 124, H_MTIME = 136,
	H_CHKSUM = 148, H_TYPE = 156, H_LINKNAME = 157, H_MAGIC = 257, H_UNAME = 265,
	H_GNAME = 297, H_DEVMAJOR = 329, H_DEVMINOR = 337, H_PREFIX = 345,
};

const char gnu_magic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

// ---------------------------------------------------------------- reading

[[noreturn]] void corrupted_octal()
{
	px_error_msg_and_die("corrupted octal value in tar header");
}

// A numeric field: octal after optional white space, ended by spaces or NULs
// (writers use both), or GNU base-256 when the top bit of the first byte is
// set.
int64_t get_number(const unsigned char *field, unsigned width)
{
	if (field[0] & 0x80) {
		// Two's complement, big-endian; bit 6 of the first byte is the sign.
		int64_t value = (field[0] & 0x40) ? -1 : 0;
		value = (value << 6) | (field[0] & 0x3f);
		for (unsigned i = 1; i < width; i++) {
			if (value > (INT64_MAX >> 8) || value < (INT64_MIN >> 8))
				corrupted_octal();
			value = value * 256 + field[i];
		}
		return value;
	}
	unsigned i = 0;
	while (i < width && (field[i] == ' ' || field[i] == '\t'))
		i++;
	uint64_t value = 0;
	for (; i < width && field[i] >= '0' && field[i] <= '7'; i++) {
		if (value >> 60)
			corrupted_octal();
		value = value * 8 + (field[i] - '0');
	}
	for (; i < width; i++)
		if (field[i] != ' ' && field[i] != '\0')
			corrupted_octal();
	return (int64_t)value;
}

std::string field_text(const unsigned char *field, unsigned width)
{
	return std::string((const char *)field, strnlen((const char *)field, width));
}

// The next header, after the padding that ends the member before it.  From
// a stream read through (a pipe, the decompressor) both come through the
// read-ahead.
bool read_block(archive_state *st, unsigned char *block)
{
	unsigned gap = (BLOCK - (unsigned)(st->offset % BLOCK)) % BLOCK;
	if (st->seek == seek_by_read) {
		unsigned char both[2 * BLOCK];
		ssize_t n = archive_read(st, both, gap + BLOCK);
		if (n < 0)
			px_perror_msg_and_die("%s", px_msg_read_error);
		if (n == 0 && !gap && st->tar.zero_block)
			return false;
		if (n < (ssize_t)gap + BLOCK)
			px_error_msg_and_die("short read");
		memcpy(block, both + gap, BLOCK);
		st->offset += gap + BLOCK;
		return true;
	}
	data_align(st, BLOCK);
	ssize_t n = full_read(st->src_fd, block, BLOCK);
	if (n == 0 && st->tar.zero_block)
		return false;
	if (n != BLOCK)
		px_error_msg_and_die("short read");
	st->offset += BLOCK;
	return true;
}

// The data of an 'L' or 'K' entry, up to its first NUL.
void read_long_name(archive_state *st, off_t size, std::string *name)
{
	if (size >= LONG_NAME_MAX)
		px_error_msg_and_die("long name of %lld bytes in tar header", (long long)size);
	name->resize((size_t)size);
	archive_xread(st, name->data(), (size_t)size);
	name->resize(strnlen(name->data(), (size_t)size));
	st->offset += size;
}

[[noreturn]] void corrupted_extended_header()
{
	px_error_msg_and_die("corrupted extended header in tar archive");
}

// A decimal number of an extended header record: digits, after a '-' where
// negative values are allowed; a time may go on with a fraction, which
// rounds it down to whole seconds.
int64_t extended_number(std::string_view text, bool negative_allowed, bool fraction_allowed)
{
	bool negative = negative_allowed && !text.empty() && text[0] == '-';
	size_t i = negative;
	size_t digits_start = i;
	uint64_t value = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
		if (value > (uint64_t)INT64_MAX / 10)
			corrupted_extended_header();
		value = value * 10 + (uint64_t)(text[i] - '0');
	}
	if (i == digits_start || value > (uint64_t)INT64_MAX)
		corrupted_extended_header();
	bool fraction = false;
	if (i < text.size() && fraction_allowed && text[i] == '.') {
		for (i++; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
			fraction |= text[i] != '0';
	}
	if (i != text.size())
		corrupted_extended_header();
	int64_t result = (int64_t)value;
	return negative ? -result - (fraction ? 1 : 0) : result;
}

// The records of an 'x' entry, "LENGTH KEY=VALUE\n" each, LENGTH counting
// the whole record: the fields they give replace the next member's.  Keys
// this reader has no use for (times other than mtime, the owner names, as
// owners are set by number, vendor keys) are passed over.
void read_extended_header(archive_state *st, off_t size)
{
	if (size >= LONG_NAME_MAX)
		px_error_msg_and_die("extended header of %lld bytes in tar header", (long long)size);
	std::string data((size_t)size, '\0');
	archive_xread(st, data.data(), (size_t)size);
	st->offset += size;

	static const struct {
		const char *key;
		unsigned field;
	} keys[] = {
		{"path", PENDING_NAME}, {"linkpath", PENDING_LINK}, {"size", PENDING_SIZE},
		{"mtime", PENDING_MTIME}, {"uid", PENDING_UID}, {"gid", PENDING_GID},
	};
	tar_pending *p = &st->tar;
	std::string_view rest(data);
	while (!rest.empty() && rest[0] != '\0') {
		size_t len = 0, i = 0;
		for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && len < LONG_NAME_MAX; i++)
			len = len * 10 + (size_t)(rest[i] - '0');
		if (i == 0 || i >= rest.size() || rest[i] != ' ' || len <= i + 1 || len > rest.size() ||
			rest[len - 1] != '\n')
			corrupted_extended_header();
		std::string_view record = rest.substr(i + 1, len - i - 2);
		rest.remove_prefix(len);
		size_t eq = record.find('=');
		if (eq == std::string_view::npos || eq == 0)
			corrupted_extended_header();
		std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
		for (const auto &k : keys) {
			if (key != k.key)
				continue;
			// An empty value takes the field back to what the header says.
			if (value.empty()) {
				p->fields &= ~k.field;
				break;
			}
			switch (k.field) {
			case PENDING_NAME:
				p->name = value;
				break;
			case PENDING_LINK:
				p->link_target = value;
				break;
			case PENDING_SIZE:
				p->size = extended_number(value, false, false);
				break;
			case PENDING_MTIME:
				p->mtime = extended_number(value, true, true);
				break;
			case PENDING_UID:
				p->uid = extended_number(value, false, false);
				break;
			default:
				p->gid = extended_number(value, false, false);
				break;
			}
			p->fields |= k.field;
			break;
		}
	}
	for (; !rest.empty(); rest.remove_prefix(1))
		if (rest[0] != '\0')
			corrupted_extended_header();
}

template <typename T> T clamp_to(int64_t value)
{
	if (value < (int64_t)std::numeric_limits<T>::min())
		return std::numeric_limits<T>::min();
	if ((uint64_t)value > (uint64_t)std::numeric_limits<T>::max() && value > 0)
		return std::numeric_limits<T>::max();
	return (T)value;
}

}  // namespace

int get_header_tar(archive_state *st)
{
	tar_pending *pending = &st->tar;
	archive_entry *e = &st->entry;
	unsigned char h[BLOCK];
	char type;
	off_t size;
	for (;;) {
		if (!read_block(st, h))
			return 1;
		if (h[0] == 0) {
			if (!pending->zero_block) {
				pending->zero_block = true;
				return 0;
			}
			return 1;
		}
		pending->zero_block = false;

		if (memcmp(h + H_MAGIC, "ustar", 5) != 0)
			px_error_msg_and_die("invalid tar magic");
		unsigned long sum_unsigned = 0;
		long sum_signed = 0;
		for (unsigned i = 0; i < BLOCK; i++) {
			unsigned char c = (i >= H_CHKSUM && i < H_CHKSUM + 8) ? ' ' : h[i];
			sum_unsigned += c;
			sum_signed += (signed char)c;
		}
		int64_t stored = get_number(h + H_CHKSUM, 8);
		if (stored != (int64_t)sum_unsigned && stored != (int64_t)sum_signed)
			px_error_msg_and_die("invalid tar header checksum");

		type = h[H_TYPE] ? (char)h[H_TYPE] : '0';
		int64_t size64 = get_number(h + H_SIZE, 12);
		size = (off_t)size64;
		if (size64 < 0 || (int64_t)size != size64)
			px_error_msg_and_die("size of %lld bytes in tar header", (long long)size64);
		if (type == 'L' || type == 'K') {
			bool is_name = type == 'L';
			read_long_name(st, size, is_name ? &pending->name : &pending->link_target);
			pending->fields |= is_name ? PENDING_NAME : PENDING_LINK;
			continue;
		}
		if (type == 'x') {
			read_extended_header(st, size);
			continue;
		}
		if (strchr("DMNSVg", type)) {
			// Global extended headers hold defaults for the whole archive
			// (its time, a comment): nothing any member needs.
			if (type != 'g')
				px_error_msg("warning: skipping header '%c'", type);
			off_t blocks = (size + BLOCK - 1) / BLOCK * BLOCK;
			st->seek(st, blocks);
			st->offset += blocks;
			continue;
		}
		if (type < '0' || type > '7')
			px_error_msg_and_die("unknown typeflag: 0x%x", (unsigned char)type);
		break;
	}
	if (pending->fields & PENDING_SIZE) {
		size = (off_t)pending->size;
		if ((int64_t)size != pending->size)
			px_error_msg_and_die("size of %lld bytes in tar header", (long long)pending->size);
	}

	static const mode_t types[8] = {S_IFREG, S_IFREG, S_IFLNK, S_IFCHR, S_IFBLK, S_IFDIR, S_IFIFO, S_IFREG};
	e->mode = ((mode_t)get_number(h + H_MODE, 8) & 07777) | types[type - '0'];
	e->uid = clamp_to<uid_t>((pending->fields & PENDING_UID) ? pending->uid : get_number(h + H_UID, 8));
	e->gid = clamp_to<gid_t>((pending->fields & PENDING_GID) ? pending->gid : get_number(h + H_GID, 8));
	e->mtime = clamp_to<time_t>((pending->fields & PENDING_MTIME) ? pending->mtime : get_number(h + H_MTIME, 12));
	e->size = size;
	e->device = 0;
	if (h[H_DEVMAJOR])
		e->device = (dev_t)px_makedev((unsigned)get_number(h + H_DEVMAJOR, 8), (unsigned)get_number(h + H_DEVMINOR, 8));

	if (pending->fields & PENDING_LINK)
		e->link_target = std::move(pending->link_target);
	else
		e->link_target = field_text(h + H_LINKNAME, NAME_SIZE);
	if (pending->fields & PENDING_NAME) {
		e->name = std::move(pending->name);
	} else {
		e->name = field_text(h + H_NAME, NAME_SIZE);
		// Only POSIX ustar has a name prefix there; the old GNU layout keeps
		// other data in those bytes.
		if (h[H_PREFIX] && h[H_MAGIC + 5] == '\0') {
			heap_owner<> joined{concat_path_file(field_text(h + H_PREFIX, PREFIX_SIZE).c_str(), e->name.c_str())};
			e->name = joined.p;
		}
	}
	pending->fields = 0;

	if (st->filter(st) != 0) {
		data_skip(st);
	} else {
		st->action_header(e);
		if (e->name.size() > 1 && e->name.back() == '/')
			e->name.pop_back();
		st->action_data(st);
	}
	st->offset += size;
	e->name.clear();
	e->link_target.clear();
	return 0;
}

int get_header_tar_gz(archive_state *st)
{
	st->seek = seek_by_read;
	unsigned char magic[2];
	xread(st->src_fd, magic, 2);
	if (magic[0] != 0x1f || magic[1] != 0x8b)
		px_error_msg_and_die("invalid gzip magic");
	check_header_gzip_or_die(st->src_fd);
	st->src_fd = open_transformer(st->src_fd, inflate_gunzip, &st->transformer_pid);
	st->offset = 0;
	while (get_header_tar(st) == 0)
		continue;
	return 1;
}

namespace {

// ---------------------------------------------------------------- writing

struct hard_link_record {
	dev_t dev;
	ino_t ino;
	std::string name;
};

struct tar_writer {
	int fd;
	dev_t archive_dev;
	ino_t archive_ino;
	bool verbose;
	bool to_stdout;
	bool warned_slash;
	bool failed;
	std::vector<hard_link_record> links;
	const hard_link_record *link;  // the current file is a later link of this one
	unsigned char *buf;            // archive data not yet written
	size_t used;
};

enum { WRITE_BUFFER = 32 * 1024 };

void flush_writer(tar_writer *w)
{
	xwrite(w->fd, w->buf, w->used);
	w->used = 0;
}

void put_bytes(tar_writer *w, const void *data, size_t len)
{
	const unsigned char *p = (const unsigned char *)data;
	while (len) {
		size_t chunk = WRITE_BUFFER - w->used;
		if (chunk > len)
			chunk = len;
		memcpy(w->buf + w->used, p, chunk);
		w->used += chunk;
		p += chunk;
		len -= chunk;
		if (w->used == WRITE_BUFFER)
			flush_writer(w);
	}
}

void put_zeros(tar_writer *w, size_t len)
{
	static const unsigned char zeros[BLOCK] = {};
	while (len) {
		size_t chunk = len < (size_t)BLOCK ? len : (size_t)BLOCK;
		put_bytes(w, zeros, chunk);
		len -= chunk;
	}
}

void pad_to_block(tar_writer *w, off_t size)
{
	put_zeros(w, (size_t)((BLOCK - size % BLOCK) % BLOCK));
}

// Zero-filled: the digits the value has, then the leading zeros.
void put_octal(unsigned char *field, unsigned digits, uint64_t value)
{
	unsigned i = digits;
	do {
		field[--i] = (unsigned char)('0' + (value & 7));
		value >>= 3;
	} while (value && i);
	while (i)
		field[--i] = '0';
}

// Octal with a NUL when width-1 digits hold the value, all width digits when
// only those do, and GNU base-256 beyond that (negative times included).
void store_number(unsigned char *field, unsigned width, int64_t value)
{
	if (value >= 0 && (uint64_t)value < (1ull << (3 * (width - 1)))) {
		put_octal(field, width - 1, (uint64_t)value);
		field[width - 1] = '\0';
		return;
	}
	if (value >= 0 && (uint64_t)value < (1ull << (3 * width))) {
		put_octal(field, width, (uint64_t)value);
		return;
	}
	for (unsigned i = width - 1; i > 0; i--) {
		field[i] = (unsigned char)(value & 0xff);
		value >>= 8;
	}
	field[0] = value < 0 ? 0xff : 0x80;
}

// The sum of a header's bytes, a word at a time: each 16-bit lane of the
// accumulator adds two bytes per word and cannot overflow in 512 bytes.
// Headers this writer makes are zeros from the name prefix on (it never
// splits a name there), so the sum stops at the first word of the prefix
// that holds no device number.
unsigned header_sum(const unsigned char *h)
{
	const uintptr_t low_bytes = (uintptr_t)-1 / 0xffff * 0xff;  // 0x00ff00ff...
	const unsigned end = (H_PREFIX + sizeof(uintptr_t) - 1) / sizeof(uintptr_t) * sizeof(uintptr_t);
	uintptr_t lanes = 0;
	for (unsigned i = 0; i < end; i += sizeof(uintptr_t)) {
		uintptr_t word;
		memcpy(&word, h + i, sizeof(word));
		// Most of a header is zeros.
		if (word)
			lanes += (word & low_bytes) + ((word >> 8) & low_bytes);
	}
	unsigned sum = 0;
	for (; lanes; lanes >>= 16)
		sum += (unsigned)(lanes & 0xffff);
	return sum;
}

// A zeroed block in the write buffer: a header is built where it is
// written.  Everything goes into the buffer in whole blocks, and it is
// flushed when full, so there is always room for one.
unsigned char *header_slot(tar_writer *w)
{
	unsigned char *h = w->buf + w->used;
	memset(h, 0, BLOCK);
	return h;
}

void finish_header(tar_writer *w, unsigned char *h)
{
	memcpy(h + H_MAGIC, gnu_magic, sizeof(gnu_magic));
	memset(h + H_CHKSUM, ' ', 8);
	put_octal(h + H_CHKSUM, 6, header_sum(h) & 0777777);
	h[H_CHKSUM + 6] = '\0';
	w->used += BLOCK;
	if (w->used == WRITE_BUFFER)
		flush_writer(w);
}

void write_long_name_entry(tar_writer *w, char type, const char *name, bool is_dir)
{
	unsigned char *h = header_slot(w);
	strcpy((char *)h + H_NAME, "././@LongLink");
	memcpy(h + H_MODE, "0000000", 8);
	memcpy(h + H_UID, "0000000", 8);
	memcpy(h + H_GID, "0000000", 8);
	memcpy(h + H_MTIME, "00000000000", 12);
	size_t len = strlen(name);
	off_t size = (off_t)len + 1 + is_dir;
	store_number(h + H_SIZE, 12, size);
	h[H_TYPE] = (unsigned char)type;
	finish_header(w, h);
	put_bytes(w, name, len);
	put_bytes(w, is_dir ? "/" : "", is_dir ? 2 : 1);
	pad_to_block(w, size);
}

// Owner names as the system has them; an id without a name leaves the
// field empty.
void store_owner_names(unsigned char *h, uid_t uid, gid_t gid)
{
	static uid_t last_uid = (uid_t)-1;
	static gid_t last_gid = (gid_t)-1;
	static char user[32], group[32];
	if (uid != last_uid) {
		struct passwd *pw = getpwuid(uid);
		safe_strncpy(user, pw ? pw->pw_name : "", sizeof(user));
		last_uid = uid;
	}
	if (gid != last_gid) {
		struct group *gr = getgrgid(gid);
		safe_strncpy(group, gr ? gr->gr_name : "", sizeof(group));
		last_gid = gid;
	}
	memcpy(h + H_UNAME, user, strlen(user));
	memcpy(h + H_GNAME, group, strlen(group));
}

bool write_tar_header(tar_writer *w, const char *header_name, const char *path, const struct stat *sb)
{
	char type;
	const char *target = nullptr;
	heap_owner<> symlink_target;
	if (w->link) {
		type = '1';
		target = w->link->name.c_str();
	} else if (S_ISLNK(sb->st_mode)) {
		symlink_target.p = xmalloc_readlink_or_warn(path);
		if (!symlink_target.p)
			return false;
		type = '2';
		target = symlink_target.p;
	} else if (S_ISDIR(sb->st_mode)) {
		type = '5';
	} else if (S_ISCHR(sb->st_mode) || S_ISBLK(sb->st_mode)) {
		type = S_ISCHR(sb->st_mode) ? '3' : '4';
	} else if (S_ISFIFO(sb->st_mode)) {
		type = '6';
	} else if (S_ISREG(sb->st_mode)) {
		type = '0';
	} else {
		px_error_msg("%s: unknown file type", path);
		return false;
	}
	bool is_dir = type == '5';
	size_t name_len = strlen(header_name);
	// The long link and long name entries come first.
	if (target && strlen(target) >= NAME_SIZE)
		write_long_name_entry(w, 'K', target, false);
	if (name_len >= NAME_SIZE)
		write_long_name_entry(w, 'L', header_name, is_dir);

	unsigned char *h = header_slot(w);
	strncpy((char *)h + H_NAME, header_name, NAME_SIZE);
	if (is_dir && name_len < NAME_SIZE)
		h[H_NAME + name_len] = '/';
	store_number(h + H_MODE, 8, sb->st_mode & 07777);
	store_number(h + H_UID, 8, sb->st_uid);
	store_number(h + H_GID, 8, sb->st_gid);
	if (type == '0')
		store_number(h + H_SIZE, 12, sb->st_size);
	else
		memcpy(h + H_SIZE, "00000000000", 12);
	store_number(h + H_MTIME, 12, sb->st_mtime);
	store_owner_names(h, sb->st_uid, sb->st_gid);
	h[H_TYPE] = (unsigned char)type;
	if (target)
		strncpy((char *)h + H_LINKNAME, target, NAME_SIZE);
	if (type == '3' || type == '4') {
		store_number(h + H_DEVMAJOR, 8, px_major(sb->st_rdev));
		store_number(h + H_DEVMINOR, 8, px_minor(sb->st_rdev));
	}
	finish_header(w, h);

	if (w->verbose) {
		FILE *out = w->to_stdout ? stderr : stdout;
		fprintf(out, "%s%s\n", header_name, is_dir ? "/" : "");
	}
	return true;
}

// The file's data, exactly the size its header announced.
void write_file_data(tar_writer *w, const char *path, int fd, off_t size)
{
	off_t left = size;
	while (left) {
		size_t room = WRITE_BUFFER - w->used;
		size_t chunk = (off_t)room < left ? room : (size_t)left;
		ssize_t n = full_read(fd, w->buf + w->used, chunk);
		if (n < 0)
			px_perror_msg_and_die("%s", px_msg_read_error);
		if ((size_t)n != chunk)
			px_error_msg_and_die("%s: short read", path);
		w->used += chunk;
		left -= (off_t)chunk;
		if (w->used == WRITE_BUFFER)
			flush_writer(w);
	}
	pad_to_block(w, size);
}

bool write_tar_entry(const char *path, struct stat *sb, tar_writer *w)
{
	w->link = nullptr;
	if (sb->st_nlink > 1 && !S_ISDIR(sb->st_mode)) {
		for (const hard_link_record &r : w->links) {
			if (r.dev == sb->st_dev && r.ino == sb->st_ino) {
				w->link = &r;
				break;
			}
		}
		if (!w->link)
			w->links.push_back({sb->st_dev, sb->st_ino, path});
	}
	if (S_ISSOCK(sb->st_mode)) {
		px_error_msg("%s: socket ignored", path);
		return true;
	}
	if (sb->st_dev == w->archive_dev && sb->st_ino == w->archive_ino) {
		px_error_msg("%s: file is the archive; skipping", path);
		return true;
	}
	const char *header_name = path;
	if (*header_name == '/') {
		if (!w->warned_slash) {
			px_error_msg("removing leading '/' from member names");
			w->warned_slash = true;
		}
		while (*header_name == '/')
			header_name++;
	}
	if (!*header_name)
		return true;

	fd_owner file;
	if (S_ISREG(sb->st_mode) && !w->link) {
		file.fd = open_or_warn(path, O_RDONLY);
		if (file.fd < 0)
			return false;
	}
	bool ok = write_tar_header(w, header_name, path, sb);
	if (ok && file.fd >= 0)
		write_file_data(w, path, file.fd, sb->st_size);
	return ok;
}

int write_entry_cb(const char *path, struct stat *sb, void *data, int)
{
	tar_writer *w = (tar_writer *)data;
	if (!write_tar_entry(path, sb, w))
		w->failed = true;
	return 1;
}

// Runs "gzip -f" with its output on the archive; returns its pid and puts
// the descriptor to write the plain archive to in *fd.
pid_t start_gzip(int *fd)
{
	int data[2], status[2];
	xpipe(data);
	xpipe(status);
	signal(SIGPIPE, SIG_IGN);
	pid_t pid = vfork();
	if (pid < 0)
		px_perror_msg_and_die("vfork gzip");
	if (pid == 0) {
		dup2(data[0], STDIN_FILENO);
		dup2(*fd, STDOUT_FILENO);
		close(data[0]);
		close(data[1]);
		close(status[0]);
		fcntl(status[1], F_SETFD, FD_CLOEXEC);
		signal(SIGPIPE, SIG_DFL);
		execlp("gzip", "gzip", "-f", (char *)nullptr);
		// The status pipe closes unread on a successful exec; otherwise it
		// carries the reason (also where vfork is a plain fork).
		int err = errno;
		if (write(status[1], &err, sizeof(err))) {
		}
		_exit(255);
	}
	close(data[0]);
	close(status[1]);
	fd_owner report(status[0]);
	int exec_errno = 0;
	ssize_t n;
	while ((n = read(report.fd, &exec_errno, sizeof(exec_errno))) < 0 && (errno == EAGAIN || errno == EINTR))
		continue;
	if (n > 0) {
		errno = exec_errno;
		px_perror_msg_and_die("cannot exec %s", "gzip");
	}
	if (*fd != STDOUT_FILENO)
		close(*fd);
	*fd = data[1];
	return pid;
}

int write_tar_archive(int fd, bool verbose, bool follow_links, const llist *include, bool compress)
{
	tar_writer w{};
	w.verbose = verbose;
	w.to_stdout = fd == STDOUT_FILENO;
	struct stat sb;
	if (fstat(fd, &sb) < 0)
		px_perror_msg_and_die("cannot stat tar file");
	w.archive_dev = sb.st_dev;
	w.archive_ino = sb.st_ino;

	pid_t gzip_pid = compress ? start_gzip(&fd) : 0;
	fd_owner out(fd);
	heap_owner<unsigned char> buf{(unsigned char *)xmalloc(WRITE_BUFFER)};
	w.fd = fd;
	w.buf = buf.p;

	unsigned flags = WALK_RECURSE | (follow_links ? WALK_FOLLOW_LINKS : 0);
	for (; include; include = include->link)
		if (!recursive_action(include->data, flags, write_entry_cb, write_entry_cb, &w, 0))
			w.failed = true;
	put_zeros(&w, 2 * BLOCK);
	flush_writer(&w);
	// The compressor sees the end of its input here.
	out.close_ok();

	if (w.failed)
		px_error_msg("error exit delayed from previous errors");
	if (gzip_pid) {
		int status;
		pid_t r;
		while ((r = waitpid(gzip_pid, &status, 0)) < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			px_perror_msg("waitpid");
			w.failed = true;
		} else if (WIFSIGNALED(status) || WEXITSTATUS(status) != 0) {
			w.failed = true;
		}
	}
	return w.failed ? 1 : 0;
}

}  // namespace

int tar_main(int argc, char **argv)
{
	archive_state state;
	archive_state *st = &state;
	st->flags = KEEP_MTIME | MAKE_PARENT_DIRS | REPLACE_EXISTING;
	char *base_dir = nullptr;
	const char *tar_name = "-";
	int verbosity = 0;

	opt_complementary = "--:tt:vv:?:X::T::c:t:x:c--tx:t--cx:x--ct";
	uint32_t opt = getopt32(argc, argv, tar_options, &base_dir, &tar_name, &verbosity, &verbosity);

	if (verbosity == 1)
		st->action_header = header_list;
	else if (verbosity >= 2)
		st->action_header = header_verbose_list;
	if (opt & opt_bit(tar_options, 'x'))
		st->action_data = data_extract_all;
	if (opt & opt_bit(tar_options, 'O'))
		st->action_data = data_extract_to_stdout;
	if (opt & opt_bit(tar_options, 'k'))
		st->flags &= ~REPLACE_EXISTING;
	int (*get_header)(archive_state *) = (opt & opt_bit(tar_options, 'z')) ? get_header_tar_gz : get_header_tar;

	argv += optind;
	if (*argv && strcmp(*argv, "--") == 0)
		argv++;
	for (; *argv; argv++) {
		char *name = *argv;
		size_t len = strlen(name);
		if (len > 1 && name[len - 1] == '/')
			name[len - 1] = '\0';
		llist_add_to_end(&st->accept, name);
	}
	if (st->accept)
		st->filter = filter_accept_reject_list;

	bool create = opt & opt_bit(tar_options, 'c');
	if (create && !st->accept)
		px_error_msg_and_die("empty archive");

	int fd;
	if (strcmp(tar_name, "-") == 0) {
		fd = create ? STDOUT_FILENO : STDIN_FILENO;
		st->seek = seek_by_read;
	} else {
		fd = create ? xopen(tar_name, O_WRONLY | O_CREAT | O_TRUNC) : xopen(tar_name, O_RDONLY);
	}
	st->src_fd = fd;
	if (base_dir)
		xchdir(base_dir);

	if (create)
		return write_tar_archive(fd, verbosity > 0, opt & opt_bit(tar_options, 'h'), st->accept, opt & opt_bit(tar_options, 'z'));

	while (get_header(st) == 0)
		continue;
	finish_extraction(st);
	bool ok = finish_transformer(st);
	ok &= !st->failed;
	for (const llist *l = st->accept; l; l = l->link) {
		bool found = false;
		for (const llist *p = st->passed; p && !found; p = p->link)
			found = p->data == l->data;
		if (!found) {
			px_error_msg("%s: not found in archive", l->data);
			ok = false;
		}
	}
	fflush_stdout_and_exit(ok ? 0 : 1);
}
