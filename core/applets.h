// The applet table and the frame around every applet.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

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

#define PX_APPLET_MAIN(fn) int fn(int argc, char **argv);
#include "core/applet_mains.inc"
#undef PX_APPLET_MAIN

enum { PX_APPLET_COUNT = 62 };

extern const applet_entry applets[PX_APPLET_COUNT + 1];
extern const applet_entry *current_applet;
extern const char *applet_name;
extern uid_t startup_uid;
extern int *px_errno;

const applet_entry *find_applet_by_name(const char *name);
int run_applet_and_exit(const char *name, char **argv);
[[noreturn]] void run_current_applet_and_exit(char **argv);
int multicall_main(char **argv);
void apply_applet_privilege(const applet_entry *entry);
[[noreturn]] void px_show_usage();
// The expanded usage texts (px_usage_texts_len bytes) in a new buffer, or null.
char *unpack_usage_texts();
void px_print_applet_listing();

extern const unsigned char px_usage_block[];
extern const size_t px_usage_block_len;
extern const size_t px_usage_texts_len;
