// Command execution: redirections, statuses, errexit, lookup, functions,
// compared with dash; and the places where this shell differs on purpose.
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "tests/support/shell_diff.h"
#include "tests/support/wait.h"

namespace {

const shell_case eval_cases[] = {
	// Redirections.
	{"redir_out_in", "echo a > f; cat < f"},
	{"redir_append", "echo a > f; echo b >> f; cat f"},
	{"redir_stderr", "ls /nonexistent-x 2> e; echo $?; test -s e && echo has"},
	{"redir_dup", "{ echo out; echo err >&2; } 2>&1 | cat"},
	{"redir_fd3", "exec 3> f; echo three >&3; exec 3>&-; cat f"},
	{"redir_fd_in", "echo data > f; exec 4< f; read line <&4; echo $line"},
	{"redir_rdwr_keeps", "echo keep > f; cat 0<> f; cat f"},
	{"redir_clobber", "set -C; echo a > f; echo b > f; echo $?; echo c >| f; cat f"},
	{"redir_noclobber_devnull", "set -C; echo a > /dev/null; echo $?"},
	{"redir_restore_builtin", "echo a > f; echo b; cat f"},
	{"redir_restore_function", "f() { echo in; }; f > f1; echo out; cat f1"},
	{"redir_restore_compound", "{ echo a; } > f; echo b; cat f"},
	{"redir_loop", "for i in 1 2; do echo $i; done > f; cat f"},
	{"redir_while_read", "printf 'x\\ny\\n' > f; while read l; do echo \"<$l>\"; done < f"},
	{"redir_order", "ls /nonexistent-y 2>&1 >/dev/null | wc -l"},
	{"redir_fail_continue", "echo a > /nonexistent/x; echo next $?"},
	{"redir_fail_special", "echo start; : > /nonexistent/x; echo not"},
	{"redir_missing_input", "cat < /nonexistent-z; echo $?"},
	{"redir_target_expansion", "n=f; echo v > $n.txt; cat f.txt"},
	{"redir_dup_variable", "fd=1; echo v >&$fd"},
	{"redir_exec_keeps", "exec > f; echo hidden; exec >&2; cat f >&2"},
	{"redir_subshell", "(echo a; echo b >&2) 2>/dev/null"},
	{"redir_heredoc_builtin", "read a b <<E\n1 2\nE\necho $b $a"},
	// Statuses.
	{"status_false", "false; echo $?"},
	{"status_not_found", "nosuchcmd; echo $?"},
	{"status_not_executable", "echo x > f; chmod -x f; ./f; echo $?"},
	{"status_directory", "mkdir d; ./d; echo $?"},
	{"status_exit", "exit 7"},
	{"status_exit_default", "false; exit"},
	{"status_signal", "sh -c 'kill -TERM $$'; echo $?"},
	{"status_last_of_pipeline", "exit 3 | exit 4; echo $?"},
	{"status_subst", "x=$(exit 5); echo $?"},
	{"status_assign_only", "x=$(false); echo $?; x=1; echo $?"},
	{"status_redir_only", "> f; echo $?"},
	// errexit.
	{"errexit_basic", "set -e; false; echo no"},
	{"errexit_or", "set -e; false || true; echo ok"},
	{"errexit_if", "set -e; if false; then :; fi; echo ok"},
	{"errexit_bang", "set -e; ! true; echo ok"},
	{"errexit_and_left", "set -e; false && true; echo ok"},
	{"errexit_and_right", "set -e; true && false; echo no"},
	{"errexit_while", "set -e; while false; do :; done; echo ok"},
	{"errexit_function_tested", "set -e; f() { false; echo in; }; if f; then echo t; fi; echo ok"},
	{"errexit_function", "set -e; f() { false; echo in; }; f; echo no"},
	{"errexit_pipeline", "set -e; true | false; echo no"},
	{"errexit_assign", "set -e; x=$(false); echo no"},
	{"errexit_loop_body", "set -e; for i in 1 2; do false; done; echo no"},
	{"errexit_plus", "set -e; set +e; false; echo yes"},
	// Lookup.
	{"path_lookup", "mkdir b; printf '#!/bin/sh\\necho mine\\n' > b/tool; chmod +x b/tool; PATH=$PWD/b:$PATH; tool"},
	{"path_prefix_assignment", "mkdir b; printf '#!/bin/sh\\necho pre\\n' > b/t2; chmod +x b/t2; PATH=$PWD/b t2"},
	{"path_absolute", "/bin/echo abs"},
	{"path_relative", "printf '#!/bin/sh\\necho rel\\n' > r; chmod +x r; ./r"},
	{"hash_path_change", "mkdir a b; for d in a b; do printf '#!/bin/sh\\necho %s\\n' $d > $d/w; chmod +x $d/w; done; PATH=$PWD/a:$PATH; w; PATH=$PWD/b:$PATH; w"},
	{"command_builtin", "command echo hi; command -v echo; command -v nosuch; echo $?"},
	{"command_skips_function", "echo() { printf 'fn\\n'; }; echo a; command echo b"},
	{"env_assignment_external", "X=1 sh -c 'echo $X'; echo \"[$X]\""},
	{"export_to_child", "export E=v; sh -c 'echo $E'"},
	{"unexported_not_in_child", "N=v; sh -c 'echo \"[$N]\"'"},
	// Functions, local, return.
	{"function_params", "f() { echo $# $1 $2; }; f a b; echo $# $1"},
	{"function_local", "f() { local x=2; echo $x; }; x=1; f; echo $x"},
	{"function_local_nested", "g() { echo g$x; }; f() { local x=in; g; }; x=out; f; g"},
	{"function_return_loop", "f() { for i in 1 2 3; do if [ $i = 2 ]; then return 9; fi; echo $i; done; }; f; echo $?"},
	{"function_redefine_self", "f() { f() { echo second; }; echo first; }; f; f"},
	{"function_unset", "f() { echo f; }; unset -f f; f; echo $?"},
	{"function_status", "f() { false; }; f; echo $?"},
	{"break_continue", "for i in 1 2 3 4; do if [ $i = 2 ]; then continue; fi; if [ $i = 4 ]; then break; fi; echo $i; done"},
	{"break_nested", "for i in 1 2; do for j in a b; do echo $i$j; break 2; done; done; echo end"},
	{"break_too_many", "for i in 1 2; do echo $i; break 5; done"},
	{"continue_nested", "for i in 1 2; do for j in a b; do continue 2; echo no; done; echo no; done; echo end"},
	// Built-ins.
	{"special_builtin_assignment", "x=1 :; echo $x"},
	{"regular_builtin_assignment", "x=1 true; echo \"[$x]\""},
	{"set_positional", "set -- a b c; echo $# $2; shift; echo $1; shift 2; echo $#"},
	{"shift_too_many", "set -- a; shift 2; echo no"},
	{"set_listing_quotes", "a='it'\"'\"'s'; b=''; set | grep -E '^(a|b)='"},
	{"export_listing", "export ZZ='x y' ZE; export -p | grep -E ' Z[ZE]'"},
	{"readonly", "readonly r=1; r=2; echo no"},
	{"readonly_listing", "readonly RO=v; readonly -p | grep RO"},
	{"unset_var", "x=1; unset x; echo \"[${x-unset}]\""},
	{"eval_basic", "eval 'x=5; echo $x'; eval echo '$x'"},
	{"eval_status", "eval false; echo $?; eval; echo $?"},
	{"dot_file", "echo 'echo sourced $1; y=2' > inc; . ./inc; echo $y"},
	{"exec_replaces", "exec echo replaced; echo no"},
	{"exit_in_subshell", "(exit 4); echo $?"},
	{"true_false_colon", "true; echo $?; false; echo $?; :; echo $?"},
	{"getopts_loop", "set -- -a -b val c; while getopts ab: o; do echo \"$o ${OPTARG-}\"; done; shift $((OPTIND-1)); echo $1"},
	{"getopts_silent", "getopts :ab: o -b; echo \"$o $OPTARG\""},
	{"getopts_cluster", "set -- -ab -c; while getopts abc o; do echo $o; done"},
	{"read_fields", "echo 'a  b  c' | { read x y; echo \"$x|$y\"; }"},
	{"read_ifs", "echo '1:2:3' | { IFS=: read a b; echo \"$a|$b\"; }"},
	{"read_backslash", "printf 'a\\\\ b c\\n' | { read x y; echo \"$x|$y\"; }; printf 'a\\\\ b\\n' | { read -r x y; echo \"$x|$y\"; }"},
	{"read_eof", "printf 'last' | { read x; echo $? $x; }"},
	{"read_continuation", "printf 'a\\\\\\nb\\n' | { read x; echo $x; }"},
	{"read_leaves_rest", "printf 'one\\ntwo\\n' > f; { read a; cat; } < f"},
	{"type_builtin", "type cd; type :; type if; type nosuch; echo $?"},
	{"type_function", "f() { :; }; type f"},
	{"alias_listing", "alias ll='ls -l' q=\"it's\"; alias ll; alias | sort; unalias ll; alias ll; echo $?"},
	{"unalias_missing", "unalias nosuch; echo $?"},
	{"cd_dash", "mkdir -p a/b; cd a; cd b; cd - | sed 's,.*/,,'; pwd | sed 's,.*/,,'"},
	{"cd_logical", "mkdir -p r/s; ln -s r/s l; cd l; pwd | sed 's,.*/,,'; cd ..; ls"},
	{"cd_physical", "mkdir -p r/s; ln -s r/s l; cd -P l; pwd -P | sed 's,.*/,,'"},
	{"cd_missing", "cd /nonexistent-w; echo $?"},
	{"cdpath", "mkdir -p base/sub; CDPATH=$PWD/base; cd sub >/dev/null; pwd | sed 's,.*/,,'"},
	{"umask", "umask 022; umask; umask -S; umask g-w; umask; umask 8; echo $?"},
	{"trap_exit", "trap 'echo bye' EXIT; echo hi; exit 3"},
	{"trap_listing", "trap 'echo x' INT; trap; trap - INT; trap"},
	{"trap_single_operand_resets", "trap 'echo x' TERM; trap TERM; trap"},
	{"trap_signal", "trap 'echo caught' USR1; kill -USR1 $$; echo after"},
	{"trap_bad", "trap x BOGUS; echo $?"},
	{"trap_ignore_child", "trap '' INT; sh -c 'trap' ; echo done"},
	{"program_sees_redirections_and_exports",
		"export E=v; exec 3> f3; sh -c 'echo \"$E\" >&3; echo out; echo err >&2' > f1 2> f2; cat f1 f2 f3"},
	{"wait_status", "(exit 3) & wait $!; echo $?"},
	{"wait_none", "wait; echo $?"},
	{"wait_unknown", "wait 999999; echo $?"},
	{"kill_list_alive", "kill -l > /dev/null; echo alive"},
	{"test_errors_alive", "test 1 -eq x; echo $?; [ 1; echo $?; echo alive"},
	{"echo_backslash", "echo 'a\\cb'; echo '\\0101'"},
	{"ulimit_n", "ulimit -n 64; ulimit -n"},
	{"hash_listing", "hash -r; cat /dev/null; hash | sed 's,.*/,,'"},
	{"pipeline_builtins", "echo a | read x; echo \"[$x]\""},
	{"subshell_exit_trap", "(trap 'echo sub-exit' EXIT; echo in); echo out"},
	// How forked children end: the EXIT trap's output stays in the child's
	// own descriptors, statuses and errexit carry out.
	{"subst_exit_trap_inside_redirection",
		"{ x=$(trap 'echo t' EXIT; echo a); echo \"[$x]\" >&2; } > /dev/null"},
	{"subst_exit_trap_status", "x=$(trap 'echo u' EXIT; exit 3); echo \"$x\" $?"},
	{"subshell_errexit_trap", "(trap 'echo a; echo b' EXIT; set -e; false; echo no); echo $?"},
	{"subshell_trap_after_redirected_last", "(trap 'echo t' EXIT; echo a > /dev/null); echo $?"},
	{"pipeline_children_status", "echo a | (read x; echo $x; false); echo $?; ( : ) | (exit 6); echo $?"},
	{"nested_eval_subst", "eval 'echo $(eval echo \"\\$((1+1))\")'"},
	// OPTIND names the first operand once no option is left, in every way
	// the scan can end, and a function's scan starts afresh.
	{"getopts_optind_at_end",
		"f() { while getopts v o; do :; done; shift $((OPTIND-1)); echo \"[$*] $OPTIND\"; };"
		" f -v a; f b c; f -- d; f -v -- e; f"},
	{"umask_many_digits", "umask 1234567; echo $?; umask; umask 0000077; umask; umask 8; echo $?"},
	{"kill_dash_s", "sleep 5 & kill -s 0 $!; echo $?; kill -s TERM $!; wait $!; echo $?; kill -s 0 $!; echo $?"},
	// errexit after a subshell as after a simple command, with the same
	// exceptions.
	{"errexit_subshell", "set -e; (false); echo reached"},
	{"errexit_subshell_tested",
		"set -e; if (false); then :; fi; (false) || echo or; ! (false); (false) && :;"
		" while (false); do :; done; echo survived; (exit 3); echo no"},
	{"errexit_subshell_cd", "set -e; (cd /nonexistent-v && echo no); echo no"},
	// The matched body sees the status from before the case.
	{"case_body_sees_status",
		"false; case x in x) echo $?;; esac; false; case x in x) ;; esac; echo $?;"
		" false; case x in y) ;; esac; echo $?; case x in x) (exit 4);; esac; echo $?"},
	{"eval_nothing_succeeds",
		"false; eval \"\"; echo $?; false; eval; echo $?; false; eval ' ' '#c'; echo $?; false; eval 'echo $?'"},
	{"eval_empty_under_errexit", "set -e; hook=; false || eval \"$hook\"; echo $?"},
	// Programs that do not start, after one that did and among others:
	// each failure is seen however the shell learns of it.
	{"exec_failures_in_a_row",
		"/bin/true; /nonexistent-v/x 2>/dev/null; echo $?; : > f; chmod -x f; ./f 2>/dev/null; echo $?;"
		" chmod +x f; echo 'echo script' > f; ./f; echo $?; /bin/true; echo $?; ./f; /nonexistent-v/y 2>/dev/null; echo $?"},
	// Programs that are elements of a pipeline, with redirections of their
	// own; then the ones that fail to start or to redirect (told as before,
	// after the redirections already made), and the ones the shell must
	// still fork for (noclobber, a pattern, an assignment, a trace).
	{"pipeline_programs_redirected",
		"echo a b | tr a-z A-Z > f; cat f; echo c | cat >> f; cat < f | cat; printf 'x\\ny\\n' | sort -r 2>&1 | cat;"
		" echo keep > g; echo d | cat 1<> g; cat g; { echo out; ls /nonexistent-p; } 2>&1 | sort >/dev/null 2>&1;"
		" echo $?; echo e | cat 3>h >&3 | cat; cat h; echo f | cat >&- 2>/dev/null; echo $?;"
		" echo longer > f; echo s | cat > f; cat f; echo m | cat 0<&- 2>/dev/null; echo $?"},
	{"pipeline_program_failures",
		"echo z | nonexistent-cmd-q 2>e; echo $?; test -s e && echo told; echo q | cat 2>e > /nonexistent/x; echo $?;"
		" test -s e && echo told; echo w | cat 2>e 3>&9; echo $?; test -s e && echo told;"
		" : > f; chmod -x f; echo u | ./f 2>e; echo $?; test -s e && echo told;"
		" chmod +x f; echo 'echo script; cat' > f; echo t | ./f; echo $?; echo s | /nonexistent-v/x 2>/dev/null | cat; echo $?"},
	{"pipeline_program_fallbacks",
		"set -C; echo a > f; echo b | cat > f 2>/dev/null; echo $?; cat f; set +C; : > g1; echo g | ls g* | cat;"
		" echo h | HOME=/ cat; x=1; echo i | cat - $x 2>/dev/null; echo $?;"
		" { set -x; echo j | cat; set +x; } 2>/dev/null; echo k | cat <<E\nl\nE\n"},
	// A trap set in a subshell keeps its last command from replacing it.
	{"subshell_trap_kept_by_last_command",
		"(trap 'echo caught' TERM; sleep 1) & p=$!;"
		" until [ -n \"$(cat /proc/$p/task/$p/children 2>/dev/null)\" ] || ! kill -0 $p 2>/dev/null; do :; done;"
		" kill -TERM $p; wait $p; echo \"status $?\""},
};

TEST(ShellEval, SameAsDash)
{
	if (!shell_peer_usable())
		GTEST_SKIP() << "needs dash on the host";
	for (const shell_case &c : eval_cases) {
		expect_same_as_peer(c, MODE_STRING);
		expect_same_as_peer(c, MODE_FILE);
	}
}

// Where the shell differs from dash on purpose.
const pinned_case eval_pinned[] = {
	{"errexit_off_in_subst", "set -e; x=$(false; echo hi); echo \"[$x]\"", "[hi]\n", 0, ""},
	{"function_prefix_assignment_stays", "f(){ :; }; x=1 f; echo \"[$x]\"", "[1]\n", 0, ""},
	{"noexec_only_command_loop", "set -n; echo still", "still\n", 0, ""},
	{"local_outside_function", "local x=1; echo $x", "1\n", 0, ""},
	{"unset_readonly_silent", "readonly r=1; unset r; echo $? $r", "1 1\n", 0, ""},
	{"echo_no_options", "echo -n x", "-n x\n", 0, ""},
	{"echo_escapes", "echo '\\101' '\\x41' '\\0101'", "\\101 A A\n", 0, ""},
	{"rdwr_does_not_truncate", "echo keepme > f; : 0<> f; cat f", "keepme\n", 0, ""},
	{"not_found_message", "nosuchcmd", "", 127, "sh: nosuchcmd: not found\n"},
	{"cannot_create_message", "echo a > /nonexistent/x; echo $?", "2\n", 0,
		"sh: cannot create /nonexistent/x: nonexistent directory\n"},
	{"cannot_open_message", "cat < /nonexistent-z", "", 2, "sh: cannot open /nonexistent-z: no such file\n"},
	{"special_redir_fatal", "echo start; : > /nonexistent/x; echo not", "start\n", 2,
		"sh: cannot create /nonexistent/x: nonexistent directory\n"},
	{"clobber_message", "set -C; echo a > f; echo b > f", "", 2, "sh: cannot create f: File exists\n"},
	{"readonly_message", "readonly r=1; r=2", "", 2, "sh: r: is read only\n"},
	{"shift_message", "shift 3", "", 2, "sh: shift: line 1: can't shift that many\n"},
	{"break_zero", "for i in 1; do break 0; done", "", 2, "sh: break: line 1: Illegal number: 0\n"},
	{"exit_bad_number", "exit abc", "", 2, "sh: exit: line 1: Illegal number: abc\n"},
	{"bad_fd", "echo x >&$y", "", 2, "sh: redir error\n"},
	{"bad_fd_number", "y=12; echo x >&$y", "", 2, "sh: Bad fd number\n"},
	{"c_requires_argument", nullptr, "", 2, "sh: -c requires an argument\n"},
	{"dollar0_from_c", "echo $0", "name\n", 0, ""},
	{"set_o_listing", "set -o | head -3", "Current option settings\nerrexit         off\nnoglob          off\n", 0,
		""},
	{"set_o_vi_stays_off", "set -o vi; set -o | grep '^vi '", "vi              off\n", 0, ""},
	{"option_letters", "set -fu; echo $-", "uf\n", 0, ""},
	{"random_sequence", "RANDOM=1; echo $RANDOM $RANDOM $RANDOM", "32422 12519 25748\n", 0, ""},
	{"function_nesting_bounded", "f() { f; }; f; echo after", "", 2, "sh: function nesting too deep\n"},
	{"eval_nesting_bounded", "e='eval \"$e\"'; eval \"$e\"", "", 2, nullptr},
	{"trap_number_out_of_table", "trap 'echo x' 200; echo $?", "1\n", 0, "sh: trap: line 1: 200: bad trap\n"},
	{"ulimit_too_large", "ulimit -f 99999999999999999999; echo $?", "2\n", 0, "sh: ulimit: line 1: bad number\n"},
	{"kill_without_jobs_alive", "kill -BOGUS 1 >/dev/null; kill >/dev/null; echo alive", "alive\n", 0, nullptr},
	{"kill_dash_s_without_name", "kill -s; echo $?; kill -s BOGUS $$; echo $?", "1\n1\n", 0,
		"sh: -s requires an argument\nsh: bad signal name 'BOGUS'\n"},
	{"write_error_status", "echo x >&-; echo $?", "255\n", 0, ""},
	// PATH elements with options: "%builtin" is where built-ins without
	// the regular flag (pwd, type, ...) are found; regular ones (echo) come
	// first anyway.  "dir%func" files are read to define the function.
	{"path_builtin_position",
		"mkdir bin; for c in pwd echo; do printf '#!/bin/sh\\nexec /bin/echo external-%s\\n' $c > bin/$c; done;"
		" chmod +x bin/*; PATH=$PWD/bin:%builtin:/usr/bin:/bin; pwd; echo builtin-echo;"
		" PATH=%builtin:$PWD/bin:/usr/bin:/bin; pwd | grep -c /; cd .; PATH=$PWD/bin:%builtin; pwd",
		"external-pwd\nbuiltin-echo\n1\nexternal-pwd\n", 0, ""},
	{"path_func_defines",
		"mkdir fn; printf 'greet() { echo \"hello $1\"; }\\necho loading\\n' > fn/greet;"
		" PATH=$PWD/fn%func:/usr/bin:/bin; greet world; greet again; type greet",
		"loading\nhello world\nhello again\ngreet is a shell function\n", 0, ""},
	{"path_func_not_defined",
		"mkdir fn; echo 'echo read' > fn/broken; PATH=$PWD/fn%func:/usr/bin:/bin; broken; echo no",
		"read\n", 2, nullptr},
};

TEST(ShellEval, PinnedBehaviour)
{
	for (const pinned_case &c : eval_pinned) {
		if (!c.script) {
			run_result r = px_run({"sh", "-c"});
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.err, c.err);
			continue;
		}
		if (std::string(c.name) == "dollar0_from_c") {
			run_result r = px_run({"sh", "-c", c.script, "name"});
			EXPECT_EQ(r.out, c.out);
			continue;
		}
		expect_pinned(c);
	}
}

// A signal caught here is the default again in a program the shell starts:
// its status is 128 plus the signal's number on this system (USR1 is
// numbered differently on the device's processor and on a PC).
TEST(ShellEval, CaughtSignalIsTheDefaultInAChild)
{
	std::string out = std::to_string(128 + SIGUSR1) + "\n";
	std::string err = std::string(strsignal(SIGUSR1)) + "\n";
	expect_pinned({"trap_caught_default_in_child", "trap 'echo x' USR1; sh -c 'kill -USR1 $$; echo survived'; echo $?",
		out.c_str(), 0, err.c_str()});
}

// The last command of a -c string replaces the shell only when no trap is
// set: here the shell must still be there to run its TERM trap.
TEST(ShellEval, LastCommandOfAStringKeepsATrap)
{
	run_options opts;
	opts.no_stdin = true;
	// Starts the shell, waits until it has a child (the sleep) or is gone,
	// then sends it SIGTERM and ends with its status.
	opts.wrapper = {"/bin/sh", "-c",
		"\"$@\" & p=$!; until [ -n \"$(cat /proc/$p/task/$p/children 2>/dev/null)\" ] ||"
		" ! kill -0 $p 2>/dev/null; do :; done; kill -TERM $p; wait $p",
		"wrapper"};
	run_result r = px_run({"sh", "-c", "trap 'echo caught' TERM; sleep 2"}, opts);
	EXPECT_EQ(r.out, "caught\n") << r.err;
	EXPECT_EQ(r.status, 0) << r.err;
}

// kill -s NAME, as the program and as the built-in (which calls the same
// code): the portable spelling of kill -NAME, and -s 0 checks a pid.
TEST(ShellEval, KillDashSNamesTheSignal)
{
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		for (;;)
			pause();
	}
	std::string pid = std::to_string(child);
	struct {
		std::vector<std::string> argv;
		int status;
		const char *err;
	} const cases[] = {
		{{"kill", "-s", "0", pid}, 0, ""},
		{{"kill", "-s", "BOGUS", pid}, 1, "kill: bad signal name 'BOGUS'\n"},
		{{"kill", "-s"}, 1, "kill: -s requires an argument\n"},
		{{"kill", "-s", "0"}, 1, ""},
		{{"sh", "-c", "kill -s 0 " + pid + " && kill -s USR2 " + pid}, 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.argv[c.argv.size() - 1]);
		run_result r = px_run(c.argv);
		EXPECT_EQ(r.status, c.status) << r.err;
		if (*c.err) {
			EXPECT_EQ(r.err, c.err);
		}
	}
	int ws = 0;
	bool ended = wait_until([&] { return waitpid(child, &ws, WNOHANG) == child; }, 5000);
	if (!ended) {
		kill(child, SIGKILL);
		waitpid(child, &ws, 0);
	}
	EXPECT_TRUE(ended) << "the built-in's kill -s USR2 never reached the process";
	EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGUSR2) << "status " << ws;
}

// xtrace with a PS4 that holds a command substitution: the substitution's
// child runs untraced, or each child would trace and expand PS4 again
// without end; the first trace of a line expands it as every later one.  The shell runs in a pids cgroup of its own, so a runaway
// fails here instead of filling the machine.
TEST(ShellEval, TracedPromptWithCommandSubstitutionEnds)
{
	if (!px_is_root())
		GTEST_SKIP() << "a pids cgroup needs root";
	std::string cg = "/sys/fs/cgroup/pids/px_shell_ps4_" + std::to_string(getpid());
	if (mkdir(cg.c_str(), 0755) != 0)
		GTEST_SKIP() << "no pids cgroup here";
	px_write_file(cg + "/pids.max", "40\n");
	run_options opts;
	opts.no_stdin = true;
	opts.timeout_ms = 10000;
	opts.wrapper = {"/bin/sh", "-c", "echo $$ > \"$0\"/cgroup.procs && exec \"$@\"", cg};
	run_result r = px_run({"sh", "-c", "PS4='+$(echo trace) '; set -x; echo hi; x=$(echo sub); echo \"$x\""},
		opts);
	// Whatever is left in the group was started by this test.
	EXPECT_TRUE(wait_until([&] {
		std::string procs = px_read_file(cg + "/cgroup.procs");
		for (size_t at = 0; at < procs.size();) {
			kill((pid_t)atoi(procs.c_str() + at), SIGKILL);
			at = procs.find('\n', at);
			at = at == std::string::npos ? procs.size() : at + 1;
		}
		return procs.empty();
	}, 10000)) << "processes left in " << cg;
	rmdir(cg.c_str());
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.out, "hi\nsub\n");
	EXPECT_EQ(r.err, "+trace echo hi\n+trace echo sub\n+trace x=sub\n+trace echo sub\n");
	EXPECT_EQ(r.status, 0);
}

// A file without "#!" is run by /bin/sh; inside a private mount namespace
// /bin/sh is this shell.
TEST(ShellEval, ScriptWithoutInterpreterLineRunsUnderThisShell)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root for a mount namespace";
	std::string dir = px_make_temp_dir();
	px_write_file(dir + "/noshebang", "set -- a b c d e f g h i j\necho $10\n");
	chmod((dir + "/noshebang").c_str(), 0755);
	run_options opts;
	opts.cwd = dir;
	opts.no_stdin = true;
	// Under emulation /bin/sh, the executable, runs under the emulator too.
	opts.wrapper = px_binfmt_wrapper();
	opts.wrapper.insert(opts.wrapper.end(), {"unshare", "-m", "sh", "-c",
		"mount --bind \"$0\" /bin/sh && exec \"$@\"", px_binary()});
	run_result r = px_run({"sh", "-c", "./noshebang; echo $?"}, opts);
	// The tenth parameter (not "a0") shows which shell ran the file.
	EXPECT_EQ(r.out, "j\n0\n") << r.err;
	px_remove_tree(dir);
}

} // namespace
