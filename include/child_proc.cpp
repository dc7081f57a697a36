/*
 * Starts outside programs through posix_spawn, resetting SIGPIPE and the signal mask in each
 * child. spawn_detached returns without waiting; run_first_line collects one line of output and
 * reaps the child; pidof_first builds on it.
 */
#include "child_proc.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Default signal handling in the child (the parent ignores SIGPIPE).
void default_signals(posix_spawnattr_t *attr)
{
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
    // A slash means a path that is run as given; otherwise posix_spawnp searches PATH.
    int rc = strchr(argv[0], '/') ? posix_spawn(&pid, argv[0], actions, &attr, args, environ)
                                  : posix_spawnp(&pid, argv[0], actions, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? (int)pid : -1;
}

} // namespace

int spawn_detached(const char *const argv[])
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closing every descriptor from 3 up keeps our sockets and pipes out of the child.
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
    // Only the pipe's write end becomes standard output; closing it in the parent right after the
    // spawn lets read see end of file when the child exits.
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
        // Past the first newline or size - 1 bytes, the rest is read and dropped, so the child
        // never blocks on a full pipe.
        for (ssize_t i = 0; i < n && !line_done; i++) {
            if (chunk[i] == '\n' || used >= size - 1)
                line_done = true;
            else
                out[used++] = chunk[i];
        }
    }
    out[used] = '\0';
    close(fds[0]);
    // Reaped even when nothing was read, so no zombie stays.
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
    // "812 77" gives 812; an empty line gives 0.
    return (int)strtol(line, nullptr, 10);
}
