// The shell's grammar, compared with dash, and its syntax errors.
#include <unistd.h>

#include "tests/support/shell_diff.h"

namespace {

// An alias takes effect only for lines read after the one that defines it, so the alias cases put
// a line break, not a semicolon, between definition and use. In alias_unalias_itself the first a
// prints one, and the second is an unknown command with status 127. In redirect_word_digit, a2>f
// writes a2 to f because the digit belongs to the word, while in a 2>g it is the descriptor. A C++
// \x escape takes in every hex digit after it, so a raw byte must not be followed directly by a
// digit or a letter from a to f.
const shell_case grammar_cases[] = {
	{"simple", "echo a b   c"},
	{"comment", "echo a#b; echo a #b"},
	{"sequence", "echo 1; echo 2\necho 3"},
	{"and_or", "true && echo a; false && echo b; false || echo c; true || echo d"},
	{"and_or_chain", "true && false || echo x; false || true && echo y"},
	{"bang", "! true; echo $?; ! false; echo $?"},
	{"pipeline", "echo abc | cat | cat"},
	{"pipeline_status", "false | true; echo $?; true | false; echo $?"},
	{"pipeline_bang", "! true | false; echo $?"},
	{"if_else", "if false; then echo a; elif true; then echo b; else echo c; fi"},
	{"if_no_else_status", "if false; then :; fi; echo $?"},
	{"if_newlines", "if true\nthen\n  echo yes\nfi"},
	{"while", "i=0; while [ $i -lt 3 ]; do echo $i; i=$((i+1)); done"},
	{"until", "i=0; until [ $i -ge 2 ]; do echo $i; i=$((i+1)); done"},
	{"while_status", "while false; do :; done; echo $?"},
	{"for_in", "for i in a b c; do echo $i; done"},
	{"for_empty_in", "for i in; do echo $i; done; echo end"},
	{"for_default", "set -- x y; for i do echo $i; done"},
	{"for_newline_do", "for i in 1 2\ndo\necho $i\ndone"},
	{"case_basic", "case abc in a*) echo yes;; *) echo no;; esac"},
	{"case_paren_alt", "case x in (a|x) echo y;; esac"},
	{"case_no_dsemi", "case x in x) echo last\nesac"},
	{"case_keyword_pattern", "case in in in) echo kw;; esac"},
	{"case_empty", "case x in esac; echo $?"},
	{"case_newlines", "case b in\n a)\n echo a\n ;;\n b)\n echo b\n ;;\nesac"},
	{"case_quoted_var_pattern", "p='*'; case abc in \"$p\") echo lit;; $p) echo pat;; esac"},
	{"case_empty_body", "case a in a) ;; esac; echo $?"},
	{"subshell", "(echo in; exit 3); echo $?"},
	{"subshell_vars", "x=1; (x=2); echo $x"},
	{"brace_group", "{ echo a; echo b; } | cat"},
	{"brace_redirect", "{ echo a; echo b; } > f; cat f"},
	{"function", "f() { echo \"f $1\"; }; f x; f y"},
	{"function_compound", "f() ( echo sub ); f"},
	{"function_return", "f() { return 4; }; f; echo $?"},
	{"function_recursion", "f() { if [ $1 -gt 0 ]; then echo $1; f $(($1-1)); fi; }; f 3"},
	{"background", "echo bg > f & wait; cat f"},
	{"background_status", "false & echo $?"},
	{"nested_subst", "echo \"$(echo \"$(echo \"a  b\")\")\""},
	{"backquote_nested", "echo `echo \\`echo hi\\``"},
	{"subst_case", "echo $(case x in x) echo y;; esac)"},
	{"subst_subshell", "echo $( (echo sub) )"},
	{"subst_multiline", "x=$(echo a\necho b); echo \"$x\""},
	{"arith_parens", "echo $((1+(2*3)))"},
	{"line_continuation", "echo a\\\nb"},
	{"keyword_as_arg", "echo if then fi done"},
	{"assign_only", "x=1 y=2; echo $x$y"},
	{"redirect_word_digit", "echo a2>f; cat f; echo a 2>g; cat g"},
	{"semicolon_newline", "echo a;\necho b"},
	{"amp_list", "echo a & wait; echo b"},
	{"empty_lines", "\n\n\necho a\n\n"},
	{"quoting", "echo 'a  b' \"c  d\" e\\ f"},
	{"dquote_backslash", "echo \"a\\$b\\\\c\\`d\\\"e\\x\""},
	{"squote_backslash", "echo 'a\\b'"},
	{"utf8_word", "echo \xe2\x82\xac \xc5\x86 '\xc2\x81\xc2\x82\xc2\x83\xc2\x84\xc2\x85\xc2\x86\xc2\x87\xc2\x88'"},
	{"marker_bytes_everywhere", "x='\x81\x82\x83\x84\x85\x86\x87\x88'; echo $x \"$x\" \"${x}y\"; case $x in *\x86*) echo in;; esac"},
	{"marker_bytes_heredoc", "cat <<E\n\x81\x82 \x86\x87\x88 $PATH\nE\ncat <<'E'\n\x83\x84\x85\nE\n"},
	{"marker_bytes_subst", "x=$(printf '\\342\\202\\254\\305\\206'); echo \"$x\" ${x%\xc5\x86}"},
	{"marker_bytes_export", "X='\x81\x88'; export X; sh -c 'echo \"$X\"' | od -An -tx1"},
	{"alias_basic", "alias say='echo said'\nsay hi"},
	{"alias_trailing_blank", "alias a='echo ' b='B'\na b"},
	{"alias_no_recursion", "alias echo='echo x'\necho y"},
	{"alias_value_utf8", "alias e='echo \xe2\x82\xac'\ne"},
	// Aliases removed or redefined while their own text is being read.
	{"alias_unalias_itself", "alias a='unalias a; echo one'\na\na\necho st=$?"},
	{"alias_unalias_all_in_use", "alias b='unalias -a; echo two; alias; echo listed'\nalias c=true\nb\nc\necho st=$?"},
	{"alias_redefine_in_use", "alias d='alias d=\"echo new\"; echo old'\nd\nd"},
	{"alias_remove_then_define", "alias e='unalias e; alias e=\"echo again\"; echo first'\ne\ne"},
	{"alias_remove_for_function", "alias f='unalias f; f() { echo func; }; f'\nf\nf"},
	{"alias_blank_removes_next", "alias x='unalias y; echo ' y='echo why'\nx y\nx y"},
	{"deep_nesting_ok", "((((((((((echo deep))))))))))"},
};

// Compares each script three times, since how the shell receives its text can affect parsing:
// where a line ends, when an alias becomes visible, or what follows the last command.
TEST(ShellGrammar, SameAsDash)
{
	if (!shell_peer_usable())
		GTEST_SKIP() << "needs dash on the host";
	// A reference is enough here because no entry has a null script to fill in. A generated case
	// would need the copy that the other loops make.
	for (const shell_case &c : grammar_cases) {
		expect_same_as_peer(c, MODE_STRING);
		expect_same_as_peer(c, MODE_FILE);
		// A case added to the table must hold in this mode as well, so a command in it that reads
		// standard input needs its own input, as cat has in the pipeline and here-document cases.
		expect_same_as_peer(c, MODE_STDIN);
	}
}

// A line is parsed whole before any of it runs, so in closing_word_next_line not even echo a
// prints. In error_stops_script the first line is complete and does run, giving before and then
// status 2. The opening $(( commits to arithmetic, so $((ls) ) is an error, while $( (echo sub) )
// with a space is a subshell in the table above. $10 means the tenth parameter, j, not $1 followed
// by 0. Two entries have null in place of the error text, so the table states no wording for them.
const pinned_case syntax_errors[] = {
	{"fi_expecting_then", "if true; fi", "", 2, "sh: syntax error: \"fi\" unexpected (expecting \"then\")\n"},
	{"lone_semicolon", ";", "", 2, "sh: syntax error: \";\" unexpected\n"},
	{"missing_done", "while true; do echo", "", 2,
		"sh: syntax error: end of file unexpected (expecting \"done\")\n"},
	{"missing_fi", "if true; then echo x", "", 2,
		"sh: syntax error: end of file unexpected (expecting \"fi\")\n"},
	{"bad_for_var", "for 1 in a; do :; done", "", 2, "sh: syntax error: Bad for loop variable\n"},
	{"bad_function_name", "1f() { :; }", "", 2, "sh: syntax error: Bad function name\n"},
	{"special_builtin_function", "set() { :; }", "", 2, "sh: syntax error: Bad function name\n"},
	{"unterminated_squote", "echo 'abc", "", 2, "sh: syntax error: Unterminated quoted string\n"},
	{"unterminated_dquote", "echo \"abc", "", 2, "sh: syntax error: Unterminated quoted string\n"},
	{"missing_brace", "echo ${x-a", "", 2, "sh: syntax error: Missing '}'\n"},
	{"brace_cut_after_name", "echo ${x", "", 2, "sh: syntax error: Bad substitution\n"},
	{"bad_substitution", "echo ${x:y}", "", 2, "sh: syntax error: Bad substitution\n"},
	{"bad_substitution_name", "echo ${%}", "", 2, "sh: syntax error: Bad substitution\n"},
	{"missing_arith", "echo $((1+2", "", 2, "sh: syntax error: Missing '))'\n"},
	{"arith_not_subshell", "echo $((ls) )", "", 2, "sh: syntax error: Missing '))'\n"},
	{"eof_in_backquote", "echo `echo", "", 2, "sh: syntax error: EOF in backquote substitution\n"},
	{"case_expecting_word", "case", "", 2, "sh: syntax error: end of file unexpected (expecting word)\n"},
	{"case_expecting_in", "case x y", "", 2, "sh: syntax error: word unexpected (expecting \"in\")\n"},
	{"case_expecting_rparen", "case x in a b", "", 2,
		"sh: syntax error: word unexpected (expecting \")\")\n"},
	{"subshell_expecting_rparen", "(echo a", "", 2,
		"sh: syntax error: end of file unexpected (expecting \")\")\n"},
	{"subst_expecting_rparen", "echo $(echo a", "", 2,
		"sh: syntax error: end of file unexpected (expecting \")\")\n"},
	{"unexpected_rbrace", "}", "", 2, "sh: syntax error: \"}\" unexpected\n"},
	{"unexpected_pipe", "| echo", "", 2, "sh: syntax error: \"|\" unexpected\n"},
	{"redirect_without_word", "echo >", "", 2, "sh: syntax error: end of file unexpected\n"},
	// A closing word after a separator ends the whole command line with
	// an error (the line before it does not run).
	{"then_after_separator", "echo a; then echo b", "", 2, "sh: syntax error: \"then\" unexpected\n"},
	{"rbrace_after_background", "echo a & }", "", 2, "sh: syntax error: \"}\" unexpected\n"},
	{"closing_word_next_line", "echo a; fi\necho b", "", 2, "sh: syntax error: \"fi\" unexpected\n"},
	{"heredoc_pending_at_closing_word", "cat <<E a; then :; elk", "", 2,
		"sh: syntax error: \"then\" unexpected\n"},
	{"heredoc_marker_long",
		"cat <<aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nx\n", "", 2,
		"sh: syntax error: Illegal eof marker for << redirection\n"},
	{"heredoc_marker_var", "cat <<$x\nx\n", "", 2,
		"sh: syntax error: Illegal eof marker for << redirection\n"},
	{"error_stops_script", "echo before\nif\necho after", "before\n", 2, nullptr},
	{"deep_nesting_refused", nullptr, "", 2, nullptr},
	// Accepted here, refused by dash.
	{"colon_empty_subst", "x=v; echo ${x:}", "v\n", 0, ""},
	{"dquote_open_in_backquote", "echo `echo \"a`", "a\n", 0, ""},
	{"tenth_parameter", "set -- a b c d e f g h i j; echo $10 ${10}", "j j\n", 0, ""},
	// The marker as the last line without its line break ends the body.
	{"heredoc_marker_without_newline", "cat <<E\nabc\nE", "abc\n", 0, ""},
	{"heredoc_unterminated", "cat <<E\nabc\n", "abc\n", 0, ""},
};

// Checks the refused scripts and the accepted forms alike against fixed results, so dash is not
// needed. The nesting case is generated: ten levels pass in deep_nesting_ok, and 5000 must be
// refused with status 2, which puts the limit somewhere between.
TEST(ShellGrammar, SyntaxErrorsAndPinnedForms)
{
	std::string deep;
	for (int i = 0; i < 5000; i++)
		deep += "(";
	deep += "echo x";
	// As many closing as opening parentheses keep the script well formed, so its depth is the only
	// reason to refuse it. If it were accepted, the innermost echo would print x and the empty
	// expected output would not match.
	for (int i = 0; i < 5000; i++)
		deep += ")";
	for (pinned_case c : syntax_errors) {
		// Only the script is filled in, as the table already holds the output and status for this
		// entry. Any other null script would get the same nested text.
		if (!c.script)
			c.script = deep.c_str();
		expect_pinned(c);
	}
}

// Checks the prefix of error messages when a script runs from a file, once for a syntax error and
// once for a failing builtin. It calls px_run directly with its own files, because both the name
// and the line number are part of the expected text.
TEST(ShellGrammar, ScriptErrorNamesScriptAndLine)
{
	std::string dir = px_make_temp_dir();
	// The first two lines are complete commands and run before the third is parsed, so their
	// output appears although the script ends in a syntax error.
	px_write_file(dir + "/s.sh", "echo one\necho two\nif true; fi\n");
	run_options opts;
	// Running inside the directory lets the script be named s.sh, so the message holds that bare
	// name and not a temporary path that changes from run to run.
	opts.cwd = dir;
	opts.no_stdin = true;
	run_result r = px_run({"sh", "s.sh"}, opts);
	EXPECT_EQ(r.out, "one\ntwo\n");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "s.sh: line 3: syntax error: \"fi\" unexpected (expecting \"then\")\n");
	px_write_file(dir + "/b.sh", "echo ok\n\nshift 5\necho no\n");
	r = px_run({"sh", "b.sh"}, opts);
	EXPECT_EQ(r.out, "ok\n");
	EXPECT_EQ(r.status, 2);
	// For a builtin the line number comes after the builtin's name, unlike the syntax error above,
	// where it directly follows the script name.
	EXPECT_EQ(r.err, "b.sh: shift: line 3: can't shift that many\n");
	// The EXPECT checks do not leave the function when they fail, so this line is still reached.
	// An ASSERT before it would return early and leave the directory behind.
	px_remove_tree(dir);
}

// Quoting any part of the marker turns expansion off for the whole body, which is why 'E', \E and
// E'' all print $x as it stands. <<- removes leading tabs from body lines and from the marker
// line, so both tabs before indented go. The two null scripts are filled in by SameAsDash, which
// picks the text by name.
const shell_case heredoc_cases[] = {
	{"unquoted", "x=1; cat <<E\nval $x $(echo s) $((2+3)) \\$x \\\\ \\\" '\nE\n"},
	{"quoted_marker", "x=1; cat <<'E'\nval $x $(echo s) \\$x \\\\\nE\n"},
	{"dquoted_marker", "x=1; cat <<\"E\"\n$x\nE\n"},
	{"escaped_marker", "x=1; cat <<\\E\n$x\nE\n"},
	{"partly_quoted_marker", "x=1; cat <<E''\n$x\nE\n"},
	{"strip_tabs", "cat <<-E\n\t\tindented\n\tE\n"},
	{"two_on_a_line", "cat <<A; cat <<B\na\nA\nb\nB\n"},
	{"in_compound", "if true; then cat <<E\ninside\nE\nfi"},
	{"in_subst", "x=$(cat <<E\nsub\nE\n); echo $x"},
	{"in_function", "f() { cat <<E\nfn $1\nE\n}; f a; f b"},
	{"in_loop", "for i in 1 2; do cat <<E\nloop $i\nE\ndone"},
	{"marker_prefix_line", "cat <<END\nENDX\nEN\nEND"},
	{"fd_number", "cat 3<<E <&3\nthree\nE"},
	{"large_literal", nullptr},
	{"large_expanding", nullptr},
	{"pipe_from_heredoc", "cat <<E | tr a b\naaa\nE"},
};

// Bodies whose marker line ends the input without its line break: the
// end of a -c string, of a file, of an eval'd $(cat script).
const shell_case heredoc_unterminated_cases[] = {
	{"marker_last", "cat <<E\nabc\nE"},
	{"marker_last_tabs", "cat <<-E\n\tx\n\tE"},
	{"two_markers_last", "cat <<A; cat <<B\na\nA\nb\nB"},
	{"marker_last_in_eval", "eval \"$(printf 'cat <<E\\nv\\nE')\"; echo after"},
	{"not_the_marker", "cat <<E\nabc\nEx"},
};

// These scripts are passed exactly as written, because a line break added at the end, as
// SameAsDash does, would remove the very condition under test. In not_the_marker, Ex is not E, so
// it stays in the body, which then ends with the input.
TEST(ShellHeredoc, MarkerAtTheEndOfInputSameAsDash)
{
	if (!shell_peer_usable())
		GTEST_SKIP() << "needs dash on the host";
	for (const shell_case &c : heredoc_unterminated_cases) {
		expect_same_as_peer(c, MODE_STRING);
		expect_same_as_peer(c, MODE_FILE);
	}
}

TEST(ShellHeredoc, SameAsDash)
{
	if (!shell_peer_usable())
		GTEST_SKIP() << "needs dash on the host";
	// The quoted marker keeps $x as plain text in the first script, and wc reports only its size.
	// The second is expanded, and md5sum reduces it to one short line in which a change to any
	// byte shows.
	std::string big_literal = "cat <<'E' | wc -c\n", big_expand = "x=v; cat <<E | md5sum\n";
	// The literal body comes to 82890 bytes, above the 64 KiB a Linux pipe holds by default. Both
	// scripts stay below 128 KiB, the Linux limit for one argument with 4 KiB pages; raising the
	// count much further would break the string mode run.
	for (int i = 0; i < 3000; i++) {
		big_literal += "line of text number " + std::to_string(i) + " $x\n";
		// With x=v, ${x%v} is empty and only the w after it remains, so row 7 expands to: row 7 v
		// 14 w.
		big_expand += "row " + std::to_string(i) + " $x $((" + std::to_string(i) + "*2)) ${x%v}w\n";
	}
	big_literal += "E\n";
	big_expand += "E\n";
	for (shell_case c : heredoc_cases) {
		// Every body here ends with its marker line, newline included.
		std::string script = c.script ? c.script : "";
		// Any null entry not named large_literal gets the expanding script, so renaming that entry
		// would silently swap its text.
		if (!c.script)
			script = std::string(c.name) == "large_literal" ? big_literal : big_expand;
		// back() needs a non-empty string, which holds because null entries have been replaced by
		// now.
		if (script.back() != '\n')
			script += '\n';
		// The pointer is taken after the last append, since appending may move the buffer. The
		// string lives for this iteration only, which covers both runs below.
		c.script = script.c_str();
		expect_same_as_peer(c, MODE_STRING);
		expect_same_as_peer(c, MODE_FILE);
	}
}

} // namespace
