// The partition-table reader and listing on an arbitrary disk image, with
// arbitrary geometry hints: every record is read through the bounded reader,
// and the chain of extended records must end.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "storage/fdisk_table.h"

namespace {

struct image {
	const uint8_t *data;
	size_t size;
	unsigned reads;
};

bool read_image(void *ctx, uint64_t sector, unsigned char *record)
{
	image *im = (image *)ctx;
	// The chain is bounded by its slots: more reads than that is a loop.
	if (++im->reads > FDISK_MAX_SLOTS)
		__builtin_trap();
	if (sector > im->size / FDISK_RECORD || (sector + 1) * FDISK_RECORD > im->size)
		return false;
	memcpy(record, im->data + sector * FDISK_RECORD, FDISK_RECORD);
	return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 8 || size > (1 << 20))
		return 0;
	// The first eight bytes choose the hints, the rest is the disk.
	fdisk_hints h = {};
	static const unsigned sizes[] = {0, 512, 1024, 2048, 4096};
	h.sector_size = sizes[data[0] % 5];
	h.asked_device = data[0] & 0x80;
	h.opt_heads = data[1] & 1 ? data[1] : 0;
	h.opt_sectors = data[2] & 1 ? data[2] % 64 : 0;
	h.opt_cylinders = data[3];
	h.kernel_heads = data[4];
	h.kernel_sectors = data[5];
	h.total = (uint64_t)data[6] << (data[7] % 48);
	h.sector_units = data[7] & 0x80;
	image im = {data + 8, size - 8, 0};
	static FILE *sink = fopen("/dev/null", "w");
	fdisk_list_disk(sink, "/dev/mmcblk0", h, read_image, &im);
	return 0;
}
