// Evaluators shared by the echo and test applets and the shell's built-ins.
#pragma once

// echo: argv[0] is skipped.  Returns the exit status.
int px_echo(char **argv);
// test, [ and [[: argv[0] is the command name.  Returns 0 true, 1 false, 2 error.
int px_test(int argc, char **argv);
