// The system's syslog name tables, shared by syslogd and logger.
#pragma once

struct syslog_code {
	const char *name;
	int value;
};

// Both end with a null name; searched in order, the first match wins.
extern const syslog_code prioritynames[];
extern const syslog_code facilitynames[];

// The name of `value` in `table`, or null.
const char *syslog_code_name(const syslog_code *table, int value);
