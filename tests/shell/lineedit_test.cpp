// The line editor, driven through a pseudo-terminal: returned lines, the
// exact VT100 output, history, completion, prompts, resizing, and the
// terminal settings after every way out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <vector>

#include "shell/lineedit.h"
#include "tests/support/lib-b_child.h"
#include "tests/support/lineedit_pty.h"
#include "tests/support/run.h"

namespace {

const char UP[] = "\033[A", DOWN[] = "\033[B", RIGHT[] = "\033[C", LEFT[] = "\033[D";
const char CLR[] = "\033[J";

struct key_case {
	std::string keys;
	int ret;
	std::string line;
	std::string screen; // what the terminal received, prompt included
	std::string prompt_shown = "> ";
};

// Runs the calls in one editor child, each after its prompt is on the screen.
void run_calls(const editor_setup &setup, const std::vector<key_case> &calls)
{
	pty_editor p;
	ASSERT_TRUE(lineedit_start(p, setup, (int)calls.size()));
	for (size_t i = 0; i < calls.size(); i++) {
		const key_case &c = calls[i];
		SCOPED_TRACE("call " + std::to_string(i) + " keys " + testing::PrintToString(c.keys));
		ASSERT_TRUE(lineedit_wait_for(p, c.prompt_shown)) << testing::PrintToString(p.out.substr(p.mark));
		lineedit_type(p, c.keys);
		editor_call got;
		std::string screen;
		ASSERT_TRUE(lineedit_finish_call(p, &got, &screen)) << testing::PrintToString(p.out.substr(p.mark));
		EXPECT_EQ(got.ret, c.ret);
		EXPECT_EQ(got.line, c.line);
		EXPECT_EQ(screen, c.screen);
		EXPECT_TRUE(got.restored) << "terminal settings, SIGWINCH handler or mask not restored";
	}
}

// Each case is a separate call on a fresh editor.
void run_each(const editor_setup &setup, const std::vector<key_case> &cases)
{
	for (const key_case &c : cases)
		run_calls(setup, { c });
}

TEST(LineEdit, EditingKeys)
{
	run_each({}, {
		{ "abc\r", 4, "abc\n", "> abc\r\n" },
		{ "abc\n", 4, "abc\n", "> abc\r\n" },
		{ "\r", 1, "\n", "> \r\n" },
		// Left twice, insert inside: tail rewritten, back to after the insertion.
		{ std::string("abcd") + LEFT + LEFT + "X\r", 6, "abXcd\n", "> abcd\b\bXcd\b\bcd\r\n" },
		// More than four places left is one ESC[nD.
		{ "abcdef\033[HZ\r", 8, "Zabcdef\n", "> abcdef\033[6DZabcdef\033[6Dabcdef\r\n" },
		{ "abcdef\033[1~Z\r", 8, "Zabcdef\n", "> abcdef\033[6DZabcdef\033[6Dabcdef\r\n" },
		{ "abcdef\033OHZ\r", 8, "Zabcdef\n", "> abcdef\033[6DZabcdef\033[6Dabcdef\r\n" },
		{ "abc\033[H\033[Fd\r", 5, "abcd\n", "> abc\b\b\babcd\r\n" },
		{ "abc\033[H\033[4~d\r", 5, "abcd\n", "> abc\b\b\babcd\r\n" },
		{ "abc\033[H\033OFd\r", 5, "abcd\n", "> abc\b\b\babcd\r\n" },
		{ std::string("ab") + LEFT + RIGHT + RIGHT + "c\r", 4, "abc\n", "> ab\bbc\r\n" },
		// Backspace and DEL: back, blank the old last place, back again.
		{ "abc\x7f\r", 3, "ab\n", "> abc\b \b\r\n" },
		{ "abc\b\r", 3, "ab\n", "> abc\b \b\r\n" },
		{ "\x7fx\r", 2, "x\n", "> x\r\n" },
		// Delete under the cursor: ESC[3~ and Ctrl-D on a non-empty line.
		{ std::string("abc") + LEFT + LEFT + "\033[3~\r", 3, "ac\n", "> abc\b\bc \b\bc\r\n" },
		{ "abc\033[H\x04\r", 3, "bc\n", "> abc\b\b\bbc \b\b\bbc\r\n" },
		{ "abc\033[3~\r", 4, "abc\n", "> abc\r\n" },
		// Ctrl-W: the blanks before the cursor, then the word.
		{ "ls foo  \x17\r", 4, "ls \n", "> ls foo  \b \b\b \b\b \b\b \b\b \b\r\n" },
		// Word moves: Ctrl-Left twice, Alt-f, then insert.
		{ "one two three\033[1;5D\033[1;3D\033fX\r", 15, "one twoX three\n",
			"> one two three\033[5D\b\b\b\btwoX three\033[6D three\r\n" },
		{ "one two\033b\033bX\033[1;5C\r", 9, "Xone two\n", "> one two\b\b\b\b\b\b\bXone two\033[7Done two\r\n" },
		// Control bytes other than the editing keys and 0x9B are dropped.
		{ "a\x01\x02\x9b\x1c\x1f" "b\r", 3, "ab\n", "> ab\r\n" },
		// Unknown sequences beep and are read to their end.
		{ "a\033[Zb\r", 3, "ab\n", "> a\ab\r\n" },
		{ "a\033[2~b\r", 3, "ab\n", "> a\ab\r\n" },
		{ "a\033[15~b\r", 3, "ab\n", "> a\ab\r\n" },
		{ "a\033[1;2Ab\r", 3, "ab\n", "> a\ab\r\n" },
		// Ways out: Ctrl-C gives 0 and an empty buffer, Ctrl-D on an empty line -1.
		{ "abc\x03", 0, "", "> abc\r\n" },
		{ std::string("abc") + LEFT + LEFT + "\x03", 0, "", "> abc\b\bbc\r\n" },
		{ "\x04", -1, "", "> " },
		// Up and tab do nothing useful without a state.
		{ std::string(UP) + "a\tb\r", 3, "ab\n", "> \aab\r\n" },
	});
}

TEST(LineEdit, CtrlDAndCtrlCWaysOut)
{
	pty_editor p;
	editor_setup setup;
	setup.flags = LI_FOR_SHELL;
	ASSERT_TRUE(lineedit_start(p, setup, 3));
	editor_call got;
	std::string screen;
	ASSERT_TRUE(lineedit_wait_for(p, "> "));
	lineedit_type(p, "x\x03");
	ASSERT_TRUE(lineedit_finish_call(p, &got, &screen));
	EXPECT_EQ(got.ret, 0);
	EXPECT_TRUE(got.restored);
	ASSERT_TRUE(lineedit_wait_for(p, "> "));
	lineedit_type(p, "\x04");
	ASSERT_TRUE(lineedit_finish_call(p, &got, &screen));
	EXPECT_EQ(got.ret, -1);
	EXPECT_EQ(got.err, 0);
	EXPECT_TRUE(got.restored);
	// The Ctrl-C line went nowhere: the history is still empty.
	ASSERT_TRUE(lineedit_wait_for(p, "> "));
	lineedit_type(p, std::string(UP) + "\r");
	ASSERT_TRUE(lineedit_finish_call(p, &got, &screen));
	EXPECT_EQ(screen, "> \a\r\n");
}

TEST(LineEdit, FullLineIgnoresMoreCharacters)
{
	editor_setup setup;
	setup.size = 6;
	run_each(setup, {
		{ "abcdefg\r", 5, "abcd\n", "> abcd\r\n" },
		{ std::string("abcd") + LEFT + "X\r", 5, "abcd\n", "> abcd\bd\r\n" },
	});
}

TEST(LineEdit, EchoOffDrawsNoCharacters)
{
	editor_setup setup;
	setup.no_echo = true;
	run_each(setup, { { "secret\r", 7, "secret\n", "> \r\n" } });
}

TEST(LineEdit, WrapsAtTheWidthAndMovesAcrossRows)
{
	editor_setup setup;
	setup.width = 10;
	run_each(setup, {
		// The 8th character fills the row: it, the next one (a space at the
		// end) and a backspace force the wrap.  Home goes up one row.
		{ "abcdefghij\033[HZ\r", 12, "Zabcdefghij\n",
			"> abcdefgh \bij\r\033[1A\033[2CZabcdefg" "h\bhij\r\033[1A\033[3Cabcdefg" "h\bhij\r\n" },
		// One step left from the first column of a row.
		{ std::string("abcdefghi") + LEFT + LEFT + "X\r", 11, "abcdefgXhi\n",
			"> abcdefgh \bi\b\r\033[1A\033[9CXh\bhi\b\bhi\r\n" },
		// A move of exactly one row's width lands in column 0 of the row above.
		{ "abcdefg hijklmnopq\033[1;5DX\r", 20, "abcdefg Xhijklmnopq\n",
			"> abcdefg  \bhijklmnopq \b\r\033[1AXhijklmnop" "q\bq\r\033[1A\033[1Chijklmnop" "q\bq\r\n" },
		// Ending in column 0 needs no new row after Enter.
		{ "abcdefgh\r", 9, "abcdefgh\n", "> abcdefgh \b" },
		// Deleting at a row end redraws across the wrap.
		{ "abcdefghi\033[H\x04\r", 9, "bcdefghi\n",
			"> abcdefgh \bi\r\033[1A\033[2Cbcdefghi \b \r\033[1A\033[2Cbcdefghi \b" },
	});
}

TEST(LineEdit, WindowSizeChangeRedraws)
{
	editor_setup setup;
	setup.width = 20;
	pty_editor p;
	ASSERT_TRUE(lineedit_start(p, setup, 2));
	ASSERT_TRUE(lineedit_wait_for(p, "> "));
	lineedit_type(p, std::string("abcdefghij") + LEFT + LEFT + LEFT);
	ASSERT_TRUE(lineedit_wait_for(p, "> abcdefghij\b\b\b"));
	// Narrower: the line now wraps; the cursor goes back where it was.
	lineedit_resize(p, 10);
	std::string redrawn = std::string("\r> abcdefgh") + "i\bij" + CLR + "\r\033[1A\033[9C";
	ASSERT_TRUE(lineedit_wait_for(p, redrawn)) << testing::PrintToString(p.out.substr(p.mark));
	lineedit_type(p, "\r");
	editor_call got;
	std::string screen;
	ASSERT_TRUE(lineedit_finish_call(p, &got, &screen));
	EXPECT_EQ(got.line, "abcdefghij\n");
	EXPECT_EQ(screen, "> abcdefghij\b\b\b" + redrawn + "h" "i\bij\r\n");
	EXPECT_TRUE(got.restored);

	// Wider again: redrawn from the row the cursor was on.
	ASSERT_TRUE(lineedit_wait_for(p, "> "));
	lineedit_type(p, "abcdefghijkl");
	ASSERT_TRUE(lineedit_wait_for(p, "> abcdefgh \bijkl"));
	lineedit_resize(p, 40);
	ASSERT_TRUE(lineedit_wait_for(p, std::string("\033[1A\r> abcdefghijkl") + CLR));
	lineedit_type(p, "m\r");
	ASSERT_TRUE(lineedit_finish_call(p, &got, &screen));
	EXPECT_EQ(got.line, "abcdefghijklm\n");
	EXPECT_EQ(screen, std::string("> abcdefgh \bijkl\033[1A\r> abcdefghijkl") + CLR + "m\r\n");
	EXPECT_TRUE(got.restored);
}

std::string redraw(const std::string &text)
{
	return "\r> " + text + CLR;
}

TEST(LineEdit, HistoryBrowsing)
{
	editor_setup setup;
	setup.flags = LI_HISTORY;
	run_calls(setup, {
		{ std::string(UP) + "\r", 1, "\n", "> \a\r\n" }, // nothing to go back to
		{ "one\r", 4, "one\n", "> one\r\n" },
		{ "two\r", 4, "two\n", "> two\r\n" },
		{ "three\r", 6, "three\n", "> three\r\n" },
		{ std::string(UP) + UP + DOWN + "\r", 6, "three\n",
			"> " + redraw("three") + redraw("two") + redraw("three") + "\r\n" },
		// The line being typed survives a trip into the history (Ctrl-P, Ctrl-N).
		{ "xyz\x10\x0e\r", 4, "xyz\n", "> xyz" + redraw("three") + redraw("xyz") + "\r\n" },
		{ std::string(DOWN) + "\r", 1, "\n", "> \a\r\n" },
		// An entry edited while shown keeps the edit.
		{ std::string(UP) + "\x7f" + UP + DOWN + "\r", 3, "xy\n",
			"> " + redraw("xyz") + "\b \b" + redraw("three") + redraw("xy") + "\r\n" },
		{ std::string(UP) + UP + "\r", 3, "xy\n", "> " + redraw("xy") + redraw("xy") + "\r\n" },
	});
}

TEST(LineEdit, HistoryBeepsAtTheOldestEntry)
{
	editor_setup setup;
	setup.flags = LI_HISTORY;
	run_calls(setup, {
		{ "a\r", 2, "a\n", "> a\r\n" },
		{ std::string(UP) + UP + "\r", 2, "a\n", "> " + redraw("a") + "\a\r\n" },
	});
}

TEST(LineEdit, HistoryKeepsFifteenEntriesAndTheFile)
{
	std::string dir = px_make_temp_dir();
	editor_setup setup;
	setup.flags = LI_HISTORY | LI_SAVE_HISTORY;
	setup.hist_file = dir + "/history";
	std::vector<key_case> calls;
	for (int i = 1; i <= 16; i++) {
		std::string text = "l" + std::to_string(i);
		calls.push_back({ text + "\r", (int)text.size() + 1, text + "\n", "> " + text + "\r\n" });
	}
	// The 16th line pushed out l1: fifteen steps back reach l2, then a beep.
	std::string keys, screen = "> ";
	for (int i = 16; i >= 2; i--) {
		keys += UP;
		screen += redraw("l" + std::to_string(i));
	}
	calls.push_back({ keys + UP + "\r", 3, "l2\n", screen + "\a\r\n" });
	run_calls(setup, calls);

	std::string expected;
	for (int i = 3; i <= 16; i++)
		expected += "l" + std::to_string(i) + "\n";
	EXPECT_EQ(px_read_file(setup.hist_file), expected + "l2\n");
	struct stat st;
	ASSERT_EQ(stat(setup.hist_file.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	// A new editor starts with the saved lines.
	run_calls(setup, { { std::string(UP) + UP + "\r", 4, "l16\n", "> " + redraw("l2") + redraw("l16") + "\r\n" } });
	px_remove_tree(dir);
}

TEST(LineEdit, PromptEscapes)
{
	char host[256] = "";
	ASSERT_EQ(gethostname(host, sizeof host), 0);
	std::string short_host(host, strcspn(host, "."));
	struct passwd *pw = getpwuid(geteuid());
	ASSERT_NE(pw, nullptr);
	std::string user = pw->pw_name, home = pw->pw_dir;
	std::string dollar = geteuid() == 0 ? "#" : "$";

	struct prompt_case {
		const char *prompt;
		const char *cwd;
		std::string shown;
	};
	const prompt_case cases[] = {
		{ "\\u@\\h:\\w\\$ ", "/", user + "@" + short_host + ":/" + dollar + " " },
		{ "\\w> ", home.c_str(), "~> " },
		{ "\\W> ", "/usr/bin", "bin> " },
		{ "\\W> ", "/usr", "/usr> " },
		{ "\\W> ", "/", "/> " },
		{ "\\w> ", "/usr/bin", "/usr/bin> " },
		// Escapes of the common decoder first, then the editor's own.
		{ "\\X41\\x42\\x\\X0\\X414\\q\\101\\\\\\t>", "/", "AB??A4qA\\\t>" },
		{ "\\e[0m\\E>", "/", "\033[0m\033>" },
		{ "\\]x\\[\\[y\\]\\]> ", "/", "xy> " },
		{ "p\\", "/", "p" },
	};
	for (const prompt_case &c : cases) {
		SCOPED_TRACE(c.prompt);
		editor_setup setup;
		setup.prompt = c.prompt;
		setup.cwd = c.cwd;
		run_calls(setup, { { "\r", 1, "\n", c.shown + "\r\n", c.shown } });
	}
}

TEST(LineEdit, PromptForOtherUsersAndCounter)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root";
	editor_setup setup;
	setup.prompt = "\\u\\$ ";
	setup.as_nobody = true;
	run_calls(setup, { { "\r", 1, "\n", "nobody$ \r\n", "nobody$ " } });

	setup = {};
	setup.flags = LI_HISTORY;
	setup.prompt = "\\!> ";
	run_calls(setup, {
		{ "a\r", 2, "a\n", "1> a\r\n", "1> " },
		{ "\r", 1, "\n", "2> \r\n", "2> " },
		{ "\r", 1, "\n", "2> \r\n", "2> " },
	});
}

TEST(LineEdit, PromptLengthAndRows)
{
	// \[ \] parts take no room: the wrap comes after 2 + 8 columns.
	editor_setup setup;
	setup.width = 10;
	setup.prompt = "\\[\\e[1m\\]$ ";
	run_calls(setup, { { "abcdefgh\r", 9, "abcdefgh\n", "\033[1m$ abcdefgh \b", "\033[1m$ " } });

	// A prompt over two rows is redrawn from its first row.
	setup = {};
	setup.flags = LI_HISTORY;
	setup.prompt = "top\\n> ";
	run_calls(setup, {
		{ "ab\r", 3, "ab\n", "top\r\n> ab\r\n", "top\r\n> " },
		{ std::string(UP) + "\r", 3, "ab\n", std::string("top\r\n> \033[1A\rtop\r\n> ab") + CLR + "\r\n", "top\r\n> " },
	});
}

struct completion_dir {
	std::string root;
	completion_dir()
	{
		root = px_make_temp_dir();
		mkdir((root + "/bin").c_str(), 0755);
		for (const char *name : { "plexcmd-alpha", "plexcmd-beta", "uniqcmd-zz" }) {
			std::string path = root + "/bin/" + name;
			px_write_file(path, "#!/bin/sh\n");
			chmod(path.c_str(), 0755);
		}
		mkdir((root + "/work").c_str(), 0755);
		mkdir((root + "/work/notebook").c_str(), 0755);
		for (const char *name : { "notes.txt", "my file", ".hidden", "x(1)" })
			px_write_file(root + "/work/" + name, "");
		mkdir((root + "/list").c_str(), 0755);
		for (const char *name : { "aa1", "aa2", "aa3", "aa4", "aa5", ".dot" })
			px_write_file(root + "/list/" + name, "");
	}
	~completion_dir() { px_remove_tree(root); }
};

TEST(LineEdit, CompletesCommandsFilesAndDirectories)
{
	completion_dir fix;
	editor_setup setup;
	setup.flags = LI_FOR_SHELL;
	setup.path = fix.root + "/bin";
	setup.cwd = fix.root + "/work";
	std::string w = fix.root + "/work/";
	run_each(setup, {
		{ "uniqc\t\r", 12, "uniqcmd-zz \n", "> uniqc" + redraw("uniqcmd-zz ") + "\r\n" },
		// Several: a beep and the common part; a second tab lists them.
		{ "plexc\t\t\r", 9, "plexcmd-\n",
			"> plexc\a" + redraw("plexcmd-") + "\r\nplexcmd-alpha  plexcmd-beta\r\n" + redraw("plexcmd-") + "\r\n" },
		{ "plexcmd-b\033\t\r", 14, "plexcmd-beta \n", "> plexcmd-b" + redraw("plexcmd-beta ") + "\r\n" },
		// Command names only come from the path, file names from here.
		{ "notes\t\r", 6, "notes\n", "> notes\a\r\n" },
		{ "cat no\ts\t\r", 15, "cat notes.txt \n",
			"> cat no\a" + redraw("cat note") + "s" + redraw("cat notes.txt ") + "\r\n" },
		// After cd only directories.
		{ "cd no\t\r", 13, "cd notebook/\n", "> cd no" + redraw("cd notebook/") + "\r\n" },
		// Special characters are escaped; a quoted word is replaced, quote and all.
		{ "cat my\t\r", 14, "cat my\\ file \n", "> cat my" + redraw("cat my\\ file ") + "\r\n" },
		{ "cat \"my f\t\r", 14, "cat my\\ file \n", "> cat \"my f" + redraw("cat my\\ file ") + "\r\n" },
		{ "cat my\\ f\t\r", 14, "cat my\\ file \n", "> cat my\\ f" + redraw("cat my\\ file ") + "\r\n" },
		{ "cat x\t\r", 12, "cat x\\(1\\) \n", "> cat x" + redraw("cat x\\(1\\) ") + "\r\n" },
		// Completing in the middle of the line keeps the rest.
		{ std::string("cat no x") + LEFT + LEFT + "\t\r", 11, "cat note x\n",
			"> cat no x\b\b\a" + redraw("cat note x") + "\b\b x\r\n" },
		// The command after a separator, a backquote or a parenthesis.
		{ "true; uniqc\t\r", 18, "true; uniqcmd-zz \n", "> true; uniqc" + redraw("true; uniqcmd-zz ") + "\r\n" },
		{ "a && b || uniqc\t\r", 22, "a && b || uniqcmd-zz \n",
			"> a && b || uniqc" + redraw("a && b || uniqcmd-zz ") + "\r\n" },
		{ "echo `uniqc\t\r", 18, "echo `uniqcmd-zz \n", "> echo `uniqc" + redraw("echo `uniqcmd-zz ") + "\r\n" },
		{ "echo $(uniqc\t\r", 19, "echo $(uniqcmd-zz \n", "> echo $(uniqc" + redraw("echo $(uniqcmd-zz ") + "\r\n" },
		{ "echo ';' uniqc\t\r", 15, "echo ';' uniqc\n", "> echo ';' uniqc\a\r\n" },
		// 2>& is a redirection, not a separator.
		{ "cat 2>&no\t\r", 12, "cat 2>&note\n", "> cat 2>&no\a" + redraw("cat 2>&note") + "\r\n" },
		// A path: its directory is listed; dot files only when asked for.
		{ "cat " + w + "notes.t\t\r", (int)(w.size() + 15), "cat " + w + "notes.txt \n",
			"> cat " + w + "notes.t" + redraw("cat " + w + "notes.txt ") + "\r\n" },
		{ "cat .h\t\r", 13, "cat .hidden \n", "> cat .h" + redraw("cat .hidden ") + "\r\n" },
		{ "cat zzz\t\r", 8, "cat zzz\n", "> cat zzz\a\r\n" },
	});
}

TEST(LineEdit, CompletionListsInColumns)
{
	completion_dir fix;
	editor_setup setup;
	setup.flags = LI_FOR_SHELL;
	setup.cwd = fix.root + "/list";
	// Five names of 3 characters in columns of 5: two columns at width 12.
	setup.width = 12;
	run_each(setup, {
		{ "cat \t\t\r", 7, "cat aa\n",
			"> cat \a" + redraw("cat aa") + "\r\naa1  aa4\r\naa2  aa5\r\naa3\r\n" + redraw("cat aa") + "\r\n" },
	});
	setup.width = 80;
	run_each(setup, {
		{ std::string("cat a ") + LEFT + "\t\t\r", 8, "cat aa \n",
			"> cat a \b\a" + redraw("cat aa ") + "\b \r\naa1  aa2  aa3  aa4  aa5\r\n" + redraw("cat aa ") + "\b \r\n" },
	});
}

TEST(LineEdit, CompletesUserNames)
{
	std::vector<std::string> ro;
	setpwent();
	while (struct passwd *pw = getpwent())
		if (strncmp(pw->pw_name, "ro", 2) == 0)
			ro.push_back(pw->pw_name);
	endpwent();
	if (ro != std::vector<std::string>{ "root" })
		GTEST_SKIP() << "needs root as the only user name starting with ro";
	editor_setup setup;
	setup.flags = LI_FOR_SHELL;
	run_each(setup, {
		{ "ls ~ro\t\r", 10, "ls ~root/\n", "> ls ~ro" + redraw("ls ~root/") + "\r\n" },
		{ "ls ~zzqx\t\r", 9, "ls ~zzqx\n", "> ls ~zzqx\a\r\n" },
	});
	// Without user-name completion ~ro is an ordinary (missing) file name.
	setup.flags = LI_HISTORY | LI_TAB_COMPLETION;
	setup.cwd = "/";
	run_each(setup, { { "ls ~ro\t\r", 7, "ls ~ro\n", "> ls ~ro\a\r\n" } });
}

TEST(LineEdit, TabWithoutCompletionIsIgnored)
{
	editor_setup setup;
	setup.flags = LI_HISTORY;
	run_each(setup, { { "a\t\tb\r", 3, "ab\n", "> ab\r\n" } });
}

// ---------------------------------------------------------------- without a terminal

struct plain_result {
	int ret = -9;
	int err = 0;
	std::string line;
	std::string out;
};

// One call with standard input from a pipe holding `input` (or closed) and
// standard output into a pipe.
plain_result run_without_terminal(const char *input, bool closed)
{
	child_options opts;
	opts.input = input;
	child_result child = px_in_child([closed] {
		if (closed)
			close(0);
		char buf[64];
		int r = read_line_input("> ", buf, sizeof buf, nullptr);
		fprintf(stderr, "%d %d %s", r, errno, r >= 0 ? buf : "");
		return 0;
	}, opts);
	plain_result r;
	r.out = child.out;
	if (sscanf(child.err.c_str(), "%d %d", &r.ret, &r.err) == 2)
		r.line = child.err.substr(child.err.find(' ', child.err.find(' ') + 1) + 1);
	return r;
}

TEST(LineEditPlain, ReadsWithoutATerminal)
{
	plain_result r = run_without_terminal("hello\nrest", false);
	EXPECT_EQ(r.ret, 6);
	EXPECT_EQ(r.line, "hello\n");
	EXPECT_EQ(r.out, "> \n"); // no echo without a terminal that echoes

	r = run_without_terminal("ab", false);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, 0);

	r = run_without_terminal("", true);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, EBADF);
}

void free_state(line_input_t *state)
{
	for (char *entry : state->history)
		free(entry);
	free(state->hist_file);
	free(state);
}

TEST(LineEditPlain, HistoryFileLoadAndSave)
{
	std::string dir = px_make_temp_dir();
	std::string path = dir + "/h";
	std::string text;
	for (int i = 1; i <= 20; i++)
		text += "e" + std::to_string(i) + (i % 5 ? "\n" : "\n\n");
	px_write_file(path, text.substr(0, text.size() - 1) + "last-without-newline");

	line_input_t *state = new_line_input_t(LI_FOR_SHELL);
	EXPECT_EQ(line_input_load_history(state, path.c_str()), LI_MAX_HISTORY);
	EXPECT_EQ(state->cur_history, LI_MAX_HISTORY);
	EXPECT_STREQ(state->history[0], "e7");
	EXPECT_STREQ(state->history[13], "e20");
	EXPECT_STREQ(state->history[14], "last-without-newline");
	EXPECT_EQ(state->history[15], nullptr);

	std::string copy = dir + "/copy";
	free(state->hist_file);
	state->hist_file = strdup(copy.c_str());
	ASSERT_EQ(line_input_save_history(state), 0);
	std::string expected;
	for (int i = 7; i <= 20; i++)
		expected += "e" + std::to_string(i) + "\n";
	EXPECT_EQ(px_read_file(copy), expected + "last-without-newline\n");
	struct stat st;
	ASSERT_EQ(stat(copy.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	// A missing file leaves an empty history that will be saved there.
	EXPECT_EQ(line_input_load_history(state, (dir + "/none").c_str()), -1);
	EXPECT_EQ(state->cnt_history, 0);
	EXPECT_STREQ(state->hist_file, (dir + "/none").c_str());
	EXPECT_EQ(line_input_save_history(state), 0);
	EXPECT_EQ(px_read_file(dir + "/none"), "");

	line_input_t *bare = new_line_input_t(0);
	EXPECT_EQ(line_input_save_history(bare), -1);
	free_state(bare);
	free_state(state);
	px_remove_tree(dir);
}

} // namespace
