// init as process 1 of its own PID, mount and UTS namespaces, with its own
// /etc/inittab, /dev (where /dev/tty5, the log device, is a plain file) and
// /var/run.  The inittab entries themselves drive each scenario and finish it
// with a halt, power-off or reboot, which ends the namespace for real.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/system_sandbox.h"

namespace {

struct mark {
	std::string name;
	double time;
};

// The sandbox plus mark.sh, which appends "NAME TIME" to the file marks.
struct init_sandbox : sandbox {
	init_sandbox()
	{
		write("mark.sh", "echo \"$1 $(date +%s.%N)\" >> " + path("marks") + "\n");
	}
	std::string mark_cmd(const std::string &name) const { return "/bin/sh " + path("mark.sh") + " " + name; }
	std::vector<mark> marks(const std::string &file = "marks") const
	{
		std::vector<mark> out;
		for (const std::string &line : split_lines(read(file))) {
			size_t sp = line.rfind(' ');
			if (sp != std::string::npos)
				out.push_back({line.substr(0, sp), atof(line.c_str() + sp + 1)});
		}
		return out;
	}
	std::vector<double> times_of(const std::string &name, const std::string &file = "marks") const
	{
		std::vector<double> out;
		for (const mark &m : marks(file)) {
			if (m.name == name)
				out.push_back(m.time);
		}
		return out;
	}
	// Boots init with this inittab; `args` follow the applet name.
	run_result boot(const std::string &inittab, const std::string &args = "", int timeout_ms = 60000) const
	{
		write("etc/inittab", inittab);
		run_options opts;
		opts.timeout_ms = timeout_ms;
		opts.clear_env = true;
		opts.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
		return sandbox_run(*this, "exec " + bin("init") + " " + args + "\n", opts);
	}
};

const int REBOOT_STATUS = 128 + SIGHUP;  // the namespace's init ends by SIGHUP
const int HALT_STATUS = 128 + SIGINT;    // halt and power-off: SIGINT

double first_or(const std::vector<double> &v, double fallback)
{
	return v.empty() ? fallback : v.front();
}

TEST(Init, InittabEntriesRunInOrderAndBadLinesAreReported)
{
	SANDBOX_NEEDS_ROOT();
	init_sandbox sb;
	sb.write("end.sh", "sleep 1\nkill -USR1 1\n");
	sb.write("argv0.sh", "tr '\\0' ' ' < /proc/$$/cmdline > " + sb.path("argv0") + "\n");
	// The tail starts right where a 256-byte read would cut the line.
	std::string head = "::once:" + sb.mark_cmd("long") + " ";
	std::string long_line = head + std::string(255 - head.size(), 'x') + "::once:" + sb.mark_cmd("tail");
	std::string inittab =
		"# a comment\n"
		"\t  # an indented comment\n"
		"\n"
		"::sysinit:" + sb.mark_cmd("sysinit1") + "\n"
		"::wait:" + sb.mark_cmd("wait") + "\n"
		"  ::sysinit:" + sb.mark_cmd("sysinit2") + "\n"
		"::once:" + sb.mark_cmd("once") + "\n"
		"::respawn\n"
		"::respawn:\n"
		"::bogus:/bin/true\n"
		"tty9:1:Once:/bin/true\n" +
		long_line + "\n"
		// A NUL byte makes a line bad, not the next one.
		"::once:" + sb.mark_cmd("nul") + std::string(1, '\0') + "junk\n"
		"::once:" + sb.mark_cmd("after-nul") + "\n"
		"ttyA::once:/bin/echo on ttyA\n"
		"/dev/ttyB::once:/bin/echo on ttyB\n"
		"ttyZ::once:/bin/echo never\n"
		"null::askfirst:" + sb.mark_cmd("askfirst-null") + "\n"
		"::wait:" + sb.mark_cmd("dup") + "\n"
		"::once:" + sb.mark_cmd("dup") + "\n"
		"::sysinit:echo $HOME:$RUNLEVEL:$TERM:$USER:$SHELL > " + sb.path("env") + "\n"
		"::once:-/bin/sh " + sb.path("argv0.sh") + "\n"
		"::once:/bin/sh " + sb.path("end.sh") + "\n";
	sb.write("dev/ttyA", "");
	sb.write("dev/ttyB", "");
	run_result r = sb.boot(inittab, "3");

	EXPECT_EQ(r.status, HALT_STATUS) << r.err;
	std::string log = sb.read("dev/tty5");
	EXPECT_EQ(log.rfind("\rinit started: Plexora v1.6.1", 0), 0u) << log;
	EXPECT_NE(log.find("\rRequesting system halt\n"), std::string::npos) << log;

	// Sysinit entries first (in file order), then wait, then once.
	double s1 = first_or(sb.times_of("sysinit1"), 1e18), s2 = first_or(sb.times_of("sysinit2"), 0);
	double w = first_or(sb.times_of("wait"), 0), o = first_or(sb.times_of("once"), 0);
	EXPECT_LT(s1, s2);
	EXPECT_LT(s2, w);
	EXPECT_LT(w, o);
	// Two lines with one command and terminal are one entry with the later action.
	ASSERT_EQ(sb.times_of("dup").size(), 1u) << sb.read("marks");
	EXPECT_GT(sb.times_of("dup")[0], w);
	// The tail of an over-long line is not a line of its own.
	EXPECT_TRUE(sb.times_of("tail").empty());
	EXPECT_TRUE(sb.times_of("long").empty());
	EXPECT_TRUE(sb.times_of("askfirst-null").empty());
	EXPECT_TRUE(sb.times_of("nul").empty());
	EXPECT_EQ(sb.times_of("after-nul").size(), 1u) << sb.read("marks");

	std::vector<std::string> bad = {"::respawn", "::respawn:", "::bogus:/bin/true",
		"tty9:1:Once:/bin/true", long_line.substr(0, 255), "::once:" + sb.mark_cmd("nul")};
	for (const std::string &line : bad) {
		// A log line holds at most 125 characters of text.
		std::string text = ("Bad inittab entry: " + line).substr(0, 125);
		EXPECT_EQ(count_of(log, "\r" + text + "\n"), 1u) << line << "\n" << log;
		EXPECT_NE(r.err.find(text + "\n"), std::string::npos) << line;
	}
	EXPECT_EQ(count_of(log, "Bad inittab entry"), bad.size()) << log;

	// Commands with shell characters run through /bin/sh; init's environment.
	EXPECT_EQ(sb.read("env"), "/:3:linux:root:/bin/sh\n");
	// The id names the terminal, with or without its /dev/ prefix.
	EXPECT_EQ(sb.read("dev/ttyA"), "on ttyA\n");
	EXPECT_EQ(sb.read("dev/ttyB"), "on ttyB\n");
	EXPECT_NE(log.find("tty '/dev/ttyB': '/bin/echo'"), std::string::npos) << log;
	// An entry whose terminal cannot be used is dropped silently.
	EXPECT_EQ(log.find("never"), std::string::npos);
	EXPECT_EQ(log.find("Can't open"), std::string::npos);
	// A leading '-' starts a login shell named after the program.
	EXPECT_EQ(sb.read("argv0"), "-sh " + sb.path("argv0.sh") + " ");
}

TEST(Init, SingleUserModeRunsOnlyAShell)
{
	SANDBOX_NEEDS_ROOT();
	init_sandbox sb;
	// The login shell reads /etc/profile: it reports and halts the system.
	sb.write("etc/profile", "echo \"RUNLEVEL=$RUNLEVEL $0\" > " + sb.path("single") + "\nkill -USR1 1\n");
	run_result r = sb.boot("::sysinit:" + sb.mark_cmd("sysinit") + "\n", "1");
	EXPECT_EQ(r.status, HALT_STATUS) << r.err;
	EXPECT_EQ(sb.read("single"), "RUNLEVEL=1 -sh\n");
	EXPECT_TRUE(sb.marks().empty()) << "the table was read";
}

TEST(Init, RespawnReloadCtrlAltDelAndSuspend)
{
	SANDBOX_NEEDS_ROOT();
	init_sandbox sb;
	std::string D = sb.dir;
	// When init started it: the kernel's start time (field 22 of its stat,
	// in clock ticks since boot), not when a loaded machine got round to
	// running the script.
	sb.write("quick.sh", "read -r l < /proc/$$/stat; set -- ${l##*) }; echo \"quick ${20}\" >> " + D + "/marks\n");
	sb.write("long.sh", "echo $$ >> " + D + "/long\nexec sleep 1000\n");
	sb.write("added.sh", "echo $$ >> " + D + "/added\nexec sleep 1000\n");
	sb.write("orphans.sh", "for i in 1 2 3 4 5 6 7 8 9 10; do (sleep 0.1 &) ; done\n");
	std::string new_table = "::respawn:/bin/sh " + D + "/long.sh\n::respawn:/bin/sh " + D + "/added.sh\n";
	sb.write("new_inittab", new_table);
	sb.write("zombies.sh", "n=0; for f in /proc/[0-9]*/stat; do read -r l < $f 2>/dev/null || continue; "
			       "case $l in *\") Z \"*) n=$((n+1));; esac; done; echo \"zombies $n\" >> " +
			       D + "/events\n");
	std::string ev = ">> " + D + "/events\n";
	sb.write("scenario.sh",
		// upto CONDITION: waits (at most 10 s) until the condition holds.
		"upto() { i=0; until eval \"$1\"; do [ $i -lt " + std::to_string(1000 * sandbox_slowdown()) +
		" ] || { echo \"never: $1\" " + ev +
		"  return 1; }; sleep 0.01; i=$((i+1)); done; }\n"
		"sleep 4.5\n"
		"sh " + D + "/zombies.sh\n"
		"kill -QUIT 1\n"  // no restart entry: nothing happens
		"kill -INT 1; upto 'grep -q \"^cad \" " + D + "/marks'; kill -INT 1; sleep 0.5\n"
		"cp " + D + "/new_inittab /etc/inittab\n"
		// Seconds since boot, the clock of the start times.
		"echo \"reload $(cut -d' ' -f1 /proc/uptime)\" " + ev +
		D + "/bin/init -q; echo \"q-status $?\" " + ev +
		"upto '[ -s " + D + "/added ]'\n"
		"echo \"reloaded $(cut -d' ' -f1 /proc/uptime)\" " + ev +
		"echo \"after-reload $(wc -l < " + D + "/long) $(wc -l < " + D + "/added)\" " + ev +
		"sh " + D + "/zombies.sh\n"
		"kill -TSTP 1; sleep 0.3\n"
		"kill $(tail -n 1 " + D + "/long)\n"
		"sleep 2.5\n"
		"echo \"suspended $(wc -l < " + D + "/long)\" " + ev +
		"kill -CONT 1; upto '[ $(wc -l < " + D + "/long) -ge 2 ]'\n"
		"echo \"resumed $(wc -l < " + D + "/long)\" " + ev +
		"kill -USR2 1\n");
	std::string inittab =
		"::respawn:/bin/sh " + D + "/quick.sh\n"
		"::respawn:/bin/sh " + D + "/long.sh\n"
		"::ctrlaltdel:" + sb.mark_cmd("cad") + "\n"
		"::once:/bin/sh " + D + "/orphans.sh\n"
		"::once:/bin/sh " + D + "/scenario.sh\n";
	run_result r = sb.boot(inittab);
	EXPECT_EQ(r.status, HALT_STATUS) << r.err;
	std::string log = sb.read("dev/tty5");
	EXPECT_NE(log.find("\rRequesting system poweroff\n"), std::string::npos) << log;
	std::string events = sb.read("events");

	// A command that ends at once comes back about once a second, no faster.
	std::vector<double> quick = sb.times_of("quick");
	for (double &ticks : quick)
		ticks /= (double)sysconf(_SC_CLK_TCK);
	double reload = 0, reloaded = 0;
	for (const std::string &line : split_lines(events)) {
		if (line.rfind("reload ", 0) == 0)
			reload = atof(line.c_str() + 7);
		if (line.rfind("reloaded ", 0) == 0)
			reloaded = atof(line.c_str() + 9);
	}
	ASSERT_GT(reload, 0) << events;
	ASSERT_GT(reloaded, 0) << events;
	size_t before_reload = 0;
	for (size_t i = 0; i < quick.size(); i++) {
		if (quick[i] < reload) {
			before_reload++;
		} else {
			// Until init has read the new table it may still start it.
			EXPECT_LE(quick[i], reloaded) << "restarted after it left the table";
		}
		if (i > 0) {
			EXPECT_GT(quick[i] - quick[i - 1], 0.9) << "restarted too fast";
		}
	}
	EXPECT_GE(before_reload, 4u);
	EXPECT_LE(before_reload, 7u);
	EXPECT_GE(count_of(log, "exited. Scheduling it for restart.\n"), before_reload - 1);
	EXPECT_NE(log.find("\rprocess '/bin/sh " + D + "/quick.sh' (pid "), std::string::npos) << log;

	// Orphans are reaped; at most the one child that just ended waits.
	for (const std::string &line : split_lines(events)) {
		if (line.rfind("zombies ", 0) == 0) {
			EXPECT_LE(atoi(line.c_str() + 8), 1) << events;
		}
	}
	// The ctrl-alt-del entries run once: they are gone after the first SIGINT.
	EXPECT_EQ(sb.times_of("cad").size(), 1u);
	// init -q asks process 1 to re-read the table; a running respawn child
	// is kept, a new entry starts.
	EXPECT_NE(events.find("q-status 0\n"), std::string::npos) << events;
	EXPECT_NE(log.find("\rreloading /etc/inittab\n"), std::string::npos);
	EXPECT_NE(events.find("after-reload 1 1\n"), std::string::npos) << events;
	// While suspended nothing is restarted; after SIGCONT it is.
	EXPECT_NE(events.find("suspended 1\n"), std::string::npos) << events;
	EXPECT_NE(events.find("resumed 2\n"), std::string::npos) << events;
}

struct shutdown_case {
	const char *trigger;     // run inside the namespace
	const char *snmpd_pid;   // content of /var/run/snmpd_pid; "agent": the agent's pid; null: no file
	int status;
	const char *word;
	bool notified;
};

class InitShutdown : public ::testing::TestWithParam<shutdown_case> {};

TEST_P(InitShutdown, ShutdownEntriesAgentNoticeThenTermThenKill)
{
	SANDBOX_NEEDS_ROOT();
	const shutdown_case &c = GetParam();
	init_sandbox sb;
	std::string D = sb.dir;
	std::string agent_pid = c.snmpd_pid && std::string(c.snmpd_pid) == "agent" ? "echo $$ > /var/run/snmpd_pid\n" : "";
	if (c.snmpd_pid && agent_pid.empty())
		sb.write("run/snmpd_pid", std::string(c.snmpd_pid) + "\n");
	// The stand-in SNMP agent records when it hears from init.
	sb.write("agent.sh", "trap 'echo \"usr2 $(date +%s.%N)\" >> " + D + "/agent' USR2\n"
			     "trap 'echo \"term $(date +%s.%N)\" >> " + D + "/agent' TERM\n" + agent_pid +
			     "echo ready >> " + D + "/agent\n"
			     "while :; do sleep 0.05; done\n");
	// A process that ignores SIGTERM and must be ended by SIGKILL.
	sb.write("stubborn.sh", "trap 'echo \"term $(date +%s.%N)\" >> " + D + "/stubborn' TERM\n"
				"while :; do echo \"tick $(date +%s.%N)\" >> " + D + "/stubborn; sleep 0.1; done\n");
	std::string inittab =
		"::shutdown:" + sb.mark_cmd("shutdown") + "\n"
		"::once:/bin/sh " + D + "/agent.sh\n"
		"::once:/bin/sh " + D + "/stubborn.sh\n"
		"::once:/bin/sh " + D + "/trigger.sh\n";
	sb.write("trigger.sh", "while ! grep -q ready " + D + "/agent 2>/dev/null; do sleep 0.05; done\n" +
				       sb.expand(c.trigger) + "\n");
	run_result r = sb.boot(inittab);

	EXPECT_EQ(r.status, c.status) << r.err;
	std::string log = sb.read("dev/tty5");
	EXPECT_NE(log.find(std::string("\rRequesting system ") + c.word + "\n"), std::string::npos) << log;
	EXPECT_NE(r.err.find(std::string("Requesting system ") + c.word + "\n"), std::string::npos) << r.err;
	EXPECT_NE(log.find("\rThe system is going down NOW!\n\rSending SIGTERM to all processes\n"
			   "\rSending SIGKILL to all processes\n"), std::string::npos) << log;
	// The source marker goes to the console only.
	EXPECT_NE(r.err.find("FILE:init/init LINE:622\n"), std::string::npos);
	EXPECT_EQ(log.find("FILE:"), std::string::npos);

	double shutdown = first_or(sb.times_of("shutdown"), 0);
	double usr2 = first_or(sb.times_of("usr2", "agent"), 0);
	double agent_term = first_or(sb.times_of("term", "agent"), 0);
	double term = first_or(sb.times_of("term", "stubborn"), 0);
	ASSERT_GT(shutdown, 0) << "shutdown entry did not run";
	ASSERT_GT(term, 0) << "no SIGTERM reached the other processes";
	ASSERT_GT(agent_term, 0);
	// The agent's two seconds come before the TERM, notice or not.
	EXPECT_GE(term - shutdown, 1.9);
	if (c.notified) {
		ASSERT_GT(usr2, 0) << sb.read("agent");
		EXPECT_GT(usr2, shutdown);
		EXPECT_GE(agent_term - usr2, 1.8);
	} else {
		EXPECT_EQ(usr2, 0) << sb.read("agent");
	}
	// The TERM-ignoring process lives on until the KILL a second later.
	std::vector<double> ticks = sb.times_of("tick", "stubborn");
	ASSERT_FALSE(ticks.empty());
	EXPECT_GT(ticks.back(), term + 0.3);
	EXPECT_LT(ticks.back(), term + 1.6);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitShutdown, ::testing::Values(
	shutdown_case{"@D@/bin/reboot", "agent", REBOOT_STATUS, "reboot", true},
	shutdown_case{"@D@/bin/halt", nullptr, HALT_STATUS, "halt", false},
	shutdown_case{"@D@/bin/poweroff", "0", HALT_STATUS, "poweroff", false},
	shutdown_case{"kill -TERM 1", "-5", REBOOT_STATUS, "reboot", false}));

struct reexec_case {
	const char *name;
	const char *trigger_entry;  // inittab line that asks for the re-exec
	const char *restart;        // restart command
	int status;
	bool replaced;
};

class InitReexec : public ::testing::TestWithParam<reexec_case> {};

TEST_P(InitReexec, RestartEntryReplacesInit)
{
	SANDBOX_NEEDS_ROOT();
	const reexec_case &c = GetParam();
	init_sandbox sb;
	std::string D = sb.dir;
	sb.write("newinit", "#!/bin/sh\necho \"pid=$$ args=$*\" > " + D + "/reexec\nexit 7\n");
	chmod(sb.path("newinit").c_str(), 0755);
	// A stale agent pid file naming init itself must not turn the re-exec
	// into a power-off.
	sb.write("run/snmpd_pid", "1\n");
	std::string inittab = "::shutdown:" + sb.mark_cmd("shutdown") + "\n"
		"::restart:" + sb.expand(c.restart) + "\n" + sb.expand(c.trigger_entry) + "\n";
	run_result r = sb.boot(inittab);
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_EQ(sb.times_of("shutdown").size(), 1u);
	std::string log = sb.read("dev/tty5");
	if (c.replaced) {
		EXPECT_EQ(sb.read("reexec"), "pid=1 args=\n");
		EXPECT_EQ(log.find("Requesting system"), std::string::npos) << log;
	} else {
		EXPECT_NE(log.find("\rCannot run '" + D + "/missing': No such file or directory\n"),
			std::string::npos) << log;
		// The failed replacement halts without announcing it.
		EXPECT_EQ(log.find("Requesting system"), std::string::npos) << log;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, InitReexec, ::testing::Values(
	reexec_case{"quit", "::once:/bin/sh -c 'sleep 1; kill -QUIT 1'", "@D@/newinit", 7, true},
	// Before the main loop SIGHUP means re-exec too.
	reexec_case{"early_hup", "::sysinit:/bin/sh -c 'kill -HUP 1; sleep 30'", "@D@/newinit", 7, true},
	reexec_case{"missing", "::once:/bin/sh -c 'sleep 1; kill -QUIT 1'", "@D@/missing", HALT_STATUS, false}),
	[](const ::testing::TestParamInfo<reexec_case> &info) { return std::string(info.param.name); });

TEST(Init, OnlyProcessOneOrLinuxrcRuns)
{
	SANDBOX_NEEDS_ROOT();
	init_sandbox sb;
	sb.write("etc/inittab", "::sysinit:" + sb.mark_cmd("linuxrc") + "\n");
	// Process 1 here is the shell; init is its child.
	run_options opts;
	opts.timeout_ms = 30000;
	run_result r = sandbox_run(sb,
		sb.bin("init") + "; echo \"init-status $?\"\n" +
		sb.bin("linuxrc") + " &\n"
		"while ! [ -s " + sb.path("marks") + " ]; do sleep 0.1; done\n"
		"kill -USR1 $!\n"
		"while :; do sleep 0.2; done\n", opts);
	EXPECT_NE(r.out.find("init-status 1\n"), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("Usage: init"), std::string::npos) << r.err;
	// linuxrc runs its table and halts: the namespace ends.
	EXPECT_EQ(r.status, HALT_STATUS) << r.err;
	EXPECT_EQ(sb.times_of("linuxrc").size(), 1u);
	EXPECT_NE(sb.read("dev/tty5").find("Requesting system halt"), std::string::npos);
}

}  // namespace
