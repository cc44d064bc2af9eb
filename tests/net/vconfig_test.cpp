// vconfig and vnetconfig: the request record each command builds, caught by
// a recording double in place of the kernel's VLAN request and of the
// maker's driver request.  The host kernel has no 802.1Q support, so
// vconfig runs with a private /proc that holds /proc/net/vlan/config.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/if_vlan.h>
#include <sched.h>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/applets.h"
#include "net/platform.h"
#include "tests/support/lib-b_child.h"
#include "tests/support/run.h"

namespace {

// The record as the double saw it, printed by the child: the socket type
// and the 56 bytes in hex.
unsigned char recorded[sizeof(vlan_ioctl_args)];
// Stays -1 until a request is recorded, which no real socket type equals.
int recorded_socket_type = -1;
// Counted in the child, so the parent's copy stays 0 and each run starts afresh.
int recorded_calls;

// Stands in for the ioctl and reports success. It copies the whole record at once, since the
// caller's copy may be gone after the call, and asks the descriptor for its type to show what kind
// of socket the applet opened.
int record_request(int fd, void *args)
{
	memcpy(recorded, args, sizeof(recorded));
	socklen_t len = sizeof(recorded_socket_type);
	getsockopt(fd, SOL_SOCKET, SO_TYPE, &recorded_socket_type, &len);
	recorded_calls++;
	return 0;
}

// Fails as a kernel without the feature would; ENOPKG reads "Package not installed" in the
// message. It does not count its calls.
int refuse_request(int, void *)
{
	errno = ENOPKG;
	return -1;
}

// A private /proc holding only the VLAN configuration file.
bool fake_vlan_proc()
{
	// The order matters: first a mount namespace of its own, then private propagation for the
	// whole tree, and then the tmpfs. Without the second step the mount over /proc could spread
	// back to the host.
	if (unshare(CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
		mount("none", "/proc", "tmpfs", 0, nullptr))
		return false;
	mkdir("/proc/net", 0755);
	mkdir("/proc/net/vlan", 0755);
	px_write_file("/proc/net/vlan/config", "VLAN Dev name | VLAN ID\n");
	return true;
}

// What one run leaves behind: the child's result with the record line cut off its output, and the
// record decoded back into the structure.
struct outcome {
	child_result r;
	vlan_ioctl_args req;
	int socket_type;
	int calls;
};

// Runs the applet in a child; the record comes back on standard output
// after the applet's own output.
outcome run_applet(const char *name, std::vector<std::string> words, bool with_vlan_proc,
	int (*request)(int, void *) = record_request)
{
	// The zeros stand when no record line comes back, for instance when the applet exits instead
	// of returning from main.
	outcome o = {};
	o.r = px_in_child([&] {
		// 99 tells a failed setup apart from the applet's own statuses, 0 and 1 in these tests.
		if (with_vlan_proc && !fake_vlan_proc())
			return 99;
		applet_name = name;
		current_applet = find_applet_by_name(name);
		// Both hooks get the same double, so one helper serves both commands. The change is made
		// in the child and ends with it.
		px_vlan_request = request;
		px_vnet_request = request;
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(name));
		for (std::string &w : words)
			argv.push_back(w.data());
		// The null ends the vector but is not part of argc: for add, eth0, 5 the vector has five
		// entries and argc is 4.
		argv.push_back(nullptr);
		int status = current_applet->main((int)argv.size() - 1, argv.data());
		fflush(stdout);
		// The marker line carries the results back as text, because the child's variables are not
		// visible to the parent. One recorded call on a stream socket gives "@1 1 " and then 112
		// hex digits.
		printf("\n@%d %d ", recorded_calls, recorded_socket_type);
		for (unsigned char c : recorded)
			printf("%02x", c);
		return status;
	});
	// The last marker is taken, so the same two characters earlier in the applet's output do no
	// harm.
	size_t at = o.r.out.rfind("\n@");
	if (at != std::string::npos) {
		std::string tail = o.r.out.substr(at + 2);
		o.r.out.resize(at);
		unsigned pos = 0;
		// %n stores how many characters were read, which is where the hex begins: 4 for "1 1 ", 5
		// for "0 -1 ".
		sscanf(tail.c_str(), "%d %d %n", &o.calls, &o.socket_type, &pos);
		auto *bytes = reinterpret_cast<unsigned char *>(&o.req);
		// The bound asks for the second digit of each pair, so a line cut short leaves the
		// remaining bytes zero. With pos 4 the last pair, i = 55, ends at index 115 of a
		// 116-character tail.
		for (size_t i = 0; i < sizeof(o.req) && pos + 2 * i + 1 < tail.size(); i++)
			sscanf(tail.c_str() + pos + 2 * i, "%2hhx", &bytes[i]);
	}
	return o;
}

TEST(Vconfig, RequestRecords)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root for a private /proc";
	// ADD and Set_Name_Type show that commands match in either case, and vlan_plus_vid shows it
	// for the type names. The value 4000000000 is beyond a signed int, so it must travel unsigned.
	struct {
		std::vector<std::string> words;
		int cmd;
		const char *device1;
		unsigned value;
		short qos;
	} cases[] = {
		{{"add", "eth0", "5"}, ADD_VLAN_CMD, "eth0", 5, 0},
		{{"ADD", "eth0", "4095"}, ADD_VLAN_CMD, "eth0", 4095, 0},
		{{"rem", "eth0.5"}, DEL_VLAN_CMD, "eth0.5", 0, 0},
		{{"set_name_type", "DEV_PLUS_VID_NO_PAD"}, SET_VLAN_NAME_TYPE_CMD, "", 3, 0},
		{{"Set_Name_Type", "vlan_plus_vid"}, SET_VLAN_NAME_TYPE_CMD, "", 0, 0},
		{{"set_flag", "eth0.5", "1", "7"}, SET_VLAN_FLAG_CMD, "eth0.5", 1, 7},
		{{"set_egress_map", "eth0.5", "4000000000", "3"}, SET_VLAN_EGRESS_PRIORITY_CMD, "eth0.5", 4000000000u, 3},
		{{"set_ingress_map", "eth0.5", "2", "6"}, SET_VLAN_INGRESS_PRIORITY_CMD, "eth0.5", 2, 6},
	};
	for (auto &c : cases) {
		outcome o = run_applet("vconfig", c.words, true);
		ASSERT_EQ(o.r.status, 0) << c.words[0] << ": " << o.r.err;
		EXPECT_EQ(o.calls, 1);
		EXPECT_EQ(o.socket_type, SOCK_STREAM);
		EXPECT_EQ(o.req.cmd, c.cmd) << c.words[0];
		EXPECT_STREQ(o.req.device1, c.device1) << c.words[0];
		// The VLAN id, name type, flag and priority share the start of the union, so this one
		// member reads the value for all of the commands.
		EXPECT_EQ(o.req.u.skb_priority, c.value) << c.words[0];
		EXPECT_EQ(o.req.vlan_qos, c.qos) << c.words[0];
	}
}

TEST(Vconfig, RefusedBeforeAnyRequest)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root for a private /proc";
	struct {
		std::vector<std::string> words;
		const char *message; // null: the usage text
	} cases[] = {
		{{"add", "eth0"}, nullptr},
		{{"add", "eth0", "5", "6"}, nullptr},
		{{"add", "eth0", "4096"}, "vconfig: number 4096 is not in 0..4095 range"},
		{{"set_flag", "eth0.5", "2", "0"}, "not in 0..1 range"},
		{{"set_egress_map", "eth0.5", "1", "8"}, "not in 0..7 range"},
		{{"set_name_type", "LONG_NAMES"}, nullptr},
		{{"bind", "eth0"}, nullptr},
		{{"add"}, nullptr},
		{{"add", "abcdefghijklmnop", "5"}, "vconfig: if_name >= 16 chars"},
	};
	for (auto &c : cases) {
		outcome o = run_applet("vconfig", c.words, true);
		EXPECT_EQ(o.r.status, 1) << c.words[0];
		// Zero calls shows that the arguments were turned down before a request was made.
		EXPECT_EQ(o.calls, 0) << c.words[0];
		if (c.message)
			EXPECT_NE(o.r.err.find(c.message), std::string::npos) << o.r.err;
		else
			EXPECT_NE(o.r.err.find("Usage: vconfig"), std::string::npos) << o.r.err;
	}
	// A 15-character name fits.
	outcome fits = run_applet("vconfig", {"add", "abcdefghijklmno", "5"}, true);
	EXPECT_EQ(fits.r.status, 0) << fits.r.err;
	EXPECT_STREQ(fits.req.device1, "abcdefghijklmno");

	// The arguments are valid here, so the failure comes from the request itself. The call count
	// is not checked, since this double keeps none.
	outcome refused = run_applet("vconfig", {"add", "eth0", "5"}, true, refuse_request);
	EXPECT_EQ(refused.r.status, 1);
	EXPECT_NE(refused.r.err.find("vconfig: ioctl error for add: Package not installed"), std::string::npos)
		<< refused.r.err;
}

TEST(Vconfig, KernelWithoutVlanSupport)
{
	struct stat st;
	if (stat("/proc/net/vlan/config", &st) == 0)
		GTEST_SKIP() << "this kernel has 802.1Q support";
	// No private /proc this time: the applet sees the host's, where the file is absent, and has to
	// stop before the request.
	outcome o = run_applet("vconfig", {"rem", "eth0.5"}, false);
	EXPECT_EQ(o.r.status, 1);
	EXPECT_EQ(o.calls, 0);
	EXPECT_NE(o.r.err.find("vconfig: can't open '/proc/net/vlan/config': No such file or directory"),
		std::string::npos) << o.r.err;
	// The real request on this kernel, without the double.
	run_result real = px_run({"vconfig", "add", "lo", "5"});
	EXPECT_EQ(real.status, 1);
	EXPECT_NE(real.err.find("/proc/net/vlan/config"), std::string::npos) << real.err;
}

TEST(Vnetconfig, RequestRecords)
{
	// This command runs without the VLAN file, so the test needs neither the private /proc nor
	// root.
	outcome add = run_applet("vnetconfig", {"add", "eth0", "nas0"}, false);
	ASSERT_EQ(add.r.status, 0) << add.r.err;
	EXPECT_EQ(add.calls, 1);
	EXPECT_EQ(add.socket_type, SOCK_STREAM);
	// The record is also read as plain bytes, to pin the layout: command at 0, first name at 4,
	// second name at 28.
	const auto *raw = reinterpret_cast<const unsigned char *>(&add.req);
	EXPECT_EQ(add.req.cmd, 0);
	EXPECT_STREQ(reinterpret_cast<const char *>(raw + 4), "eth0");
	EXPECT_STREQ(reinterpret_cast<const char *>(raw + 28), "nas0");
	EXPECT_EQ(offsetof(vlan_ioctl_args, u), 28u);
	// The names end at byte 52 (28 + 24). The last four bytes hold vlan_qos and padding, and must
	// be zero, not leftover stack contents.
	for (size_t i = 52; i < 56; i++)
		EXPECT_EQ(raw[i], 0) << "byte " << i;

	// del tolerates a further word and leaves it out of the record, while add with a fourth word
	// is refused below.
	outcome del = run_applet("vnetconfig", {"del", "nas0", "extra"}, false);
	ASSERT_EQ(del.r.status, 0) << del.r.err;
	EXPECT_EQ(del.req.cmd, 1);
	EXPECT_STREQ(del.req.device1, "nas0");
	EXPECT_STREQ(del.req.u.device2, "");

	// Unlike vconfig, the command word must be in lower case: ADD gets the usage text.
	struct {
		std::vector<std::string> words;
		const char *message;
	} refused[] = {
		{{"add", "eth0"}, "Usage: vnetconfig"},
		{{"add", "eth0", "nas0", "x"}, "Usage: vnetconfig"},
		{{"ADD", "eth0", "nas0"}, "Usage: vnetconfig"},
		{{"del"}, "Usage: vnetconfig"},
		{{"add", "eth0", "abcdefghijklmnop"}, "vnetconfig: if_name >= 16 chars"},
		{{"del", "abcdefghijklmnop"}, "vnetconfig: if_name >= 16 chars"},
	};
	for (auto &c : refused) {
		outcome o = run_applet("vnetconfig", c.words, false);
		EXPECT_EQ(o.r.status, 1) << c.words[0];
		EXPECT_EQ(o.calls, 0);
		EXPECT_NE(o.r.err.find(c.message), std::string::npos) << o.r.err;
	}
	// The real request: no such driver on this kernel.
	run_result real = px_run({"vnetconfig", "del", "nas0"});
	EXPECT_EQ(real.status, 1);
	// The reason after the colon is left open, as it depends on the kernel's answer.
	EXPECT_NE(real.err.find("vnetconfig: ioctl error for del: "), std::string::npos) << real.err;
}

} // namespace
