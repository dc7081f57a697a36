// Outside commands run without a shell: each value is one argv element, so
// nothing in it can change what the command does.
#pragma once

// Runs argv[0] (looked up on PATH) with the null-terminated argv and waits
// for it. Its exit code, or -1 when it could not be run or did not exit.
int run_argv(const char *const argv[]);

// True for a network interface name the kernel would accept as one word:
// 1 to 15 characters of letters, digits, '_', '-', '.', not "." or "..".
bool is_interface_name(const char *text);
