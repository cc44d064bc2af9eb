// Evaluators shared by the echo and test applets and the shell's built-ins.
#pragma once

// echo: argv[0] is skipped.  Returns the exit status.
int px_echo(char **argv);
// While the hold is on, echo's text collects in a buffer of its own that is
// written when full, by px_echo_release (255 if a write failed, else 0) or
// when the hold is turned off, instead of at the end of each call.  For a
// writer whose reader takes everything to the end before it looks (a
// shell's command substitution).
void px_echo_hold(bool on);
bool px_echo_holding();
int px_echo_release();
// test, [ and [[: argv[0] is the command name.  Returns 0 true, 1 false, 2 error.
int px_test(int argc, char **argv);
