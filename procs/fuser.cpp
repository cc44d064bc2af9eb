// fuser: the processes that use given files, file systems or network ports.
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

// Reduces every target to a device and inode pair, then looks through /proc for processes that
// hold a matching one. fuser_main collects the options and targets; add_port handles
// NUMBER/PROTOCOL targets and stat the rest. scan_proc then asks uses_wanted_file about each
// process and gathers the pids in fuser_state, which fuser_main prints, signals or merely reports
// through the exit status. The wanted list must be complete before the scan, which runs only once.
enum {
	FUSER_MOUNT = 1,     // -m: a file stands for its whole file system
	FUSER_KILL = 2,      // -k
	FUSER_SILENT = 4,    // -s
	FUSER_NO_IPV4 = 8,   // -6
	FUSER_NO_IPV6 = 16,  // -4
};

struct wanted_file {
	dev_t dev;
	ino_t ino;
};

struct fuser_state {
	std::vector<wanted_file> wanted;
	std::vector<pid_t> found;
	unsigned opts;
};

static bool is_wanted(const fuser_state &s, dev_t dev, ino_t ino)
{
	for (const wanted_file &w : s.wanted) {
		// With -m the device alone decides, so any file on the same file system matches.
		if (w.dev == dev && (w.ino == ino || (s.opts & FUSER_MOUNT)))
			return true;
	}
	return false;
}

// A NUMBER/PROTOCOL target whose table exists in /proc/net: adds the inode
// of every socket bound to that local port.  False for any other target.
static bool add_port(fuser_state &s, const char *target)
{
	int port;
	char proto[5];
	char path[sizeof("/proc/net/") + sizeof(proto)];
	// For "80/tcp" this gives port 80 and the table /proc/net/tcp. The width of 4 leaves room for
	// the terminator in proto and is enough for tcp6 or udp6.
	if (sscanf(target, "%d/%4s", &port, proto) != 2)
		return false;
	snprintf(path, sizeof(path), "/proc/net/%s", proto);
	FILE *fp = fopen(path, "r");
	if (!fp)
		return false;

	// Socket inodes live on the socket file system's device.
	struct stat st;
	// Opened only to learn that device number; it is closed before the scan.
	int fd = xsocket(AF_INET, SOCK_STREAM, 0);
	fstat(fd, &st);
	close(fd);

	char line[255];
	while (fgets(line, sizeof(line), fp)) {
		char addr[65];
		unsigned local_port;
		unsigned long long inode;
		// Picks out the local address, the local port in hex and the inode. The heading line does
		// not fit the pattern and is skipped here.
		if (sscanf(line, "%*d: %64[0-9A-Fa-f]:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*d %*d %llu",
			    addr, &local_port, &inode) != 3)
			continue;
		size_t len = strlen(addr);
		// The table prints an IPv4 address as 8 hex digits and an IPv6 one as 32, so the length
		// tells them apart.
		if ((len == 8 && (s.opts & FUSER_NO_IPV4)) || (len > 8 && (s.opts & FUSER_NO_IPV6)))
			continue;
		if (local_port == static_cast<unsigned>(port))
			s.wanted.push_back({st.st_dev, static_cast<ino_t>(inode)});
	}
	fclose(fp);
	return true;
}

static bool uses_wanted_file(const fuser_state &s, int pid_dir)
{
	static const char *const links[] = {"cwd", "exe", "root"};
	struct stat st;
	for (const char *name : links) {
		if (fstatat(pid_dir, name, &st, 0) == 0 && is_wanted(s, st.st_dev, st.st_ino))
			return true;
	}

	static const char *const dirs[] = {"fd", "lib", "mmap"};
	for (const char *name : dirs) {
		int fd = openat(pid_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			continue;
		DIR *d = fdopendir(fd);
		if (!d) {
			close(fd);
			continue;
		}
		bool hit = false;
		while (struct dirent *e = readdir(d)) {
			if (e->d_name[0] == '.')
				continue;
			if (fstatat(fd, e->d_name, &st, 0) == 0 && is_wanted(s, st.st_dev, st.st_ino)) {
				hit = true;
				break;
			}
		}
		closedir(d);
		if (hit)
			return true;
	}

	int fd = openat(pid_dir, "maps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	FILE *maps = fdopen(fd, "r");
	if (!maps) {
		close(fd);
		return false;
	}
	bool hit = false;
	char line[512];
	while (!hit && fgets(line, sizeof(line), maps)) {
		unsigned major, minor;
		unsigned long long inode;
		bool whole = strchr(line, '\n') != nullptr;
		if (sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3
			&& (major | minor | inode) != 0)
			hit = is_wanted(s, (dev_t)px_makedev(major, minor), static_cast<ino_t>(inode));
		// A long path name continues on the next read: skip its rest.
		while (!whole && fgets(line, sizeof(line), maps))
			whole = strchr(line, '\n') != nullptr;
	}
	fclose(maps);
	return hit;
}

static void scan_proc(fuser_state &s)
{
	DIR *proc = xopendir("/proc");
	int proc_fd = dirfd(proc);
	while (struct dirent *e = readdir(proc)) {
		if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
			continue;
		// A process may end after its entry was read; it is then skipped.
		int pid_dir = openat(proc_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (pid_dir < 0)
			continue;
		if (uses_wanted_file(s, pid_dir)) {
			pid_t pid = atoi(e->d_name);
			bool seen = false;
			for (pid_t p : s.found)
				seen |= p == pid;
			// Keeps each pid once, so that none is printed or signalled twice.
			if (!seen)
				s.found.push_back(pid);
		}
		close(pid_dir);
	}
	closedir(proc);
}

int fuser_main(int argc, char **argv)
{
	if (argc < 2)
		px_show_usage();

	fuser_state s = {};
	std::vector<const char *> targets;
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (arg[0] != '-') {
			targets.push_back(arg);
			continue;
		}
		// Letters can be bundled, as in -mk, and options may stand between targets.
		for (const char *p = arg + 1; *p; p++) {
			switch (*p) {
			case 'm': s.opts |= FUSER_MOUNT; break;
			case 'k': s.opts |= FUSER_KILL; break;
			case 's': s.opts |= FUSER_SILENT; break;
			// -6 and -4 each work by excluding the other family, so giving both leaves no socket
			// to match.
			case '6': s.opts |= FUSER_NO_IPV4; break;
			case '4': s.opts |= FUSER_NO_IPV6; break;
			default: px_error_msg_and_die("unsupported option '%c'", *p);
			}
		}
	}
	if (targets.empty())
		return EXIT_FAILURE;

	for (const char *target : targets) {
		// The port reading comes first; a target falls through to stat as a path when it lacks
		// that form or its table cannot be opened.
		if (add_port(s, target))
			continue;
		struct stat st;
		if (stat(target, &st) != 0)
			px_perror_msg_and_die("cannot open '%s'", target);
		s.wanted.push_back({st.st_dev, st.st_ino});
	}

	scan_proc(s);
	if (s.found.empty())
		return EXIT_FAILURE;

	// Killing takes precedence over printing: no pids are listed, and one failure does not keep
	// the remaining processes from being signalled.
	if (s.opts & FUSER_KILL) {
		int status = EXIT_SUCCESS;
		pid_t self = getpid();
		for (pid_t pid : s.found) {
			// fuser can find itself, for instance through its own working directory with -m.
			if (pid == self)
				continue;
			if (kill(pid, SIGTERM) != 0) {
				px_perror_msg("kill pid '%d'", static_cast<int>(pid));
				status = EXIT_FAILURE;
			}
		}
		return status;
	}
	if (s.opts & FUSER_SILENT)
		return EXIT_SUCCESS;
	for (pid_t pid : s.found)
		printf("%d ", static_cast<int>(pid));
	putchar('\n');
	return EXIT_SUCCESS;
}
