// A fleet of twenty gateways on this machine (tools/fleet.sh): all boot,
// all start-up messages and one logger line each reach the central rsyslog,
// all twenty telnet log-ins answer a command at once, all power off through
// their own poweroff, and no namespace, process or state of the fleet is
// left afterwards.  A MIPS build's gateways run under the emulator.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "tests/support/run.h"
#include "tests/support/wait.h"

namespace {

bool have(const char *exe)
{
	return access(exe, X_OK) == 0;
}

struct fleet {
	std::string id = "pxft" + std::to_string(getpid());
	std::string state = "/tmp/" + id;
	bool up = false;
	run_result script(const std::vector<std::string> &args, int timeout_ms = 240000)
	{
		std::string build = px_binary().substr(0, px_binary().rfind('/'));
		run_options o;
		o.exe = "/bin/sh";
		o.env = {"FLEET_ID=" + id, "FLEET_TIMEOUT=120"};
		o.timeout_ms = timeout_ms;
		std::vector<std::string> argv = {"sh", std::string(PLEXORA_SOURCE_DIR) + "/tools/fleet.sh"};
		argv.insert(argv.end(), args.begin(), args.end());
		if (args[0] == "up")
			argv.push_back(build);
		return px_run(argv, o);
	}
	~fleet()
	{
		if (up)
			script({"stop"});
	}
};

int count_lines(const std::string &text, const std::string &piece)
{
	int n = 0;
	for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
		n++;
	return n;
}

// Processes whose command line names the fleet's state directory.
int fleet_processes(const std::string &state)
{
	int n = 0;
	DIR *d = opendir("/proc");
	while (struct dirent *e = d ? readdir(d) : nullptr) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		std::string cmd = px_read_file(std::string("/proc/") + e->d_name + "/cmdline");
		if (cmd.find(state) != std::string::npos)
			n++;
	}
	if (d)
		closedir(d);
	return n;
}

TEST(Fleet, TwentyGatewaysBootLogAnswerAndPowerOff)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root for namespaces";
	for (const char *exe : {"/usr/sbin/rsyslogd", "/usr/bin/python3", "/usr/bin/mkpasswd"})
		if (!have(exe))
			GTEST_SKIP() << exe << " is missing";
	const int n = 20;
	fleet f;
	run_result r = f.script({"up", std::to_string(n)});
	f.up = true;
	ASSERT_EQ(r.status, 0) << r.out << r.err;

	// Every gateway's start-up line at the receiver.
	std::string log_path = f.state + "/central.log";
	EXPECT_TRUE(wait_until([&] { return count_lines(px_read_file(log_path), " up at 10.77.") >= n; }, 120000))
		<< "not every start-up message arrived:\n" << px_read_file(log_path);

	// The cross build checks no password (the cross C library has no
	// password hashing here): every log-in is refused, so the gateways
	// are booted, heard and powered off, and the log-ins left out.
	const bool passwords_checked = !px_emulated();
	if (passwords_checked) {
		run_result answer = f.script({"run", "logger -t fleetcheck \"from $(cat /proc/sys/kernel/hostname)\";"
			" cat /proc/sys/kernel/hostname"});
		EXPECT_EQ(answer.status, 0) << answer.out << answer.err;
		for (int i = 1; i <= n; i++) {
			std::string gw = "gw" + std::to_string(i);
			EXPECT_NE(answer.out.find(gw + ": ok: " + gw + "\n"), std::string::npos) << gw << "\n" << answer.out;
		}
		EXPECT_NE(answer.out.find("fleet: 20 logged in and answered, 0 failed"), std::string::npos) << answer.out;
		EXPECT_TRUE(wait_until([&] { return count_lines(px_read_file(log_path), "fleetcheck: from gw") >= n; }, 60000))
			<< "not every logger line arrived:\n" << px_read_file(log_path);
		std::string log = px_read_file(log_path);
		for (int i = 1; i <= n; i++)
			EXPECT_EQ(count_lines(log, "fleetcheck: from gw" + std::to_string(i) + "\n"), 1) << i;
	}

	run_result stop = f.script({"stop"});
	f.up = false;
	EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
	EXPECT_EQ(stop.err.find("did not power off"), std::string::npos) << "each gateway powers itself off";
	EXPECT_NE(access(f.state.c_str(), F_OK), 0) << "the state is removed";
	run_options o;
	o.exe = "/usr/sbin/ip";
	run_result ns = px_run({"ip", "netns", "list"}, o);
	EXPECT_EQ(ns.out.find(f.id), std::string::npos) << ns.out;
	EXPECT_EQ(fleet_processes(f.state), 0);
	if (!passwords_checked)
		GTEST_SKIP() << "booted, logged and powered off, but no telnet log-in tried: the MIPS build checks no "
			"password (no MIPS libcrypt in the cross C library), so every log-in is refused";
}

}  // namespace
