/*
 * The first program of a virtual machine whose root was built for another
 * processor (32-bit big-endian MIPS): a static program of the machine's own
 * processor that the kernel starts as process 1.  It loads the kernel's
 * binfmt_misc module, registers the static user-mode emulator for MIPS
 * executables (F: opened now, so it works from any root and any chroot;
 * P: the program keeps its argv[0], which the multi-call executable
 * dispatches on), and then becomes the root's
 * own /sbin/init, still process 1: from then on every MIPS program in the
 * machine runs under the emulator, whoever starts it.
 *
 *   cc -static -Os -o init tools/vm-binfmt-init.c
 *
 * Built by tools/vm-initramfs.sh for the host, never for the device.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

static const char real_init[] = "/sbin/init";
static const char held_modprobe[] = "/sbin/modprobe.held";

/* 32-bit MIPS, an executable or a position-independent one, big-endian
 * (the device's) or little-endian: the kind whose emulator the root has. */
static const struct {
	const char *emulator;
	const char *registration;
} kinds[] = {
	{"/usr/bin/qemu-mips-binfmt-P",
		":plexora-mips:M::"
		"\\x7fELF\\x01\\x02\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x08:"
		"\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\xff\\xfe\\xff\\xff:"
		"/usr/bin/qemu-mips-binfmt-P:FP"},
	{"/usr/bin/qemu-mipsel-binfmt-P",
		":plexora-mipsel:M::"
		"\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x08\\x00:"
		"\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\xfe\\xff\\xff\\xff:"
		"/usr/bin/qemu-mipsel-binfmt-P:FP"},
};

static void say(const char *what, const char *name)
{
	dprintf(2, "vm-binfmt-init: %s %s: %s\n", what, name, strerror(errno));
}

/* The module from the root's copy of the kernel's modules; a kernel with
 * binfmt_misc built in has none, and one loaded already is fine too. */
static void load_binfmt_misc(void)
{
	struct utsname u;
	char path[512];
	if (uname(&u) != 0)
		return;
	snprintf(path, sizeof path, "/lib/modules/%s/kernel/fs/binfmt_misc.ko", u.release);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	if (syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST)
		say("cannot load", path);
	close(fd);
}

static int register_emulator(void)
{
	const char *dir = "/proc/sys/fs/binfmt_misc";
	int ok = 0;
	if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0) {
		say("cannot mount", "/proc");
		return 0;
	}
	if (mount("binfmt_misc", dir, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0) {
		say("cannot mount", dir);
	} else {
		for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++) {
			const char *text = kinds[i].registration;
			if (access(kinds[i].emulator, X_OK) != 0)
				continue;
			int fd = open("/proc/sys/fs/binfmt_misc/register", O_WRONLY | O_CLOEXEC);
			if (fd < 0)
				say("cannot open", "/proc/sys/fs/binfmt_misc/register");
			else if (write(fd, text, strlen(text)) != (ssize_t)strlen(text))
				say("cannot register", kinds[i].emulator);
			else
				ok = 1;
			if (fd >= 0)
				close(fd);
		}
	}
	/* Both stay mounted, as on any system with such registrations: this
	 * kernel forgets them when the file system is unmounted. */
	return ok;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	load_binfmt_misc();
	if (!register_emulator())
		dprintf(2, "vm-binfmt-init: MIPS programs will not start\n");
	/* The kernel runs /sbin/modprobe for its own module requests while it
	 * boots; a MIPS one cannot start before the registration, and each
	 * failed start is one more request, for many seconds.  The archive
	 * holds the root's modprobe under another name until now. */
	if (rename(held_modprobe, "/sbin/modprobe") != 0 && errno != ENOENT)
		say("cannot put in place", held_modprobe);
	argv[0] = (char *)real_init;
	execve(real_init, argv, envp);
	say("cannot start", real_init);
	return 1;
}
