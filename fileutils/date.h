// date: the one place where the system clock is set.
#pragma once

#include <ctime>

// Sets the system clock; 0 on success, -1 with errno set.  Tests that must not
// touch the host's clock point this at a recorder.
extern int (*date_set_clock)(time_t when);
