// The DOS partition table as fdisk lists it: the master boot record, the
// chain of extended boot records, the geometry and the printed listing.
// Everything here works on 512-byte records handed in by a reader, so a
// crafted table can be fed from memory (the fuzz target does) and nothing
// in it can make the listing read past a record or follow a chain forever.
#pragma once

#include <cstdint>
#include <cstdio>

enum { FDISK_MAX_SLOTS = 60, FDISK_RECORD = 512 };

struct fdisk_entry {
	uint8_t boot, head, sector, cyl, type, end_head, end_sector, end_cyl;
	uint32_t start, size;
};

struct fdisk_slot {
	fdisk_entry part;     // the partition this slot lists
	fdisk_entry link;     // the link to the next extended record
	uint64_t offset;      // the record's sector (0 for the primaries)
};

// Reads the 512-byte record at a sector; false when it cannot be read.
typedef bool (*fdisk_reader)(void *ctx, uint64_t sector, unsigned char *record);

struct fdisk_geometry {
	unsigned sector_size;   // bytes
	unsigned heads, sectors;
	uint64_t cylinders;
	uint64_t total;         // 512-byte sectors
	unsigned units;         // sectors per display unit
	bool sector_units;      // -u
};

// What the kernel or the options say about a disk; 0 is unknown.
struct fdisk_hints {
	unsigned sector_size;   // the device's (or -b's) sector size
	unsigned opt_heads, opt_sectors, opt_cylinders;
	unsigned kernel_heads, kernel_sectors;
	uint64_t total;         // 512-byte sectors
	bool sector_units;
	bool asked_device;      // the sector size is the device's own answer
};

struct fdisk_table {
	fdisk_slot slot[FDISK_MAX_SLOTS];
	int used;               // slots filled: 4 primaries, then logical ones
	bool valid;             // the master boot record has its signature
	fdisk_geometry geo;
};

bool fdisk_is_extended(uint8_t type);
const char *fdisk_type_name(uint8_t type);
fdisk_entry fdisk_decode_entry(const unsigned char *p);

// Reads and lists one disk on out.  False when a record could not be read
// (nothing further is printed for the disk); the master boot record's
// failure prints nothing at all.
bool fdisk_list_disk(FILE *out, const char *device, const fdisk_hints &hints,
	fdisk_reader read, void *ctx);
