// time's report, shared with its tests.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

struct time_result {
	int waitstatus;
	struct rusage ru;
	struct timeval start, elapsed;
};

extern const char time_default_format[];
extern const char time_posix_format[];
extern const char time_long_format[];

// The status line, then `fmt` with its codes expanded, on standard output.
void time_summarize(const char *fmt, char **command, const time_result *r);
