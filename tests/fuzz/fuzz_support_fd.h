// Support for fuzz targets that read from a descriptor.
#pragma once

#include <sys/mman.h>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

// A memory file holding the input, positioned at its start; -1 on failure.
inline int px_fuzz_memfd(const uint8_t *data, size_t size)
{
	int fd = memfd_create("fuzz", 0);
	if (fd < 0)
		return -1;
	size_t done = 0;
	while (done < size) {
		ssize_t n = write(fd, data + done, size - done);
		if (n <= 0) {
			close(fd);
			return -1;
		}
		done += (size_t)n;
	}
	lseek(fd, 0, SEEK_SET);
	return fd;
}
