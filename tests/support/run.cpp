// Running the plexora executable from tests.
#include "tests/support/run.h"
#include "tests/support/wait.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

// A set but empty PLEXORA_TEST_BIN counts as unset and falls back to the built-in PLEXORA_BIN. The
// path is fixed at the first call, so changing the variable later has no effect.
const std::string &px_binary()
{
	static const std::string bin = [] {
		const char *e = getenv("PLEXORA_TEST_BIN");
		return std::string(e && *e ? e : PLEXORA_BIN);
	}();
	return bin;
}

bool px_is_root()
{
	return geteuid() == 0;
}

// Splits at spaces only, with no quoting, so a word cannot itself hold a space. Runs of spaces
// give no empty words: "a  b" yields "a" and "b". An unset variable gives an empty list.
static std::vector<std::string> env_words(const char *name)
{
	std::vector<std::string> words;
	const char *e = getenv(name);
	if (!e)
		return words;
	std::string cur;
	for (const char *p = e;; p++) {
		if (*p == ' ' || *p == '\0') {
			if (!cur.empty())
				words.push_back(cur);
			cur.clear();
			if (!*p)
				break;
		} else {
			cur += *p;
		}
	}
	return words;
}

// PLEXORA_EMULATOR, e.g. "qemu-mips -L /usr/mips-linux-gnu", runs the
// executable under a user-mode emulator.  The emulator is looked up on the
// test program's own PATH, so a case that gives the executable another
// PATH (fake helper programs) still starts it.
static std::vector<std::string> emulator_words()
{
	std::vector<std::string> words = env_words("PLEXORA_EMULATOR");
	const char *path = getenv("PATH");
	// A name with a slash is already a path and needs no search. If no PATH directory has it, the
	// bare name is returned as it is.
	if (words.empty() || words[0].find('/') != std::string::npos || !path)
		return words;
	for (std::string_view dirs = path; !dirs.empty();) {
		size_t colon = dirs.find(':');
		std::string dir(dirs.substr(0, colon));
		dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
		std::string full = (dir.empty() ? std::string(".") : dir) + "/" + words[0];
		if (access(full.c_str(), X_OK) == 0) {
			words[0] = full;
			break;
		}
	}
	return words;
}

std::vector<std::string> px_binfmt_wrapper()
{
	return px_emulated() ? env_words("PLEXORA_EMULATE_WRAPPER") : std::vector<std::string>{};
}

bool px_emulated()
{
	return !env_words("PLEXORA_EMULATOR").empty();
}

std::vector<std::string> px_emulator_words()
{
	return emulator_words();
}

// Only the presence of PLEXORA_BINFMT counts, so an empty value also turns this on. It makes
// build_command() leave out the emulator words.
bool px_binfmt()
{
	return px_emulated() && getenv("PLEXORA_BINFMT") != nullptr;
}

// The pids cgroup of this test program: a v1 pids hierarchy, or below the
// program's own v2 group where the pids controller is enabled for children.
static std::string cgroup_base()
{
	struct stat st;
	if (stat("/sys/fs/cgroup/pids/cgroup.procs", &st) == 0)
		return "/sys/fs/cgroup/pids";
	std::string self = px_read_file("/proc/self/cgroup");
	size_t at = self.find("0::");
	if (at == std::string::npos)
		return "";
	// The v2 entry is a line such as "0::/a/b": skipping the three characters of "0::" and
	// stopping at the line break leaves "/a/b". For the root group "/" nothing is appended to the
	// mount point.
	std::string rel = self.substr(at + 3, self.find('\n', at) - at - 3);
	std::string dir = "/sys/fs/cgroup" + (rel == "/" ? "" : rel);
	if (px_read_file(dir + "/cgroup.subtree_control").find("pids") == std::string::npos)
		return "";
	return dir;
}

// Kills what is in a group of this harness; true when it is empty.
static bool cgroup_kill_all(const std::string &dir)
{
	// The list is read before anything is killed, so a call that found processes returns false
	// even if all of them die. Callers repeat it until a later read comes back empty, which also
	// catches children forked in between.
	std::string procs = px_read_file(dir + "/cgroup.procs");
	for (size_t at = 0; at < procs.size();) {
		size_t nl = procs.find('\n', at);
		if (nl == std::string::npos)
			nl = procs.size();
		long pid = strtol(procs.c_str() + at, nullptr, 10);
		// Text that is no number parses as 0, and kill(0) would signal the test program's own
		// process group. Process 1 is left alone as well.
		if (pid > 1)
			kill((pid_t)pid, SIGKILL);
		at = nl + 1;
	}
	return procs.empty();
}

static void cgroup_empty_and_remove(const std::string &dir)
{
	// A group cannot be removed while it still has processes, and killed ones take a moment to go,
	// so both steps are retried together. A directory that is already gone counts as success.
	wait_until([&] {
		cgroup_kill_all(dir);
		return rmdir(dir.c_str()) == 0 || errno == ENOENT;
	}, 5000, 10);
}

static const char cgroup_prefix[] = "plexora-test-";
static std::string cgroup_dir;
static std::string cgroup_procs;
static pid_t cgroup_owner;

static void cgroup_at_exit()
{
	// A forked test (a death test) leaves the group to its owner.
	if (getpid() == cgroup_owner)
		cgroup_empty_and_remove(cgroup_dir);
}

// Groups of test programs that were killed (a time-out of the runner)
// before they could remove them, once their processes are gone: they are
// not this program's to signal.
static void cgroup_remove_stale(const std::string &base)
{
	DIR *d = opendir(base.c_str());
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		if (strncmp(e->d_name, cgroup_prefix, sizeof cgroup_prefix - 1) != 0)
			continue;
		long owner = strtol(e->d_name + sizeof cgroup_prefix - 1, nullptr, 10);
		// Signal 0 only probes. ESRCH alone means that the owner is gone; EPERM would mean that it
		// exists under another user, so its group stays. The rmdir fails on a group that still has
		// processes, which leaves those for a later program.
		if (owner > 0 && kill((pid_t)owner, 0) != 0 && errno == ESRCH)
			rmdir((base + "/" + e->d_name).c_str());
	}
	closedir(d);
}

// Call this before fork, so that the group and the remembered result belong to the parent. It is
// tried once per program: after a failure every later call returns nullptr and children run
// without a group. The pointer refers to a static string and stays valid in the forked child.
const char *px_child_limits()
{
	static bool tried = false;
	if (!tried) {
		tried = true;
		std::string base = px_is_root() ? cgroup_base() : "";
		if (!base.empty()) {
			cgroup_remove_stale(base);
			std::string dir = base + "/" + cgroup_prefix + std::to_string(getpid());
			// A directory left by an earlier program with the same process number is reused. The
			// check for a writable pids.max shows that the controller really is active in the new
			// group.
			if ((mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) &&
			    access((dir + "/pids.max").c_str(), W_OK) == 0) {
				px_write_file(dir + "/pids.max", std::to_string(PX_CHILD_PIDS_MAX) + "\n");
				cgroup_dir = dir;
				cgroup_procs = dir + "/cgroup.procs";
				cgroup_owner = getpid();
				atexit(cgroup_at_exit);
			}
		}
	}
	return cgroup_procs.empty() ? nullptr : cgroup_procs.c_str();
}

// A child that cannot join its group ends with 124 instead of running unbounded. The other early
// exits have their own codes: 125 for the user, 126 for the directory, 127 for a failed exec.
void px_enter_limits(const char *limits)
{
	// Between fork and exec: plain calls only.  "0" is the writer itself.
	if (!limits)
		return;
	int fd = open(limits, O_WRONLY | O_CLOEXEC);
	if (fd < 0 || write(fd, "0\n", 2) != 2)
		_exit(124);
	close(fd);
}

std::string px_child_cgroup()
{
	px_child_limits();
	return cgroup_dir;
}

// The group itself stays in place, so children started afterwards can still join it.
void px_stop_children()
{
	// Until the count is down too: a killed process counts until its
	// parent has reaped it.
	if (!cgroup_dir.empty())
		wait_until([&] {
			return cgroup_kill_all(cgroup_dir) && px_read_file(cgroup_dir + "/pids.current") == "0\n";
		}, 10000, 10);
}

static long long now_ms() { return test_now_ms(); }

// Builds the command to execute: wrapper, emulator, program, arguments.
// *path is what to execute; cmd[0] is the name it gets as argv[0].
static std::vector<std::string> build_command(const std::vector<std::string> &argv,
	const run_options &opts, std::string *path, std::string *name)
{
	std::string argv0 = argv.empty() ? "plexora" : argv[0];
	// The emulator is left out for a peer program, which belongs to this machine, and where the
	// binfmt environment already starts target executables directly.
	std::vector<std::string> emu = opts.exe.empty() && !px_binfmt() ? emulator_words()
		: std::vector<std::string>{};
	// For argv {"ls", "-l"} the command becomes {"ls", "-l"} when run plainly, {wrapper, BINARY,
	// "ls", "-l"} behind a wrapper, and {emulator, "-0", "ls", BINARY, "-l"} under emulation, with
	// "-0" passing the start name on.
	std::vector<std::string> prog;
	if (!opts.exe.empty()) {
		prog = {opts.exe};
	} else if (!emu.empty()) {
		prog = emu;
		prog.insert(prog.end(), {"-0", argv0, px_binary()});
	} else if (!opts.wrapper.empty()) {
		// A wrapper cannot choose argv[0]: use the "plexora NAME args" form.
		prog = {px_binary(), argv0};
	} else {
		prog = {px_binary()};
	}
	std::vector<std::string> cmd = opts.wrapper;
	cmd.insert(cmd.end(), prog.begin(), prog.end());
	*path = cmd[0];
	// Only here is cmd[0] the program itself, so only here may it be renamed. *path was saved just
	// before and still names the file to execute.
	if (opts.wrapper.empty() && emu.empty())
		cmd[0] = argv0;
	*name = cmd[0];
	for (size_t i = 1; i < argv.size(); i++)
		cmd.push_back(argv[i]);
	return cmd;
}

static void child_setup(const run_options &opts, const char *limits)
{
	// A group of its own lets the parent kill the child with its descendants through kill(-pid).
	// After forkpty the child already leads a session and a group, so the call changes nothing
	// there.
	setpgid(0, 0);
	// This must come before the switch to as_user, which would lose the right to write to the
	// group.
	px_enter_limits(limits);
	signal(SIGPIPE, SIG_DFL);
	if (opts.clear_env)
		clearenv();
	// putenv keeps the pointer it is given, so each entry needs a copy that lives until exec.
	for (const std::string &e : opts.env)
		putenv(strdup(e.c_str()));
	if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
		_exit(126);
	if (!opts.as_user.empty()) {
		struct passwd *pw = getpwnam(opts.as_user.c_str());
		// The order matters: once setuid has given up root, the process may no longer change its
		// groups.
		if (!pw || setgroups(0, nullptr) || setgid(pw->pw_gid) || setuid(pw->pw_uid))
			_exit(125);
	}
}

static void exec_command(const std::vector<std::string> &cmd, const std::string &path)
{
	std::vector<char *> args;
	for (const std::string &s : cmd)
		args.push_back(const_cast<char *>(s.c_str()));
	args.push_back(nullptr);
	// A bare name is searched on the PATH that child_setup() has just put in place, not on the
	// test program's own.
	if (path.find('/') != std::string::npos)
		execv(path.c_str(), args.data());
	else
		execvp(path.c_str(), args.data());
	_exit(127);
}

// A child killed by SIGKILL (9) gets signal 9 and status 137, the way a shell reports it.
static void finish_status(run_result &r, int wstatus)
{
	if (WIFEXITED(wstatus)) {
		r.status = WEXITSTATUS(wstatus);
	} else if (WIFSIGNALED(wstatus)) {
		r.signal = WTERMSIG(wstatus);
		r.status = 128 + r.signal;
	}
}

run_result px_run(const std::vector<std::string> &argv, const run_options &opts)
{
	// A child that exits without reading all of its input must not kill the
	// test with SIGPIPE; the child itself gets the default back.
	signal(SIGPIPE, SIG_IGN);
	run_result r;
	std::string path, name;
	std::vector<std::string> cmd = build_command(argv, opts, &path, &name);
	int in[2], out[2], err[2];
	// Close-on-exec keeps the extra pipe ends out of the program. Were it to inherit in[1], it
	// would hold its own input open and never see the end of it. The copies dup2 makes on 0, 1 and
	// 2 do not carry the flag.
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		return r;
	const char *limits = px_child_limits();
	pid_t pid = fork();
	if (pid < 0)
		return r;
	if (pid == 0) {
		if (opts.no_stdin) {
			int fd = open("/dev/null", O_RDONLY);
			dup2(fd, 0);
		} else {
			dup2(in[0], 0);
		}
		dup2(out[1], 1);
		dup2(err[1], 2);
		child_setup(opts, limits);
		exec_command(cmd, path);
	}
	// Parent and child both set the group, so it exists whichever of them runs first and a
	// kill(-pid) finds it.
	setpgid(pid, pid);
	close(in[0]);
	// The parent's copies of the write ends must go, or the reads below would never reach end of
	// file.
	close(out[1]);
	close(err[1]);
	// With a blocking write, a large input could hang both sides: the parent waiting for room in
	// this pipe, the child waiting for its full output pipe to be read.
	fcntl(in[1], F_SETFL, O_NONBLOCK);
	size_t written = 0;
	if (opts.input.empty() || opts.no_stdin) {
		close(in[1]);
		in[1] = -1;
	}
	long long deadline = now_ms() + opts.timeout_ms;
	int open_fds = 2;
	// The loop ends when both outputs reach end of file, not when the child exits. A descendant
	// that keeps one of them open holds the run until the deadline.
	while (open_fds > 0) {
		struct pollfd pfd[3];
		int n = 0;
		pfd[n++] = {out[0], POLLIN, 0};
		pfd[n++] = {err[0], POLLIN, 0};
		if (in[1] >= 0)
			pfd[n++] = {in[1], POLLOUT, 0};
		long long left = deadline - now_ms();
		if (left <= 0) {
			r.timed_out = true;
			kill(-pid, SIGKILL);
			kill(pid, SIGKILL);
			break;
		}
		if (poll(pfd, n, (int)left) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < n; i++) {
			if (!pfd[i].revents)
				continue;
			if (pfd[i].fd == in[1]) {
				ssize_t w = write(in[1], opts.input.data() + written, opts.input.size() - written);
				if (w > 0)
					written += (size_t)w;
				// A failed write, such as EPIPE from a child that stopped reading, drops the rest
				// of the input and is not an error of the run.
				if (w < 0 || written == opts.input.size()) {
					close(in[1]);
					in[1] = -1;
				}
				continue;
			}
			char buf[8192];
			ssize_t got = read(pfd[i].fd, buf, sizeof buf);
			if (got > 0) {
				(pfd[i].fd == out[0] ? r.out : r.err).append(buf, (size_t)got);
				// Reading goes on after the kill until end of file, so output already in the pipes
				// is still collected. The stopped flag keeps the condition from being asked again.
				if (opts.stop_when && !r.stopped && opts.stop_when(r)) {
					r.stopped = true;
					kill(-pid, SIGKILL);
					kill(pid, SIGKILL);
				}
			} else if (got == 0 || errno != EINTR) {
				// poll ignores negative descriptors, so the closed stream keeps its slot in pfd
				// without reporting events.
				if (pfd[i].fd == out[0])
					out[0] = -1;
				else
					err[0] = -1;
				close(pfd[i].fd);
				open_fds--;
			}
		}
	}
	if (in[1] >= 0)
		close(in[1]);
	if (out[0] >= 0)
		close(out[0]);
	if (err[0] >= 0)
		close(err[0]);
	int wstatus = 0;
	pid_t w = 0;
	long long left = std::max<long long>(deadline - now_ms(), 0);
	// Closed outputs do not mean that the program has ended, so it gets what is left of the same
	// deadline to exit.
	if (!wait_until([&] { return (w = waitpid(pid, &wstatus, WNOHANG)) != 0; }, left, 2)) {
		r.timed_out = true;
		kill(-pid, SIGKILL);
		kill(pid, SIGKILL);
		w = waitpid(pid, &wstatus, 0);
	}
	if (w != pid)
		return r;
	finish_status(r, wstatus);
	return r;
}

// The terminal merges both output streams, so everything lands in r.out and r.err stays empty. The
// input, no_stdin and stop_when options are not consulted here.
run_result px_run_pty(const std::vector<std::string> &argv, const std::vector<std::string> &input,
	const run_options &opts, int delay_ms)
{
	run_result r;
	std::string path, name;
	std::vector<std::string> cmd = build_command(argv, opts, &path, &name);
	int master;
	struct winsize ws = {24, 80, 0, 0};
	const char *limits = px_child_limits();
	pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
	if (pid < 0)
		return r;
	if (pid == 0) {
		child_setup(opts, limits);
		exec_command(cmd, path);
	}
	long long deadline = now_ms() + opts.timeout_ms;
	size_t next = 0;
	long long next_at = now_ms() + delay_ms;
	// Searching from this position keeps older text from releasing a chunk: a "$ " shown before
	// chunk 0 was typed does not count for chunk 1, which needs a new one.
	size_t typed_at = 0;  // the output's size when the last chunk was typed
	// The next chunk waits for its text on the terminal, if it has one.
	auto text_missing = [&] {
		return next < opts.type_after.size() && !opts.type_after[next].empty() &&
		       r.out.find(opts.type_after[next], typed_at) == std::string::npos;
	};
	while (true) {
		long long left = deadline - now_ms();
		if (left <= 0) {
			r.timed_out = true;
			kill(-pid, SIGKILL);
			kill(pid, SIGKILL);
			break;
		}
		struct pollfd pfd = {master, POLLIN, 0};
		bool typing = next < input.size() && !text_missing();
		// With a chunk ready to type, poll sleeps only until its time: 30 ms if next_at is 30 ms
		// away and 5000 ms are left. Otherwise only new output or the deadline can change
		// anything.
		int wait_ms = (int)std::min<long long>(left, typing ? std::max<long long>(0, next_at - now_ms()) : left);
		int pr = poll(&pfd, 1, wait_ms);
		if (pr > 0) {
			char buf[4096];
			ssize_t got = read(master, buf, sizeof buf);
			if (got > 0)
				r.out.append(buf, (size_t)got);
			else if (got < 0 && errno == EINTR)
				continue;
			else
				break; // EIO: the slave side is closed
		}
		// The text is checked again because the read just above may have brought it.
		if (next < input.size() && now_ms() >= next_at && !text_missing()) {
			const std::string &chunk = input[next++];
			if (write(master, chunk.data(), chunk.size()) < 0)
				break;
			next_at = now_ms() + delay_ms;
			typed_at = r.out.size();
		}
	}
	close(master);
	// A program that outlives its terminal is stopped at the deadline too.
	int wstatus = 0;
	long long left = std::max<long long>(deadline - now_ms(), 0);
	if (!wait_until([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, left, 2)) {
		r.timed_out = true;
		kill(-pid, SIGKILL);
		kill(pid, SIGKILL);
		waitpid(pid, &wstatus, 0);
	}
	finish_status(r, wstatus);
	return r;
}

std::string px_make_temp_dir()
{
	const char *base = getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pxtest.XXXXXX";
	// mkdtemp replaces the X characters in place, so it needs a writable copy ending in a NUL.
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data()))
		return "";
	return buf.data();
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

void px_remove_tree(const std::string &path)
{
	// FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
	// FTW_PHYS removes symbolic links themselves and does not follow them out of the tree.
	if (!path.empty())
		nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void px_write_file(const std::string &path, const std::string &data)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return;
	fwrite(data.data(), 1, data.size(), f);
	fclose(f);
}

static std::string read_stream(FILE *f)
{
	std::string data;
	char buf[8192];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		data.append(buf, n);
	return data;
}

// Reads until nothing more comes instead of asking for the size, which /proc files give as 0. A
// file that cannot be opened looks the same as an empty one.
std::string px_read_file(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return "";
	std::string data = read_stream(f);
	fclose(f);
	return data;
}

run_options px_set_id_run(const char *user, const std::string &copy)
{
	run_options o;
	o.exe = copy;
	if (!px_emulated()) {
		// Without emulation child_setup() switches the user. Under emulation as_user stays empty,
		// because the wrapper has to start as root and setpriv changes the ids after it.
		o.as_user = user;
		return o;
	}
	struct passwd *pw = getpwnam(user);
	if (!pw)
		return o;
	o.wrapper = px_binfmt_wrapper();
	o.wrapper.insert(o.wrapper.end(), {"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
		"--regid=" + std::to_string(pw->pw_gid), "--clear-groups"});
	return o;
}

void px_exec(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	execvp(args[0], args.data());
	_exit(127);
}

std::string px_sorted_lines(const std::string &text)
{
	std::vector<std::string> v;
	size_t start = 0;
	// Each line keeps its line break, and what follows the last one is left out of the sort:
	// "b\na\nc" gives "a\nb\nc".
	for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
		v.push_back(text.substr(start, nl + 1 - start));
	std::sort(v.begin(), v.end());
	std::string out;
	for (const std::string &l : v)
		out += l;
	return out + text.substr(start);
}

std::string px_capture(const std::string &command)
{
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return "";
	std::string out = read_stream(p);
	pclose(p);
	return out;
}

char proc_state(pid_t pid)
{
	std::string stat = px_read_file("/proc/" + std::to_string(pid) + "/stat");
	// The name in parentheses may hold anything: the state follows the last ')'.
	size_t close = stat.rfind(')');
	if (close == std::string::npos || close + 2 >= stat.size())
		return 0;
	// The state stands one space after the parenthesis: for "12 (a) b) S 1" the last ')' is
	// followed by " S", giving 'S'. A process that is gone gives 0.
	return stat[close + 2];
}

std::string proc_wchan(pid_t pid)
{
	std::string w = px_read_file("/proc/" + std::to_string(pid) + "/wchan");
	return w == "0" ? "" : w;
}
