// Requests that reach beyond the caller's own process: rebooting, the kernel
// log buffer, the console's serial driver and signalling every process.  On
// a development machine these must never reach the host, so each goes through
// one replaceable pointer and a test can put a recorder in its place.
#pragma once

extern int (*px_reboot)(int code);
extern int (*px_klogctl)(int type, char *buf, int len);
// Non-zero if the descriptor is a serial line (the serial driver answers).
extern int (*px_console_is_serial)(int fd);
extern int (*px_kill_all)(int sig);
