// The applet table and the frame around every applet.  The table itself is
// generated from core/applets.def at build time.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include "lib/applet.h"

enum : uint8_t {
	PRIV_DROP = 0,          // drop set-user-id rights to the caller's
	PRIV_KEEP = 1,          // keep them (raw sockets)
	PRIV_REQUIRE_ROOT = 2,  // refuse to run without effective root
};

struct applet_entry {
	const char *name;
	int (*main)(int argc, char **argv);
	uint8_t privilege;
};

#define PX_APPLET(name, fn, privilege, folder, state, usage) int fn(int argc, char **argv);
#include "core/applets.def"
#undef PX_APPLET

enum {
	PX_APPLET_COUNT = 0
#define PX_APPLET(name, fn, privilege, folder, state, usage) + 1
#include "core/applets.def"
#undef PX_APPLET
};

// The entry point of every name whose row is not built yet: says so and
// fails.
int px_applet_not_built(int argc, char **argv);

// The table and its names are read at every start: they sit with the
// dispatch code, on the first pages of the executable, which the loader has
// read already, instead of a page of constants of their own.
#define PX_STARTUP_TABLE __attribute__((section(".text.hot.px_applets")))
#define PX_STARTUP_CODE __attribute__((section(".text.hot.px_dispatch")))
// Code outside the shell that its forked children run for the commonest
// commands (echo in $(...)): on the same first pages, so that each child
// faults in one stretch of code fewer per such helper.
#define PX_CHILD_CODE __attribute__((section(".text.hot.px_child")))

extern const applet_entry applets[PX_APPLET_COUNT + 1];
extern const applet_entry *current_applet;
// The caller's user id at the start, and whether the start gave the process
// other rights than the caller's (a set-id executable: the kernel says so).
extern uid_t startup_uid;
extern bool startup_privileged;
// Records both from the auxiliary vector the kernel places after the
// environment, without a system call; by the calls where it lacks them.
PX_STARTUP_CODE void record_startup_ids(char **envp);
extern int *px_errno;

inline bool applet_is_built(const applet_entry *entry)
{
	return entry->main != px_applet_not_built;
}

PX_STARTUP_CODE const applet_entry *find_applet_by_name(const char *name);
int run_applet_and_exit(const char *name, char **argv);
// The current applet's status, for main to return: as exit, without
// binding exit at every start.
PX_STARTUP_CODE int run_current_applet(char **argv);
[[noreturn]] void run_current_applet_and_exit(char **argv);
int multicall_main(char **argv);
PX_STARTUP_CODE void apply_applet_privilege(const applet_entry *entry);
// The expanded usage texts (px_usage_texts_len bytes) in a new buffer, or null.
char *unpack_usage_texts();
// The banner and the names of the table: the built ones as defined
// functions, the others apart.
void print_applet_listing(const applet_entry *table);
void px_print_applet_listing();

extern const unsigned char px_usage_block[];
extern const size_t px_usage_block_len;
extern const size_t px_usage_texts_len;
