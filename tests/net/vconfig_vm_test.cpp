// vconfig against a kernel with 802.1Q support: the virtual machine of
// tests/support/vm_harness.h, VLANs on a dummy interface, each change read
// back from /proc/net/vlan.  The machine loads the two modules with this
// build's own module tools.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/vm_harness.h"

namespace {

TEST(VconfigVm, VlansOnADummyInterface)
{
	VM_REQUIREMENTS();
	for (const char *tool : {"insmod", "modprobe"}) {
		run_result probe = px_run({tool});
		if (probe.err.find("applet not built in this version") != std::string::npos)
			GTEST_SKIP() << "the machine loads 8021q and dummy with this build's " << tool
				     << ", which is not built yet";
	}
	vm m;
	ASSERT_TRUE(m.boot()) << m.describe();
	ASSERT_TRUE(m.shell()) << m.describe();
	std::string out;
	int status = -1;
	ASSERT_TRUE(m.run("modprobe 8021q && modprobe dummy && ifconfig dummy0 up", &out, &status)) << m.describe();
	ASSERT_EQ(status, 0) << out;

	struct {
		const char *command;
		const char *file;   // read afterwards
		const char *shows;  // text it must hold
	} steps[] = {
		{"vconfig add dummy0 5", "/proc/net/vlan/config", "dummy0.5       | 5  | dummy0\n"},
		{"vconfig set_flag dummy0.5 1 1", "/proc/net/vlan/dummy0.5", "REORDER_HDR: 1"},
		{"vconfig set_flag dummy0.5 1 0", "/proc/net/vlan/dummy0.5", "REORDER_HDR: 0"},
		{"vconfig set_egress_map dummy0.5 4 7", "/proc/net/vlan/dummy0.5", "EGRESS priority mappings: 4:7"},
		// The ingress map is kept by VLAN priority: 6 becomes priority 2.
		{"vconfig set_ingress_map dummy0.5 2 6", "/proc/net/vlan/dummy0.5", " 6:2 "},
		{"vconfig set_name_type VLAN_PLUS_VID", "/proc/net/vlan/config", "Name-Type: VLAN_NAME_TYPE_PLUS_VID\n"},
		{"vconfig add dummy0 7", "/proc/net/vlan/config", "vlan0007       | 7  | dummy0\n"},
		{"vconfig set_name_type DEV_PLUS_VID_NO_PAD", "/proc/net/vlan/config", "Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"},
	};
	for (const auto &s : steps) {
		ASSERT_TRUE(m.run(s.command, &out, &status)) << m.describe();
		EXPECT_EQ(status, 0) << s.command << ": " << out;
		ASSERT_TRUE(m.run(std::string("cat ") + s.file, &out, &status)) << m.describe();
		EXPECT_NE(out.find(s.shows), std::string::npos) << s.command << ":\n" << out;
	}
	ASSERT_TRUE(m.run("vconfig rem dummy0.5 && vconfig rem vlan0007 && cat /proc/net/vlan/config", &out, &status))
		<< m.describe();
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(out.find("dummy0.5"), std::string::npos) << out;
	EXPECT_EQ(out.find("vlan0007"), std::string::npos) << out;

	// The kernel's refusal and the range check.
	ASSERT_TRUE(m.run("vconfig rem dummy0.9", &out, &status)) << m.describe();
	EXPECT_NE(status, 0);
	EXPECT_NE(out.find("vconfig: ioctl error for rem: "), std::string::npos) << out;
	ASSERT_TRUE(m.run("vconfig add dummy0 4096", &out, &status)) << m.describe();
	EXPECT_NE(status, 0);
	EXPECT_NE(out.find("vconfig: number 4096 is not in 0..4095 range"), std::string::npos) << out;

	EXPECT_EQ(m.power_off(), vm_end::power_off) << m.describe();
}

} // namespace
