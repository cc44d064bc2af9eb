// gzip (RFC 1952) decompression with the program's own DEFLATE (RFC 1951)
// decoder, from one descriptor to another.
#pragma once

// The caller has read and compared the two magic bytes; this consumes the
// rest of the gzip header or dies ("short read", "unknown compression
// method %d").
void check_header_gzip_or_die(int fd);

// Decompresses the member whose header was just consumed, and every further
// member that follows it, writing the data to out_fd.  Returns 0 on success,
// -1 after a message on a write error or a CRC/length mismatch in a trailer;
// corrupt or truncated data dies.
int inflate_gunzip(int in_fd, int out_fd);
