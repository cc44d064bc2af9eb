// The message family, dying paths and memory wrappers.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "tests/support/lib-b_child.h"
#include "tests/support/run.h"

namespace {

// Runs fn in a child with its output captured; a child that returns exits 99.
template <typename F> child_result in_child(F fn)
{
	return px_in_child([&] {
		fn();
		return 99;
	});
}

} // namespace

TEST(Messages, Formats)
{
	struct {
		const char *name;
		void (*fn)();
		const char *err;
		int status;
	} cases[] = {
		{"error", [] { px_error_msg("bad %s", "thing"); }, "tst: bad thing\n", 99},
		{"perror", [] { errno = ENOENT; px_perror_msg("can't open '%s'", "f"); },
			"tst: can't open 'f': No such file or directory\n", 99},
		{"perror empty", [] { errno = EACCES; px_perror_msg("%s", ""); },
			"tst: : Permission denied\n", 99},
		{"nomsg", [] { errno = ENOENT; px_perror_nomsg_and_die(); },
			"tst: No such file or directory\n", 1},
		{"die", [] { xfunc_error_retval = 3; px_error_msg_and_die("x"); }, "tst: x\n", 3},
		{"null format", [] { px_error_msg(nullptr); }, "tst: \n", 99},
		{"ignoring 0", [] { px_warn_ignoring_args(0); }, "", 99},
		{"ignoring 2", [] { px_warn_ignoring_args(2); }, "tst: ignoring all arguments\n", 99},
		{"silent", [] { logmode = 0; xfunc_error_retval = 7; px_error_msg_and_die("hidden"); }, "", 7},
		{"syslog only", [] { logmode = MSG_TO_SYSLOG; px_error_msg("to the log"); }, "", 99},
		{"eol", [] { msg_eol = "\r\n"; px_error_msg("a"); }, "tst: a\r\n", 99},
	};
	for (auto &c : cases) {
		child_result r = in_child(c.fn);
		EXPECT_EQ(r.err, c.err) << c.name;
		EXPECT_EQ(r.status, c.status) << c.name;
	}
}

TEST(Messages, InfoGoesToStdoutAfterEarlierOutput)
{
	child_result r = in_child([] {
		printf("before ");
		px_info_msg("info %d", 5);
		px_error_msg("err");
	});
	EXPECT_EQ(r.out, "before info 5\n");
	EXPECT_EQ(r.err, "tst: err\n");
}

TEST(Messages, FlushFailureIsFailure)
{
	child_result r = in_child([] {
		int fd = open("/dev/full", O_WRONLY);
		dup2(fd, 1);
		printf("data that cannot be written");
		fflush_stdout_and_exit(0);
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "");
}

void on_alarm(int) {}

long long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

TEST(Messages, DieSleep)
{
	long long t0 = now_ms();
	child_result r = in_child([] {
		die_sleep = 1;
		xfunc_die();
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_GE(now_ms() - t0, 1000);

	// A handled signal does not cut the pause short (a dying init must stay).
	t0 = now_ms();
	r = in_child([] {
		struct sigaction sa = {};
		sa.sa_handler = on_alarm;
		sigaction(SIGALRM, &sa, nullptr);
		struct itimerval it = {};
		it.it_value.tv_usec = 100000;
		setitimer(ITIMER_REAL, &it, nullptr);
		die_sleep = 1;
		xfunc_die();
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_GE(now_ms() - t0, 1000);
}

TEST(Memory, Wrappers)
{
	EXPECT_EQ(xstrdup(nullptr), nullptr);
	char *s = xstrndup("abc", 5);
	EXPECT_STREQ(s, "abc");
	free(s);
	s = xstrndup("abcdef", 2);
	EXPECT_STREQ(s, "ab");
	free(s);
	s = xasprintf("%d-%s", 4, "x");
	EXPECT_STREQ(s, "4-x");
	free(s);
	char *z = (char *)xzalloc(64);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(z[i], 0);
	free(z);
	// (A sanitizer runtime may add its own warning line before ours.)
	child_result r = in_child([] { xmalloc((size_t)-1 / 2); });
	EXPECT_TRUE(r.err.ends_with("tst: memory exhausted\n")) << r.err;
	EXPECT_EQ(r.status, 1);
	r = in_child([] { malloc_or_warn((size_t)-1 / 2); });
	EXPECT_TRUE(r.err.ends_with("tst: memory exhausted\n")) << r.err;
	EXPECT_EQ(r.status, 99);
}

#if !defined(__SANITIZE_ADDRESS__)
// Uses a little stack now so that the message path finds it mapped later.
[[gnu::noinline]] void touch_stack()
{
	volatile char pad[128 * 1024];
	for (size_t i = 0; i < sizeof pad; i += 512)
		pad[i] = 1;
}

// When nothing at all can be allocated the message still gets out.
TEST(Memory, MessageWithoutAnyMemory)
{
	child_result r = in_child([] {
		touch_stack();
		struct rlimit none = {0, 0};
		if (setrlimit(RLIMIT_AS, &none) < 0)
			_exit(98);
		// Use up what the allocator holds already, big pieces first.
		long pieces = 0;
		for (size_t size = 1 << 20; size; size /= 2) {
			while (malloc(size)) {
				if (++pieces > (1L << 22))
					_exit(98);
			}
		}
		xmalloc(64);
	});
	if (r.status == 98)
		GTEST_SKIP() << "could not exhaust memory";
	EXPECT_EQ(r.err, "tst: memory exhausted\n");
	EXPECT_EQ(r.status, 1);
}
#endif
