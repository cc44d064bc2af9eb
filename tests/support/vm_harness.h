// A virtual machine for tests: Debian's kernel under qemu-system-x86_64
// with this build's root file system as its initial RAM file system and
// Plexora's init as process 1, driven through its serial console.  A MIPS
// build's root is a MIPS one whose programs run under the user-mode
// emulator inside the machine (tools/vm-initramfs.sh): its waits are
// stretched by vm_slowness().
//
//   VM_REQUIREMENTS();                        // skips where no machine can run
//                                             // (or, under emulation, load modules)
//   vm m;
//   vm_options o;
//   o.inittab = "::sysinit:/etc/init.d/rcS\n::askfirst:-/bin/sh\n";
//   o.files = {{"/etc/x.conf", "a=1\n"}};
//   ASSERT_TRUE(m.boot(o)) << m.describe();
//   ASSERT_TRUE(m.shell()) << m.describe();  // Enter at the console, the prompt
//   std::string out;
//   ASSERT_TRUE(m.run("cat /etc/x.conf", &out)) << m.describe();
//   EXPECT_EQ(m.power_off(), vm_end::power_off) << m.describe();
//
// The console log has its carriage returns removed.  wait_for() searches
// from a cursor that each match moves past, so a sequence of waits checks
// an order; what the console echoes of a typed line is in the log too, so
// wait for text the line itself does not contain.  The machine is ended by
// its process id when the vm goes away, and after time_limit_ms whatever
// the test does; its qemu dies with the test process.
#pragma once

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/owners.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

#ifndef PX_VM_DIR
#define PX_VM_DIR ""
#endif
#ifndef PX_VM_UNSUPPORTED
#define PX_VM_UNSUPPORTED ""
#endif

// A file put into the machine's root over the packed one.
struct vm_file {
	std::string path;     // absolute path in the machine
	std::string content;
	mode_t mode = 0644;   // 0755 for scripts
};

struct vm_options {
	std::string root;                    // base initramfs; default this build's
	std::string inittab;                 // /etc/inittab; empty keeps the root's own
	std::vector<vm_file> files;          // more files over the root
	std::string append;                  // more of the kernel's command line
	std::vector<std::string> qemu_args;  // e.g. {"-nic", "user,model=e1000"}
	std::vector<std::string> wrapper;    // put before qemu, e.g. {"ip", "netns", "exec", "NS"}: must exec it
	int memory_mb = 256;
	int time_limit_ms = 240000;          // the machine is ended after this
};

// How a machine ended, as seen from outside: qemu's exit, its record of a
// guest power-off, and the kernel's last words on the console.
enum class vm_end { running, power_off, reboot, halt, panic, other };

inline const char *vm_end_name(vm_end e)
{
	switch (e) {
	case vm_end::running: return "still running";
	case vm_end::power_off: return "power off";
	case vm_end::reboot: return "reboot";
	case vm_end::halt: return "halt";
	case vm_end::panic: return "kernel panic";
	case vm_end::other: return "other";
	}
	return "?";
}

inline std::ostream &operator<<(std::ostream &os, vm_end e) { return os << vm_end_name(e); }

inline std::string vm_dir()
{
	const char *e = getenv("PLEXORA_VM_DIR");
	return e && *e ? e : PX_VM_DIR;
}

// Why no machine can run here, or "" when one can.
inline std::string vm_unavailable()
{
	if (*PX_VM_UNSUPPORTED)
		return PX_VM_UNSUPPORTED;
	std::string dir = vm_dir();
	if (dir.empty())
		return "no machine directory in this build";
	if (access((dir + "/unavailable").c_str(), F_OK) == 0) {
		std::string why = px_read_file(dir + "/unavailable");
		while (!why.empty() && why.back() == '\n')
			why.pop_back();
		return why;
	}
	for (const char *f : {"/kernel", "/initramfs.cpio"}) {
		if (access((dir + f).c_str(), R_OK) != 0)
			return dir + f + " is missing (the vm_prepare target makes it)";
	}
	const char *path = getenv("PATH");
	std::string dirs = path ? path : "/usr/bin:/bin";
	for (size_t start = 0; start <= dirs.size();) {
		size_t colon = dirs.find(':', start);
		if (colon == std::string::npos)
			colon = dirs.size();
		if (access((dirs.substr(start, colon - start) + "/qemu-system-x86_64").c_str(), X_OK) == 0)
			return "";
		start = colon + 1;
	}
	return "qemu-system-x86_64 is not on the search path (Debian package qemu-system-x86)";
}

// How much longer the machine takes here: a build for another processor
// runs every program of the machine under the user-mode emulator inside
// the machine's own emulated processor (a MIPS build boots in about 1.5
// times a native one's time, and a program's first run of a code path is
// slower still).  Every wait of the harness is stretched by it.
inline int vm_slowness()
{
	return px_emulated() ? 3 : 1;
}

// Why the machine's own programs cannot load the kernel's modules here,
// or "" when they can.
inline std::string vm_no_module_loading()
{
	if (px_emulated())
		return "the machine's programs run under qemu-user, which does not pass init_module, "
			"finit_module and delete_module on to the kernel (insmod, modprobe and rmmod get ENOSYS)";
	return "";
}

// VM_REQUIREMENTS() is for a test whose machine loads kernel modules with
// this build's insmod or modprobe; VM_REQUIREMENTS_NO_MODULE_LOADING() for
// one that loads none, which runs under emulation too.
#define VM_REQUIREMENTS_NO_MODULE_LOADING()                 \
	do {                                                    \
		std::string vm_why_ = vm_unavailable();             \
		if (!vm_why_.empty())                               \
			GTEST_SKIP() << vm_why_;                        \
	} while (0)

#define VM_REQUIREMENTS()                                   \
	do {                                                    \
		VM_REQUIREMENTS_NO_MODULE_LOADING();                \
		std::string vm_mod_why_ = vm_no_module_loading();   \
		if (!vm_mod_why_.empty())                           \
			GTEST_SKIP() << vm_mod_why_;                    \
	} while (0)

struct vm {
	pid_t pid = -1;
	int to_console = -1;    // what is written here is typed on the console
	int from_console = -1;
	std::string dir;        // temporary: the packed root, qemu's messages
	std::string log;        // everything the console showed, without '\r'
	size_t cursor = 0;      // where wait_for() searches from
	std::vector<std::pair<size_t, long long>> arrivals;  // (log offset, ms) per read
	long long started_ms = 0;
	long long limit_ms = 0;
	bool eof = false;
	int wait_status = -1;   // qemu's, once it has ended
	std::string error;      // why boot() failed
	unsigned marker = 0;
	size_t answered = 0;    // end of the last request for Enter that shell() answered

	vm() = default;
	vm(const vm &) = delete;
	vm &operator=(const vm &) = delete;
	~vm()
	{
		stop();
		if (to_console >= 0)
			close(to_console);
		if (from_console >= 0)
			close(from_console);
		if (!dir.empty())
			px_remove_tree(dir);
	}

	// Packs the root with the inittab and files over it and starts qemu.
	bool boot(const vm_options &o = {})
	{
		std::string vmd = vm_dir();
		dir = px_make_temp_dir();
		std::string base = o.root.empty() ? vmd + "/initramfs.cpio" : o.root;
		std::string initrd = base;
		std::vector<vm_file> files = o.files;
		if (!o.inittab.empty())
			files.push_back({"/etc/inittab", o.inittab, 0644});
		if (!files.empty()) {
			initrd = dir + "/boot.cpio";
			if (!pack(base, files, initrd))
				return false;
		}
		// A root for another processor starts with a first program of
		// the machine's own that makes its programs run under the emulator.
		std::string rdinit = px_read_file(vmd + "/rdinit");
		while (!rdinit.empty() && rdinit.back() == '\n')
			rdinit.pop_back();
		if (rdinit.empty())
			rdinit = "/sbin/init";
		std::string accel = px_read_file(vmd + "/accel");
		while (!accel.empty() && accel.back() == '\n')
			accel.pop_back();
		if (const char *e = getenv("PLEXORA_VM_ACCEL"); e && *e)
			accel = e;
		if (accel != "kvm")
			accel = "tcg";
		std::vector<std::string> args = o.wrapper;
		args.insert(args.end(), {"qemu-system-x86_64", "-accel", accel});
		if (accel == "kvm")
			args.insert(args.end(), {"-cpu", "host"});
		args.insert(args.end(), {"-m", std::to_string(o.memory_mb), "-nodefaults", "-no-user-config",
			"-display", "none", "-monitor", "unix:" + dir + "/monitor,server=on,wait=off", "-no-reboot",
			"-chardev", "stdio,id=con,signal=off", "-serial", "chardev:con",
			"-D", dir + "/qemu.log", "-trace", "qemu_system_shutdown_request",
			"-kernel", vmd + "/kernel", "-initrd", initrd,
			"-append", "console=ttyS0 rdinit=" + rdinit + " panic=-1 no_timer_check quiet " + o.append});
		args.insert(args.end(), o.qemu_args.begin(), o.qemu_args.end());
		int in[2], out[2];
		if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) {
			error = std::string("pipe: ") + strerror(errno);
			return false;
		}
		signal(SIGPIPE, SIG_IGN);
		std::string err_path = dir + "/qemu.err";
		pid = fork();
		if (pid == 0) {
			// qemu must not outlive the test, however the test ends.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			setpgid(0, 0);
			signal(SIGPIPE, SIG_DFL);
			int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(in[0], 0);
			dup2(out[1], 1);
			if (err >= 0)
				dup2(err, 2);
			px_exec(args);
		}
		close(in[0]);
		close(out[1]);
		to_console = in[1];
		from_console = out[0];
		if (pid < 0) {
			error = std::string("fork: ") + strerror(errno);
			return false;
		}
		started_ms = test_now_ms();
		limit_ms = started_ms + (long long)o.time_limit_ms * vm_slowness();
		return true;
	}

	// Types text on the console (a line: send_line, which ends it with Enter).
	bool send(std::string_view text)
	{
		size_t done = 0;
		while (done < text.size()) {
			ssize_t n = write(to_console, text.data() + done, text.size() - done);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return false;
			done += (size_t)n;
		}
		return true;
	}
	bool send_line(std::string_view line) { return send(std::string(line) + "\r"); }

	// Reads the console until `pattern` appears after the cursor (true: the
	// cursor moves past it) or timeout_ms pass or the machine ends (false).
	bool wait_for(std::string_view pattern, int timeout_ms)
	{
		long long deadline = test_now_ms() + (long long)timeout_ms * vm_slowness();
		for (;;) {
			size_t at = log.find(pattern, cursor);
			if (at != std::string::npos) {
				cursor = at + pattern.size();
				return true;
			}
			long long left = std::min(deadline, limit_ms) - test_now_ms();
			// Nothing new can come once the machine has ended.
			if (left <= 0 || !pump((int)left))
				return false;
		}
	}

	// The host's monotonic time in ms at which each occurrence of `pattern`
	// at or after log offset `from` reached the console.
	std::vector<long long> times_of(std::string_view pattern, size_t from = 0) const
	{
		std::vector<long long> times;
		size_t next = 0;
		for (size_t at = log.find(pattern, from); at != std::string::npos; at = log.find(pattern, at + 1)) {
			size_t end = at + pattern.size();
			while (next < arrivals.size() && arrivals[next].first < end)
				next++;
			if (next < arrivals.size())
				times.push_back(arrivals[next].second);
		}
		return times;
	}

	// Presses Enter where init asks for it and waits for the shell's prompt.
	// Each call answers the next request for Enter not answered yet, even
	// one the cursor has passed.
	bool shell(int timeout_ms = 60000, std::string_view prompt = "plexora# ")
	{
		static const std::string_view ask = "Please press Enter to activate this console.";
		size_t at = log.find(ask, answered);
		if (at == std::string::npos) {
			if (!wait_for(ask, timeout_ms))
				return false;
			at = cursor - ask.size();
		}
		answered = at + ask.size();
		cursor = std::max(cursor, answered);
		return send_line("") && wait_for(prompt, timeout_ms);
	}

	// Runs one command line in the console's shell and waits for it to end;
	// its output and exit status.  The line must be a complete command of
	// its own (no trailing '&' or comment).  The output lies between two
	// markers the shell prints: the quotes keep them out of the echo of the
	// typed line, however the line editor redraws it.
	bool run(std::string_view line, std::string *output = nullptr, int *status = nullptr,
		int timeout_ms = 30000)
	{
		std::string tag = std::to_string(++marker);
		std::string begin = ":VMBEGIN" + tag + ":\n", end = ":VMEND" + tag + ":";
		if (!send_line("echo \":VM\"\"BEGIN" + tag + ":\"; " + std::string(line) +
			    "; echo \":VM\"\"END" + tag + ":$?:\""))
			return false;
		if (!wait_for(begin, timeout_ms))
			return false;
		size_t start = cursor;
		if (!wait_for(end, timeout_ms))
			return false;
		if (output)
			*output = log.substr(start, cursor - end.size() - start);
		size_t digits = cursor;
		if (!wait_for(":", 5000))
			return false;
		if (status)
			*status = atoi(log.c_str() + digits);
		return true;
	}

	// A command for qemu's monitor, e.g. "sendkey ctrl-alt-delete" (a key
	// on the machine's keyboard); what the monitor answered, or false when
	// it could not be reached or did not answer within timeout_ms.
	bool monitor(const std::string &command, std::string *answer = nullptr, int timeout_ms = 10000)
	{
		fd_owner sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		snprintf(addr.sun_path, sizeof addr.sun_path, "%s/monitor", dir.c_str());
		if (sock.fd < 0 || connect(sock.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
			error = "monitor: " + std::string(strerror(errno));
			return false;
		}
		// The monitor greets with its prompt, and shows it again once the
		// command has been carried out.
		long long deadline = test_now_ms() + timeout_ms;
		std::string got;
		auto prompt_after = [&](size_t from) {
			for (;;) {
				size_t at = got.find("(qemu) ", from);
				if (at != std::string::npos)
					return at;
				long long left = deadline - test_now_ms();
				struct pollfd p = {sock.fd, POLLIN, 0};
				char buf[1024];
				ssize_t n;
				if (left <= 0 || poll(&p, 1, (int)left) <= 0 || (n = read(sock.fd, buf, sizeof buf)) <= 0)
					return std::string::npos;
				got.append(buf, (size_t)n);
			}
		};
		size_t greeted = prompt_after(0);
		std::string line = command + "\n";
		if (greeted == std::string::npos || write(sock.fd, line.data(), line.size()) != (ssize_t)line.size()) {
			error = "monitor: no prompt\n" + got;
			return false;
		}
		size_t done = prompt_after(greeted + 7);
		if (done == std::string::npos) {
			error = "monitor: '" + command + "' not answered\n" + got;
			return false;
		}
		if (answer)
			*answer = got.substr(greeted + 7, done - greeted - 7);
		return true;
	}

	// Waits until the machine has ended (qemu exited, or the kernel halted,
	// after which qemu is ended here) and says how.
	vm_end wait_end(int timeout_ms = 60000)
	{
		long long deadline = std::min(test_now_ms() + (long long)timeout_ms * vm_slowness(), limit_ms);
		while (!eof && log.find("reboot: System halted") == std::string::npos) {
			long long left = deadline - test_now_ms();
			if (left <= 0 || !pump((int)left))
				break;
		}
		bool halted = log.find("reboot: System halted") != std::string::npos;
		if (halted)
			stop();
		else if (eof)
			reap(deadline);
		if (pid > 0 && wait_status == -1)
			return vm_end::running;
		return ending(halted);
	}

	vm_end power_off(int timeout_ms = 60000)
	{
		send_line("poweroff");
		return wait_end(timeout_ms);
	}

	// The kernel's last shutdown or panic line on the console, or "".
	std::string last_kernel_word() const
	{
		static const char *words[] = {"reboot: Power down", "reboot: Restarting system",
			"reboot: System halted", "Kernel panic - not syncing"};
		size_t best = std::string::npos;
		std::string found;
		for (const char *w : words) {
			size_t at = log.rfind(w);
			if (at != std::string::npos && (best == std::string::npos || at > best)) {
				best = at;
				found = w;
			}
		}
		return found;
	}

	std::string tail(size_t bytes = 4000) const
	{
		return log.size() > bytes ? log.substr(log.size() - bytes) : log;
	}

	// For failure messages: qemu's state and messages, the console's tail.
	std::string describe() const
	{
		std::string s = error.empty() ? "" : "error: " + error + "\n";
		s += "qemu pid " + std::to_string(pid);
		if (wait_status != -1)
			s += ", ended with wait status " + std::to_string(wait_status);
		s += "; kernel's last word: '" + last_kernel_word() + "'\n";
		std::string err = dir.empty() ? "" : px_read_file(dir + "/qemu.err");
		if (!err.empty())
			s += "qemu said:\n" + err;
		return s + "console (last part):\n" + tail() + "\n";
	}

	// Ends qemu by its process id (if it still runs) and reaps it.
	void stop()
	{
		if (pid <= 0 || wait_status != -1)
			return;
		kill(pid, SIGKILL);
		int st = SIGKILL;  // what it is, should the wait itself fail
		while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
		}
		wait_status = st;
	}

	// Reads what the console has within timeout_ms; false once it has ended.
	bool pump(int timeout_ms)
	{
		if (eof || from_console < 0)
			return false;
		struct pollfd p = {from_console, POLLIN, 0};
		int r = poll(&p, 1, timeout_ms);
		if (r < 0)
			return errno == EINTR;
		if (r == 0)
			return true;
		char buf[4096];
		ssize_t n = read(from_console, buf, sizeof buf);
		if (n < 0)
			return errno == EINTR || errno == EAGAIN;
		if (n == 0) {
			eof = true;
			return false;
		}
		for (ssize_t i = 0; i < n; i++) {
			if (buf[i] != '\r')
				log += buf[i];
		}
		arrivals.push_back({log.size(), test_now_ms()});
		return true;
	}

private:
	bool pack(const std::string &base, const std::vector<vm_file> &files, const std::string &out)
	{
		std::string top = dir + "/over";
		mkdir(top.c_str(), 0755);
		for (const vm_file &f : files) {
			if (f.path.empty() || f.path[0] != '/') {
				error = "not an absolute path in the machine: " + f.path;
				return false;
			}
			std::string path = top + f.path;
			for (size_t at = top.size() + 1; (at = path.find('/', at)) != std::string::npos; at++) {
				mkdir(path.substr(0, at).c_str(), 0755);
				chmod(path.substr(0, at).c_str(), 0755);
			}
			px_write_file(path, f.content);
			chmod(path.c_str(), f.mode);
		}
		// Archives one after another: the kernel unpacks each over the last.
		run_options ro;
		ro.exe = "/bin/sh";
		ro.no_stdin = true;
		run_result r = px_run({"sh", "-c", "set -e; cat \"$1\" > \"$3\"; cd \"$2\"; "
			"find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet >> \"$3\"",
			"sh", base, top, out}, ro);
		if (r.status != 0) {
			error = "packing the root failed: " + r.err;
			return false;
		}
		return true;
	}

	void reap(long long deadline)
	{
		int st;
		if (!wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, std::max(0LL, deadline - test_now_ms())))
			return;
		wait_status = st;
	}

	vm_end ending(bool halted) const
	{
		std::string last = last_kernel_word();
		if (last == "Kernel panic - not syncing")
			return vm_end::panic;
		if (halted)
			return last == "reboot: System halted" ? vm_end::halt : vm_end::other;
		if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0)
			return vm_end::other;
		// A guest power-off is a shutdown request that qemu records; a
		// guest reset ends qemu (-no-reboot) without one.
		bool shutdown = px_read_file(dir + "/qemu.log").find("qemu_system_shutdown_request reason=6") != std::string::npos;
		if (shutdown)
			return last == "reboot: Power down" ? vm_end::power_off : vm_end::other;
		return last == "reboot: Restarting system" ? vm_end::reboot : vm_end::other;
	}
};
