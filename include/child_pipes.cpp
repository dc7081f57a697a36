/*
 * Starts child processes with fork and exec or with posix_spawn, connects their standard streams
 * to pipes, and pushes bytes into those pipes. Each pipe is made close-on-exec, so a child keeps
 * only the ends it dup2s onto 0 or 1. feed_pipe keeps a PipeFeed's staging area and used count
 * from one call to the next, and the count starts again only when FIONREAD finds the pipe empty.
 */
#include "child_pipes.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <spawn.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace {

// Runs only in a forked child: it writes the errno text straight to descriptor 2 and leaves by
// _exit, so no stdio buffer or exit handler copied from the parent runs twice.
void child_fail(void)
{
    // Only async-signal-safe calls between fork and exec.
    const char *msg = strerrordesc_np(errno);
    if (!msg)
        msg = "Unknown error";
    (void)!write(2, "execl: ", 7);
    (void)!write(2, msg, strlen(msg));
    (void)!write(2, "\n", 1);
    _exit(99);
}

}  // namespace

int spawn_child(const char *const argv[], ChildPipes *pipes, bool capture_stdout)
{
    int to_child[2];
    // With capture_stdout false no second pipe is made: from_child[1] stays 1, so the child's
    // dup2(1, 1) keeps the parent's standard output, and out_fd takes -1 from from_child[0].
    int from_child[2] = {-1, 1};
    if (pipe2(to_child, O_CLOEXEC) < 0)
        return -1;
    if (capture_stdout && pipe2(from_child, O_CLOEXEC) < 0) {
        close(to_child[0]);
        close(to_child[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(to_child[0]);
        close(to_child[1]);
        if (capture_stdout) {
            close(from_child[0]);
            close(from_child[1]);
        }
        return -1;
    }
    if (pid == 0) {
        // dup2 clears close-on-exec on 0 and 1; every other pipe end closes at exec.
        if (dup2(to_child[0], 0) < 0 || dup2(from_child[1], 1) < 0)
            child_fail();
        execv(argv[0], const_cast<char *const *>(argv));
        child_fail();
    }
    // The parent drops the child's ends; if it kept to_child[0] open, the child would never see
    // end of input after in_fd is closed.
    close(to_child[0]);
    if (capture_stdout)
        close(from_child[1]);
    pipes->pid = pid;
    pipes->in_fd = to_child[1];
    pipes->out_fd = from_child[0];
    return 0;
}

int spawn_pipeline(const char *const *const stages[], size_t count, pid_t pids[], int *out_fd)
{
    // The read end left by the previous stage: -1 before the first, so stage 0 keeps our standard
    // input; after the loop it is the last stage's output.
    int prev_read = -1;
    size_t started = 0;
    for (; started < count; started++) {
        int link[2];
        if (pipe2(link, O_CLOEXEC) < 0)
            break;
        pid_t pid = fork();
        if (pid < 0) {
            close(link[0]);
            close(link[1]);
            break;
        }
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            if ((prev_read >= 0 && dup2(prev_read, 0) < 0) || dup2(link[1], 1) < 0)
                child_fail();
            execvp(stages[started][0], const_cast<char *const *>(stages[started]));
            child_fail();
        }
        pids[started] = pid;
        // The parent keeps no write end, so whoever reads link[0] sees end of file once this stage
        // exits.
        close(link[1]);
        if (prev_read >= 0)
            close(prev_read);
        prev_read = link[0];
    }
    if (started == count) {
        *out_fd = prev_read;
        return 0;
    }
    if (prev_read >= 0)
        close(prev_read);
    // Stages that already started are killed and reaped, so a failed pipeline leaves no zombie
    // behind.
    for (size_t i = 0; i < started; i++) {
        kill(pids[i], SIGKILL);
        while (waitpid(pids[i], nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return -1;
}

int spawn_shell_child(const char *command, ChildPipes *pipes)
{
    const char *argv[] = {"/bin/sh", "-c", command, nullptr};
    return spawn_child(argv, pipes);
}

int run_program(const char *const argv[])
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (dup2(2, 1) < 0)
            child_fail();
        execvp(argv[0], const_cast<char *const *>(argv));
        child_fail();
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

namespace {

// 0 when `program` can be run, else why not.
int program_error(const char *program)
{
    if (strchr(program, '/'))
        return access(program, X_OK) == 0 ? 0 : errno;
    const char *path = getenv("PATH");
    int error = ENOENT;
    // Walks PATH one entry at a time; an empty entry stands for the current directory, so
    // "/bin::/usr/bin" tries /bin/NAME, ./NAME and /usr/bin/NAME. The answer is ENOENT unless some
    // entry failed in another way, in which case the last such errno, such as EACCES, is kept.
    for (const char *dir = path ? path : ""; *dir;) {
        const char *end = strchr(dir, ':');
        size_t len = end ? size_t(end - dir) : strlen(dir);
        std::string full = (len ? std::string(dir, len) : std::string(".")) + "/" + program;
        if (access(full.c_str(), X_OK) == 0)
            return 0;
        if (errno != ENOENT)
            error = errno;
        dir += len + (end ? 1 : 0);
    }
    return error;
}

} // namespace

bool program_runnable(const char *program, ProgramNote *note, const char *retry)
{
    int error = program_error(program);
    // Nothing is printed while the reason equals the one last said; success stores 0, so a later
    // failure is reported again.
    if (error != 0 && error != note->said) {
        const char *why = strerrordesc_np(error); // unlike strerror, safe beside other threads
        fprintf(stderr, "Cannot run %s: %s; trying again %s\n", program, why ? why : "Unknown error", retry);
    }
    note->said = error;
    return error == 0;
}

void kill_by_name(const char *name)
{
    const char *const argv[] = {"killall", "-q", name, nullptr};
    run_program(argv);
}

bool write_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Hands the pages of [data, data + len) to the pipe by reference. Not a pipe
// (EBADF, also for a closed descriptor, which the write then reports): the
// bytes go by a plain write.
bool splice_all(int fd, const unsigned char *p, size_t len)
{
    while (len > 0) {
        iovec iov{const_cast<unsigned char *>(p), len};
        // vmsplice may take fewer bytes than asked when the pipe is nearly full; the loop hands
        // over the rest.
        ssize_t n = vmsplice(fd, &iov, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EBADF || errno == EINVAL))
            return write_all(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

PipeFeed::~PipeFeed()
{
    if (staging)
        munmap(staging, PIPE_FEED_STAGING);
}

bool feed_pipe(PipeFeed *feed, const void *data, size_t len, FeedCopy copy)
{
    int queued = 0;
    if (ioctl(feed->fd, FIONREAD, &queued) != 0)
        return write_all(feed->fd, data, len);  // not a pipe
    // An empty pipe means the reader has copied out every earlier stretch, so the staging area is
    // used again from its start.
    if (queued == 0)
        feed->used = 0;
    if (!feed->staging) {
        void *m = mmap(nullptr, PIPE_FEED_STAGING, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return write_all(feed->fd, data, len);
        feed->staging = static_cast<unsigned char *>(m);
    }
    // Written this way the test cannot overflow: with used 400000 and len 300000 only 124288 bytes
    // are free, so these bytes go by write_all and used stays 400000.
    if (len > PIPE_FEED_STAGING - feed->used)
        return write_all(feed->fd, data, len);
    unsigned char *to = feed->staging + feed->used;
    if (copy)
        copy(to, data, len);
    else
        memcpy(to, data, len);
    feed->used += len;
    // used grows before the splice, so bytes whose splice fails still count as possibly referenced
    // until the pipe is seen empty.
    return splice_all(feed->fd, to, len);
}

bool pipe_reader_gone(int fd)
{
    // The write end of a pipe whose reader has gone polls POLLERR.
    pollfd p{fd, 0, 0};
    // Events 0 still report POLLERR, POLLHUP and POLLNVAL, which poll always returns; timeout 0
    // makes this a probe that does not block.
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void wait_pipe_drained(int fd)
{
    for (;;) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) != 0 || queued == 0 || pipe_reader_gone(fd))
            return;
        const timespec pause{0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

extern char **environ;

namespace spawn_detail {

// Default signal handling in the child (the parent ignores SIGPIPE).
void default_signals(posix_spawnattr_t *attr)
{
    // Only SIGPIPE goes back to its default, and the child starts with no blocked signal, whatever
    // the calling thread blocks.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

int spawn(const char *const argv[], posix_spawn_file_actions_t *actions)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    default_signals(&attr);
    pid_t pid = -1;
    char *const *args = const_cast<char *const *>(argv);
    int rc = strchr(argv[0], '/') ? posix_spawn(&pid, argv[0], actions, &attr, args, environ)
                                  : posix_spawnp(&pid, argv[0], actions, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? (int)pid : -1;
}

} // namespace spawn_detail

using namespace spawn_detail;

int spawn_detached(const char *const argv[])
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int pid = spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int run_first_line(const char *const argv[], char *out, int size)
{
    out[0] = '\0';
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and error go to /dev/null and output to the pipe's write end, which the parent closes
    // right after spawning so that read sees end of file when the child exits.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int pid = spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    int used = 0;
    bool line_done = false;
    char chunk[256];
    ssize_t n;
    // Read to the end so that the child never blocks on a full pipe.
    while ((n = read(fds[0], chunk, sizeof chunk)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Bytes after the first newline or beyond size - 1 are read and dropped; with size 10 and
        // output "1234 5678\n", out becomes "1234 5678".
        for (ssize_t i = 0; i < n && !line_done; i++) {
            if (chunk[i] == '\n' || used >= size - 1)
                line_done = true;
            else
                out[used++] = chunk[i];
        }
    }
    out[used] = '\0';
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

int pidof_first(const char *name)
{
    const char *argv[] = {"pidof", name, nullptr};
    char line[10];
    if (run_first_line(argv, line, sizeof line) != 0)
        return 0;
    // strtol stops at the first space, so "812 77" gives 812, and an empty line gives 0.
    return (int)strtol(line, nullptr, 10);
}
