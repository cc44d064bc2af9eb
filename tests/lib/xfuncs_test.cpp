// Checked wrappers, read/write loops, descriptor copies, line readers, lists
// and the small string helpers.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "core/applets.h"
#include "lib/xfuncs.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

using ::testing::ExitedWithCode;

namespace {

// Exercises the descriptor copies, the read and write loops, the line and chunk readers, the
// wrappers that exit on error, the pointer list and the string helpers. Most file tests write
// known bytes into a temporary directory of their own, hand an open descriptor or path to the
// function under test, then compare its result, the bytes and often the descriptor's offset. Calls
// that may end the process run in a forked child, where the exit status and the whole of standard
// error are matched. Copies, number texts and escapes are driven by tables.
class Xfuncs : public ::testing::Test {
protected:
	std::string dir;
	void SetUp() override
	{
		// Error messages begin with this name, so the expected texts below all start with "tst: ".
		applet_name = "tst";
		dir = px_make_temp_dir();
	}
	void TearDown() override { px_remove_tree(dir); }
	// A file holding data, opened read-only.
	int source(const std::string &data, const char *name = "src")
	{
		// Calls that leave name out share the path dir/src, so reopening that path finds the data
		// of the latest call.
		px_write_file(dir + "/" + name, data);
		int fd = open((dir + "/" + name).c_str(), O_RDONLY);
		// An ASSERT here would not compile, since it returns without a value from a function that
		// must give back a descriptor.
		EXPECT_GE(fd, 0);
		return fd;
	}
	int target()
	{
		// O_TRUNC empties what an earlier case left in dst, so copied() shows the current copy
		// alone.
		int fd = open((dir + "/dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		EXPECT_GE(fd, 0);
		return fd;
	}
	std::string copied() { return px_read_file(dir + "/dst"); }
};

using XfuncsDeathTest = Xfuncs;

// The letters repeat every 26 bytes, and neither 4096 nor 65536 is a multiple of 26 (the
// remainders are 14 and 16), so a lost or doubled block of either size shifts the letters and
// shows up in a comparison.
std::string pattern(size_t len)
{
	std::string s(len, '\0');
	for (size_t i = 0; i < len; i++)
		s[i] = (char)('a' + i % 26);
	return s;
}

// Size -1 stands for px_copyfd_eof.
struct copy_case {
	size_t input_len;
	off_t size;
	// Passes -1 as the destination, so there is no file to compare afterwards.
	bool discard;
	// Serves as both the expected return value and the source's expected offset, which must agree.
	off_t result;
};

const copy_case copies[] = {
	{ 5, -1, false, 5 },
	{ 0, -1, false, 0 },
	{ 10000, -1, false, 10000 },
	{ 5, 0, false, 0 },            // size 0 copies nothing
	{ 5, 3, false, 3 },
	{ 5, 10, false, 5 },           // source ends first
	{ 10000, 5000, false, 5000 },
	{ 8192, 4096, false, 4096 },
	{ 10000, -1, true, 10000 },    // negative destination: read and dropped
	{ 10000, 4097, true, 4097 },
	// Files larger than the 64 KiB buffer are copied inside the kernel.
	{ 65536, -1, false, 65536 },
	{ 65537, -1, false, 65537 },
	{ 300000, -1, false, 300000 },
	{ 300000, 150001, false, 150001 },
	{ 100000, 150000, false, 100000 }, // source ends first
	{ 300000, 65537, false, 65537 },
	{ 300000, -1, true, 300000 },
	{ 300000, 200000, true, 200000 },
};

TEST_F(Xfuncs, CopyFd)
{
	for (const copy_case &c : copies) {
		SCOPED_TRACE(testing::Message() << c.input_len << " bytes, size " << c.size
			<< (c.discard ? ", discarded" : ""));
		std::string input = pattern(c.input_len);
		int from = source(input);
		int to = c.discard ? -1 : target();
		// A row such as { 5, -1 } goes to px_copyfd_eof, while { 5, 0 } goes to px_copyfd_size,
		// where zero is a real size and not a request for everything.
		off_t n = c.size < 0 ? px_copyfd_eof(from, to) : px_copyfd_size(from, to, c.size);
		EXPECT_EQ(n, c.result);
		// Exactly what was counted has left the source.
		EXPECT_EQ(lseek(from, 0, SEEK_CUR), c.result);
		// A discarded copy never opens dst, which may still hold the bytes of an earlier row.
		if (!c.discard) {
			EXPECT_EQ(copied(), input.substr(0, (size_t)c.result));
		}
		close(from);
		if (to >= 0)
			close(to);
	}
	// A negative source gives -1 from both functions instead of ending the process; only the
	// exact-size variant exits on it.
	EXPECT_EQ(px_copyfd_eof(-1, 1), -1);
	EXPECT_EQ(px_copyfd_size(-1, 1, 10), -1);
}

TEST_F(XfuncsDeathTest, CopyFdFailures)
{
	// Each child gets its own descriptor: a forked child moves the shared offset.
	EXPECT_EXIT(px_copyfd_exact_size(source("abc"), -1, 10), ExitedWithCode(1),
		"^tst: short read\n$");
	// target() opens write-only, so the very first read fails with EBADF. That must be told apart
	// from the short read above, where the source just ends after 3 of 10 bytes.
	EXPECT_EXIT(px_copyfd_exact_size(target(), -1, 10), ExitedWithCode(1),
		"^tst: read error: Bad file descriptor\n$");
	// The function must return -1 after printing, not exit by itself. The child turns -1 into
	// status 3 and another result into 4, so a status of 1 would mean that the function had ended
	// the process. Writes to /dev/full always fail with ENOSPC.
	EXPECT_EXIT(exit(px_copyfd_eof(source("abc"), open("/dev/full", O_WRONLY)) == -1 ? 3 : 4),
		ExitedWithCode(3), "^tst: write error: No space left on device\n$");
	// A negative source ends quietly.
	EXPECT_EXIT(px_copyfd_exact_size(-1, 1, 1), ExitedWithCode(1), "^$");
	// Three of four bytes are wanted: the call returns normally and the fourth byte stays unread.
	int from = source("abcd");
	px_copyfd_exact_size(from, -1, 3);
	EXPECT_EQ(lseek(from, 0, SEEK_CUR), 3);
	close(from);

	// The same failures where the kernel would copy.
	std::string big = pattern(300000);
	// One byte more than the 300000 the source holds, so the shortage appears only at the very
	// end.
	EXPECT_EXIT(px_copyfd_exact_size(source(big), target(), 300001), ExitedWithCode(1),
		"^tst: short read\n$");
	EXPECT_EXIT(exit(px_copyfd_eof(source(big), open("/dev/full", O_WRONLY)) == -1 ? 3 : 4),
		ExitedWithCode(3), "^tst: write error: No space left on device\n$");
	EXPECT_EXIT(exit(px_copyfd_size(source(big), open("/dev/full", O_WRONLY), 200000) == -1 ? 3 : 4),
		ExitedWithCode(3), "^tst: write error: No space left on device\n$");
	// Called for the file it leaves at dir/src. The child below opens that path write-only, which
	// makes the read side fail.
	source(big);
	EXPECT_EXIT(exit(px_copyfd_eof(open((dir + "/src").c_str(), O_WRONLY), target()) == -1 ? 3 : 4),
		ExitedWithCode(3), "^tst: read error: Bad file descriptor\n$");
	// Here the destination is the one opened the wrong way: read-only, so the message must blame
	// the write.
	EXPECT_EXIT(exit(px_copyfd_eof(source(big), open((dir + "/src").c_str(), O_RDONLY)) == -1 ? 3 : 4),
		ExitedWithCode(3), "^tst: write error: Bad file descriptor\n$");
}

// Sources and destinations of every kind, each large enough for the kernel
// to be asked first.
TEST_F(Xfuncs, CopyFdBetweenKinds)
{
	std::string big = pattern(300000);

	// File to pipe.
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	int from = source(big);
	// 300000 bytes are more than a pipe holds by default, so writer and reader have to run at the
	// same time; a single process would block in its own write.
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		// _exit keeps the child from running the test program's exit handlers and from flushing
		// stdio buffers copied from the parent.
		_exit(px_copyfd_eof(from, fds[1]) == (off_t)big.size() ? 0 : 1);
	}
	// While the parent still holds this write end, the read loop below would never see the end of
	// the data.
	close(fds[1]);
	close(from);
	std::string got;
	char buf[8192];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		got.append(buf, (size_t)n);
	close(fds[0]);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(status, 0);
	// A plain EXPECT_EQ would print both 300000-byte strings on a mismatch, so only the length is
	// shown.
	EXPECT_TRUE(got == big) << got.size() << " bytes";

	// Pipe to file, in size mode with a short write side.
	ASSERT_EQ(pipe(fds), 0);
	pid = fork();
	if (pid == 0) {
		close(fds[0]);
		_exit(full_write(fds[1], big.data(), big.size()) == (ssize_t)big.size() ? 0 : 1);
	}
	close(fds[1]);
	int to = target();
	// Size mode must take exactly 200000 bytes from the pipe. A pipe cannot be rewound, so
	// anything read beyond that would be missing from the 100000 the next call has to find.
	EXPECT_EQ(px_copyfd_size(fds[0], to, 200000), 200000);
	EXPECT_EQ(px_copyfd_eof(fds[0], to), 100000);
	close(to);
	close(fds[0]);
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(status, 0);
	EXPECT_TRUE(copied() == big);

	// A destination that appends, and one that already holds data: the
	// copy goes where the destination's offset is.
	px_write_file(dir + "/dst", "head");
	// Linux's copy_file_range does not accept a destination opened with O_APPEND, so this copy has
	// to succeed some other way.
	to = open((dir + "/dst").c_str(), O_WRONLY | O_APPEND);
	from = source(big);
	EXPECT_EQ(px_copyfd_eof(from, to), (off_t)big.size());
	close(to);
	close(from);
	EXPECT_TRUE(copied() == "head" + big);

	// Opened without O_TRUNC, so dst still holds "head" followed by the 300000 bytes from the
	// previous step.
	to = open((dir + "/dst").c_str(), O_WRONLY);
	lseek(to, 2, SEEK_SET);
	from = source(big);
	EXPECT_EQ(px_copyfd_size(from, to, 100000), 100000);
	close(to);
	close(from);
	// The copy covers positions 2 to 100001. Position 100002 keeps its old byte, which was
	// big[99998] because "head" had moved everything by 4; hence 100000 - 4 + 2.
	EXPECT_TRUE(copied() == "he" + big.substr(0, 100000) + big.substr(100000 - 4 + 2));

	// From another file system, where the kernel may refuse copy_file_range.
	struct stat here, shm;
	std::string other = "/dev/shm/xfuncs_test.XXXXXX";
	// Where both directories are on the same device, this part is passed over without a message.
	if (stat(dir.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev) {
		// mkstemp writes the chosen name over the X's in place, so other names the real file when
		// it is unlinked.
		from = mkstemp(other.data());
		ASSERT_GE(from, 0);
		ASSERT_EQ(full_write(from, big.data(), big.size()), (ssize_t)big.size());
		// Writing left the offset at the end; without the rewind the copy would find nothing to
		// read.
		lseek(from, 0, SEEK_SET);
		to = target();
		EXPECT_EQ(px_copyfd_eof(from, to), (off_t)big.size());
		close(to);
		close(from);
		// The file lies outside dir, so TearDown would not remove it.
		unlink(other.c_str());
		EXPECT_TRUE(copied() == big);
	}
}

// Does nothing, but must be installed: by default SIGALRM would kill the process instead of
// interrupting its read.
void on_alarm(int) {}

// True once `pid` sleeps in a pipe read with no signal pending for it.
bool blocked_in_pipe_read(pid_t pid)
{
	// A signal just sent may not have been handled yet while the reader still looks asleep.
	// Without the check for a pending signal, the second wait below could succeed at once and the
	// data could arrive before the interruption.
	std::string status = px_read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("ShdPnd:");
	// The 17 characters after the 7 of "ShdPnd:" are a tab and 16 hex digits, all zero when
	// nothing is pending for the process. A missing field counts as pending, so the caller goes on
	// waiting.
	bool pending = at == std::string::npos || status.compare(at + 7, 17, "\t0000000000000000") != 0;
	return !pending && proc_state(pid) == 'S' && proc_wchan(pid).find("pipe_read") != std::string::npos;
}

// Reads and writes go on after a signal whose handler does not restart them.
TEST(XfuncsLoops, InterruptedTransfersResume)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	// Zeroed flags leave out SA_RESTART, so the signal makes the blocked read fail with EINTR and
	// full_read itself has to try again.
	struct sigaction sa = {}, old;
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, &old);
	// Taken before the fork, because the child needs the parent's pid.
	pid_t reader = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		// The signal comes while the reader waits for its first bytes, the
		// rest of the data once it waits again after those.
		auto wait_reader = [&] {
			// Giving up exits with 2, which closes the write end too, so the parent's full_read
			// ends instead of hanging and the status check below fails.
			if (!wait_until([&] { return blocked_in_pipe_read(reader); }, 10000))
				_exit(2);
		};
		wait_reader();
		kill(reader, SIGALRM);
		// Returns only once the signal has been taken and the reader sleeps again, so "ab" cannot
		// overtake the interruption.
		wait_reader();
		(void)!write(fds[1], "ab", 2);
		wait_reader();
		(void)!write(fds[1], "cd", 2);
		_exit(0);
	}
	// Without this the final full_read would wait forever for a writer that is the reader itself.
	close(fds[1]);
	char buf[8] = {};
	// The two writes of 2 bytes must be joined into one result of 4; a single read would return
	// just "ab".
	EXPECT_EQ(full_read(fds[0], buf, 4), 4);
	EXPECT_STREQ(buf, "abcd");
	EXPECT_EQ(full_read(fds[0], buf, 4), 0);
	// A value no clean exit gives, so a failed waitpid is not taken for success.
	int status = -1;
	waitpid(pid, &status, 0);
	EXPECT_EQ(status, 0) << "the reader was never seen waiting in its read";
	sigaction(SIGALRM, &old, nullptr);
	close(fds[0]);
}

TEST(XfuncsLoops, FullReadAndWrite)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	EXPECT_EQ(full_write(fds[1], "hello", 5), 5);
	EXPECT_EQ(full_write(fds[1], "x", 0), 0);
	close(fds[1]);
	char buf[16];
	// Asking for nothing returns 0 and leaves the five waiting bytes for the next call.
	EXPECT_EQ(full_read(fds[0], buf, 0), 0);
	// Sixteen bytes are asked for and five exist. The count comes back short because the write end
	// is closed; otherwise the call would wait for more.
	EXPECT_EQ(full_read(fds[0], buf, sizeof buf), 5);
	EXPECT_EQ(full_read(fds[0], buf, sizeof buf), 0);
	close(fds[0]);
	EXPECT_EQ(full_read(fds[0], buf, sizeof buf), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(full_write(fds[1], "x", 1), -1);

	int out = open("/dev/full", O_WRONLY);
	ASSERT_GE(out, 0);
	EXPECT_EQ(full_write(out, "x", 1), -1);
	EXPECT_EQ(errno, ENOSPC);
	close(out);
}

TEST_F(Xfuncs, Reads)
{
	int fd = source("ab\ncd");
	char buf[16];
	EXPECT_STREQ(reads(fd, buf, sizeof buf), "ab");
	// The offset stands right after the line break, 2 letters and 1 break, so other code can go on
	// reading the descriptor from the next line.
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
	EXPECT_STREQ(reads(fd, buf, sizeof buf), "cd");
	EXPECT_EQ(reads(fd, buf, sizeof buf), nullptr);
	close(fd);

	// A line longer than the buffer comes in pieces of size - 1.
	fd = source("abcdef\nxy\n");
	EXPECT_STREQ(reads(fd, buf, 4), "abc");
	EXPECT_STREQ(reads(fd, buf, 4), "def");
	// The two pieces used up the six letters, leaving just the line break, which reads as an empty
	// line and not as the end.
	EXPECT_STREQ(reads(fd, buf, 4), "");
	EXPECT_STREQ(reads(fd, buf, 4), "xy");
	EXPECT_EQ(reads(fd, buf, 1), nullptr);
	close(fd);

	// A NUL byte before the line break does not hide the break.
	fd = source(std::string("a\0b\ncd", 6));
	EXPECT_STREQ(reads(fd, buf, sizeof buf), "a");
	// The C string ends at the NUL, but the whole line was consumed: a, NUL, b and the break make
	// 4 bytes.
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
	EXPECT_STREQ(reads(fd, buf, sizeof buf), "cd");
	close(fd);
}

// Each file's lines as xmalloc_getline returns them, then null.
struct lines_case {
	std::string content;
	// A final line break does not start another line: "a\nb\n" gives two lines, and "\n\n" gives
	// two empty ones.
	std::vector<std::string> lines;
};

TEST_F(Xfuncs, GetLine)
{
	const lines_case cases[] = {
		{ "a\nb\n", { "a", "b" } },
		{ "a\nlast", { "a", "last" } },
		{ "", {} },
		{ "\n\n", { "", "" } },
		{ pattern(200) + "\n" + pattern(80), { pattern(200), pattern(80) } },
	};
	for (const lines_case &c : cases) {
		SCOPED_TRACE(c.content.substr(0, 20));
		px_write_file(dir + "/lines", c.content);
		FILE *f = fopen((dir + "/lines").c_str(), "r");
		ASSERT_NE(f, nullptr);
		for (const std::string &want : c.lines) {
			char *line = xmalloc_getline(f);
			ASSERT_NE(line, nullptr);
			// The returned line has no line break and belongs to the caller, who frees it.
			EXPECT_EQ(line, want);
			free(line);
		}
		EXPECT_EQ(xmalloc_getline(f), nullptr);
		fclose(f);
	}
}

TEST_F(Xfuncs, Chunks)
{
	// The length is given because the text holds a NUL: 3 bytes with the line break, 3 with the
	// NUL, then 2.
	px_write_file(dir + "/chunks", std::string("ab\ncd\0ef", 8));
	FILE *f = fopen((dir + "/chunks").c_str(), "r");
	ASSERT_NE(f, nullptr);
	int len = -1;
	// With a length pointer a line break ends the chunk too, and it stays in the chunk and in the
	// count.
	char *chunk = px_get_chunk_from_file(f, &len);
	EXPECT_STREQ(chunk, "ab\n");
	EXPECT_EQ(len, 3);
	free(chunk);
	// Without an end pointer only a NUL byte or the end stops it.
	chunk = px_get_chunk_from_file(f, nullptr);
	EXPECT_EQ(std::string(chunk, 3), std::string("cd\0", 3));
	free(chunk);
	chunk = px_get_chunk_from_file(f, &len);
	EXPECT_STREQ(chunk, "ef");
	EXPECT_EQ(len, 2);
	free(chunk);
	EXPECT_EQ(px_get_chunk_from_file(f, &len), nullptr);
	EXPECT_EQ(len, 0);
	fclose(f);
}

TEST_F(Xfuncs, WholeFile)
{
	std::string path = dir + "/whole";
	px_write_file(path, pattern(50));
	// On entry size is the limit, on return the number of bytes read, so it has to be set again
	// before each call.
	size_t size = 306;  // 50 + 256 is just within the limit
	char *text = xmalloc_open_read_close(path.c_str(), &size);
	EXPECT_EQ(size, 50u);
	EXPECT_EQ(std::string(text), pattern(50));
	free(text);
	text = xmalloc_open_read_close(path.c_str(), nullptr);
	EXPECT_EQ(std::string(text), pattern(50));
	free(text);

	px_write_file(path, "");
	size = 1000;
	text = xmalloc_open_read_close(path.c_str(), &size);
	EXPECT_EQ(size, 0u);
	// An empty file gives an allocated empty string, not null.
	EXPECT_STREQ(text, "");
	free(text);
}

TEST_F(XfuncsDeathTest, WholeFileLimits)
{
	std::string path = dir + "/whole";
	px_write_file(path, pattern(50));
	// The file has 50 bytes, yet 100 is refused, because the limit must also cover 256 bytes
	// beyond the content: 306 is enough and 305 is not.
	size_t size = 100;
	EXPECT_EXIT(xmalloc_open_read_close(path.c_str(), &size), ExitedWithCode(1),
		"^tst: file '.*/whole' is too big\n$");
	size = 305;
	EXPECT_EXIT(xmalloc_open_read_close(path.c_str(), &size), ExitedWithCode(1), "too big");
	EXPECT_EXIT(xmalloc_open_read_close((dir + "/none").c_str(), nullptr), ExitedWithCode(1),
		"^tst: can't open '.*/none': No such file or directory\n$");
	// Sized by seeking: a pipe is refused.
	EXPECT_EXIT({
		int fds[2];
		xpipe(fds);
		xmalloc_open_read_close(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), nullptr);
	}, ExitedWithCode(1), "^tst: lseek: Illegal seek\n$");
}

TEST_F(Xfuncs, SmallFiles)
{
	std::string path = dir + "/small";
	px_write_file(path, pattern(2000));
	char buf[1024];
	// One of the 1024 bytes goes to the terminator, so a longer file is cut at 1023 without an
	// error.
	EXPECT_EQ(read_small_file(path.c_str(), buf), 1023);
	EXPECT_EQ(std::string(buf), pattern(1023));
	EXPECT_LT(read_small_file((dir + "/none").c_str(), buf), 0);
	// A failed read leaves an empty string, not the letters of the previous call.
	EXPECT_STREQ(buf, "");
	EXPECT_LT(open_read_close((dir + "/none").c_str(), buf, 10), 0);
	EXPECT_EQ(errno, ENOENT);
	// The read's errno survives the close.
	int fd = open(path.c_str(), O_WRONLY);
	EXPECT_EQ(read_close(fd, buf, 10), -1);
	// Has to come before the fcntl below, which sets EBADF itself when the descriptor is closed.
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(XfuncsDeathTest, WrapperMessages)
{
	struct stat st;
	EXPECT_EXIT(xopen("/nonexistent/f", O_RDONLY), ExitedWithCode(1),
		"^tst: can't open '/nonexistent/f': No such file or directory\n$");
	EXPECT_EXIT(xfopen("/nonexistent/f", "r"), ExitedWithCode(1),
		"^tst: can't open '/nonexistent/f': No such file or directory\n$");
	EXPECT_EXIT(xopendir("/nonexistent"), ExitedWithCode(1), "^tst: can't open '/nonexistent': ");
	EXPECT_EXIT(xstat("/nonexistent", &st), ExitedWithCode(1), "^tst: can't stat '/nonexistent': ");
	EXPECT_EXIT(xchdir("/nonexistent"), ExitedWithCode(1), "^tst: chdir\\(/nonexistent\\): ");
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	// The offset is part of the message for SEEK_SET only; the relative seek on the next line
	// leaves it out.
	EXPECT_EXIT(xlseek(fds[0], 5, SEEK_SET), ExitedWithCode(1), "^tst: lseek\\(5\\): Illegal seek\n$");
	EXPECT_EXIT(xlseek(fds[0], 5, SEEK_CUR), ExitedWithCode(1), "^tst: lseek: Illegal seek\n$");
	// Offsets are 64-bit even where long is not.
	EXPECT_EXIT(xlseek(fds[0], (off_t)5000000000LL, SEEK_SET), ExitedWithCode(1),
		"^tst: lseek\\(5000000000\\): Illegal seek\n$");
	// With no writer left the pipe is at its end, so the reads below come up short; with one they
	// would block.
	close(fds[1]);
	char byte;
	EXPECT_EXIT(xread(fds[0], &byte, 1), ExitedWithCode(1), "^tst: short read\n$");
	EXPECT_EXIT(xread_char(fds[0]), ExitedWithCode(1), "^tst: short read\n$");
	int full = open("/dev/full", O_WRONLY);
	EXPECT_EXIT(xwrite(full, "x", 1), ExitedWithCode(1), "^tst: short write\n$");
	EXPECT_EXIT(xsocket(-1, SOCK_STREAM, 0), ExitedWithCode(1), "^tst: socket: ");
	regex_t re;
	EXPECT_EXIT(xregcomp(&re, "a[", REG_EXTENDED), ExitedWithCode(1), "^tst: xregcomp: .+\n$");
	// The warning is printed and errno is then cleared, so the caller sees null together with
	// errno 0. Status 5 means that the function returned as expected, here and in the two checks
	// that follow.
	EXPECT_EXIT(exit(fopen_or_warn("/nonexistent/f", "r") == nullptr && errno == 0 ? 5 : 6),
		ExitedWithCode(5), "^tst: /nonexistent/f: No such file or directory\n$");
	EXPECT_EXIT(exit(open_or_warn("/nonexistent/f", O_RDONLY) < 0 ? 5 : 6),
		ExitedWithCode(5), "^tst: can't open '/nonexistent/f': No such file or directory\n$");
	EXPECT_EXIT(exit(warn_opendir("/nonexistent") ? 6 : 5), ExitedWithCode(5),
		"^tst: can't open '/nonexistent': ");
}

TEST_F(Xfuncs, SmallWrappers)
{
	int fds[2];
	xpipe(fds);
	EXPECT_EQ(ndelay_on(fds[0]), 0);
	EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
	xwrite(fds[1], "\xff", 1);
	// The byte comes back unsigned: 0xff is 255 and not -1.
	EXPECT_EQ(xread_char(fds[0]), 255);
	close(fds[0]);
	close(fds[1]);

	regex_t re;
	EXPECT_EQ(regcomp_or_errmsg(&re, "a+b", REG_EXTENDED), nullptr);
	regfree(&re);
	// On failure the message is an allocated string that the caller frees; on success the result
	// is null and the compiled expression needs regfree.
	char *msg = regcomp_or_errmsg(&re, "a[", REG_EXTENDED);
	ASSERT_NE(msg, nullptr);
	EXPECT_GT(strlen(msg), 0u);
	free(msg);
}

TEST_F(XfuncsDeathTest, PrintAndCloseFile)
{
	// The stream's bytes go to standard output, then the stream is closed.
	fflush(stdout);
	// The flush above comes first because the child's exit would otherwise write the parent's
	// buffered output into dst as well. The child points its standard output at dst, and the
	// parent reads that file once the child has ended.
	EXPECT_EXIT({
		dup2(target(), 1);
		exit(xprint_and_close_file(fdopen(source("printed"), "r")) == 0 ? 0 : 1);
	}, ExitedWithCode(0), "^$");
	EXPECT_EQ(copied(), "printed");
}

TEST_F(XfuncsDeathTest, ListsFreeNodesOnly)
{
	llist *list = nullptr;
	char a[] = "a", b[] = "b", c[] = "c";
	// Adding to the end of an empty list sets its head. The list then grows from b to a, b and at
	// last a, b, c.
	llist_add_to_end(&list, b);
	llist_add_to(&list, a);
	llist_add_to_end(&list, c);
	std::string order;
	for (llist *l = list; l; l = l->link)
		order += l->data;
	EXPECT_EQ(order, "abc");
	// The elements live on the stack: freeing one would abort.
	EXPECT_EXIT({
		llist_free(list);
		exit(0);
	}, ExitedWithCode(0), "");
	// The child freed its own copy of the nodes, so the parent's are still there to free.
	llist_free(list);
	llist_free(nullptr);
	EXPECT_STREQ(a, "a");
}

TEST(XfuncsStrings, Small)
{
	const char *abc = "abc";
	EXPECT_EQ(last_char_is(abc, 'c'), abc + 2);
	EXPECT_EQ(last_char_is(abc, 'b'), nullptr);
	// The terminator does not count as a last character, even when it is the one asked for.
	EXPECT_EQ(last_char_is("", '\0'), nullptr);
	EXPECT_EQ(last_char_is(nullptr, 'a'), nullptr);
	const char *spaced = " \t\n x ";
	EXPECT_EQ(skip_whitespace(spaced), spaced + 4);
	EXPECT_EQ(skip_whitespace(""), std::string(""));

	char buf[8] = "zzzzzzz";
	// A size of 0 writes nothing, not even a terminator.
	EXPECT_EQ(safe_strncpy(buf, "abcdef", 0), buf);
	EXPECT_STREQ(buf, "zzzzzzz");
	EXPECT_STREQ(safe_strncpy(buf, "abcdef", 4), "abc");
	EXPECT_STREQ(safe_strncpy(buf, "ab", sizeof buf), "ab");
	EXPECT_STREQ(safe_strncpy(buf, "abcdefghij", sizeof buf), "abcdefg");

	const char *const words[] = { "one", "two", "two", nullptr };
	EXPECT_EQ(index_in_str_array(words, "one"), 0);
	// With duplicates the first position wins.
	EXPECT_EQ(index_in_str_array(words, "two"), 1);
	EXPECT_EQ(index_in_str_array(words, "tw"), -1);
}

struct number_text_case {
	// Selects itoa_to_buf or utoa_to_buf. The value is a long long so that it can hold both
	// INT32_MIN and 4294967295.
	bool is_signed;
	long long value;
	unsigned size;
	const char *written;
};

// A size of n leaves room for n - 1 digits, and the leading digits are the ones kept: 12345 in 3
// gives "12". A minus sign first takes one from the size, so -123 in 3 has 2 left and gives "-1",
// while -5 in 1 gives just the sign.
const number_text_case number_texts[] = {
	{ false, 12345, 3, "12" },
	{ false, 12345, 6, "12345" },
	{ false, 12345, 20, "12345" },
	{ false, 0, 5, "0" },
	{ false, 0, 1, "" },
	{ false, 5, 0, "" },
	{ false, 100, 4, "100" },
	{ false, 1000000000, 11, "1000000000" },
	{ false, 4294967295u, 11, "4294967295" },
	{ true, -5, 3, "-5" },
	{ true, -123, 3, "-1" },
	{ true, -5, 1, "-" },
	{ true, -5, 0, "" },
	{ true, 42, 3, "42" },
	{ true, INT32_MIN, 12, "-2147483648" },
};

TEST(XfuncsStrings, NumberTexts)
{
	for (const number_text_case &c : number_texts) {
		SCOPED_TRACE(testing::Message() << c.value << " in " << c.size);
		char buf[24];
		// The filler shows where writing stopped: the byte at the returned end must still be '#'.
		memset(buf, '#', sizeof buf);
		char *end = c.is_signed ? itoa_to_buf((int)c.value, buf, c.size)
			: utoa_to_buf((unsigned)c.value, buf, c.size);
		EXPECT_EQ(std::string(buf, (size_t)(end - buf)), c.written);
		EXPECT_EQ(*end, '#');  // no terminator
	}
	EXPECT_STREQ(itoa(-5), "-5");
	EXPECT_STREQ(itoa(0), "0");
	EXPECT_STREQ(itoa(INT32_MIN), "-2147483648");
	EXPECT_STREQ(itoa(INT32_MAX), "2147483647");
}

struct escape_case {
	const char *text;  // what follows the backslash
	int value;
	const char *rest;
};

// Octal takes up to three digits but stops before passing 255: "400" gives 32, as one more digit
// would make 256, and "0123" gives 10 and leaves "3". Hex takes up to two digits. An unknown or
// incomplete sequence gives the backslash and consumes nothing, so "xg" stays whole.
const escape_case escapes[] = {
	{ "101", 'A', "" },
	{ "x41", 'A', "" },
	{ "x4G", 4, "G" },
	{ "400", 32, "0" },
	{ "777", 63, "7" },
	{ "0", 0, "" },
	{ "0123", 10, "3" },
	{ "18", 1, "8" },
	{ "8", '\\', "8" },
	{ "xff", 255, "" },
	{ "xFfz", 255, "z" },
	{ "x123", 0x12, "3" },
	{ "xg", '\\', "xg" },
	{ "x", '\\', "x" },
	{ "q", '\\', "q" },
	{ "", '\\', "" },
	{ "a", 7, "" },
	{ "b", 8, "" },
	{ "f", 12, "" },
	{ "n", 10, "" },
	{ "r", 13, "" },
	{ "tz", 9, "z" },
	{ "v", 11, "" },
	{ "\\", '\\', "" },
};

TEST(XfuncsStrings, Escapes)
{
	for (const escape_case &c : escapes) {
		SCOPED_TRACE(c.text);
		const char *p = c.text;
		// The cast matters where char is signed: "xff" would otherwise compare as -1.
		EXPECT_EQ((unsigned char)px_process_escape_sequence(&p), c.value);
		EXPECT_STREQ(p, c.rest);
	}
}

} // namespace
