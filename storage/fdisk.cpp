// fdisk: lists the DOS partition tables of the named disks, or of every
// whole disk the kernel knows.  It only reads: devices are opened read-only.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "core/applets.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/xfuncs.h"
#include "storage/fdisk_table.h"

namespace {

constexpr const char fdisk_options[] = "b:C:H:lS:u";

struct disk_reader {
	int fd;
	unsigned sector_size;
	const char *device;
	bool user_named;    // errors end the applet instead of skipping the disk
};

bool read_record(void *ctx, uint64_t sector, unsigned char *record)
{
	const disk_reader *d = (const disk_reader *)ctx;
	off_t where = (off_t)(sector * d->sector_size);
	if ((uint64_t)where / d->sector_size != sector || lseek(d->fd, where, SEEK_SET) != where) {
		if (d->user_named)
			px_perror_msg_and_die("cannot seek on %s", d->device);
		return false;
	}
	ssize_t n = full_read(d->fd, record, FDISK_RECORD);
	if (n != FDISK_RECORD) {
		if (d->user_named)
			px_error_msg_and_die("cannot read from %s", d->device);
		return false;
	}
	return true;
}

// IDE CD-ROM and tape drives have no table to list.
bool skip_ide_device(const char *device)
{
	if (strncmp(device, "/dev/hd", 7) != 0)
		return false;
	char path[64];
	snprintf(path, sizeof path, "/proc/ide/%.32s/media", device + 5);
	char line[32] = "";
	if (FILE *f = fopen(path, "r")) {
		file_owner own(f);
		if (!fgets(line, sizeof line, f))
			line[0] = 0;
		return strncmp(line, "cdrom", 5) == 0 || strncmp(line, "tape", 4) == 0;
	}
	struct stat st;
	return stat(device, &st) == 0 && !(st.st_mode & 0222);
}

// False when a disk the user named could not be opened.
bool list_disk(const char *device, const fdisk_hints &opts, bool user_named)
{
	if (skip_ide_device(device))
		return true;
	fd_owner fd(open(device, O_RDONLY));
	if (fd.fd < 0) {
		if (errno == EACCES)
			printf("Cannot open %s\n", device);
		else if (user_named)
			// A disk the user named and that is not there is worth a word:
			// silence would read as "no partitions".
			px_perror_msg("cannot open %s", device);
		return !user_named;
	}
	fdisk_hints h = opts;
	if (!h.sector_size) {
		int ssz = 0;
		if (ioctl(fd.fd, BLKSSZGET, &ssz) == 0 && ssz > 0) {
			h.sector_size = (unsigned)ssz;
			h.asked_device = true;
		}
	}
	struct hd_geometry geo;
	if (ioctl(fd.fd, HDIO_GETGEO, &geo) == 0) {
		h.kernel_heads = geo.heads;
		h.kernel_sectors = geo.sectors;
	}
	uint64_t bytes = 0;
	unsigned long sectors = 0;
	if (ioctl(fd.fd, BLKGETSIZE64, &bytes) == 0)
		h.total = bytes / 512;
	else if (ioctl(fd.fd, BLKGETSIZE, &sectors) == 0)
		h.total = sectors;
	disk_reader d = {fd.fd, h.sector_size ? h.sector_size : 512, device, user_named};
	fdisk_list_disk(stdout, device, h, read_record, &d);
	return true;
}

// Every whole disk in /proc/partitions: names that do not end in a digit.
void list_known_disks(const fdisk_hints &opts)
{
	FILE *f = fopen_or_warn("/proc/partitions", "r");
	if (!f)
		return;
	file_owner own(f);
	char line[256];
	while (fgets(line, sizeof line, f)) {
		int major, minor, blocks;
		char name[128];
		if (sscanf(line, " %d %d %d %127[^\n ]", &major, &minor, &blocks, name) != 4)
			continue;
		size_t len = strlen(name);
		if (name[len - 1] >= '0' && name[len - 1] <= '9')
			continue;
		static const char *const dirs[] = {"/dev/", "/dev/usb/"};
		for (const char *dir : dirs) {
			char *device = xasprintf("%s%s", dir, name);
			list_disk(device, opts, false);
			free(device);
		}
	}
}

}  // namespace

int fdisk_main(int argc, char **argv)
{
	char *ssz_text = nullptr, *cyl_text = nullptr, *heads_text = nullptr, *sect_text = nullptr;
	uint32_t opts = getopt32(argc, argv, fdisk_options, &ssz_text, &cyl_text, &heads_text,
		&sect_text);
	argv += optind;
	argc -= optind;

	fdisk_hints h = {};
	if (opts & opt_bit(fdisk_options, 'b')) {
		int ssz = xatoi_u(ssz_text);
		if (ssz != 512 && ssz != 1024 && ssz != 2048)
			px_show_usage();
		h.sector_size = (unsigned)ssz;
		if (argc != 1)
			printf("Warning: the -b (set sector size) option should be used with one specified device\n");
	}
	if (opts & opt_bit(fdisk_options, 'C'))
		h.opt_cylinders = (unsigned)xatoi_u(cyl_text);
	if (opts & opt_bit(fdisk_options, 'H')) {
		int heads = xatoi_u(heads_text);
		if (heads >= 1 && heads <= 255)
			h.opt_heads = (unsigned)heads;
	}
	if (opts & opt_bit(fdisk_options, 'S')) {
		int sectors = xatoi_u(sect_text);
		if (sectors >= 1 && sectors <= 63)
			h.opt_sectors = (unsigned)sectors;
	}
	h.sector_units = opts & opt_bit(fdisk_options, 'u');

	int status = 0;
	if (argc > 0)
		for (; *argv; argv++)
			status |= !list_disk(*argv, h, true);
	else
		list_known_disks(h);
	fflush_stdout_and_exit(status);
}
