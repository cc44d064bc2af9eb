// The machine of `make vm`: the root of `make run` under a real kernel,
// init as process 1 with the serial line as its console, a shell there, and
// a power-off that ends the machine.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/vm_harness.h"

namespace {

TEST(VmBoot, ShellOnTheSerialConsoleThenPowerOff)
{
	VM_REQUIREMENTS_NO_MODULE_LOADING();
	vm m;
	ASSERT_TRUE(m.boot()) << m.describe();
	ASSERT_TRUE(m.wait_for("init started: Plexora v1.6.1", 60000)) << m.describe();
	ASSERT_TRUE(m.wait_for("Welcome to Plexora in a virtual machine.", 30000)) << m.describe();
	ASSERT_TRUE(m.shell()) << m.describe();

	// init found a serial line on its console and said so in TERM; the
	// shell is its child.
	std::string out;
	int status = -1;
	ASSERT_TRUE(m.run("echo \"$PPID $TERM $RUNLEVEL\"", &out, &status)) << m.describe();
	EXPECT_EQ(out, "1 vt102 \n");
	EXPECT_EQ(status, 0);
	// The modules the network and NFS tools load, with their dependency
	// list in the absolute form.
	ASSERT_TRUE(m.run("ls -1 /lib/modules/*/kernel/net/8021q /lib/modules/*/kernel/drivers/net "
			  "/lib/modules/*/kernel/fs/nfs", &out, &status)) << m.describe();
	EXPECT_EQ(status, 0) << out;
	for (const char *ko : {"8021q.ko", "dummy.ko", "nfs.ko", "nfsv3.ko"})
		EXPECT_NE(out.find(std::string(ko) + "\n"), std::string::npos) << ko << " missing:\n" << out;
	ASSERT_TRUE(m.run("grep '/8021q.ko:' /lib/modules/*/modules.dep", &out, &status)) << m.describe();
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(out.rfind("/lib/modules/", 0), 0u) << out;
	EXPECT_NE(out.find("/kernel/net/802/garp.ko"), std::string::npos) << out;
	// A command that fails reports its status through the console.
	ASSERT_TRUE(m.run("ls /no/such/file", &out, &status)) << m.describe();
	EXPECT_NE(status, 0) << out;

	EXPECT_EQ(m.power_off(), vm_end::power_off) << m.describe();
	EXPECT_NE(m.log.find("Requesting system poweroff\n"), std::string::npos) << m.describe();
}

TEST(VmBoot, KernelWithoutInitPanicsAndIsToldApart)
{
	VM_REQUIREMENTS_NO_MODULE_LOADING();
	// An init that cannot run: the kernel panics, which must not pass for
	// a reboot although both end qemu the same way.
	vm m;
	vm_options o;
	o.append = "rdinit=/no/such/init";
	ASSERT_TRUE(m.boot(o)) << m.describe();
	EXPECT_EQ(m.wait_end(60000), vm_end::panic) << m.describe();
}

}  // namespace
