// Checked wrappers, I/O loops, line reading, string lists and small helpers.
#include "lib/xfuncs.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

char px_common_bufsiz1[4097];
void *ptr_to_globals;

// Files, descriptors and sockets.

int xopen3(const char *path, int flags, int mode)
{
	int fd = open(path, flags, mode);
	if (fd < 0)
		px_perror_msg_and_die("can't open '%s'", path);
	return fd;
}

int xopen(const char *path, int flags)
{
	return xopen3(path, flags, 0666);
}

int open3_or_warn(const char *path, int flags, int mode)
{
	int fd = open(path, flags, mode);
	if (fd < 0)
		px_perror_msg("can't open '%s'", path);
	return fd;
}

int open_or_warn(const char *path, int flags)
{
	return open3_or_warn(path, flags, 0666);
}

FILE *xfopen(const char *path, const char *mode)
{
	FILE *f = fopen(path, mode);
	if (!f)
		px_perror_msg_and_die("can't open '%s'", path);
	return f;
}

FILE *fopen_or_warn(const char *path, const char *mode)
{
	FILE *f = fopen(path, mode);
	if (!f) {
		px_perror_msg("%s", path);
		// Already reported: callers that look at errno must not report it twice.
		errno = 0;
	}
	return f;
}

DIR *xopendir(const char *path)
{
	DIR *dp = opendir(path);
	if (!dp)
		px_perror_msg_and_die("can't open '%s'", path);
	return dp;
}

DIR *warn_opendir(const char *path)
{
	DIR *dp = opendir(path);
	if (!dp)
		px_perror_msg("can't open '%s'", path);
	return dp;
}

void xstat(const char *path, struct stat *st)
{
	if (stat(path, st))
		px_perror_msg_and_die("can't stat '%s'", path);
}

void xchdir(const char *path)
{
	if (chdir(path))
		px_perror_msg_and_die("chdir(%s)", path);
}

void xpipe(int fds[2])
{
	if (pipe(fds))
		px_perror_msg_and_die("can't create pipe");
}

off_t xlseek(int fd, off_t offset, int whence)
{
	off_t off = lseek(fd, offset, whence);
	if (off == (off_t)-1) {
		if (whence == SEEK_SET)
			px_perror_msg_and_die("lseek(%llu)", (unsigned long long)offset);
		px_perror_msg_and_die("lseek");
	}
	return off;
}

void xwrite(int fd, const void *buf, size_t len)
{
	if (len && full_write(fd, buf, len) != (ssize_t)len)
		px_error_msg_and_die("short write");
}

void xread(int fd, void *buf, size_t len)
{
	if (len && full_read(fd, buf, len) != (ssize_t)len)
		px_error_msg_and_die("short read");
}

unsigned char xread_char(int fd)
{
	unsigned char c;
	xread(fd, &c, 1);
	return c;
}

int xsocket(int family, int type, int protocol)
{
	int fd = socket(family, type, protocol);
	if (fd < 0)
		px_perror_msg_and_die("socket");
	return fd;
}

void xbind(int fd, const struct sockaddr *addr, socklen_t len)
{
	if (bind(fd, addr, len))
		px_perror_msg_and_die("bind");
}

ssize_t xsendto(int fd, const void *buf, size_t len, const struct sockaddr *to, socklen_t tolen)
{
	ssize_t n = sendto(fd, buf, len, 0, to, tolen);
	if (n < 0)
		px_perror_msg_and_die("sendto");
	return n;
}

int ndelay_on(int fd)
{
	return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

char *regcomp_or_errmsg(regex_t *re, const char *pattern, int flags)
{
	int ret = regcomp(re, pattern, flags);
	if (ret == 0)
		return nullptr;
	size_t len = regerror(ret, re, nullptr, 0);
	char *msg = (char *)xmalloc(len);
	regerror(ret, re, msg, len);
	return msg;
}

void xregcomp(regex_t *re, const char *pattern, int flags)
{
	char *msg = regcomp_or_errmsg(re, pattern, flags);
	if (msg)
		px_error_msg_and_die("xregcomp: %s", msg);
}

int xprint_and_close_file(FILE *file)
{
	fflush(stdout);
	if (px_copyfd_eof(fileno(file), STDOUT_FILENO) == -1)
		xfunc_die();
	return fclose(file);
}

// Read and write loops.

ssize_t safe_read(int fd, void *buf, size_t size)
{
	ssize_t n;
	do
		n = read(fd, buf, size);
	while (n < 0 && errno == EINTR);
	return n;
}

ssize_t safe_write(int fd, const void *buf, size_t len)
{
	ssize_t n;
	do
		n = write(fd, buf, len);
	while (n < 0 && errno == EINTR);
	return n;
}

ssize_t full_read(int fd, void *buf, size_t size)
{
	char *p = (char *)buf;
	ssize_t total = 0;
	while (size) {
		ssize_t n = safe_read(fd, p, size);
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		p += n;
		size -= (size_t)n;
		total += n;
	}
	return total;
}

ssize_t full_write(int fd, const void *buf, size_t len)
{
	const char *p = (const char *)buf;
	ssize_t total = 0;
	while (len) {
		ssize_t n = safe_write(fd, p, len);
		if (n < 0)
			return -1;
		if (n == 0) {
			// No progress and no error: give up rather than spin.
			errno = EIO;
			return -1;
		}
		p += n;
		len -= (size_t)n;
		total += n;
	}
	return total;
}

ssize_t read_close(int fd, void *buf, size_t size)
{
	ssize_t n = full_read(fd, buf, size);
	int saved = errno;
	close(fd);
	errno = saved;
	return n;
}

ssize_t open_read_close(const char *path, void *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	return read_close(fd, buf, size);
}

ssize_t read_small_file(const char *path, char buf[1024])
{
	ssize_t n = open_read_close(path, buf, 1023);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

char *reads(int fd, char *buf, size_t size)
{
	if (size <= 1)
		return nullptr;
	ssize_t n = full_read(fd, buf, size - 1);
	if (n <= 0)
		return nullptr;
	buf[n] = '\0';
	char *nl = (char *)memchr(buf, '\n', (size_t)n);
	if (nl) {
		*nl++ = '\0';
		// Give back what follows the line so that the next read starts there.
		if (lseek(fd, -(off_t)(n - (nl - buf)), SEEK_CUR) == (off_t)-1)
			return nullptr;
	}
	return buf;
}

// Regular files only: the size comes from seeking to the end.
char *xmalloc_open_read_close(const char *path, size_t *sizep)
{
	uint64_t limit = sizep ? *sizep : 2147483647u;
	int fd = xopen(path, O_RDONLY);
	off_t size = xlseek(fd, 0, SEEK_END);
	xlseek(fd, 0, SEEK_SET);
	// Room for a file that grows while we read it; checked in 64 bits so
	// that the buffer size cannot wrap on a 32-bit target.
	if ((uint64_t)size + 256 > limit || (uint64_t)size + 257 > SIZE_MAX)
		px_error_msg_and_die("file '%s' is too big", path);
	size_t want = (size_t)size + 256;
	char *buf = (char *)xmalloc(want + 1);
	ssize_t n = read_close(fd, buf, want);
	if (n < 0)
		px_perror_msg_and_die("'%s'", path);
	buf = (char *)xrealloc(buf, (size_t)n + 1);
	buf[n] = '\0';
	if (sizep)
		*sizep = (size_t)n;
	return buf;
}

// One buffer for the whole process: no applet copies from two places at
// once, none copies from a signal handler, and an untouched buffer in the
// zero-filled data costs no memory.  A 64 KiB stack frame would be too much
// for a small device, and 4 KiB reads cost several times as many calls.
static char copy_buf[64 * 1024];

// Kernel calls that the running kernel lacks (ENOSYS) are not tried again.
static bool no_copy_range, no_sendfile;

// Copies inside the kernel, without passing the data through user memory:
// copy_file_range between regular files, sendfile from a regular file to
// anything else.  Returns the bytes copied, which may be fewer than asked
// (0 included): any refusal or failure leaves the rest to the read/write
// loop, which then reports a real error in its own words, and a 0 is never
// taken for the end of the file (some kernels answer 0 for files whose size
// they do not know).  Small copies go straight to that loop, where one read
// and one write beat the set-up.
static off_t kernel_copy(int from, int to, off_t size)
{
	const off_t chunk = 16 * 1024 * 1024;
	struct stat st;
	if (size && size <= (off_t)sizeof copy_buf)
		return 0;
	if (fstat(from, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size <= (off_t)sizeof copy_buf)
		return 0;
	off_t done = 0;
	bool use_copy_range = !no_copy_range;
	for (;;) {
		off_t want = size && size - done < chunk ? size - done : chunk;
		ssize_t n;
		if (use_copy_range)
			n = copy_file_range(from, nullptr, to, nullptr, (size_t)want, 0);
		else if (!no_sendfile)
			n = sendfile(to, from, nullptr, (size_t)want);
		else
			return done;
		if (n > 0) {
			done += n;
			if (done == size)
				return done;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == ENOSYS)
			(use_copy_range ? no_copy_range : no_sendfile) = true;
		// A refused copy_file_range (another file system, a device, a pipe)
		// may still be a good sendfile; anything after that is the loop's.
		if (!use_copy_range || done || n == 0)
			return done;
		use_copy_range = false;
	}
}

// Size 0 means: until end of file.
static off_t copyfd(int from, int to, off_t size)
{
	if (from < 0)
		return -1;
	off_t total = 0;
	if (to >= 0) {
		total = kernel_copy(from, to, size);
		if (size) {
			size -= total;
			if (!size)
				return total;
		}
	}
	for (;;) {
		size_t want = sizeof copy_buf;
		if (size && size < (off_t)want)
			want = (size_t)size;
		ssize_t n = safe_read(from, copy_buf, want);
		if (n == 0)
			return total;
		if (n < 0) {
			px_perror_msg("%s", px_msg_read_error);
			return -1;
		}
		if (to >= 0 && full_write(to, copy_buf, (size_t)n) != n) {
			px_perror_msg("%s", px_msg_write_error);
			return -1;
		}
		total += n;
		if (size) {
			size -= n;
			if (!size)
				return total;
		}
	}
}

off_t px_copyfd_eof(int from, int to)
{
	return copyfd(from, to, 0);
}

off_t px_copyfd_size(int from, int to, off_t size)
{
	if (size <= 0)
		return 0;
	return copyfd(from, to, size);
}

void px_copyfd_exact_size(int from, int to, off_t size)
{
	off_t n = px_copyfd_size(from, to, size);
	if (n == -1)
		xfunc_die();
	if (n != size)
		px_error_msg_and_die("short read");
}

// Lines.

char *px_get_chunk_from_file(FILE *file, int *end)
{
	char *buf = nullptr;
	int len = 0, cap = 0, ch;
	while ((ch = getc(file)) != EOF) {
		if (len + 1 >= cap) {
			cap += 80;
			buf = (char *)xrealloc(buf, (size_t)cap);
		}
		buf[len++] = (char)ch;
		if (ch == '\0' || (end && ch == '\n'))
			break;
	}
	if (end)
		*end = len;
	if (!buf)
		return nullptr;
	buf[len] = '\0';
	return (char *)xrealloc(buf, (size_t)len + 1);
}

char *xmalloc_getline(FILE *file)
{
	int len;
	char *line = px_get_chunk_from_file(file, &len);
	if (line && len > 0 && line[len - 1] == '\n')
		line[len - 1] = '\0';
	return line;
}

// Lists.

void llist_add_to(llist **list, void *data)
{
	llist *node = (llist *)xmalloc(sizeof *node);
	node->data = (char *)data;
	node->link = *list;
	*list = node;
}

void llist_add_to_end(llist **list, void *data)
{
	llist *node = (llist *)xmalloc(sizeof *node);
	node->data = (char *)data;
	node->link = nullptr;
	while (*list)
		list = &(*list)->link;
	*list = node;
}

// The elements belong to whoever put them in: only the nodes go.
void llist_free(llist *list)
{
	while (list) {
		llist *next = list->link;
		free(list);
		list = next;
	}
}

// Strings and numbers.

char *last_char_is(const char *s, int c)
{
	if (!s || !*s)
		return nullptr;
	const char *last = s + strlen(s) - 1;
	return *last == c ? (char *)last : nullptr;
}

char *skip_whitespace(const char *s)
{
	while (isspace((unsigned char)*s))
		s++;
	return (char *)s;
}

char *safe_strncpy(char *dst, const char *src, size_t size)
{
	if (!size)
		return dst;
	size_t len = strnlen(src, size - 1);
	memcpy(dst, src, len);
	dst[len] = '\0';
	return dst;
}

int index_in_str_array(const char *const strings[], const char *key)
{
	for (int i = 0; strings[i]; i++)
		if (strcmp(strings[i], key) == 0)
			return i;
	return -1;
}

char *utoa_to_buf(unsigned n, char *buf, unsigned size)
{
	if (!size)
		return buf;
	unsigned room = size - 1;
	bool started = false;
	for (unsigned div = 1000000000u; div; div /= 10) {
		unsigned digit = n / div;
		if (digit || started || div == 1) {
			if (!room--)
				break;
			started = true;
			n -= digit * div;
			*buf++ = (char)('0' + digit);
		}
	}
	return buf;
}

char *itoa_to_buf(int n, char *buf, unsigned size)
{
	unsigned u = (unsigned)n;
	if (n < 0 && size) {
		*buf++ = '-';
		size--;
		u = 0u - u;
	}
	return utoa_to_buf(u, buf, size);
}

char *itoa(int n)
{
	static char text[12];
	*itoa_to_buf(n, text, sizeof text) = '\0';
	return text;
}

static int digit_value(unsigned char c, unsigned base)
{
	if (c >= '0' && c <= '7')
		return c - '0';
	if (base == 16 && isxdigit(c))
		return isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
	return -1;
}

char px_process_escape_sequence(const char **ptr)
{
	static const char names[] = "abfnrtv\\";
	static const char codes[] = { 7, 8, 12, 10, 13, 9, 11, '\\' };
	const char *p = *ptr;
	unsigned base = 8, max_digits = 3;
	if (*p == 'x') {
		base = 16;
		max_digits = 2;
		p++;
	}
	unsigned value = 0, digits = 0;
	while (digits < max_digits) {
		int d = digit_value((unsigned char)*p, base);
		if (d < 0 || value * base + (unsigned)d > 255)
			break;
		value = value * base + (unsigned)d;
		p++;
		digits++;
	}
	if (digits) {
		*ptr = p;
		return (char)value;
	}
	if (base == 16)
		p--;
	const char *hit = *p ? strchr(names, *p) : nullptr;
	if (hit) {
		*ptr = p + 1;
		return codes[hit - names];
	}
	*ptr = p;
	return '\\';
}
