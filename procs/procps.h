// The process table scanner: one iterator over /proc shared by ps, top,
// killall, halt and anything else that finds processes by name.
#pragma once

#include <sys/types.h>
#include <dirent.h>

// Request bits: a caller ORs the fields it needs.  Any stat-sourced bit reads
// the stat file once and fills every stat-sourced field.
enum {
	SCAN_PID = 0x0001,
	SCAN_PPID = 0x0002,
	SCAN_PGID = 0x0004,
	SCAN_SID = 0x0008,
	SCAN_OWNER = 0x0010,
	SCAN_NAME = 0x0020,
	SCAN_CMDLINE = 0x0040,
	SCAN_STATE = 0x0080,
	SCAN_VSZ = 0x0100,
	SCAN_STIME = 0x0400,
	SCAN_UTIME = 0x0800,
	SCAN_TTY = 0x1000,
};

// The iterator's state and the current process, reused for every process.
// Everything from vsz on is cleared before a process is filled in.
struct process_record {
	DIR *dir;
	char *cmdline;          // arguments joined by spaces, or null (kernel thread)
	unsigned long vsz;      // virtual size in KiB
	unsigned long stime;    // system-mode clock ticks
	unsigned long utime;    // user-mode clock ticks
	unsigned pid;
	unsigned ppid;
	unsigned pgid;
	unsigned sid;
	unsigned uid;           // owner of /proc/PID
	unsigned gid;
	char state[4];          // kernel letter, 'W' or ' ', '<'/'N' or ' '
	char tty[16];           // "major,minor" or "?" (up to 4095,1048575)
	char name[16];          // command name, at most 15 characters
};

process_record *alloc_procps_scan();
// The same record filled for the next process, or null once the table is
// exhausted (the record has then been released).
process_record *procps_scan(process_record *sp, int flags);
void free_procps_scan(process_record *sp);
// Pids whose command name matches the first 15 characters of `name`, in
// /proc order, ending with a 0 entry; the caller frees the array.
pid_t *find_pid_by_name(const char *name);

// Prints a command name or command line, at most `columns` characters of
// it.  Names and arguments are chosen by anyone: a byte below 0x20 or 0x7f
// would move the cursor or start an escape sequence, so it shows as '?'.
// Bytes from 0x80 show as '?' too, except in a UTF-8 locale (LC_ALL,
// LC_CTYPE or LANG) where whole, valid sequences of printable characters
// are passed through as one character each.
void print_process_text(const char *text, int columns);

// Parses the text of a /proc/PID/stat file into the stat-sourced fields of
// `sp`.  Returns 0 when the text is cut short (the fields read stay as read).
int procps_parse_stat(process_record *sp, char *text);
