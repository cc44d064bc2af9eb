// halt, poweroff and reboot inside a PID namespace whose process 1 is a
// shell that records the signals it gets.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/system_sandbox.h"

namespace {

// Process 1 records each request signal in the file got.  A trap runs
// right after the command that caused it: nothing to wait for before the
// check.  named PID NAME waits until PID has executed NAME.
std::string recording_init(const sandbox &sb)
{
	std::string got = sb.path("got");
	return "for s in TERM USR1 USR2; do trap \"echo $s >> " + got + "\" $s; done\n"
	       "named() { i=0; while [ \"$(cat /proc/$1/comm 2>/dev/null)\" != \"$2\" ]; do\n"
	       "  [ $i -lt 1000 ] || { echo \"$1 never ran $2\"; return 1; }; sleep 0.01; i=$((i+1)); done; }\n";
}

struct halt_case {
	const char *name;
	const char *commands;   // @D@ is the sandbox directory
	const char *got;        // what process 1 received
	const char *out;        // expected in standard output
};

class HaltSignals : public ::testing::TestWithParam<halt_case> {};

TEST_P(HaltSignals, SignalsProcessOneOrARootLinuxrc)
{
	SANDBOX_NEEDS_ROOT();
	const halt_case &c = GetParam();
	sandbox sb;
	mkdir(sb.path("lx").c_str(), 0755);
	symlink("/bin/sleep", sb.path("lx/linuxrc").c_str());
	run_result r = sandbox_run(sb, recording_init(sb) + sb.expand(c.commands) + "\n");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(sb.read("got"), c.got);
	EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out << r.err;
}

const char as_user[] = "setpriv --reuid 2000 --regid 2000 --clear-groups ";

INSTANTIATE_TEST_SUITE_P(Cases, HaltSignals, ::testing::Values(
	halt_case{"reboot", "@D@/bin/reboot -n; echo rc=$?", "TERM\n", "rc=0\n"},
	halt_case{"halt", "@D@/bin/halt -n; echo rc=$?", "USR1\n", "rc=0\n"},
	halt_case{"poweroff", "@D@/bin/poweroff; echo rc=$?", "USR2\n", "rc=0\n"},
	halt_case{"delay",
		"t0=$(date +%s%N); @D@/bin/reboot -d 1 -n; t1=$(date +%s%N); "
		"[ $(( (t1 - t0) / 1000000 )) -ge 1000 ] && echo waited",
		"TERM\n", "waited\n"},
	// A linuxrc that root started takes the request instead of process 1.
	halt_case{"root_linuxrc",
		"@D@/lx/linuxrc 100 & l=$!; named $l linuxrc; @D@/bin/reboot -n; echo rc=$?; wait $l; echo linuxrc=$?",
		"", "rc=0\nlinuxrc=143\n"},
	// Anyone can run a program named linuxrc: it must not swallow the request.
	halt_case{"user_linuxrc",
		"setpriv --reuid 2000 --regid 2000 --clear-groups @D@/lx/linuxrc 100 & l=$!; named $l linuxrc; "
		"@D@/bin/reboot -n; echo rc=$?; kill $l",
		"TERM\n", "rc=0\n"},
	halt_case{"not_allowed",
		"setpriv --reuid 2000 --regid 2000 --clear-groups @D@/bin/reboot -n 2>&1; echo rc=$?",
		"", "reboot: no\nrc=255\n"}),
	[](const ::testing::TestParamInfo<halt_case> &info) { return std::string(info.param.name); });

struct force_case {
	const char *applet;
	int status;  // how the namespace ends
};

TEST(Halt, ForceAsksTheKernelAtOnce)
{
	SANDBOX_NEEDS_ROOT();
	// Inside a PID namespace the kernel's answer is to end the namespace:
	// SIGHUP for a restart, SIGINT for halt and power-off.
	static const force_case cases[] = {
		{"reboot", 128 + SIGHUP}, {"halt", 128 + SIGINT}, {"poweroff", 128 + SIGINT}};
	for (const force_case &c : cases) {
		sandbox sb;
		run_result r = sandbox_run(sb, recording_init(sb) + sb.bin(c.applet) + " -f -n\nsleep 5\n");
		EXPECT_EQ(r.status, c.status) << c.applet << ": " << r.err;
		EXPECT_EQ(sb.read("got"), "") << c.applet;
	}
}

}  // namespace
