// init as process 1 of a real kernel: its start-up entries, respawn and
// re-reading of the table, and each way of ending the machine, seen from
// outside (how qemu ended, what the console showed).  The namespace tests
// in tests/init check the same behaviour in finer detail on the host's
// kernel; these show it holds where reboot(2) really ends the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/vm_harness.h"

namespace {

// Finds each text in order in the console, from the cursor on.
::testing::AssertionResult in_order(vm &m, const std::vector<std::string> &texts, int timeout_ms)
{
	for (const std::string &t : texts) {
		if (!m.wait_for(t, timeout_ms))
			return ::testing::AssertionFailure() << "never saw '" << t << "' (in this order)\n" << m.describe();
	}
	return ::testing::AssertionSuccess();
}

TEST(VmInit, StartupEntriesRespawnAndReread)
{
	VM_REQUIREMENTS_NO_MODULE_LOADING();
	vm m;
	vm_options o;
	o.inittab =
		"::sysinit:/bin/echo sysinit-one\n"
		"::wait:/bin/echo wait-one\n"
		"::sysinit:/bin/echo sysinit-two\n"
		"::once:/bin/echo once-one\n"
		"::respawn:/bin/sh /quick.sh\n"
		"::respawn:/bin/sh /long.sh\n"
		"::askfirst:-/bin/sh\n";
	o.files = {
		{"/quick.sh", "echo quick-ran\n"},
		{"/long.sh", "echo \"long-started $$\"\nexec sleep 100000\n"},
		{"/added.sh", "echo added-ran\n"},
		// The re-read table: quick.sh is gone, added.sh is new.
		{"/etc/inittab.new", "::respawn:/bin/sh /long.sh\n::respawn:/bin/sh /added.sh\n::askfirst:-/bin/sh\n"},
	};
	ASSERT_TRUE(m.boot(o)) << m.describe();
	// sysinit entries in file order, then wait, then once.  (A once entry
	// runs beside the askfirst one: its line may follow the request for
	// Enter directly.)
	ASSERT_TRUE(in_order(m, {"sysinit-one\n", "sysinit-two\n", "wait-one\n", "once-one\n"}, 60000));

	// A command that ends at once comes back, about once a second: init
	// starts it a second apart.  When its line reaches the host varies
	// under emulation by a few tenths (the first start, before the code is
	// translated, by most of a second: it is left out); without the pause
	// it would come back many times a second.
	size_t from = m.cursor;
	ASSERT_TRUE(in_order(m, {"quick-ran\n", "process '/bin/sh /quick.sh' (pid ", "exited. Scheduling it for restart.\n",
		"quick-ran\n", "quick-ran\n", "quick-ran\n", "quick-ran\n", "quick-ran\n"}, 30000));
	std::vector<long long> quick = m.times_of("quick-ran\n", from);
	ASSERT_GE(quick.size(), 6u) << m.describe();
	EXPECT_GE(quick[5] - quick[1], 2500) << "restarted faster than once a second\n" << m.describe();

	ASSERT_TRUE(m.shell()) << m.describe();
	size_t before = m.cursor;
	ASSERT_TRUE(m.run("cp /etc/inittab.new /etc/inittab && kill -HUP 1")) << m.describe();
	m.cursor = before;
	// The new entry starts and is restarted like any other.
	ASSERT_TRUE(in_order(m, {"reloading /etc/inittab\n", "added-ran\n", "added-ran\n", "added-ran\n",
		"added-ran\n"}, 30000));
	// Over those three seconds the dropped entry is not restarted (one run
	// that had started before the table changed may still finish), and the
	// running respawn child was kept: long.sh started once only.
	size_t reloaded = m.log.find("reloading /etc/inittab\n", before);
	EXPECT_LE(m.times_of("quick-ran\n", reloaded).size(), 1u) << "a dropped entry was restarted\n" << m.describe();
	size_t long_start = m.log.find("long-started ");
	ASSERT_NE(long_start, std::string::npos) << m.describe();
	EXPECT_EQ(m.log.find("long-started ", long_start + 1), std::string::npos) << "a kept entry was started twice\n" << m.describe();
	EXPECT_EQ(m.power_off(), vm_end::power_off) << m.describe();
}

TEST(VmInit, CtrlAltDelOnTheKeyboardRunsItsEntries)
{
	VM_REQUIREMENTS_NO_MODULE_LOADING();
	// init asked the kernel to signal it on ctrl-alt-del rather than reboot
	// at once: the keys run the ctrlaltdel entry and the machine stays up
	// until it is powered off.
	vm m;
	vm_options o;
	o.inittab = "::ctrlaltdel:/bin/echo cad-entry-ran\n::askfirst:-/bin/sh\n";
	ASSERT_TRUE(m.boot(o)) << m.describe();
	ASSERT_TRUE(m.shell()) << m.describe();
	ASSERT_TRUE(m.monitor("sendkey ctrl-alt-delete")) << m.describe();
	ASSERT_TRUE(m.wait_for("cad-entry-ran\n", 20000)) << m.describe();
	std::string out;
	ASSERT_TRUE(m.run("echo still up", &out)) << m.describe();
	EXPECT_EQ(out, "still up\n");
	EXPECT_EQ(m.power_off(), vm_end::power_off) << m.describe();
}

struct ending_case {
	const char *name;
	const char *command;     // typed at the console
	vm_end end;
	const char *word;        // init's "Requesting system %s", or null when forced
};

void PrintTo(const ending_case &c, std::ostream *os) { *os << c.name; }

class VmShutdown : public ::testing::TestWithParam<ending_case> {};

// The stand-in SNMP agent names itself in /var/run/snmpd_pid and reports
// init's notice and the TERM after it; `wait` returns at once when a
// trapped signal arrives.
const char agent_sh[] =
	"trap 'echo agent-got-usr2; kill $! 2>/dev/null' USR2\n"
	"trap 'echo agent-got-term; kill $! 2>/dev/null' TERM\n"
	"echo $$ > /var/run/snmpd_pid\n"
	"echo agent-ready\n"
	"while :; do sleep 100000 & wait; done\n";
// A process that outlives SIGTERM, so only the SIGKILL ends it.  Its
// USR1 goes the same way as the TERM: run once before the machine goes
// down, so that under emulation the shell's code for a trap is translated
// already when init's second between TERM and KILL begins.
const char stubborn_sh[] =
	"trap 'echo stubborn-ignores-term; kill $! 2>/dev/null' TERM\n"
	"trap 'echo stubborn-got-usr1; kill $! 2>/dev/null' USR1\n"
	"echo $$ > /var/run/stubborn_pid\n"
	"echo stubborn-ready\n"
	"while :; do sleep 100000 & wait; done\n";

TEST_P(VmShutdown, EndsTheMachineWithTheRightRequest)
{
	VM_REQUIREMENTS_NO_MODULE_LOADING();
	const ending_case &c = GetParam();
	vm m;
	vm_options o;
	o.inittab =
		"::shutdown:/bin/echo shutdown-entry-ran\n"
		"::once:/bin/sh /agent.sh\n"
		"::once:/bin/sh /stubborn.sh\n"
		"::askfirst:-/bin/sh\n";
	o.files = {{"/agent.sh", agent_sh}, {"/stubborn.sh", stubborn_sh}};
	ASSERT_TRUE(m.boot(o)) << m.describe();
	ASSERT_TRUE(m.wait_for("agent-ready", 60000)) << m.describe();
	m.cursor = 0;  // the two start side by side
	ASSERT_TRUE(m.wait_for("stubborn-ready", 60000)) << m.describe();
	ASSERT_TRUE(m.shell()) << m.describe();
	size_t before_kill = m.cursor;
	ASSERT_TRUE(m.run("kill -USR1 $(cat /var/run/stubborn_pid)")) << m.describe();
	// Its answer may come before or after the shell's end of the command.
	size_t after_kill = m.cursor;
	m.cursor = before_kill;
	ASSERT_TRUE(m.wait_for("stubborn-got-usr1\n", 30000)) << m.describe();
	m.cursor = std::max(m.cursor, after_kill);
	size_t from = m.cursor;
	m.send_line(c.command);
	EXPECT_EQ(m.wait_end(60000), c.end) << m.describe();
	std::string rest = m.log.substr(from);
	if (!c.word) {
		// Forced: the kernel at once, nothing of init's sequence.
		for (const char *t : {"shutdown-entry-ran", "agent-got-usr2", "The system is going down NOW!", "Requesting system"})
			EXPECT_EQ(rest.find(t), std::string::npos) << t << "\n" << m.describe();
		return;
	}
	// Shutdown entries, the agent's notice and its two seconds, SIGTERM to
	// all (the agent hears it, the stubborn process ignores it), SIGKILL,
	// then the request.
	m.cursor = from;
	EXPECT_TRUE(in_order(m, {"shutdown-entry-ran\n", "FILE:init/init LINE:622\n", "agent-got-usr2\n",
		"The system is going down NOW!\n", "Sending SIGTERM to all processes\n", "stubborn-ignores-term\n",
		"Sending SIGKILL to all processes\n", std::string("Requesting system ") + c.word + "\n"}, 0));
	// Two seconds for the agent between its notice and the TERM; when the
	// lines reach the host varies by a few tenths under emulation.
	std::vector<long long> notice = m.times_of("agent-got-usr2\n", from);
	std::vector<long long> down = m.times_of("The system is going down NOW!\n", from);
	ASSERT_EQ(notice.size(), 1u) << m.describe();
	ASSERT_EQ(down.size(), 1u) << m.describe();
	EXPECT_GE(down[0] - notice[0], 1000) << "no pause for the agent after its notice\n" << m.describe();
	EXPECT_NE(rest.find("agent-got-term\n"), std::string::npos) << m.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, VmShutdown, ::testing::Values(
	ending_case{"reboot", "reboot", vm_end::reboot, "reboot"},
	ending_case{"poweroff", "poweroff", vm_end::power_off, "poweroff"},
	ending_case{"halt", "halt", vm_end::halt, "halt"},
	ending_case{"reboot_force", "reboot -f", vm_end::reboot, nullptr},
	ending_case{"poweroff_force", "poweroff -f", vm_end::power_off, nullptr},
	ending_case{"halt_force", "halt -f", vm_end::halt, nullptr}),
	[](const ::testing::TestParamInfo<ending_case> &info) { return std::string(info.param.name); });

}  // namespace
