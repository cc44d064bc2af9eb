// Interactive use: lines typed at the terminal come through the line editor
// (with the history kept in $HOME/.ash_history), and mail is checked before
// each prompt.
#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "shell/lineedit.h"
#include "shell/shell.h"

namespace shell {

static line_input_t *editor;

static void editor_init()
{
	editor = new_line_input_t(LI_FOR_SHELL | LI_SAVE_HISTORY);
	const char *home = lookup_variable("HOME");
	if (!home || !*home)
		return;
	size_t len = strlen(home);
	char *path = (char *)heap_alloc(len + sizeof "/.ash_history");
	memcpy(path, home, len);
	strcpy(path + len, "/.ash_history");
	line_input_load_history(editor, path);
	free(path);
}

// Descriptor 0 may be something else than a terminal even in an
// interactive shell (sh -i <file): then the prompt goes to standard error
// and the input is read as it comes.
int terminal_read_line(const char *prompt, char *buf, int size)
{
	if (!isatty(0))
		return plain_read_line(prompt, buf, size);
	if (!editor)
		editor_init();
	editor->path_lookup = lookup_variable("PATH");
	return read_line_input(prompt, buf, size, editor);
}

// Prompt expansion reads the text as inside double quotes, where \$ is a
// plain $; the editor needs the backslash to show # for root.
const char *prompt_source(const char *value)
{
	static char *text;
	free(text);
	text = nullptr;
	text = (char *)heap_alloc(2 * strlen(value) + 1);
	char *q = text;
	for (const char *p = value; *p; p++) {
		if (*p == '\\' && p[1] == '$') {
			*q++ = '\\';
			*q++ = '\\';
		}
		*q++ = *p;
		if (*p == '\\' && p[1])
			*q++ = *++p;
	}
	*q = '\0';
	return text;
}

// ---------------------------------------------------------------- mail

enum { MAX_MAIL_FILES = 10 };

static time_t mail_times[MAX_MAIL_FILES];
static bool mail_suppress;

// Assigning MAIL or MAILPATH must not report the mail already there.
void mail_path_changed()
{
	mail_suppress = true;
}

void check_mail()
{
	const char *list = lookup_variable("MAILPATH");
	if (!list)
		list = lookup_variable("MAIL");
	mark_guard mark;
	for (int i = 0; list && *list && i < MAX_MAIL_FILES; i++) {
		const char *end = strchrnul(list, ':');
		char *element = (char *)scratch_alloc(end - list + 1);
		memcpy(element, list, end - list);
		element[end - list] = '\0';
		list = *end ? end + 1 : end;
		if (!*element)
			continue;
		char *message = strchr(element, '%');
		if (message)
			*message++ = '\0';
		size_t len = strlen(element);
		while (len > 1 && element[len - 1] == '/')
			element[--len] = '\0';
		struct stat st;
		if (stat(element, &st) != 0) {
			mail_times[i] = 0;
			continue;
		}
		if (!mail_suppress && st.st_mtime != mail_times[i]) {
			err_str(message ? message : "you have mail");
			err_str("\n");
		}
		mail_times[i] = st.st_mtime;
	}
	mail_suppress = false;
}

} // namespace shell
