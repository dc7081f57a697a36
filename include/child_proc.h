// Starting outside programs without a shell: each argument is one argv
// element, and the child inherits no descriptor of ours but 0, 1 and 2 (a
// restarted parent must be able to bind its ports again while the child
// lives on).
#pragma once

// Starts `argv[0]` (a path, or a name looked up on PATH when it has no
// slash) and does not wait for it. The child's PID, or -1.
int spawn_detached(const char *const argv[]);

// Runs `argv` with standard output to a pipe and standard error and input
// to /dev/null, reads up to `size - 1` bytes of its first line into `out`
// (terminated), waits for it to end. 0, or -1 when it could not run.
int run_first_line(const char *const argv[], char *out, int size);

// The first PID that `pidof name` prints, 0 when none (or pidof fails).
int pidof_first(const char *name);
