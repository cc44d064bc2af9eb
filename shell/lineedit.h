// The interactive line editor: in-place editing on a VT100 terminal, a
// 15-entry history (optionally kept in a file) and tab completion.
//
// How the shell uses it (once at start-up, then for every line of
// interactive input on descriptor 0):
//
//   static line_input_t *edit;
//   edit = new_line_input_t(LI_FOR_SHELL | LI_SAVE_HISTORY);
//   line_input_load_history(edit, history_path);  // e.g. $HOME/.ash_history; optional
//   ...
//   edit->path_lookup = <the shell's current PATH value>;  // before each call
//   int n = read_line_input(prompt, buf, size, edit);
//
// so a wrapper with the shape of the shell's interactive_read_line hook
// (prompt, buf, size) does the job.  The prompt is written to standard
// output (not standard error) by the editor itself.  Its backslash escapes
// are decoded here, so the shell's own prompt expansion should keep the
// backslash of "\$" for root to see '#'.
//
// read_line_input returns the line length including the final newline
// after Enter (buf then holds "text\n" and a NUL); 0 after Ctrl-C (buf
// empty; the caller shows a fresh prompt or raises its SIGINT trap); -1
// at end of input (Ctrl-D on an empty line, errno set to 0) or when reading
// descriptor 0 fails (errno from read).  At most min(size, 4096) - 2 text
// characters are kept.  With a null state history and completion are off.
//
// What one call touches, all restored before it returns, on every way out:
// - the terminal settings of descriptor 0 (ICANON, ECHO, ECHONL and ISIG
//   off, VMIN 1, VTIME 0, VINTR disabled; applied and restored TCSANOW);
// - the SIGWINCH disposition (its own handler, no SA_RESTART) and the
//   blocking of SIGWINCH, which is only let through while the editor waits
//   for a key, so a window-size change is redrawn between keys, never from
//   inside the handler.
// Other signals interrupting the wait are ignored by the editor (the wait is
// simply resumed); ISIG is off, so the keyboard raises none.  Output goes
// through stdout (flushed before every read and at the end); input is read
// byte by byte from descriptor 0.  The prompt is the shell's expanded text;
// the editor then decodes the backslash escapes \u \h \w \W \$ \! \e \x \X
// \[ \] and the ordinary ones (\n, \033...).
//
// Keys: Enter (CR or LF), Ctrl-C, Ctrl-D, Backspace/DEL, Tab and Alt-Tab,
// Up/Down and Ctrl-P/Ctrl-N (history), Left/Right, Home/End, Delete,
// Ctrl-W, and word moves with Alt-b/Alt-f or Ctrl- or Alt-Left/Right.
#pragma once

enum {
	LI_HISTORY = 0x01,
	LI_SAVE_HISTORY = 0x02,        // rewrite hist_file after every accepted line
	LI_TAB_COMPLETION = 0x04,
	LI_USERNAME_COMPLETION = 0x08, // ~name completes from the password database
	LI_VI_MODE = 0x10,             // accepted, not acted upon
	LI_WITH_PATH_LOOKUP = 0x20,    // commands complete from path_lookup, not getenv("PATH")
	LI_FOR_SHELL = LI_HISTORY | LI_TAB_COMPLETION | LI_USERNAME_COMPLETION | LI_WITH_PATH_LOOKUP,
};

enum { LI_MAX_HISTORY = 15 };

struct line_input_t {
	int flags;
	// Search path for command completion with LI_WITH_PATH_LOOKUP, owned by
	// the caller and read only during read_line_input.  Null or "" or ":"
	// mean the current directory only.
	const char *path_lookup;
	int cnt_history;
	int cur_history;
	// Entries 0..cnt_history-1, oldest first; the slot after the newest
	// holds the line being edited while the user browses.
	char *history[LI_MAX_HISTORY + 1];
	// History file (owned, set by line_input_load_history), or null.
	char *hist_file;
};

// A zeroed state with these LI_* flags; the caller keeps it.
line_input_t *new_line_input_t(int flags);

int read_line_input(const char *prompt, char *buffer, int size, line_input_t *state);

// Remembers path as the history file and replaces the history with its
// last LI_MAX_HISTORY non-empty lines.  Returns the number of entries
// loaded, or -1 (history left empty, errno set) when the file cannot be
// read; a missing file is the normal case for a new user.
int line_input_load_history(line_input_t *state, const char *path);

// Writes the history to the history file, one entry a line, creating it
// with mode 0600 (it may hold secrets typed on the command line).  0, or
// -1 when there is no file name or writing fails; never prints.
int line_input_save_history(const line_input_t *state);
