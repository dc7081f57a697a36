// Child processes whose standard input and output are pipes of the parent.
#pragma once
#include <sys/types.h>
#include <cstddef>

struct ChildPipes {
    pid_t pid = -1;
    int in_fd = -1;   // write end of the child's standard input
    int out_fd = -1;  // read end of the child's standard output
};

// Runs argv[0] (a path, no PATH search, no shell) with the given arguments.
// The child keeps the parent's standard error. When the program cannot start,
// the child prints the system error with "execl" and exits with 99.
// Returns 0, or -1 when a pipe or the fork fails.
// With capture_stdout false the child writes to the parent's standard output
// and out_fd stays -1.
int spawn_child(const char *const argv[], ChildPipes *pipes, bool capture_stdout = true);

// A chain of programs (each found on PATH, no shell) in which every one's
// standard output feeds the next one's standard input; the parent reads the
// last one's output from *out_fd. The first one keeps the parent's standard
// input, all keep its standard error. SIGPIPE is back at its default in the
// children, so a writer whose reader has gone ends as it would under a shell.
// Returns 0 with pids[0..count) and *out_fd set, or -1 when a pipe or a fork
// fails (children already started are killed and reaped).
int spawn_pipeline(const char *const *const stages[], size_t count, pid_t pids[], int *out_fd);

// The same with "/bin/sh -c command"; only for fixed command texts.
int spawn_shell_child(const char *command, ChildPipes *pipes);

// Runs a program (no shell) to its end with its standard output sent to our
// standard error; returns its wait status, or -1 when it could not be run.
int run_program(const char *const argv[]);

// Whether a program can be run, said once: the first time `program` (a path,
// or a name looked up on PATH) cannot be run, one line "Cannot run PROGRAM:
// REASON; trying again RETRY", and again only when the reason changes. The
// caller keeps one note per program and tries again as it always would.
struct ProgramNote {
    int said = 0; // the errno last said; 0 while the program can be run
};
bool program_runnable(const char *program, ProgramNote *note, const char *retry);

// Runs "killall -q name": stops every process of that name.
void kill_by_name(const char *name);

// Writes all `len` bytes to `fd`, retrying short writes and EINTR.
// Returns false when a write fails or takes no byte.
bool write_all(int fd, const void *data, size_t len);

// Hands bytes that their writer may rewrite at any moment (a ring slot) to
// the reader of a pipe, cheaper than write_all. A pipe holds references to
// the pages it is given (vmsplice) until its reader takes them, for as long
// as that reader stalls, so ring pages are never handed themselves: the
// bytes are copied into a staging area of ours whose pages the pipe then
// references. A stretch of it is used again only once the pipe is empty,
// which proves the reader has copied out everything handed before; while
// the pipe is not empty, new bytes go behind the last ones, or by a plain
// write when the area is full. Unlike a write this allocates no pipe page
// and maps nothing new. The pipe's reader must read (not splice on) what it
// is given. A descriptor that is not a pipe gets a plain write.
struct PipeFeed {
    int fd = -1;
    unsigned char *staging = nullptr;  // mapped at the first hand-over
    size_t used = 0;                   // bytes of it that the pipe may still reference
    PipeFeed() = default;
    explicit PipeFeed(int pipe_fd) : fd(pipe_fd) {}
    PipeFeed(const PipeFeed &) = delete;
    PipeFeed &operator=(const PipeFeed &) = delete;
    ~PipeFeed();
};
constexpr size_t PIPE_FEED_STAGING = 512 * 1024;  // above one ring slot (300000)

// All `len` bytes to feed->fd; false when the reader is gone or a write
// fails. `copy` takes the bytes into the staging area (memcpy when null).
using FeedCopy = void (*)(void *to, const void *from, size_t len);
bool feed_pipe(PipeFeed *feed, const void *data, size_t len, FeedCopy copy = nullptr);

// True when `fd` is the write end of a pipe whose reader has gone.
bool pipe_reader_gone(int fd);

// Waits until the reader of the pipe `fd` has read every byte written into
// it, so that the next write begins a read of its own. Returns at once for a
// descriptor that is not a pipe, and when the reader has gone (the next write
// then fails). Waits for as long as the reader does not read.
void wait_pipe_drained(int fd);

// Starts `argv[0]` (a path, or a name looked up on PATH when it has no
// slash) without a shell and does not wait for it. The child inherits no
// descriptor but 0, 1 and 2 (a restarted parent must be able to bind its
// ports again while the child lives on). The child's PID, or -1.
int spawn_detached(const char *const argv[]);

// Runs `argv` (no shell) with standard output to a pipe and standard error
// and input to /dev/null, reads up to `size - 1` bytes of its first line into
// `out` (terminated), waits for it to end. 0, or -1 when it could not run.
int run_first_line(const char *const argv[], char *out, int size);

// The first PID that `pidof name` prints, 0 when none (or pidof fails).
int pidof_first(const char *name);
