// The interactive line editor: raw-mode key handling with VT100 output,
// history browsing, tab completion and prompt escapes.
#include "shell/lineedit.h"

#include <sys/select.h>
#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "lib/messages.h"
#include "lib/process.h"
#include "lib/xfuncs.h"
#include "lib/forever.h"

// Reads one line from standard input, drawing edits as they are typed, and returns it in the
// caller's buffer with its newline. read_line_input prepares terminal, signal and prompt, then
// loops: read_key delivers a byte, escape_key or plain_key may turn it into an action, and an
// editing, history or completion routine updates buffer and screen together. They share file-level
// globals, so cursor, cur_x and cur_y must match what was printed before the next routine runs.
// Small edits move relative to the cursor; history, completion and resize repaint through redraw.
// The caller's line_input_t holds the history, with slot cnt_history as scratch for the unfinished
// line.
enum { MAX_LINE = 4096, ESC = 0x1b };

// The line being edited and where the terminal cursor is.  Only one call
// runs at a time, so these are plain globals for the call in progress.
static int term_width = 80;
static char *line;          // the caller's buffer
static int line_max;        // text characters it can take
static int line_len;
static int cursor;          // position in the line
static int cur_x, cur_y;    // cursor column; row counted from the prompt's first row
static bool echo_on;        // the caller's settings echo, so we draw the line
PX_FOREVER(std::string, prompt_text);  // expanded prompt as written
PX_FOREVER(std::string, prompt_shown); // the characters of it that take room on the screen
// Filled at the start of a call and put back at its end. It is zeroed when standard input has no
// terminal settings, which also turns echo_on off.
static struct termios saved_tty;
static struct sigaction saved_winch;
// Set in the signal handler and consumed in read_key, hence the volatile sig_atomic_t.
static volatile sig_atomic_t winch_pending;
PX_FOREVER(std::string, host_name);
PX_FOREVER(std::string, user_name);
PX_FOREVER(std::string, home_dir);
// Outlives a single Tab so that a second Tab in a row can list what the first one found; emptied
// when the call ends.
PX_FOREVER(std::vector<std::string>, matches);
// The number shown for \! in a prompt. It counts lines stored by remember_line, starting from 1,
// and is shared by all states.
static unsigned accepted_lines = 1;

line_input_t *new_line_input_t(int flags)
{
	// The zero fill matters: it gives an empty history, null slots that can be passed to free, and
	// no history file.
	line_input_t *state = (line_input_t *)xzalloc(sizeof *state);
	state->flags = flags;
	return state;
}

static void beep()
{
	putchar('\a');
}

// ---------------------------------------------------------------- drawing

// Writes the character under the cursor (a space past the end) and steps
// over it.  At the right margin the terminal would leave the cursor on the
// last column, so the next character and a backspace force the wrap and
// keep our idea of the row true.
static void put_glyph()
{
	char c = cursor < line_len ? line[cursor] : ' ';
	cursor++;
	if (!echo_on)
		return;
	putchar(c);
	if (++cur_x >= term_width) {
		cur_x = 0;
		cur_y++;
		// The extra character lands on the new row and the backspace returns over it, so the
		// terminal really is at column 0 of the row cur_y names. It is the character that belongs
		// there, so nothing on screen is spoiled.
		putchar(cursor < line_len ? line[cursor] : ' ');
		putchar('\b');
	}
}

static void move_left(int n)
{
	if (n > cursor)
		n = cursor;
	if (n <= 0)
		return;
	cursor -= n;
	// The target is on the current row, so a plain leftward move is enough; up to four backspaces
	// are used before switching to the escape sequence.
	if (cur_x >= n) {
		cur_x -= n;
		if (n <= 4) {
			while (n--)
				putchar('\b');
		} else {
			printf("\033[%uD", (unsigned)n);
		}
		return;
	}
	// Up to the row that holds the new position, then out to its column
	// (no column move for column 0: ESC[0C would still move one).
	int past = n - cur_x;
	// With width 80, cur_x 5 and n 10, past is 5, so rows is 1 and the new column is 80 - 5 = 75.
	// When past is exactly 80, rows is still 1 and the column is 0, which is why 1 is taken off
	// before dividing.
	int rows = 1 + (past - 1) / term_width;
	cur_y -= rows;
	cur_x = term_width * rows - past;
	printf("\r\033[%dA", rows);
	if (cur_x)
		printf("\033[%dC", cur_x);
}

static void move_right()
{
	if (cursor < line_len)
		put_glyph();
}

static void move_to_end()
{
	while (cursor < line_len)
		put_glyph();
}

static void goto_new_line()
{
	move_to_end();
	// At column 0 the last character has already wrapped the terminal onto a fresh row, so another
	// newline would leave a blank one.
	if (cur_x)
		putchar('\n');
}

// Where the cursor stands after the prompt at this width.
static void prompt_end(int width, int *x, int *y)
{
	// Works on the visible characters alone and wraps as put_glyph does: 80 of them at width 80
	// end at column 0 of row 1.
	int col = 0, row = 0;
	for (char c : prompt_shown) {
		if (c == '\n') {
			col = 0;
			row++;
		} else if (c == '\r') {
			col = 0;
		} else if (++col >= width) {
			col = 0;
			row++;
		}
	}
	*x = col;
	*y = row;
}

static void put_prompt()
{
	fwrite(prompt_text.data(), 1, prompt_text.size(), stdout);
	// The cursor index goes back to 0 because the line has yet to be drawn after the prompt;
	// redraw relies on this when it calls move_to_end.
	cursor = 0;
	prompt_end(term_width, &cur_x, &cur_y);
	// A prompt that fills its last row leaves the terminal on that row.
	if (cur_x == 0 && cur_y > 0 && prompt_shown.back() != '\n')
		fputs(" \b", stdout);
}

// Goes up `rows` rows to the prompt's first row, draws prompt and line,
// clears what an older, longer line left, and steps back `back` characters.
static void redraw(int rows, int back)
{
	// The caller must pass the row the terminal cursor is really on. cur_y still holds that after
	// the buffer has changed, since it is updated by drawing and not by editing.
	if (rows > 0)
		printf("\033[%dA", rows);
	putchar('\r');
	put_prompt();
	move_to_end();
	// Must follow move_to_end: it erases from the cursor to the end of the screen, so doing it
	// earlier or after stepping back would clear the wrong part.
	fputs("\033[J", stdout);
	move_left(back);
}

// ---------------------------------------------------------------- editing

static void delete_at_cursor()
{
	int at = cursor;
	if (at >= line_len)
		return;
	// The count includes the terminating NUL: deleting at 1 in "abcd" moves "cd" and its NUL, 3
	// bytes.
	memmove(line + at, line + at + 1, (size_t)(line_len - at));
	line_len--;
	move_to_end();
	// This leaves cursor one past line_len for a moment; the move_left below counts that extra
	// step and brings it back to the deleted position.
	put_glyph(); // blank the old last position
	move_left(cursor - at);
}

static void backspace()
{
	if (cursor > 0) {
		move_left(1);
		delete_at_cursor();
	}
}

static void insert_char(char c)
{
	// A full line drops the character silently. The limit leaves room for the newline and NUL
	// added on Enter.
	if (line_len >= line_max)
		return;
	line_len++;
	// Appending needs one glyph drawn and no shifting, so it is handled apart from inserting in
	// the middle.
	if (cursor == line_len - 1) {
		line[cursor] = c;
		line[line_len] = '\0';
		put_glyph();
		return;
	}
	int at = cursor;
	// line_len has already grown, so this count covers the old tail together with its NUL.
	memmove(line + at + 1, line + at, (size_t)(line_len - at));
	line[at] = c;
	move_to_end();
	// Stops one short of the insertion point's old index, so the cursor ends up just after the new
	// character.
	move_left(cursor - at - 1);
}

static bool is_blank(int pos)
{
	return isspace((unsigned char)line[pos]);
}

static void delete_word_before()
{
	// Blanks next to the cursor go first, then the word before them: "ls foo  " becomes "ls ".
	while (cursor > 0 && is_blank(cursor - 1))
		backspace();
	while (cursor > 0 && !is_blank(cursor - 1))
		backspace();
}

static void word_left()
{
	// Finds the target first and moves once, so crossing several rows costs a single cursor jump.
	int to = cursor;
	while (to > 0 && is_blank(to - 1))
		to--;
	while (to > 0 && !is_blank(to - 1))
		to--;
	move_left(cursor - to);
}

static void word_right()
{
	while (cursor < line_len && is_blank(cursor))
		put_glyph();
	while (cursor < line_len && !is_blank(cursor))
		put_glyph();
}

// ---------------------------------------------------------------- history

static void set_line(const char *text)
{
	safe_strncpy(line, text ? text : "", (size_t)line_max + 1);
	// Measured from the buffer and not from text, because a stored entry can be longer than this
	// caller's line can take.
	line_len = (int)strlen(line);
}

// Keeps what is on the line in the slot being shown before leaving it.
static void keep_line_in_slot(line_input_t *state)
{
	// A reference to the slot, so edits made to an older entry replace it as soon as the user
	// browses away from it.
	char *&slot = state->history[state->cur_history];
	// An emptied line does not overwrite an entry that exists, but an unset slot gets an empty
	// string.
	if (line_len || !slot) {
		free(slot);
		slot = xstrdup(line);
	}
}

static void show_history(line_input_t *state, int step)
{
	// The order matters: the slot is saved while cur_history still points at it, and the callers
	// have checked that the step stays within 0 to cnt_history.
	keep_line_in_slot(state);
	state->cur_history += step;
	set_line(state->history[state->cur_history]);
	redraw(cur_y, 0);
}

static void history_previous(line_input_t *state)
{
	if ((state->flags & LI_HISTORY) && state->cur_history > 0)
		show_history(state, -1);
	else
		beep();
}

static void history_next(line_input_t *state)
{
	if ((state->flags & LI_HISTORY) && state->cur_history < state->cnt_history)
		show_history(state, 1);
	else
		beep();
}

static void drop_oldest(line_input_t *state)
{
	free(state->history[0]);
	// Moves the real entries down by one but not the scratch slot above them, so remember_line
	// clears that slot before calling here.
	memmove(&state->history[0], &state->history[1], (LI_MAX_HISTORY - 1) * sizeof(char *));
	state->history[LI_MAX_HISTORY - 1] = nullptr;
	state->cnt_history--;
}

static void clear_scratch_slot(line_input_t *state)
{
	free(state->history[state->cnt_history]);
	state->history[state->cnt_history] = nullptr;
}

static void remember_line(line_input_t *state, const char *text)
{
	// The new entry goes into this slot, so a draft saved there while browsing has to be freed
	// first.
	clear_scratch_slot(state);
	// When full, dropping the oldest brings the count to LI_MAX_HISTORY - 1; the store below then
	// fills the last entry and restores the full count.
	if (state->cnt_history == LI_MAX_HISTORY)
		drop_oldest(state);
	state->history[state->cnt_history++] = xstrdup(text);
	state->cur_history = state->cnt_history;
	accepted_lines++;
	if (state->flags & LI_SAVE_HISTORY)
		line_input_save_history(state);
}

int line_input_load_history(line_input_t *state, const char *path)
{
	free(state->hist_file);
	// Kept even if the file can't be opened below, so a later save can create it.
	state->hist_file = xstrdup(path);
	for (char *&slot : state->history) {
		free(slot);
		slot = nullptr;
	}
	state->cnt_history = state->cur_history = 0;
	FILE *file = fopen(path, "r");
	if (!file)
		return -1;
	while (char *text = xmalloc_getline(file)) {
		// Blank lines in the file are skipped; other lines are not copied, the slot takes over the
		// allocated text.
		if (!*text) {
			free(text);
			continue;
		}
		if (state->cnt_history == LI_MAX_HISTORY)
			drop_oldest(state);
		state->history[state->cnt_history++] = text;
	}
	fclose(file);
	state->cur_history = state->cnt_history;
	return state->cnt_history;
}

int line_input_save_history(const line_input_t *state)
{
	if (!state->hist_file) {
		errno = EINVAL;
		return -1;
	}
	// Built in memory first, so the file is opened and truncated after the whole text is ready.
	// The scratch slot lies beyond cnt_history and is not written.
	std::string text;
	for (int i = 0; i < state->cnt_history; i++) {
		text += state->history[i];
		text += '\n';
	}
	int fd = open(state->hist_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return -1;
	bool written = full_write(fd, text.data(), text.size()) == (ssize_t)text.size();
	// Keeps the write's error from being replaced during close. A failing close returns its own
	// errno instead.
	int saved = errno;
	if (close(fd) != 0)
		return -1;
	errno = saved;
	return written ? 0 : -1;
}

// ---------------------------------------------------------------- prompt

static void look_up_user()
{
	// Looked up until it succeeds once, then reused by later calls.
	if (!user_name.empty())
		return;
	if (struct passwd *pw = getpwuid(geteuid())) {
		user_name = pw->pw_name;
		home_dir = pw->pw_dir;
	}
}

static const std::string &short_host_name()
{
	if (host_name.empty()) {
		char name[256];
		if (gethostname(name, sizeof name) != 0) {
			host_name = "?";
		} else {
			// A truncated name may come back without a terminator, so one is forced before it is
			// scanned.
			name[sizeof name - 1] = '\0';
			// Keeps the part before the first dot: "alpha.lan" gives "alpha".
			host_name.assign(name, strcspn(name, "."));
		}
	}
	return host_name;
}

static std::string working_directory()
{
	char dir[MAX_LINE];
	if (!getcwd(dir, sizeof dir))
		return "(unknown)";
	return dir;
}

static int hex_value(unsigned char c)
{
	if (isdigit(c))
		return c - '0';
	// Setting bit 0x20 folds letters to lower case, so 'F' and 'f' both give 15.
	return isxdigit(c) ? (c | 0x20) - 'a' + 10 : -1;
}

static void expand_prompt(const char *p)
{
	prompt_text.clear();
	prompt_shown.clear();
	// While set, text goes to prompt_text but not to prompt_shown. Colour sequences between \[ and
	// \] are thus printed without being counted as columns.
	bool hidden = false;
	while (*p) {
		std::string piece;
		char c = *p++;
		if (c != '\\') {
			piece = c;
		} else if (!*p) {
			break;
		} else {
			const char *start = p;
			// An unmoved pointer means the sequence was not one the library decodes, so the
			// prompt's own letters are tried next.
			char decoded = px_process_escape_sequence(&p);
			if (p != start) {
				piece = decoded;
			} else {
				switch (c = *p++) {
				case 'u':
					piece = user_name;
					break;
				case 'h':
					piece = short_host_name();
					break;
				case '$':
					piece = geteuid() == 0 ? "#" : "$";
					break;
				case 'w': {
					piece = working_directory();
					size_t n = home_dir.size();
					// The match must end at a path boundary: with home /home/al, /home/al/src
					// becomes ~/src but /home/alice is left alone.
					if (n && piece.compare(0, n, home_dir) == 0 && (piece.size() == n || piece[n] == '/'))
						piece.replace(0, n, "~");
					break;
				}
				case 'W': {
					piece = working_directory();
					size_t slash = piece.rfind('/');
					// A slash at index 0 is kept, so /usr/lib shortens to lib while /usr stays
					// /usr.
					if (slash != std::string::npos && slash > 0)
						piece.erase(0, slash + 1);
					break;
				}
				case '!':
					piece = std::to_string(accepted_lines);
					break;
				case 'e':
				case 'E':
					piece = "\033";
					break;
				case 'x':
				case 'X': {
					unsigned value = 0;
					for (int digits = 0; digits < 3; digits++) {
						int d = hex_value((unsigned char)*p);
						// Stops before a digit that would overflow a byte: \x1ff takes 1 and f for
						// 31, and the last f would make 511, so it stays as ordinary text.
						if (d < 0 || value * 16 + (unsigned)d > 255)
							break;
						value = value * 16 + (unsigned)d;
						p++;
					}
					// A value of 0, or no digits at all, shows as a question mark, which keeps NUL
					// out of the prompt.
					piece = value ? (char)value : '?';
					break;
				}
				case '[':
					hidden = true;
					continue;
				case ']':
					hidden = false;
					continue;
				default:
					piece = c;
				}
			}
		}
		prompt_text += piece;
		if (!hidden)
			prompt_shown += piece;
	}
}

// ---------------------------------------------------------------- completion

enum completion_kind { FIND_EXE, FIND_DIR, FIND_FILE };

// One character of the text before the cursor, as the shell would see it.
struct word_char {
	char c;
	// Set for characters that the word and command splitting must treat as ordinary text.
	bool quoted;
	bool quote_mark; // an opening or closing quote
	int pos;         // where it starts in the line
};

static std::vector<word_char> quoted_copy(int end)
{
	std::vector<word_char> text;
	char quote = 0;
	for (int i = 0; i < end; i++) {
		char c = line[i];
		if (c == '\\') {
			// The escaped character is recorded at the backslash's position, so replacing the word
			// takes the backslash too. A backslash right before the cursor has nothing to escape
			// and adds no entry.
			if (i + 1 < end)
				text.push_back({ line[i + 1], true, false, i });
			i++;
		} else if ((c == '\'' || c == '"') && (!quote || quote == c)) {
			quote = quote ? 0 : c;
			text.push_back({ c, true, true, i });
		} else {
			// A dollar sign stays unquoted even between quotes.
			text.push_back({ c, quote && c != '$', false, i });
		}
	}
	return text;
}

static bool plain(const word_char &w, const char *set)
{
	return !w.quoted && strchr(set, w.c);
}

static void drop_front(std::vector<word_char> &text, size_t n)
{
	text.erase(text.begin(), text.begin() + (long)n);
}

// Cuts the text down to the command the cursor is in.
static void drop_earlier_commands(std::vector<word_char> &text)
{
	size_t start = 0;
	for (size_t j = 0; j < text.size(); j++) {
		if (text[j].quoted)
			continue;
		char c = text[j].c;
		char prev = j > 0 && !text[j - 1].quoted ? text[j - 1].c : 0;
		// The & in >& and <& and the | in >| belong to a redirection, so they don't start a new
		// command.
		if (c == ';' || (c == '&' && prev != '>' && prev != '<') || (c == '|' && prev != '>'))
			start = j + 1;
	}
	drop_front(text, start);

	for (;;) {
		auto tick = [](const word_char &w) { return plain(w, "`"); };
		auto open = std::find_if(text.begin(), text.end(), tick);
		if (open == text.end())
			break;
		auto close = std::find_if(open + 1, text.end(), tick);
		if (close == text.end()) {
			// An unpaired backquote means the cursor is inside the substitution, so what comes
			// before it is another command. Complete pairs are removed below, and the search
			// starts afresh because erasing invalidates the iterators.
			text.erase(text.begin(), open + 1);
			break;
		}
		text.erase(open, close + 1);
	}

	int groups = 0;
	for (size_t j = 0; j < text.size();) {
		if (plain(text[j], "({"))
			groups++;
		else if (groups && plain(text[j], ")}"))
			groups--;
		else {
			j++;
			continue;
		}
		// Erasing shifts the indexes, so the scan restarts at 0 on what is left.
		drop_front(text, j + 1);
		j = 0;
	}
	// Leading blanks would otherwise look to kind_of like the gap before an argument.
	size_t spaces = 0;
	while (spaces < text.size() && plain(text[spaces], " "))
		spaces++;
	drop_front(text, spaces);
}

static completion_kind kind_of(const std::vector<word_char> &text)
{
	auto space = std::find_if(text.begin(), text.end(), [](const word_char &w) { return plain(w, " "); });
	bool args = space != text.end() ||
		std::any_of(text.begin(), text.end(), [](const word_char &w) { return plain(w, "<>"); });
	if (!args)
		return FIND_EXE;
	// With a redirection but no space, space is end() and the distance is the whole length;
	// requiring 2 keeps both indexes in range.
	if (space - text.begin() >= 2 && text[0].c == 'c' && text[1].c == 'd')
		return FIND_DIR;
	return FIND_FILE;
}

static void add_user_matches(const std::string &prefix)
{
	struct passwd pw, *found;
	char buf[2048];
	setpwent();
	while (getpwent_r(&pw, buf, sizeof buf, &found) == 0 && found) {
		if (strncmp(pw.pw_name, prefix.c_str(), prefix.size()) == 0)
			matches.push_back("~" + std::string(pw.pw_name) + "/");
	}
	endpwent();
}

static std::string home_of(const std::string &user)
{
	if (user.empty())
		return home_dir;
	struct passwd *pw = getpwnam(user.c_str());
	// Copied into a string because getpwnam's result can be overwritten by a later lookup. An
	// unknown user gives an empty string, and the caller then leaves the ~ as typed.
	return pw ? pw->pw_dir : "";
}

static void add_dir_matches(const std::string &word, completion_kind kind, const line_input_t *state)
{
	std::vector<std::string> dirs;
	std::string shown_dir, prefix = word;
	size_t slash = word.rfind('/');
	if (slash != std::string::npos) {
		// Matches keep the directory as typed while the search uses the expanded one: ~/do looks
		// in the home directory but yields names starting with ~/.
		shown_dir = word.substr(0, slash + 1);
		prefix = word.substr(slash + 1);
		std::string dir = shown_dir;
		if (dir[0] == '~') {
			size_t end = dir.find('/');
			std::string home = home_of(dir.substr(1, end - 1));
			if (!home.empty())
				dir = home + dir.substr(end);
		}
		dirs.push_back(dir);
	} else if (kind == FIND_EXE) {
		const char *path = state->flags & LI_WITH_PATH_LOOKUP ? state->path_lookup : getenv("PATH");
		std::string list = path ? path : "";
		size_t from = 0;
		for (;;) {
			size_t colon = list.find(':', from);
			std::string dir = list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
			// An empty PATH element stands for the current directory, so "/bin::/sbin" searches
			// /bin, . and /sbin.
			dirs.push_back(dir.empty() ? "." : dir);
			if (colon == std::string::npos)
				break;
			from = colon + 1;
		}
	} else {
		dirs.push_back(".");
	}

	for (const std::string &dir : dirs) {
		DIR *d = opendir(dir.c_str());
		if (!d)
			continue;
		while (struct dirent *entry = readdir(d)) {
			const char *name = entry->d_name;
			if (strncmp(name, prefix.c_str(), prefix.size()) != 0)
				continue;
			// Names starting with a dot are offered once the user has typed that dot.
			if (name[0] == '.' && prefix.empty())
				continue;
			std::string full = dir;
			if (full.back() != '/')
				full += '/';
			full += name;
			struct stat st;
			// stat follows links, so a link to a directory gets a slash too, and a dangling link
			// is left out.
			if (stat(full.c_str(), &st) != 0)
				continue;
			std::string match = shown_dir + name;
			if (S_ISDIR(st.st_mode))
				match += '/';
			else if (kind == FIND_DIR)
				continue;
			matches.push_back(match);
		}
		closedir(d);
	}
}

static void list_matches()
{
	size_t longest = 0;
	for (const std::string &m : matches)
		longest = std::max(longest, m.size());
	int column = (int)longest + 2;
	int count = (int)matches.size();
	int columns = term_width / column;
	// Rounds up: 10 names with 4 columns need 3 rows. Names run down the columns, so row 0 shows
	// entries 0, 3, 6 and 9.
	int rows = columns > 1 ? (count + columns - 1) / columns : count;
	for (int row = 0; row < rows; row++) {
		int i = row;
		for (; i + rows < count; i += rows)
			printf("%s%-*s", matches[i].c_str(), column - (int)matches[i].size(), "");
		puts(matches[i].c_str());
	}
}

// Puts text, escaped for the shell, and then `after` in place of the
// `occupied` characters before the cursor.
static void replace_word(const std::string &text, const char *after, int occupied)
{
	std::string escaped;
	for (char c : text) {
		// The tilde is not in the list, so a completed ~name stays expandable. The test on c is
		// needed because strchr would find the set's own terminator for NUL.
		if (c && strchr(" `\"#$%^&*()=+{}[]:;'|\\<>", c))
			escaped += '\\';
		escaped += c;
	}
	escaped += after;
	int start = cursor - occupied;
	// For "cat fo | wc" with the cursor after fo, putting "foo " in place of 2 characters gives 11
	// - 2 + 4 = 13. If the result doesn't fit, the line is left as it was.
	int new_len = line_len - occupied + (int)escaped.size();
	if (new_len > line_max)
		return;
	// Copied out first, since longer replacement text would overwrite the characters after the
	// cursor.
	std::string tail(line + cursor, (size_t)(line_len - cursor));
	memcpy(line + start, escaped.data(), escaped.size());
	memcpy(line + start + escaped.size(), tail.data(), tail.size());
	line_len = new_len;
	line[line_len] = '\0';
	redraw(cur_y, (int)tail.size());
}

static void complete(const line_input_t *state, bool *again)
{
	if (*again && !matches.empty()) {
		// Taken before goto_new_line, which moves the cursor to the end. The listing finishes on a
		// fresh row, hence the 0 rows passed to redraw.
		int back = line_len - cursor;
		goto_new_line();
		list_matches();
		redraw(0, back);
		return;
	}
	*again = true;
	matches.clear();

	std::vector<word_char> text = quoted_copy(cursor);
	drop_earlier_commands(text);
	completion_kind kind = kind_of(text);
	size_t from = 0;
	// The word starts after the last unquoted separator.
	for (size_t j = 0; j < text.size(); j++)
		if (plain(text[j], " <>|&"))
			from = j + 1;
	// Measured in line positions, so quotes and backslashes count: for cat "a b the word is a b,
	// but 4 characters are replaced.
	int occupied = from < text.size() ? cursor - text[from].pos : 0;
	std::string word;
	for (size_t j = from; j < text.size(); j++)
		if (!text[j].quote_mark)
			word += text[j].c;
	if (word.size() >= 2 && word[0] == '/' && (word[1] == '/' || word[1] == '~'))
		word.erase(0, 1);

	if ((state->flags & LI_USERNAME_COMPLETION) && word[0] == '~' && word.find('/') == std::string::npos)
		add_user_matches(word.substr(1));
	else
		add_dir_matches(word, kind, state);
	// Sorting lets unique drop names found in several directories, and makes the prefix shared by
	// the first and last match common to them all.
	std::sort(matches.begin(), matches.end());
	matches.erase(std::unique(matches.begin(), matches.end()), matches.end());

	if (matches.empty()) {
		beep();
		return;
	}
	std::string chosen;
	const char *after = "";
	if (matches.size() > 1) {
		beep();
		const std::string &first = matches.front(), &last = matches.back();
		size_t n = 0;
		while (n < first.size() && n < last.size() && first[n] == last[n])
			n++;
		if (!n)
			return;
		chosen = first.substr(0, n);
	} else {
		// A sole match is finished with a space unless it is a directory, where the user may go on
		// typing. Clearing the flag makes the next Tab search again instead of listing.
		chosen = matches[0];
		if (chosen.back() != '/')
			after = " ";
		*again = false;
	}
	replace_word(chosen, after, occupied);
}

// ---------------------------------------------------------------- input

static void on_winch(int)
{
	// Does no drawing here: stdio and the cursor state are not for use in a signal handler.
	winch_pending = 1;
}

static void window_changed()
{
	int width;
	get_terminal_width_height(0, &width, nullptr);
	term_width = width > 0 ? width : 80;
	int x, y;
	prompt_end(term_width, &x, &y);
	// Estimates the cursor's row after the terminal rewraps: prompt end at column 10 and cursor 75
	// at width 40 give row 2, where cur_y was 1 at width 80. The larger of the two is used to
	// climb back to the prompt.
	int row = y + (x + cursor) / term_width;
	redraw(std::max(row, cur_y), line_len - cursor);
}

// One byte from the terminal.  SIGWINCH is blocked except while waiting,
// so a resize is drawn here, between keys, and never inside a redraw.
static ssize_t read_key(unsigned char *c, const sigset_t *wait_mask)
{
	for (;;) {
		if (winch_pending) {
			winch_pending = 0;
			window_changed();
		}
		fflush(stdout);
		fd_set ready;
		FD_ZERO(&ready);
		FD_SET(0, &ready);
		// pselect swaps in the mask and waits as one step, so a resize arriving after the
		// winch_pending test still interrupts the wait.
		if (pselect(1, &ready, nullptr, nullptr, nullptr, wait_mask) < 0 && errno == EINTR)
			continue;
		ssize_t n = read(0, c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		// Lets the caller tell end of input, errno 0, from a read error.
		if (n == 0)
			errno = 0;
		return n;
	}
}

enum key_action {
	KEY_NONE, KEY_FAILED, KEY_TAB, KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT,
	KEY_DELETE, KEY_HOME, KEY_END, KEY_WORD_LEFT, KEY_WORD_RIGHT,
};

// The rest of an escape sequence: ESC [ or O, a letter or a number and
// `~`; ESC [ 1 ; 3 or 5 with C or D are Alt/Ctrl arrows (word moves), as
// are ESC f and ESC b.  Unknown sequences are read to their end and beep.
static key_action escape_key(const sigset_t *wait_mask)
{
	unsigned char c;
	if (read_key(&c, wait_mask) <= 0)
		return KEY_FAILED;
	if (c == '[' || c == 'O') {
		if (read_key(&c, wait_mask) <= 0)
			return KEY_FAILED;
	}
	if (c >= '1' && c <= '9') {
		// c keeps the first digit while the rest is gathered, so the switch below can use it as
		// the key when the number has one digit, as in ESC [ 3 ~ for delete.
		std::string params(1, (char)c);
		unsigned char end;
		for (;;) {
			if (read_key(&end, wait_mask) <= 0)
				return KEY_FAILED;
			if (!(isdigit(end) || end == ';') || params.size() >= 8)
				break;
			params += (char)end;
		}
		if (params == "1;5" || params == "1;3") {
			if (end == 'C')
				return KEY_WORD_RIGHT;
			if (end == 'D')
				return KEY_WORD_LEFT;
		}
		if (end != '~' || params.size() != 1) {
			beep();
			return KEY_NONE;
		}
	}
	switch (c) {
	case '\t':
		return KEY_TAB;
	case 'A':
		return KEY_UP;
	case 'B':
		return KEY_DOWN;
	case 'C':
		return KEY_RIGHT;
	case 'D':
		return KEY_LEFT;
	case '3':
		return KEY_DELETE;
	case '1':
	case 'H':
		return KEY_HOME;
	case '4':
	case 'F':
		return KEY_END;
	case 'b':
		return KEY_WORD_LEFT;
	case 'f':
		return KEY_WORD_RIGHT;
	}
	beep();
	return KEY_NONE;
}

// Handles the control keys that share an action with an escape sequence; the main loop deals with
// the others itself.
static key_action plain_key(unsigned char c)
{
	switch (c) {
	case '\t':
		return KEY_TAB;
	case 14: // Ctrl-N
		return KEY_DOWN;
	case 16: // Ctrl-P
		return KEY_UP;
	}
	return KEY_NONE;
}

int read_line_input(const char *prompt, char *buffer, int size, line_input_t *state)
{
	// Stands in for a missing state. Its flags are 0, so history and completion stay off and
	// nothing is allocated in it.
	line_input_t no_state = {};
	if (!state)
		state = &no_state;
	if (size > MAX_LINE)
		size = MAX_LINE;
	if (size < 2) {
		errno = EINVAL;
		return -1;
	}
	line = buffer;
	// Reserves two bytes for the newline and NUL: a size of 80 allows 78 characters of text.
	line_max = size - 2;
	line_len = cursor = 0;
	line[0] = '\0';

	bool have_tty = tcgetattr(0, &saved_tty) == 0;
	if (!have_tty)
		memset(&saved_tty, 0, sizeof saved_tty);
	echo_on = (saved_tty.c_lflag & ECHO) != 0;
	if (have_tty) {
		struct termios raw = saved_tty;
		// Without ISIG, Ctrl-C arrives as byte 3 and is handled in the loop below.
		raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHONL | ISIG);
		raw.c_cc[VMIN] = 1;
		raw.c_cc[VTIME] = 0;
		raw.c_cc[VINTR] = 0;
		tcsetattr(0, TCSANOW, &raw);
	}

	sigset_t winch, saved_mask, wait_mask;
	sigemptyset(&winch);
	sigaddset(&winch, SIGWINCH);
	// Blocked before the handler goes in. From here a resize stays pending until read_key waits,
	// so one that comes after the width is read below is still noticed.
	sigprocmask(SIG_BLOCK, &winch, &saved_mask);
	wait_mask = saved_mask;
	sigdelset(&wait_mask, SIGWINCH);
	struct sigaction action = {};
	action.sa_handler = on_winch;
	sigemptyset(&action.sa_mask);
	sigaction(SIGWINCH, &action, &saved_winch);
	winch_pending = 0;
	int width;
	get_terminal_width_height(0, &width, nullptr);
	term_width = width > 0 ? width : 80;

	// Every line starts at the bottom of the history.
	clear_scratch_slot(state);
	state->cur_history = state->cnt_history;

	// Must come before expand_prompt, which uses the user name and home directory.
	look_up_user();
	expand_prompt(prompt ? prompt : "");
	put_prompt();

	bool last_was_tab = false;
	bool entered = false;
	int result = -1;
	for (;;) {
		unsigned char c;
		if (read_key(&c, &wait_mask) <= 0)
			break;
		key_action action = plain_key(c);
		if (c == '\n' || c == '\r') {
			goto_new_line();
			entered = true;
			break;
		}
		if (c == 3) { // Ctrl-C
			goto_new_line();
			// Returns 0 with an empty line, distinct from -1 for end of input or failure and from
			// the at least 1 that Enter gives.
			line_len = 0;
			line[0] = '\0';
			result = 0;
			break;
		}
		if (c == 4) { // Ctrl-D
			// On an empty line this means end of input; otherwise it deletes the character under
			// the cursor.
			if (!line_len) {
				errno = 0;
				break;
			}
			action = KEY_DELETE;
		} else if (c == 8 || c == 0x7f) {
			backspace();
		} else if (c == 23) { // Ctrl-W
			delete_word_before();
		} else if (c == ESC) {
			action = escape_key(&wait_mask);
			if (action == KEY_FAILED)
				break;
		} else if (c >= 0x20 && c != 0x9b) {
			insert_char((char)c);
		}

		switch (action) {
		case KEY_TAB:
			if (state->flags & LI_TAB_COMPLETION)
				complete(state, &last_was_tab);
			break;
		case KEY_UP:
			history_previous(state);
			break;
		case KEY_DOWN:
			history_next(state);
			break;
		case KEY_RIGHT:
			move_right();
			break;
		case KEY_LEFT:
			move_left(1);
			break;
		case KEY_DELETE:
			delete_at_cursor();
			break;
		case KEY_HOME:
			move_left(cursor);
			break;
		case KEY_END:
			move_to_end();
			break;
		case KEY_WORD_LEFT:
			word_left();
			break;
		case KEY_WORD_RIGHT:
			word_right();
			break;
		default:
			break;
		}
		// Another key between two Tabs makes the second one search again, as the word may have
		// changed.
		if (action != KEY_TAB)
			last_was_tab = false;
	}

	// The cleanup below may alter errno, which callers need to tell end of input from an error.
	int saved_errno = errno;
	if (entered) {
		// Done before the newline is added, so stored entries have none. Empty lines are not
		// remembered.
		if (line_len && (state->flags & LI_HISTORY))
			remember_line(state, line);
		line[line_len++] = '\n';
		line[line_len] = '\0';
		result = line_len;
	} else if (result < 0) {
		line[0] = '\0';
	}
	matches.clear();
	prompt_text.clear();
	prompt_shown.clear();
	if (have_tty)
		tcsetattr(0, TCSANOW, &saved_tty);
	// The caller's handler returns before the mask is restored, so a resize still pending is
	// delivered to it and not to on_winch.
	sigaction(SIGWINCH, &saved_winch, nullptr);
	sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
	fflush(stdout);
	errno = saved_errno;
	return result;
}
