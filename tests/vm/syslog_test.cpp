// The system log of a real machine: the start-up script's syslogd and
// klogd, the kernel's own message buffer copied line by line with each
// line's level, and the event log of local0 messages.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/vm_harness.h"

namespace {

TEST(VmSyslog, KlogdMovesKernelMessagesIntoTheLog)
{
	VM_REQUIREMENTS_NO_MODULE_LOADING();
	vm m;
	ASSERT_TRUE(m.boot()) << m.describe();
	ASSERT_TRUE(m.shell()) << m.describe();
	// A line for the kernel's buffer now; the kernel gives lines written
	// from outside it the user facility, so it carries priority 13.  (At
	// notice level the kernel keeps it off the console, where it could
	// split the shell's output.)
	ASSERT_TRUE(m.run("echo '<5>vmprobe: disk on fire' > /dev/kmsg && logger -p local0.warn vm-event")) << m.describe();
	std::string line;
	bool arrived = wait_until([&] {
		return m.run("grep vmprobe /var/log/messages", &line) && !line.empty();
	}, 30000, 200);
	ASSERT_TRUE(arrived) << "the kernel's line never reached /var/log/messages\n" << m.describe();
	EXPECT_NE(line.find(" user.notice [5] kernel: ["), std::string::npos) << line;
	EXPECT_NE(line.find("] vmprobe: disk on fire\n"), std::string::npos) << line;
	// The kernel's own start-up lines, read from its buffer, with their
	// level (and the kernel's time stamp), and the daemons' own notices.
	struct wanted {
		const char *grep;
		const char *text;
	};
	static const wanted lines[] = {
		{"'Linux version'", " kern.notice [5] kernel: ["},
		{"'Linux version'", "] Linux version 6."},
		{"'Kernel command line'", " kern.notice [5] kernel: ["},
		{"'klogd started'", " kern.notice [5] kernel: klogd started: Plexora v1.6.1"},
		{"'syslogd started'", " syslog.info [6] syslogd started: Plexora v1.6.1"},
	};
	for (const wanted &w : lines) {
		ASSERT_TRUE(m.run(std::string("grep ") + w.grep + " /var/log/messages", &line)) << m.describe();
		EXPECT_NE(line.find(w.text), std::string::npos) << w.grep << ": " << line;
	}
	std::string events;
	ASSERT_TRUE(m.run("cat /var/log/sysevent.txt", &events)) << m.describe();
	EXPECT_NE(events.find(" local0.warn [4] root: vm-event\n"), std::string::npos) << events;
	EXPECT_EQ(events.find("vmprobe"), std::string::npos) << events;
	EXPECT_EQ(m.power_off(), vm_end::power_off) << m.describe();
}

}  // namespace
