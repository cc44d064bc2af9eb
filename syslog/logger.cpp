// logger: sends its arguments, or each line of its standard input, to the
// system log.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/messages.h"
#include "lib/options.h"
#include "lib/process.h"
#include "syslog/syslog_names.h"

constexpr const char logger_opts[] = "p:st:";

// A number, or a name of the table in any case; -1 if neither.
static int decode_part(const char *text, const syslog_code *table)
{
	if (isdigit((unsigned char)text[0]))
		return atoi(text);
	for (; table->name; table++) {
		if (strcasecmp(table->name, text) == 0)
			return table->value;
	}
	return -1;
}

// "facility.level" or "level" (facility user).
static int decode_priority(char *text)
{
	int facility = LOG_USER;
	const char *level = text;
	char *dot = strchr(text, '.');
	if (dot) {
		*dot = '\0';
		facility = decode_part(text, facilitynames);
		if (facility < 0)
			px_error_msg_and_die("unknown %s name: %s", "facility", text);
		*dot = '.';
		level = dot + 1;
	}
	int value = decode_part(level, prioritynames);
	if (value < 0)
		px_error_msg_and_die("unknown %s name: %s", "priority", text);
	return (value & 7) | (facility & 0x3F8);
}

int logger_main(int argc, char **argv)
{
	char name[80];
	// The number stands in for a user without a name.
	px_getpwuid(name, geteuid(), sizeof(name));
	char *tag = name;
	char *opt_priority;
	uint32_t opts = getopt32(argc, argv, logger_opts, &opt_priority, &tag);
	openlog(tag, (opts & opt_bit(logger_opts, 's')) ? LOG_PERROR : 0, 0);
	int pri = (opts & opt_bit(logger_opts, 'p')) ? decode_priority(opt_priority) : (LOG_USER | LOG_NOTICE);

	argv += optind;
	if (!*argv) {
		char line[4096];
		while (fgets(line, sizeof(line), stdin)) {
			size_t len = strlen(line);
			if (len && line[len - 1] == '\n')
				line[--len] = '\0';
			if (len)
				syslog(pri, "%s", line);
		}
	} else {
		std::string message;
		for (; *argv; argv++) {
			if (!message.empty())
				message += ' ';
			message += *argv;
		}
		syslog(pri, "%s", message.c_str());
	}
	closelog();
	return 0;
}
