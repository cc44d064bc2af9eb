// Reading and printing DOS partition tables.  Sector numbers are 64-bit
// throughout: a record's start plus its base, or a start plus a size, passes
// 32 bits on large disks, and the target's long is 32 bits.
#include "storage/fdisk_table.h"

#include <cstdlib>
#include <cstring>

#include "lib/xfuncs.h"

namespace {

// Decodes DOS partition records that a caller-supplied callback reads, settles a geometry and
// prints the listing. fdisk_list_disk drives it: sector 0 fills slots 0 to 3, work_out_geometry
// fills geo from those slots and the hints, follow_extended appends one slot per extended record,
// and print_table walks the slots. The shared state is one zeroed fdisk_table beside a buffer of
// records with the same index. Geometry has to be settled before printing, which divides by its
// units.
const struct {
	uint8_t type;
	const char *name;
} type_names[] = {
	{0x00, "Empty"}, {0x01, "FAT12"}, {0x04, "FAT16 <32M"}, {0x05, "Extended"},
	{0x06, "FAT16"}, {0x07, "HPFS/NTFS"}, {0x0a, "OS/2 Boot Manager"},
	{0x0b, "Win95 FAT32"}, {0x0c, "Win95 FAT32 (LBA)"}, {0x0e, "Win95 FAT16 (LBA)"},
	{0x0f, "Win95 Ext'd (LBA)"}, {0x11, "Hidden FAT12"}, {0x12, "Compaq diagnostics"},
	{0x14, "Hidden FAT16 <32M"}, {0x16, "Hidden FAT16"}, {0x17, "Hidden HPFS/NTFS"},
	{0x1b, "Hidden Win95 FAT32"}, {0x1c, "Hidden W95 FAT32 (LBA)"},
	{0x1e, "Hidden W95 FAT16 (LBA)"}, {0x3c, "Part.Magic recovery"},
	{0x41, "PPC PReP Boot"}, {0x42, "SFS"}, {0x63, "GNU HURD or SysV"},
	{0x80, "Old Minix"}, {0x81, "Minix / old Linux"}, {0x82, "Linux swap"},
	{0x83, "Linux"}, {0x84, "OS/2 hidden C: drive"}, {0x85, "Linux extended"},
	{0x86, "NTFS volume set"}, {0x87, "NTFS volume set"}, {0x8e, "Linux LVM"},
	{0x9f, "BSD/OS"}, {0xa0, "Thinkpad hibernation"}, {0xa5, "FreeBSD"},
	{0xa6, "OpenBSD"}, {0xa8, "Darwin UFS"}, {0xa9, "NetBSD"}, {0xab, "Darwin boot"},
	{0xb7, "BSDI fs"}, {0xb8, "BSDI swap"}, {0xbe, "Solaris boot"}, {0xeb, "BeOS fs"},
	{0xee, "EFI GPT"}, {0xef, "EFI (FAT-12/16/32)"}, {0xf0, "Linux/PA-RISC boot"},
	{0xf2, "DOS secondary"}, {0xfd, "Linux raid autodetect"},
};

// Built byte by byte, so neither alignment nor host byte order matters. The casts come before the
// shifts because p[3] << 24 as an int could reach the sign bit. Bytes 00 08 00 00 give 2048.
uint32_t le32(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool signed_record(const unsigned char *rec)
{
	return rec[510] == 0x55 && rec[511] == 0xaa;
}

// n runs from 0 to 3: entry 3 covers bytes 494 to 509 and ends just before the signature at 510.
const unsigned char *entry_at(const unsigned char *rec, int n)
{
	return rec + 446 + 16 * n;
}

// Looks at more than the type: an entry of type 0 with a leftover start or size is not empty and
// still gets a row.
bool entry_is_empty(const fdisk_entry &e)
{
	return !e.boot && !e.head && !e.sector && !e.cyl && !e.type && !e.end_head &&
		!e.end_sector && !e.end_cyl && !e.start && !e.size;
}

// Heads and sectors that every used primary entry agrees on, or 0 when
// they disagree or the record is not a table.  An end sector of 0 would
// make a geometry of no sectors, the divisor of every cylinder figure:
// it counts as no answer, so the kernel's or the default value is used.
void table_geometry(const fdisk_table &t, unsigned *heads, unsigned *sectors)
{
	*heads = *sectors = 0;
	if (!t.valid)
		return;
	unsigned h = 0, s = 0;
	for (int i = 0; i < 4; i++) {
		const fdisk_entry &e = t.slot[i].part;
		if (!e.type)
			continue;
		// Heads are stored from 0, so an end head of 254 means 255 heads. The top two bits of the
		// sector byte belong to the cylinder and are masked off.
		unsigned eh = e.end_head + 1u, es = e.end_sector & 63u;
		// h is 0 only before the first used entry, since eh is at least 1.
		if (!h) {
			h = eh;
			s = es;
		} else if (h != eh || s != es) {
			return;
		}
	}
	if (s) {
		*heads = h;
		*sectors = s;
	}
}

// Needs the primary slots decoded. For heads and sectors an option wins, then the table, then the
// kernel, then the default.
void work_out_geometry(fdisk_table &t, const fdisk_hints &hints)
{
	fdisk_geometry &g = t.geo;
	g.sector_size = hints.sector_size ? hints.sector_size : 512;
	unsigned table_heads, table_sectors;
	table_geometry(t, &table_heads, &table_sectors);
	g.heads = hints.opt_heads ? hints.opt_heads
		: table_heads ? table_heads
		: hints.kernel_heads ? hints.kernel_heads : 255;
	g.sectors = hints.opt_sectors ? hints.opt_sectors
		: table_sectors ? table_sectors
		: hints.kernel_sectors ? hints.kernel_sectors : 63;
	g.total = hints.total;
	// Counted in 512-byte sectors, as total is: 255 heads and 63 sectors make 16065 at a sector
	// size of 512, and four times that at 2048.
	uint64_t per_cylinder = (uint64_t)(g.sector_size / 512) * g.heads * g.sectors;
	g.cylinders = per_cylinder ? g.total / per_cylinder : 0;
	// The -C value counts only when the disk's size yields no whole cylinder.
	if (!g.cylinders)
		g.cylinders = hints.opt_cylinders;
	g.sector_units = hints.sector_units;
	// Must not be 0, because print_table divides by it.
	g.units = g.sector_units ? 1 : (g.heads && g.sectors ? g.heads * g.sectors : 1);
}

void print_summary(FILE *out, const char *device, const fdisk_geometry &g)
{
	unsigned long long bytes = (unsigned long long)g.total * 512;
	long long mb = (long long)(bytes / 1000000);
	// Decimal units, cut rather than rounded: 12390 MB prints as 12.3 GB.
	if (mb < 10000)
		fprintf(out, "\nDisk %s: %lld MB, %llu bytes\n", device, mb, bytes);
	else
		fprintf(out, "\nDisk %s: %lld.%lld GB, %llu bytes\n", device, mb / 1000,
			(mb / 100) % 10, bytes);
	fprintf(out, "%u heads, %u sectors/track, %llu cylinders", g.heads, g.sectors,
		(unsigned long long)g.cylinders);
	if (g.units == 1)
		fprintf(out, ", total %llu sectors",
			(unsigned long long)(g.total / (g.sector_size / 512 ? g.sector_size / 512 : 1)));
	fprintf(out, "\nUnits = %s of %u * %u = %llu bytes\n\n",
		g.sector_units ? "sectors" : "cylinders", g.units, g.sector_size,
		(unsigned long long)g.units * g.sector_size);
}

// The chain of extended records below primary slot n.
bool follow_extended(FILE *out, fdisk_table &t, int n, fdisk_reader read, void *ctx,
	unsigned char *records)
{
	// A start of 0 would lead back to the master boot record. Returning true keeps the rest of the
	// table listed.
	if (t.slot[n].part.start == 0) {
		fprintf(out, "Bad offset in primary extended partition\n");
		return true;
	}
	const fdisk_entry *link = &t.slot[n].part;
	// Links are relative to the first extended record, not to the one before. With the primary at
	// 1000, links of 500 and then 900 lead to sectors 1500 and 1900.
	uint64_t base = 0;
	bool first = true;
	// The slot limit also ends a chain that loops back on itself.
	while (fdisk_is_extended(link->type) && t.used < FDISK_MAX_SLOTS) {
		uint64_t sector = base + link->start;
		unsigned char *rec = records + (size_t)t.used * FDISK_RECORD;
		if (!read(ctx, sector, rec))
			return false;
		if (first) {
			base = sector;
			first = false;
		}
		int num = t.used;
		fdisk_slot &s = t.slot[num];
		t.used++;
		// A logical partition's start is relative to its own record; print_table adds this offset.
		s.offset = sector;
		if (!signed_record(rec))
			fprintf(out,
				"Warning: invalid flag 0x%02x,0x%02x of partition table %d will be corrected by w(rite)\n",
				rec[510], rec[511], num + 1);
		// The first data entry and the first link of nonzero size are taken, whatever their
		// positions; others only draw a warning.
		int part_at = -1, link_at = -1;
		for (int i = 0; i < 4; i++) {
			fdisk_entry e = fdisk_decode_entry(entry_at(rec, i));
			if (!e.size)
				continue;
			if (fdisk_is_extended(e.type)) {
				if (link_at < 0)
					link_at = i;
				else
					fprintf(out, "Warning: extra link pointer in partition table %d\n", num + 1);
			} else if (e.type) {
				if (part_at < 0)
					part_at = i;
				else
					fprintf(out, "Warning: ignoring extra data in partition table %d\n", num + 1);
			}
		}
		// With nothing found, the index falls back to 0 or 1, whichever the other does not hold. A
		// record with only a link in entry 0 takes its part from entry 1.
		if (part_at < 0)
			part_at = link_at == 0 ? 1 : 0;
		if (link_at < 0)
			link_at = part_at == 0 ? 1 : 0;
		s.part = fdisk_decode_entry(entry_at(rec, part_at));
		s.link = fdisk_decode_entry(entry_at(rec, link_at));
		link = &s.link;
	}
	// With all slots used, the last link is cleared so that it names no record beyond the table.
	if (t.used == FDISK_MAX_SLOTS)
		t.slot[t.used - 1].link = fdisk_entry{};
	return true;
}

void print_chs_check(FILE *out, const fdisk_table &t, int i, uint64_t start, uint64_t end)
{
	const fdisk_geometry &g = t.geo;
	const fdisk_entry &e = t.slot[i].part;
	uint64_t per_cyl = (uint64_t)g.heads * g.sectors;
	if (!per_cyl)
		return;
	// Stored cylinders have 10 bits, so on larger disks the addresses could not be expected to
	// match.
	if (g.cylinders <= 1024) {
		struct chs { unsigned c, h, s; };
		// Cylinders and heads count from 0, sectors from 1. With 255 heads and 63 sectors, sector
		// 2048 is (0, 32, 33).
		auto logical = [&](uint64_t n) {
			uint64_t rest = n % per_cyl;
			return chs{(unsigned)(n / per_cyl), (unsigned)(rest / g.sectors),
				(unsigned)(rest % g.sectors + 1)};
		};
		// Bits 6 and 7 of the sector byte become bits 8 and 9 of the cylinder: cyl 0xff with
		// sector 0xc1 is cylinder 1023, sector 1.
		auto stored = [](uint8_t cyl, uint8_t head, uint8_t sector) {
			return chs{cyl + ((sector & 0xc0u) << 2), head, sector & 63u};
		};
		chs lb = logical(start), le = logical(end);
		chs pb = stored(e.cyl, e.head, e.sector), pe = stored(e.end_cyl, e.end_head, e.end_sector);
		if (lb.c != pb.c || lb.h != pb.h || lb.s != pb.s) {
			fprintf(out, "Partition %d has different physical/logical beginnings (non-Linux?):\n", i + 1);
			fprintf(out, "     phys=(%u, %u, %u) ", pb.c, pb.h, pb.s);
			fprintf(out, "logical=(%u, %u, %u)\n", lb.c, lb.h, lb.s);
		}
		if (le.c != pe.c || le.h != pe.h || le.s != pe.s) {
			fprintf(out, "Partition %d has different physical/logical endings:\n", i + 1);
			fprintf(out, "     phys=(%u, %u, %u) ", pe.c, pe.h, pe.s);
			fprintf(out, "logical=(%u, %u, %u)\n", le.c, le.h, le.s);
		}
	}
	if (e.end_head + 1u != g.heads || (e.end_sector & 63u) != g.sectors)
		fprintf(out, "Partition %i does not end on cylinder boundary\n", i + 1);
}

void print_table(FILE *out, const char *device, const fdisk_table &t)
{
	const fdisk_geometry &g = t.geo;
	print_summary(out, device, g);
	size_t len = strlen(device);
	bool ends_in_digit = len && device[len - 1] >= '0' && device[len - 1] <= '9';
	// Leaves room for the "p" that goes between a trailing digit and the partition number.
	int w = (int)len + ends_in_digit;
	if (w < 5)
		w = 5;
	fprintf(out, "%*s Boot      Start         End      Blocks  Id System\n", w + 1, "Device");

	// A device name of any length: the row's name is built on the heap.
	char *base = xstrdup(device);
	// A whole disk called "disc" has partitions called "part". Both words have four letters, so
	// the string's length stays.
	if (!ends_in_digit && len >= 4 && strcmp(base + len - 4, "disc") == 0)
		memcpy(base + len - 4, "part", 4);
	const char *p = ends_in_digit ? "p" : "";
	int name_width = w - (int)ends_in_digit;

	bool out_of_order = false;
	// Primaries and logical partitions are ordered apart, since logical ones lie inside a primary
	// extended partition and would otherwise look misplaced.
	uint64_t last_start[2] = {0, 0};
	bool have_last[2] = {false, false};
	for (int i = 0; i < t.used; i++) {
		const fdisk_entry &e = t.slot[i].part;
		if (entry_is_empty(e))
			continue;
		uint64_t start = t.slot[i].offset + e.start;
		// With a size of 0, subtracting 1 would put the end before the start.
		uint64_t end = e.size ? start + e.size - 1 : start;
		int group = i < 4 ? 0 : 1;
		if (have_last[group] && start < last_start[group])
			out_of_order = true;
		last_start[group] = start;
		have_last[group] = true;

		char *name = xasprintf("%*.*s%s%-2u", name_width, name_width, base, p, (unsigned)i + 1);
		uint64_t shown_start = start, shown_end = end;
		// Cylinders are shown from 1: at 16065 sectors per unit, start 2048 shows as 1 and start
		// 16065 as 2.
		if (!g.sector_units) {
			shown_start = start / g.units + 1;
			shown_end = end / g.units + 1;
		}
		uint64_t blocks = (uint64_t)e.size * g.sector_size / 1024;
		// A block is 1024 bytes, so 2049 sectors of 512 bytes print as 1024+, the plus marking the
		// lost half.
		bool odd = g.sector_size == 512 && (e.size & 1);
		char mark = e.boot == 0 ? ' ' : e.boot == 0x80 ? '*' : '?';
		fprintf(out, "%s  %c %11llu %11llu %11llu%c %2x %s\n", name, mark,
			(unsigned long long)shown_start, (unsigned long long)shown_end,
			(unsigned long long)blocks, odd ? '+' : ' ', e.type, fdisk_type_name(e.type));
		free(name);
		if (i < 4)
			print_chs_check(out, t, i, start, end);
	}
	free(base);
	if (out_of_order)
		fprintf(out, "\nPartition table entries are not in disk order\n");
}

}  // namespace

bool fdisk_is_extended(uint8_t type)
{
	return type == 0x05 || type == 0x0f || type == 0x85;
}

// Falls back to a fixed text, so the result can go straight to a %s.
const char *fdisk_type_name(uint8_t type)
{
	for (const auto &row : type_names)
		if (row.type == type)
			return row.name;
	return "Unknown";
}

// Needs 16 readable bytes. The sector and cylinder bytes stay packed as on disk; callers mask
// them.
fdisk_entry fdisk_decode_entry(const unsigned char *p)
{
	fdisk_entry e;
	e.boot = p[0];
	e.head = p[1];
	e.sector = p[2];
	e.cyl = p[3];
	e.type = p[4];
	e.end_head = p[5];
	e.end_sector = p[6];
	e.end_cyl = p[7];
	e.start = le32(p + 8);
	e.size = le32(p + 12);
	return e;
}

bool fdisk_list_disk(FILE *out, const char *device, const fdisk_hints &hints,
	fdisk_reader read, void *ctx)
{
	// One record buffer per slot, as the chain keeps each record it read.
	unsigned char *records = (unsigned char *)xzalloc((size_t)FDISK_MAX_SLOTS * FDISK_RECORD);
	// Zeroing matters: the primaries' offset stays 0, which makes their starts absolute.
	fdisk_table *t = (fdisk_table *)xzalloc(sizeof *t);
	bool ok = read(ctx, 0, records);
	if (!ok)
		goto done;
	t->used = 4;
	t->valid = signed_record(records);
	for (int i = 0; i < 4; i++)
		t->slot[i].part = fdisk_decode_entry(entry_at(records, i));
	work_out_geometry(*t, hints);
	// Only for a size the device reported; one given with -b is no news to the user.
	if (hints.asked_device && hints.sector_size != 512)
		fprintf(out, "Note: sector size is %u (not %d)\n", hints.sector_size, 512);
	if (!t->valid) {
		print_summary(out, device, t->geo);
		fprintf(out, "Disk %s doesn't contain a valid partition table\n", device);
		goto done;
	}
	// Only a notice: the table is still followed and printed.
	if (!t->geo.heads || !t->geo.sectors || !t->geo.cylinders) {
		fprintf(out, "Unknown value(s) for:");
		if (!t->geo.heads)
			fprintf(out, " heads");
		if (!t->geo.sectors)
			fprintf(out, " sectors");
		if (!t->geo.cylinders)
			fprintf(out, " cylinders");
		fprintf(out, "\n");
	}
	{
		// The inner block keeps this initialised variable out of scope at done, as C++ forbids a
		// goto past it otherwise.
		bool followed = false;
		for (int i = 0; i < 4 && ok; i++) {
			if (!fdisk_is_extended(t->slot[i].part.type))
				continue;
			if (followed) {
				fprintf(out, "Ignoring extra extended partition %d\n", i + 1);
				continue;
			}
			followed = true;
			ok = follow_extended(out, *t, i, read, ctx, records);
		}
	}
	// A chain that broke off on a failed read prints no table, not a partial one.
	if (ok)
		print_table(out, device, *t);
done:
	free(t);
	free(records);
	return ok;
}
