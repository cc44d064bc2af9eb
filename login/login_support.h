// What login and telnetd share: the password check, the prompt and the
// issue file, the identity change, the prepared environment and the shell;
// and the decisions of the password check as plain functions.
#pragma once

// The size of the buffer px_askpass reads a password into.
enum { PX_ASKPASS_SIZE = 64 };

#include <pwd.h>

// A stored hash that locks its account ('!' or '*' first: "!", "*",
// "!$6$..." or "*LK*").
bool password_hash_locked(const char *hash);
// Whether the crypt(3) result for a typed password matches the stored
// hash.  A null result or an error token ("*0", "*1") never does.
bool crypt_result_matches(const char *result, const char *stored);
// The hash to check for this user: the shadow entry's when the password
// field is exactly "x" or "*"; else the field.  With report, a missing
// shadow entry says so.
const char *stored_password_hash(const struct passwd *pw, bool report);

// What an unknown user's password is hashed with, so that the answer takes
// as long as for an account: root's stored hash where it names a method
// ("$id$..."), else the traditional "aa".
const char *unknown_user_setting();
// Asks for the password (unknown users too: pw null) and checks it.
bool correct_password(const struct passwd *pw);
// One line read without echo (at most 63 bytes), in a static buffer that
// the caller wipes; null at end of input.  timeout 0 waits for ever and
// leaves any running alarm alone.
char *px_askpass(int timeout, const char *prompt);
void px_do_delay(int seconds);
const char *change_identity_e2str(const struct passwd *pw);
void change_identity(const struct passwd *pw);
void setup_environment(const char *shell, int loginshell, int changeenv, const struct passwd *pw);
[[noreturn]] void run_shell(const char *shell, int loginshell, const char *command, const char **args);
void print_login_issue(const char *issue_file, const char *tty);
void print_login_prompt();

// Closes every descriptor from `first` up (one system call where the
// kernel has it).
void close_descriptors_from(int first);
