// The sandbox boot of tools/boot-sandbox.sh: the assembled root file system
// comes up with init as process 1 and a power-off ends it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/system_sandbox.h"

namespace {

TEST(Boot, SandboxComesUpAndPowersOff)
{
	SANDBOX_REQUIREMENTS();
	sandbox sb;
	std::string build = px_binary().substr(0, px_binary().rfind('/'));
	// Programs that need no shell first, then the shell path.
	sb.write("inittab",
		"::sysinit:/bin/echo booted\n"
		"::wait:/bin/ls /etc /dev/tty5\n"
		"::once:/bin/sh -c 'echo \"shell $((6 * 7)) as $$ on $(cat /proc/sys/kernel/hostname)\"; /sbin/poweroff -d 1'\n");
	run_options opts;
	opts.exe = "/bin/sh";
	opts.no_stdin = true;
	opts.timeout_ms = 60000;
	opts.env = {"BOOT_ROOT=" + sb.path("root"), "BOOT_INITTAB=" + sb.path("inittab")};
	run_result r = px_run({"sh", std::string(PLEXORA_SOURCE_DIR) + "/tools/boot-sandbox.sh", "--no-build", build}, opts);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("booted\n"), std::string::npos) << r.out << r.err;
	EXPECT_NE(r.out.find("/dev/tty5\n\n/etc:\ngroup\ninetd.conf\ninit.d\ninittab\nissue.net\nmotd\npasswd\nprofile\nsecuretty\nshadow\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("shell 42 as "), std::string::npos) << r.out << r.err;
	EXPECT_NE(r.out.find(" on plexora\n"), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("Requesting system poweroff\n"), std::string::npos) << r.err;
	EXPECT_NE(r.out.find("Plexora sandbox ended: power off."), std::string::npos) << r.out;
	// init's own log stayed inside: the sandbox's /dev is a private tmpfs.
	EXPECT_EQ(access(sb.path("root/dev/tty5").c_str(), F_OK), -1);
	EXPECT_EQ(access(sb.path("root/sbin/init").c_str(), X_OK), 0);
}

}  // namespace
