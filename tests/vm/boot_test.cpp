// The machine of `make vm`: Plexora's init as process 1 of a real kernel,
// its shell on the serial console, a power-off that ends the machine.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/vm_harness.h"

namespace {

TEST(VmBoot, ConsolePromptThenPowerOff)
{
	VM_REQUIREMENTS();
	vm m;
	ASSERT_TRUE(m.boot()) << m.describe();
	ASSERT_TRUE(m.wait_for("init started: Plexora v1.6.1", 60000)) << m.describe();
	ASSERT_TRUE(m.wait_for("Welcome to Plexora in a virtual machine.", 30000)) << m.describe();
	ASSERT_TRUE(m.shell()) << m.describe();
	std::string out;
	int status = -1;
	ASSERT_TRUE(m.run("echo $$ $PPID; cat /proc/1/cmdline; ls /lib/modules/*/kernel/net/8021q", &out, &status)) << m.describe();
	EXPECT_EQ(status, 0) << out;
	std::cerr << "OUT[" << out << "]\n";
	EXPECT_EQ(m.power_off(), vm_end::power_off) << m.describe();
	std::cerr << m.log;
}

}  // namespace
