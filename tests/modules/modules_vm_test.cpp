// The new kernel interface for real: in the virtual machine, Plexora's
// modprobe, insmod, lsmod and rmmod load the kernel's own modules (dummy
// with an option, 8021q with the modules it needs), list them as the kernel
// does, and remove them.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/vm_harness.h"

namespace {

TEST(ModulesVm, LoadListRemove)
{
	VM_REQUIREMENTS();
	vm m;
	ASSERT_TRUE(m.boot()) << m.describe();
	ASSERT_TRUE(m.shell()) << m.describe();
	std::string out;
	int status = -1;

	// insmod by path with an option: three dummy interfaces.
	ASSERT_TRUE(m.run("insmod -v /lib/modules/$(uname -r)/kernel/drivers/net/dummy.ko numdummies=3",
		&out, &status)) << m.describe();
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find("Using /lib/modules/"), std::string::npos) << out;
	ASSERT_TRUE(m.run("ls /sys/class/net", &out, &status)) << m.describe();
	EXPECT_NE(out.find("dummy2"), std::string::npos) << out;
	// A second load is refused by the kernel, with its reason.
	ASSERT_TRUE(m.run("insmod dummy", &out, &status)) << m.describe();
	EXPECT_NE(status, 0);
	EXPECT_NE(out.find("cannot insert '"), std::string::npos) << out;

	// modprobe loads 8021q after what it needs, by modules.dep.
	ASSERT_TRUE(m.run("modprobe -v 8021q", &out, &status)) << m.describe();
	EXPECT_EQ(status, 0) << out;
	size_t garp = out.find("Loading module garp"), vlan = out.find("Loading module 8021q");
	EXPECT_NE(garp, std::string::npos) << out;
	EXPECT_LT(garp, vlan) << out;

	// lsmod: the header, the taint state, and the kernel's own list.
	ASSERT_TRUE(m.run("lsmod", &out, &status)) << m.describe();
	EXPECT_EQ(status, 0);
	EXPECT_EQ(out.rfind("Module                  Size  Used by    ", 0), 0u) << out;
	EXPECT_NE(out.find("\n8021q "), std::string::npos) << out;
	EXPECT_NE(out.find("\ndummy "), std::string::npos) << out;

	// rmmod by file name, and one that is not there.
	ASSERT_TRUE(m.run("rmmod /lib/modules/x/dummy.ko nosuchmodule", &out, &status)) << m.describe();
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("nosuchmodule"), std::string::npos) << out;
	ASSERT_TRUE(m.run("modprobe -r 8021q; grep -c '^8021q \\|^dummy ' /proc/modules", &out, &status))
		<< m.describe();
	EXPECT_EQ(out, "0\n") << out;
	EXPECT_EQ(m.power_off(), vm_end::power_off) << m.describe();
}

}  // namespace
