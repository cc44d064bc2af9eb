// Waiting for an observable state, with a deadline.  A test never pauses
// for a fixed time before a check: it waits until the state it checks is
// there (a process sleeping in /proc, the terminal's echo flag off, a line
// in a file, a socket accepting) and fails, saying what never happened,
// when the deadline passes first.
#pragma once

#include <time.h>
#include <unistd.h>
#include <string>

// Milliseconds of the monotonic clock.
inline long long test_now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Polls cond() every few milliseconds until it is true (returns true) or
// timeout_ms pass (returns false).  Use as
//   ASSERT_TRUE(wait_until([&] { return ...; }, 5000)) << "what never happened";
template <typename Cond>
bool wait_until(Cond cond, long long timeout_ms, int poll_ms = 5)
{
	long long deadline = test_now_ms() + timeout_ms;
	for (;;) {
		if (cond())
			return true;
		if (test_now_ms() >= deadline)
			return false;
		usleep((useconds_t)poll_ms * 1000);
	}
}

// The state letter of a process in /proc/PID/stat ('S' sleeping, 'R'
// running, 'Z' zombie...), or 0 when it is gone.
char proc_state(pid_t pid);
// The kernel function a process sleeps in (/proc/PID/wchan), "" if none.
std::string proc_wchan(pid_t pid);
