// A network lab for the network applets: network namespaces made for one
// test, joined by veth pairs, removed again when the lab goes out of scope
// (a lab left behind by a killed test is removed by the next one, once its
// process is gone).  Every address a test uses lives inside these
// namespaces; the host's own interfaces, routes and neighbours are never
// touched, and nothing is routed off the machine.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/wait.h"

// Runs a shell command on the host (for ip, nft, sysctl inside a
// namespace); true when it exits 0.
inline bool lab_sh(const std::string &cmd)
{
	int rc = system(cmd.c_str());
	return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

struct netlab {
	static constexpr const char *prefix = "pxlab";
	std::string tag;
	std::vector<std::string> spaces;
	std::vector<pid_t> daemons;

	netlab()
	{
		static int serial;
		tag = std::string(prefix) + std::to_string(getpid()) + "x" + std::to_string(serial++);
		remove_stale();
	}
	~netlab()
	{
		for (pid_t pid : daemons) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		for (const std::string &ns : spaces)
			remove_space(ns);
	}
	static void remove_space(const std::string &ns)
	{
		lab_sh("ip netns del " + ns + " 2>/dev/null");
		px_remove_tree("/etc/netns/" + ns);
	}
	netlab(const netlab &) = delete;
	netlab &operator=(const netlab &) = delete;

	// Labs whose test process is gone.
	static void remove_stale()
	{
		DIR *d = opendir("/run/netns");
		if (!d)
			return;
		std::vector<std::string> stale;
		while (struct dirent *e = readdir(d)) {
			std::string name = e->d_name;
			if (name.rfind(prefix, 0) != 0)
				continue;
			pid_t pid = (pid_t)atol(name.c_str() + 5);
			if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
				stale.push_back(name);
		}
		closedir(d);
		for (const std::string &ns : stale)
			remove_space(ns);
	}

	// A new namespace with its loopback up and ICMP answers not rate
	// limited; returns its full name.
	std::string add(const std::string &name)
	{
		std::string ns = tag + name;
		if (!lab_sh("ip netns add " + ns))
			return "";
		spaces.push_back(ns);
		mkdir("/etc/netns", 0755);
		mkdir(("/etc/netns/" + ns).c_str(), 0755);
		etc_file(ns, "resolv.conf", "nameserver 127.0.0.1\n");
		lab_sh("ip -n " + ns + " link set lo up");
		in(ns, "sysctl -qw net.ipv4.icmp_ratelimit=0");
		return ns;
	}

	// A file the namespace's programs see in /etc (the real one must exist).
	static void etc_file(const std::string &ns, const std::string &name, const std::string &content)
	{
		px_write_file("/etc/netns/" + ns + "/" + name, content);
	}

	// A shell command inside a namespace.
	static bool in(const std::string &ns, const std::string &cmd)
	{
		return lab_sh("ip netns exec " + ns + " sh -c '" + cmd + "'");
	}
	static std::string capture(const std::string &ns, const std::string &cmd)
	{
		return px_capture("ip netns exec " + ns + " sh -c '" + cmd + "'");
	}

	// A veth pair from one namespace to another, each end with an address
	// (CIDR form; empty for none) and up.
	static bool link(const std::string &ns1, const std::string &if1, const std::string &addr1,
		const std::string &ns2, const std::string &if2, const std::string &addr2)
	{
		if (!lab_sh("ip link add " + if1 + " netns " + ns1 + " type veth peer name " + if2 + " netns " + ns2))
			return false;
		bool ok = true;
		if (!addr1.empty())
			ok = ok && lab_sh("ip -n " + ns1 + " addr add " + addr1 + " dev " + if1);
		if (!addr2.empty())
			ok = ok && lab_sh("ip -n " + ns2 + " addr add " + addr2 + " dev " + if2);
		return ok && lab_sh("ip -n " + ns1 + " link set " + if1 + " up") &&
		       lab_sh("ip -n " + ns2 + " link set " + if2 + " up");
	}

	// Three namespaces in a row, the middle one routing: a (10.81.1.1 on
	// a0) - (r0 10.81.1.2) r (r1 10.81.2.1) - (c0 10.81.2.2) c.
	struct chain3 {
		std::string a, r, c;
	};
	chain3 chain()
	{
		chain3 ch = {add("a"), add("r"), add("c")};
		if (ch.a.empty() || ch.r.empty() || ch.c.empty() ||
			!link(ch.a, "a0", "10.81.1.1/24", ch.r, "r0", "10.81.1.2/24") ||
			!link(ch.r, "r1", "10.81.2.1/24", ch.c, "c0", "10.81.2.2/24") ||
			!lab_sh("ip -n " + ch.a + " route add default via 10.81.1.2") ||
			!lab_sh("ip -n " + ch.c + " route add default via 10.81.2.1") ||
			!in(ch.r, "sysctl -qw net.ipv4.ip_forward=1"))
			return {};
		return ch;
	}

	// The applet inside a namespace.
	static run_result run(const std::string &ns, const std::vector<std::string> &argv, run_options opts = {})
	{
		opts.wrapper = {"ip", "netns", "exec", ns};
		if (opts.exe.empty())
			opts.no_stdin = opts.input.empty();
		return px_run(argv, opts);
	}
	// The applet inside a namespace as the unprivileged user 65534,
	// without capabilities.
	static run_result run_unprivileged(const std::string &ns, const std::vector<std::string> &argv)
	{
		run_options o;
		o.wrapper = {"ip", "netns", "exec", ns, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
			"--inh-caps=-all"};
		o.no_stdin = true;
		return px_run(argv, o);
	}
	// A peer program inside a namespace.
	static run_result peer(const std::string &ns, const std::vector<std::string> &argv, run_options opts = {})
	{
		std::vector<std::string> cmd = {"netns", "exec", ns};
		cmd.insert(cmd.end(), argv.begin(), argv.end());
		opts.exe = "ip";
		cmd.insert(cmd.begin(), "ip");
		opts.no_stdin = true;
		return px_run(cmd, opts);
	}

	// A long-running program inside a namespace, stopped (by its pid) when
	// the lab ends; its output goes to /dev/null.
	pid_t start(const std::string &ns, const std::vector<std::string> &argv)
	{
		const char *limits = px_child_limits();
		pid_t pid = fork();
		if (pid == 0) {
			px_enter_limits(limits);
			int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			dup2(null, 1);
			dup2(null, 2);
			std::vector<std::string> cmd = {"ip", "netns", "exec", ns};
			cmd.insert(cmd.end(), argv.begin(), argv.end());
			std::vector<char *> args;
			for (std::string &s : cmd)
				args.push_back(s.data());
			args.push_back(nullptr);
			execvp("ip", args.data());
			_exit(127);
		}
		if (pid > 0)
			daemons.push_back(pid);
		return pid;
	}

	// Moves the calling process into a namespace (for a forked child that
	// plays a scripted peer).
	static bool enter(const std::string &ns)
	{
		int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return false;
		bool ok = setns(fd, CLONE_NEWNET) == 0;
		close(fd);
		return ok;
	}
};

// A test in a namespace of its own (ns, named by the fixture), skipped
// without root.  A fixture's SetUp calls this one first and returns when
// it skipped or failed.
class netlab_host_test : public ::testing::Test {
protected:
	netlab lab;
	std::string ns;

	virtual const char *host_name() const = 0;
	void SetUp() override
	{
		if (!px_is_root())
			GTEST_SKIP() << "needs root for network namespaces";
		ns = lab.add(host_name());
		ASSERT_FALSE(ns.empty()) << "the namespace could not be made";
	}
	bool set_up_failed() const { return IsSkipped() || HasFatalFailure(); }
};

// A test on the chain of three namespaces (a - r - b), skipped without root.
class netlab_chain_test : public ::testing::Test {
protected:
	netlab lab;
	netlab::chain3 ch;

	void SetUp() override
	{
		if (!px_is_root())
			GTEST_SKIP() << "needs root for network namespaces";
		ch = lab.chain();
		ASSERT_FALSE(ch.a.empty()) << "the chain of namespaces could not be built";
	}
};
