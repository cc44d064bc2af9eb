// The real platform requests behind init/platform.h.
#include "init/platform.h"

#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/reboot.h>
#include <linux/serial.h>
#include <csignal>

static int real_reboot(int code)
{
	return reboot(code);
}

static int real_klogctl(int type, char *buf, int len)
{
	return klogctl(type, buf, len);
}

static int real_console_is_serial(int fd)
{
	struct serial_struct info;
	// Only the call's success matters: info is never read, and a bad descriptor also yields 0.
	return ioctl(fd, TIOCGSERIAL, &info) == 0;
}

static int real_kill_all(int sig)
{
	// On Linux a pid of -1 skips process 1 and the caller, so init outlives the TERM and KILL sent
	// by prepare_shutdown.
	return kill(-1, sig);
}

int (*px_reboot)(int code) = real_reboot;
int (*px_klogctl)(int type, char *buf, int len) = real_klogctl;
int (*px_console_is_serial)(int fd) = real_console_is_serial;
int (*px_kill_all)(int sig) = real_kill_all;
