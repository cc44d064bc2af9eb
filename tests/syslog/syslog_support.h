// syslogd under test: running in a sandbox's mount namespace, so its
// /dev/log and /var/log are the sandbox's dev/log and log/.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/support/system_sandbox.h"

struct syslogd_sandbox : sandbox {
	pid_t pid = -1;

	~syslogd_sandbox() { stop(); }

	std::string socket_path() const { return path("dev/log"); }

	// Starts syslogd in the foreground with these options and waits until it
	// has logged its start.
	bool start(const std::string &options, const std::string &start_line = "syslogd started")
	{
		pid = sandbox_start(*this, "exec " + bin("syslogd") + " -n " + options + "\n");
		return wait_until([&] {
			struct stat st;
			return stat(socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
			       (start_line.empty() || read("log/messages").find(start_line) != std::string::npos);
		}, 5000 * sandbox_slowdown());
	}
	// SIGTERM; returns the wait status.
	int stop()
	{
		int status = -1;
		if (pid > 0)
			status = sandbox_stop(pid);
		pid = -1;
		return status;
	}
	bool send(const std::string &datagram) const { return send_datagram(socket_path(), datagram); }
	// Waits until syslogd sleeps for the next datagram: everything sent
	// before has been handled.
	bool wait_idle(int timeout_ms = 5000 * sandbox_slowdown()) const
	{
		return wait_until([&] {
			std::string wchan = proc_wchan(pid);
			return proc_state(pid) == 'S' &&
			       (wchan.find("select") != std::string::npos || wchan.find("poll") != std::string::npos);
		}, timeout_ms);
	}
	// Waits until the clock is in a later second than now: syslogd opens
	// its logs again by name for the first message of a new second.
	static bool wait_next_second()
	{
		time_t now = time(nullptr);
		return wait_until([&] { return time(nullptr) > now; }, 3000);
	}

	// The lines of a log file, without their CR LF endings; waits until there
	// are at least `count`.
	std::vector<std::string> lines(const std::string &file, size_t count, int timeout_ms = 5000 * sandbox_slowdown()) const
	{
		std::vector<std::string> out;
		wait_until([&] {
			out = split_lines(read(file));
			return out.size() >= count;
		}, timeout_ms);
		for (std::string &line : out) {
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
		}
		return out;
	}
};

// Checks the leading "YYYY-MM-DD HH:MM:SS " reception time (local time,
// within a minute of now) and returns the rest of the line.
inline std::string without_stamp(const std::string &line)
{
	struct tm tm = {};
	const char *end = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S ", &tm);
	if (!end || end - line.c_str() != 20)
		return "BAD STAMP: " + line;
	tm.tm_isdst = -1;
	double age = difftime(time(nullptr), mktime(&tm));
	if (age < -60 || age > 60)
		return "STAMP NOT NOW: " + line;
	return line.substr(20);
}
