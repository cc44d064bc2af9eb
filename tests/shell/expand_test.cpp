// Word expansion and arithmetic, compared with dash, and pinned where the
// shell differs.
#include "tests/support/shell_diff.h"

namespace {

// Each row is a name and a script with no expected text, since dash's own run supplies it. Scripts
// are C++ literals, so a doubled backslash reaches the shell as one. The odd '?\?' in
// pattern_case_forms keeps two question marks and a quote from forming a trigraph. A hex escape
// swallows every hex digit after it, so a digit or a letter from a to f must not directly follow
// one such as \x86. A script whose result may legitimately differ between the two shells belongs
// in expand_pinned.
const shell_case expand_cases[] = {
	{"at_quoted", "set -- 'a b' c; for i in \"$@\"; do echo \"<$i>\"; done"},
	{"at_unquoted", "set -- 'a b' c; for i in $@; do echo \"<$i>\"; done"},
	{"at_empty", "set --; for i in \"$@\"; do echo no; done; echo end"},
	{"at_adjacent", "set -- a b; for i in \"x$@y\"; do echo \"<$i>\"; done"},
	{"at_empty_param", "set -- ''; for i in \"$@\"; do echo \"<$i>\"; done"},
	{"star_quoted", "set -- a b c; echo \"$*\"; IFS=:; echo \"$*\"; IFS=; echo \"$*\"; unset IFS; echo \"$*\""},
	{"hash_count", "set -- a b c; echo $#"},
	{"ifs_colon", "IFS=:; x=a::b; set -- $x; echo $#; for i; do echo \"<$i>\"; done"},
	{"ifs_trailing", "IFS=:; x=a:; set -- $x; echo $#"},
	{"ifs_mixed", "IFS=' :'; x='a : b'; set -- $x; echo $# $1 $2"},
	{"ifs_leading_white", "x='  a  b  '; set -- $x; echo $#"},
	{"ifs_empty", "IFS=; x='a b'; set -- $x; echo $#"},
	{"split_literal_not", "x='a b'; set -- \"$x\"c; echo $#"},
	{"operand_splits", "unset u; set -- ${u-a b}; echo $#; set -- \"${u-a b}\"; echo $#"},
	{"glob_star", "touch b a c .h; echo *"},
	{"glob_dot", "touch .h x; echo .*"},
	{"glob_no_match", "echo *.nomatch"},
	{"glob_class", "touch a1 b1 c1; echo [!a]1 [ab]1"},
	{"glob_question", "touch ab ac abc; echo a?"},
	{"glob_dirs", "mkdir -p d1/x d2/y; touch d1/f; echo */*; echo d*/"},
	{"glob_quoted", "touch '*' a; echo \"*\" '*' \\*"},
	{"glob_var", "touch a b; x='*'; echo $x; echo \"$x\""},
	{"glob_noglob", "touch a; set -f; echo *"},
	{"glob_sorted", "touch B a C b; echo *"},
	{"glob_special_names", "touch 'a b' 'c*d'; for f in *; do echo \"<$f>\"; done"},
	{"glob_utf8", "touch \xe2\x82\xac \xc5\x86 x\xc2\x81; echo *"},
	{"param_defaults", "u=; echo ${u:-d} ${u-d} ${v-e} ${v:-f}"},
	{"param_plus", "x=1; u=; echo ${x+set} ${u+set} ${u:+set} ${v+set}"},
	{"param_assign", "echo ${a=one} ${a=two}; echo $a; u=; echo ${u:=z}; echo $u"},
	{"param_question_set", "x=1; echo ${x?no}"},
	{"param_question_unset", "echo ${x?custom message}; echo no"},
	{"param_length", "x=hello; echo ${#x} ${#undefined}; set -- a b; echo ${#}"},
	{"param_trims", "x=/a/b/c.txt; echo ${x%/*} ${x##*/} ${x#*/} ${x%%/*}"},
	{"param_trims_pattern", "x=aaa.b.c; echo ${x%.*} ${x%%.*} ${x#a} ${x##a*a}"},
	{"param_trim_quoted_pattern", "x='a*b'; echo ${x%'*b'} ${x%\\*b} \"${x%*b}\""},
	{"param_trim_var_pattern", "x=abcabc; p=b; echo ${x%$p*} ${x#*\"$p\"}"},
	{"param_trim_utf8", "x=a\xe2\x82\xac\xc5\x86; echo ${x%\xc5\x86} ${x#a}"},
	{"param_nested", "x=; y=yv; echo ${x:-${y}} \"${x:-${y:-z}}\""},
	{"param_quoted_operand", "unset u; echo \"${u-a  b}\" ${u-\"a  b\"}"},
	{"param_brace_in_quotes", "echo \"${u-\\}}\""},
	{"param_nested_quotes", "unset u; x=\"${u:-\"in side\"}\"; echo \"$x\""},
	{"param_special", "set -- a; echo $# $? $1; false; echo $?"},
	{"param_positional_braced", "set -- a b c d e f g h i j k; echo ${10} ${11}"},
	{"param_value_backslash", "x='a\\b'; echo $x \"$x\""},
	{"param_value_glob_chars", "x='[a]'; touch a; echo $x \"$x\""},
	{"tilde", "HOME=/h; echo ~ ~/x \"~\" \\~ x~"},
	{"tilde_assign", "HOME=/h; x=~/a:~/b; echo $x; y=a:~; echo $y"},
	{"tilde_user", "echo ~root/x"},
	{"tilde_unknown_user", "echo ~nosuchuser12/x"},
	{"subst_trailing_newlines", "x=$(printf 'a\\n\\n\\n'); echo \"[$x]\""},
	{"subst_inner_newlines", "x=$(printf 'a\\n\\nb'); echo \"[$x]\""},
	{"subst_split", "set -- $(echo a b c); echo $#"},
	{"subst_quoted", "set -- \"$(echo a b c)\"; echo $#"},
	// Output longer than one read, with quoting characters and blanks on
	// every line and trailing newlines after the last read.
	{"subst_long_output",
		"x=$(i=0; while [ $i -lt 2000 ]; do printf 'a*b\\\\c \"%s\" $q\\n' $i; i=$((i+1)); done; printf '\\n\\n');"
		" printf '%s|' \"$x\" | cksum; set -- $x; echo $# \"$2\" \"${2000}\"; y=\"$(cat <<E\n$x\nE\n)\"; [ \"$x\" = \"$y\" ] && echo same"},
	// echo's text may reach the pipe late, but never after what anything
	// else wrote to it later: programs, subshells, pipelines, functions,
	// redirected built-ins, messages once standard error is the pipe too, a
	// background job let go by a write to a FIFO.
	{"subst_echo_order_programs",
		"f() { local v=f$1; echo $v; }; x=$(echo a; cd /; pwd; echo b; /bin/echo c; echo d; (echo e); echo f | cat; f 1;"
		" echo g >/dev/null; echo h; exec 3>&1; echo i >&3; echo j; cat </dev/null; echo k); echo $x"},
	{"subst_echo_order_stderr",
		"x=$(echo a; exec 2>&1; echo b; set -- 1; shift 2; echo c); printf '%s\\n' \"$x\" | sed 's/.*shift.*/SHIFT-ERROR/'"},
	{"subst_echo_order_fifo",
		"mkfifo p; x=$(echo a; (read _ <p; echo b) & echo c; echo go >p; wait; echo d); echo $x"},
	// A forked child writes at once again: here its reader must answer
	// before the writer can finish.
	{"subst_echo_order_child",
		"x=$( (echo a; until [ -e flag ]; do :; done; echo b) | (read l; : >flag; echo $l; cat) ); echo $x"},
	{"subst_backquote_quotes", "echo \"`echo \\\"q\\\"`\""},
	{"subst_nul_dropped", "x=$(printf 'a\\000b'); echo $x"},
	{"subst_status", "x=$(exit 3); echo $?"},
	{"subst_large", "x=$(i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done); echo ${#x}"},
	{"arith_basic", "echo $((2+3*4)) $((-7/2)) $((-7%2)) $((1<<62))"},
	{"arith_vars", "x=3; echo $((x*2)) $(($x*2)) $((x+=2)) $x"},
	{"arith_ternary", "echo $((1?2:3)) $((0?2:3)) $((1?0?4:5:6))"},
	{"arith_compare", "echo $((1<2)) $((2<=1)) $((3==3)) $((3!=3)) $((!0)) $((~0))"},
	{"arith_bits", "echo $((6&3)) $((6|3)) $((6^3)) $((256>>4))"},
	{"arith_logic", "echo $((1&&0)) $((0||2)) $((1&&2))"},
	{"arith_bases", "echo $((0x10 + 010)) $((0xff))"},
	{"arith_constants", "echo $((123456789012345678)) $((1234567890123456789)) $((00)) $((0))"
		" $((99999999999999999999)) $((0x8000000000000000)) $((-9223372036854775808))"
		" $((0xffffffffffffffff)); a=-123456789012345678; b=0x1f; c=007; echo $((a-1)) $((b)) $((c))"},
	{"arith_assign_ops", "x=10; echo $((x-=3)) $((x*=2)) $((x/=4)) $((x%=2)) $((x|=6)) $((x&=3)) $((x^=1)) $((x<<=2)) $((x>>=1))"},
	{"arith_quoted", "x=4; echo \"$((x+1))\" $(( (x) * (x) ))"},
	{"arith_nested_subst", "echo $(( $(echo 3) + 1 ))"},
	{"arith_unset_zero", "echo $((nosuch + 1))"},
	{"arith_div_zero", "echo $((1/0)); echo no"},
	{"arith_syntax", "echo $((3 4)); echo no"},
	{"arith_in_assign", "i=0; while [ $i -lt 5 ]; do i=$((i+1)); done; echo $i"},
	{"assign_no_split", "x='a  b'; y=$x; echo \"$y\""},
	{"assign_no_glob", "touch a; x=*; echo \"$x\""},
	{"export_assign_no_split", "x='a  b'; export y=$x; echo \"$y\""},
	{"case_subject_no_split", "x='a b'; case $x in 'a b') echo match;; esac"},
	{"case_glob_pattern_var", "x='a*'; case abc in $x) echo m;; esac; case 'a*' in \"$x\") echo lit;; esac"},
	{"for_glob", "touch f1 f2; for f in f*; do echo $f; done"},
	// Patterns of stars, question marks and plain characters take a fast
	// path; each form in case, in pathname expansion and in the trims.
	{"pattern_case_forms",
		"for s in '' a ab abc a.b.c x.tar.gz .txt 'a*' 'a?b'; do"
		" for p in '*' '?' '?\?' 'a*' '*c' '*.*' '*.tar.gz' 'a*b*c' '*b*' '**' 'a?*' '?*?' '' '*a*a*'; do"
		" case $s in $p) printf '%s:%s ' \"$s\" \"$p\";; esac; done; done; echo"},
	{"pattern_case_escaped", "case 'a*' in a\\*) echo 1;; esac; case ab in a\\*) echo 2;; esac;"
		" case 'a?' in 'a?') echo 3;; esac; case ab in \"a?\") echo 4;; esac"},
	{"pattern_glob_forms", "touch abc abd x.txt y.tar.gz .hidden.txt; echo *.txt; echo a?c; echo a*d;"
		" echo *.tar.*; echo *c*; echo ???; echo *.gz*; echo *z"},
	{"pattern_trim_forms", "x=a.b.c.txt; echo ${x%.*} ${x%%.*} ${x#*.} ${x##*.} ${x%?} ${x#??} ${x%%*}"
		" \"[${x##*}]\" ${x%c*} ${x##*b?} ${x%.t?t} ${x#a.b.c.txt}"},

	{"redirect_target_not_split", "x='a b'; echo v > $x; cat 'a b'"},
	{"nounset", "set -u; x=1; echo $x; echo $nosuch; echo no"},
	{"nounset_at", "set -u; set --; echo \"$@\" ok"},
	{"dollar_literal", "echo $ a$ \"$\" $%"},
	{"options_dash", "set -f; case $- in *f*) echo has_f;; esac"},
	{"pid_same_in_subshell", "a=$$; b=$(echo $$); [ $a = $b ] && echo same"},
	{"bang_last_background", "sleep 0 & [ -n \"$!\" ] && echo have"},
	{"read_utf8", "printf '\\342\\202\\254 \\305\\206\\n' | { read a b; echo \"$b $a\"; }"},
	// An empty IFS splits nothing, yet $@ and $* stay one field per
	// parameter, empty ones dropped.
	{"empty_ifs_positional",
		"set -- a 'b c' '' d; IFS=; printf '[%s]' $@; echo; printf '<%s>' $*; echo;"
		" printf '{%s}' x$@y; echo; set -- '' ''; printf '(%s)' $@ $*; echo end; set -- 'f*' g;"
		" touch fa fb; printf '%s ' $@; echo"},
	// The result of tilde expansion is one field, not split or globbed.
	{"tilde_not_split",
		"HOME='/home/a b'; printf '[%s]\\n' ~ ~/x; HOME='/tmp/*'; printf '[%s]\\n' ~;"
		" HOME=/a/b; IFS=/; printf '[%s]' ~; echo"},
};

// Walks the whole table and lets the peer decide what is right, so a new row needs no entry
// anywhere else. The price is that a construct dash rejects or lacks can only be compared here as
// an error, which is why such operators have their expected values written out in the pinned
// table.
TEST(ShellExpand, SameAsDash)
{
	// GTEST_SKIP returns from the test body, so the loop below is never entered without a usable
	// peer. The run is then reported as skipped instead of passing with nothing compared.
	if (!shell_peer_usable())
		GTEST_SKIP() << "needs dash on the host";
	// In googletest a fatal assertion inside a helper leaves only that helper, so one differing
	// row does not keep the later rows from being run.
	for (const shell_case &c : expand_cases)
		expect_same_as_peer(c, MODE_STRING);
}

// A row holds name, script, expected output, exit status and expected error text. Some values need
// working out. In arith_value_expression x is evaluated as its own expression, so x*3 is (2+1)*3 =
// 9, not the 5 of pasted text y+1*3. In arith_wraps shift counts act modulo 64: 64 becomes 0 and
// gives 1, while -1 becomes 63 and gives the lowest 64-bit value. In here_doc_quiet_forms the
// count is 5000 + a blank + 4999 + a newline = 10001. The arith_big_power exponent is too large
// for multiplying once per step.
const pinned_case expand_pinned[] = {
	{"question_message", "echo ${x?}", "", 2, "sh: x: parameter not set\n"},
	{"question_null_message", "x=; echo ${x:?}", "", 2, "sh: x: parameter not set or null\n"},
	{"question_custom", "echo ${x?gone away}", "", 2, "sh: x: gone away\n"},
	{"assign_special", "echo ${1=x}", "", 2, "sh: 1: bad variable name\n"},
	{"nounset_message", "set -u; echo $nosuch", "", 2, "sh: nosuch: parameter not set\n"},
	{"arith_no_short_circuit", "x=0; : $((0 && (x=5))); echo $x", "5\n", 0, ""},
	{"arith_ternary_both_sides", "y=0; echo $((y ? 1/y : 0))", "", 2, "sh: divide by zero\n"},
	{"arith_value_expression", "x='y+1'; y=2; echo $((x*3))", "9\n", 0, ""},
	{"arith_recursion", "x=x; echo $((x))", "", 2, "sh: expression recursion loop detected\n"},
	{"arith_empty", "echo $(( ))", "0\n", 0, ""},
	{"arith_exponent", "echo $((2**-1))", "", 2, "sh: exponent less than 0\n"},
	{"arith_divide_message", "echo $((5%0))", "", 2, "sh: divide by zero\n"},
	{"arith_syntax_message", "echo $((3 4))", "", 2, "sh: syntax error: 3 4\n"},
	{"arith_colon_alone", "echo $((1:2))", "", 2, "sh: syntax error: 1:2\n"},
	{"arith_min_div_minus_one", "echo $(( (-9223372036854775807-1) / -1 )) $(( (-9223372036854775807-1) % -1 ))",
		"-9223372036854775808 0\n", 0, ""},
	{"arith_wraps", "echo $((9223372036854775807 + 1)) $((1<<64)) $((1<<-1))",
		"-9223372036854775808 1 -9223372036854775808\n", 0, ""},
	{"arith_big_power", "echo $((3**4000000000000000000 & 0))", "0\n", 0, ""},
	{"arith_comma", "echo $((a=1, b=a+1, b*10))", "20\n", 0, ""},
	// Operators dash lacks, with the values bash gives.
	{"arith_power", "echo $((2**10)) $((2**0)) $((-2**3))", "1024 1 -8\n", 0, ""},
	{"arith_incdec", "x=5; echo $((x++)) $x $((++x)) $((x--)) $((--x))", "5 6 7 7 5\n", 0, ""},
	{"arith_nested_conditional", "echo $((1?0?4:5:6)) $((0?1:0?2:3))", "5 3\n", 0, ""},
	{"let", "let x=1+1 y=x*2; echo $x $y; let 0; echo $?; let 5; echo $?", "2 4\n1\n0\n", 0, ""},
	{"let_no_operand", "let", "", 2, "sh: let: line 1: expression expected\n"},
	{"read_strips_all_trailing", "echo 'a:b:c:' | { IFS=: read x y; echo \"$y\"; }", "b:c\n", 0, ""},
	{"read_no_skip_tab_ifs", "printf '\\tx y\\n' | { IFS='\t' read a b; echo \"[$a][$b]\"; }", "[][x y]\n", 0, ""},
	{"read_skips_at_each_field", "echo 'a::b' | { IFS=' :' read x y; echo \"$y\"; }", "b\n", 0, ""},
	{"read_timeout_zero", "read -t 0 x", "", 2, "sh: read: line 1: invalid timeout\n"},
	{"read_count", "echo abcdef | { read -n 3 x; echo $x; }", "abc\n", 0, ""},
	{"read_arg_count", "read", "", 2, "sh: read: line 1: arg count\n"},
	{"here_doc_assign_in_child", "cat <<E\n${hx=5}\nE\necho \"[${hx-}]\"\n", "5\n[]\n", 0, ""},
	// The shell expands a body itself only where that cannot be told
	// apart from a writer process: assignments, errors and self-changing
	// variables stay in the writer; every other form gives the same text.
	{"here_doc_writer_effects",
		"x=1; cat <<E\na $((x+=1)) b\nE\necho x=$x\nv='q=3'; cat <<E\n$((v))\nE\necho q=${q-unset}\n"
		"RANDOM=5; a=$RANDOM; RANDOM=5; cat <<E >/dev/null\n$RANDOM\nE\nb=$RANDOM; [ $a = $b ] && echo same\n",
		"a 2 b\nx=1\n3\nq=unset\nsame\n", 0, ""},
	{"here_doc_error_in_writer", "cat <<E\n$((1/0))\nE\necho \"st=$?\"", "st=0\n", 0,
		"sh: divide by zero\n"},
	{"here_doc_quiet_forms",
		"set -- p1 p2; z=/a/b.c; x=3; w='y+1'; y=4; cat <<E\n$1 $# $* \"$@\" ${z##*/} ${#z} ${u:-def} ${z:+alt}"
		" $((3*4)) \\$z \\\\ $((x*2)) $((w)) '$y'\nE\ns=$(printf '%5000s' a); cat <<E | wc -c\n$s ${s%a}\nE\n",
		"p1 2 p1 p2 \"p1 p2\" b.c 6 def alt 12 $z \\ 6 5 '4'\n10001\n", 0, ""},
	{"here_doc_large_expansion", nullptr, nullptr, 0, ""},
};

// Runs the pinned rows without needing a peer on the host. One row, here_doc_large_expansion,
// carries null pointers in place of its script and output, because its text is built here at run
// time; the loop fills them in when it reaches that row.
TEST(ShellExpand, PinnedBehaviour)
{
	// The delimiter E is unquoted, so the shell expands the body. The assignment to x comes first
	// because every body line uses it. Only the last 20 bytes reach the output, which keeps the
	// expected text short, yet tail must still read the whole body to find them.
	std::string script = "x=ab; cat <<E | tail -c 20\n";
	// The letter p means nothing special to the shell, so the padding must come through expansion
	// unchanged.
	std::string pad(1000, 'p');
	// Two hundred lines of padding make a body of about 200 kB, above the 128 KiB that Linux
	// allows for a single argument and above the usual 64 KiB pipe buffer. Each line also ends in
	// three expansions, so literal text and expanded text alternate all the way through. With
	// x=ab, $((1+2)) gives 3, ${x%b} gives a and ${x#a} gives b.
	for (int i = 0; i < 200; i++)
		script += pad.substr(0, 1000 + i % 100) + " $((1+2)) ${x%b} ${x#a}\n";
	// The delimiter has to stand alone on its line, which holds because each body line above ends
	// with its own newline.
	script += "E\n";
	// The length must match the tail -c 20 in the script: 13 letters plus the 7 bytes of " 3 a b"
	// and its newline make 20. A change to the expansions at the end of the body lines changes
	// this count as well.
	std::string tail = std::string(13, 'p') + " 3 a b\n";
	// The row is taken by value because the table is const and the loop body may write to its
	// script and output pointers.
	for (pinned_case c : expand_pinned) {
		// A null script is the marker for the generated row. Any other row added with a null
		// script would be given this same long here-document.
		if (!c.script) {
			// Too long for one argument word: run it as a file.
			c.script = script.c_str();
			// Both pointers borrow from strings declared before the loop. Those strings must
			// outlive the call and stay unmodified after this point, or the pointers would dangle.
			// The row's status 0 and empty error text are still taken from the table.
			c.out = tail.c_str();
			expect_pinned(c, MODE_FILE);
			// Without this the long script would go on to the ordinary call below and be run a
			// second time.
			continue;
		}
		expect_pinned(c);
	}
}

// RANDOM is seeded by its first read, from the shell's process id and the
// clock: two shells give two sequences, each value within 0..32767.
TEST(ShellExpand, RandomSeededByFirstRead)
{
	// Declared outside the loop so that the first shell's output is still there when the second
	// one has run.
	std::string first;
	// Two separate processes are needed, because the seed is taken once per shell; two reads in
	// one shell would only show that the sequence advances.
	for (int i = 0; i < 2; i++) {
		run_result r = px_run({"sh", "-c", "echo $RANDOM $RANDOM"});
		// A failure here or at the sscanf check returns from the test, so the second pass can
		// never compare against an empty first.
		ASSERT_EQ(r.status, 0) << r.err;
		// The starting values lie outside the allowed range, so a variable that was never filled
		// in could not pass the checks below.
		unsigned a = 40000, b = 40000;
		// Exactly two conversions are required, so an empty or non-numeric expansion of either
		// RANDOM stops the test here.
		ASSERT_EQ(sscanf(r.out.c_str(), "%u %u", &a, &b), 2) << r.out;
		// The upper bound also catches negative numbers: %u accepts a minus sign and wraps, so -1
		// would be read as 4294967295.
		EXPECT_LE(a, 32767u);
		EXPECT_LE(b, 32767u);
		// The first pass only stores its line and the second compares with it. Whole lines are
		// compared, so both values would have to coincide for the check to fail; one shared value
		// between the two shells is accepted.
		if (i == 0)
			first = r.out;
		else
			EXPECT_NE(r.out, first);
	}
}

} // namespace
