/*
 * Starts, watches and stops the supervised programs, each a Unit built from a ProgramSpec.
 * start_unit forks the program into its own process group, with its output going to the write end
 * tap_open gives. When the spec has a consumer, it forks that into the same group, reading the
 * program's standard output. unit_ended and stop_units kill the whole group and pump the taps one
 * last time. For an ended unit, a restart is scheduled with a delay that doubles for each run that
 * ended during start-up. The taps are pumped from the caller's loop through pump_outputs, and by
 * stop_units while it waits.
 */
#include "units.h"

#include "mono_clock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A run shorter than this ended in its start-up and counts as a failed start:
// a camera client's 1-s wait and its first connection attempt (at most 3 s)
// end within it.
const int64_t kShortRunMs = 5000;
// Restart delays: see restart_delay_ms for how these grow.
const int64_t kRestartMs = 500;      // delay after a run that lasted
const int64_t kMaxRestartMs = 5000;  // ceiling while a program keeps failing
const int kStreakToReport = 5;
const int64_t kStopGraceMs = 3000;   // SIGTERM, then SIGKILL

// The pointers point into `args`, so they stay valid only while `args` lives unchanged; the final
// null ends the array for exec.
std::vector<char *> argv_of(const std::vector<std::string> &args)
{
    std::vector<char *> v;
    for (const std::string &a : args)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// In the child: its own group (or the leader's), default signals, and the
// output pipe on standard error (and standard output, unless `out_too` is
// false).
void child_setup(pid_t group, int out_fd, bool out_too)
{
    // A group of 0 makes the child the leader of a new group named by its own pid; the consumer
    // passes the program's pid to join that group.
    setpgid(0, group);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals carry over through exec, so both are reset to their
    // defaults here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (out_fd >= 0) {
        dup2(out_fd, STDERR_FILENO);
        if (out_too)
            dup2(out_fd, STDOUT_FILENO);
    }
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

std::string exit_text(int status)
{
    char text[64];
    if (WIFSIGNALED(status))
        snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
    else
        snprintf(text, sizeof text, "exit code %d", WEXITSTATUS(status));
    return text;
}

} // namespace

std::string program_path(const std::string &root, const ProgramSpec &s)
{
    return s.exe.empty() ? root + "/" + s.dir + "/" + s.name : s.exe;
}

bool start_unit(Unit *u, const std::string &root, const std::string &log_dir)
{
    const ProgramSpec &s = u->spec;
    std::string dir = root + "/" + s.dir;
    std::string path = program_path(root, s);
    if (access(path.c_str(), X_OK) != 0) {
        fprintf(stderr, "supervisor: %s is not installed\n", path.c_str());
        return false;
    }
    int out_w = -1, consumer_out_w = -1;
    int pipefd[2] = {-1, -1};
    std::vector<std::string> secrets = secret_values(s);
    bool ready = tap_open(&u->out, s.name, log_dir, secrets, &out_w);
    if (ready && !s.consumer.empty()) {
        ready = tap_open(&u->consumer_out, s.consumer[0], log_dir, secrets, &consumer_out_w);
        if (ready && pipe2(pipefd, O_CLOEXEC) != 0) {
            fprintf(stderr, "supervisor: pipe: %s\n", strerror(errno));
            ready = false;
        }
    }
    pid_t pid = -1;
    if (ready) {
        std::vector<char *> argv = argv_of(s.args);
        pid = fork();
        if (pid == 0) {
            // With a consumer, standard output goes to the pipe instead, so only standard error
            // goes to the tap.
            child_setup(0, out_w, pipefd[1] < 0);
            if (pipefd[1] >= 0)
                dup2(pipefd[1], STDOUT_FILENO);
            if (u->pass_fd >= 0) {
                // Clears close-on-exec so the descriptor survives exec, and puts its number in the
                // named environment variable.
                fcntl(u->pass_fd, F_SETFD, 0);
                setenv(u->pass_fd_variable.c_str(), std::to_string(u->pass_fd).c_str(), 1);
            }
            // A failed chdir ends the child with 127, as a failed exec does, and the parent then
            // sees a short run.
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        if (pid < 0)
            fprintf(stderr, "supervisor: fork: %s\n", strerror(errno));
    }
    if (pid > 0) {
        // The parent sets the group as well, so the group exists whichever process runs first,
        // before anything signals it.
        setpgid(pid, pid);
        u->pid = pid;
        u->consumer_pid = -1;
        if (!s.consumer.empty()) {
            std::vector<char *> cargv = argv_of(s.consumer);
            pid_t cpid = fork();
            if (cpid == 0) {
                // The consumer joins the program's group, so one kill of the group ends both; its
                // standard input is the pipe's read end, and execvp looks it up on PATH.
                child_setup(pid, consumer_out_w, true);
                dup2(pipefd[0], STDIN_FILENO);
                execvp(cargv[0], cargv.data());
                _exit(127);
            }
            if (cpid > 0) {
                setpgid(cpid, pid);
                u->consumer_pid = cpid;
            }
        }
        u->started_ms = monotonic_ms();
        fprintf(stderr, "supervisor: started %s (pid %d) in %s: %s\n", s.name.c_str(), pid,
                s.dir.c_str(), describe_command(s).c_str());
    } else {
        // When nothing started, the taps opened above are pumped with true, as after a unit's end.
        tap_pump(&u->out, true);
        tap_pump(&u->consumer_out, true);
    }
    // The parent closes its copies in every case: the consumer then reads end-of-file once the
    // program's end of the pipe closes.
    close_fd(&pipefd[0]);
    close_fd(&pipefd[1]);
    close_fd(&out_w);
    close_fd(&consumer_out_w);
    return pid > 0;
}

// 0 or 1 failures give 500 ms, 2 give 1000, 3 give 2000 and 4 give 4000. At 5, the doubling
// reaches 8000, which is held to 5000.
int64_t restart_delay_ms(int failures)
{
    int64_t delay = kRestartMs;
    for (int i = 1; i < failures && delay < kMaxRestartMs; i++)
        delay *= 2;
    return delay < kMaxRestartMs ? delay : kMaxRestartMs;
}

void schedule_restart(Unit *u)
{
    int64_t now = monotonic_ms();
    // A run of 5000 ms or more ends the streak, and allows a later streak to be reported again.
    if (now - u->started_ms < kShortRunMs) {
        u->short_runs++;
    } else {
        u->short_runs = 0;
        u->reported_streak = false;
    }
    u->restart_at_ms = now + restart_delay_ms(u->short_runs);
}

void unit_ended(Unit *u, int status)
{
    int64_t ran = monotonic_ms() - u->started_ms;
    fprintf(stderr, "supervisor: %s (pid %d) ended after %lld ms: %s\n", u->spec.name.c_str(), u->pid,
            static_cast<long long>(ran), exit_text(status).c_str());
    // Kills the whole group, so the consumer and any child the program left behind end with it.
    kill(-u->pid, SIGKILL);
    u->pid = -1;
    u->consumer_pid = -1;
    tap_pump(&u->out, true);
    tap_pump(&u->consumer_out, true);
    schedule_restart(u);
    // Reported once per streak, at the fifth short run; from then on, the delay is already at its
    // ceiling.
    if (u->short_runs >= kStreakToReport && !u->reported_streak) {
        fprintf(stderr, "supervisor: %s keeps ending at start (%d times), restarting every %lld ms\n",
                u->spec.name.c_str(), u->short_runs, static_cast<long long>(kMaxRestartMs));
        u->reported_streak = true;
    }
}

void stop_group(pid_t pid, int sig)
{
    if (pid > 0)
        kill(-pid, sig);
}

// Sends SIGTERM to every group, then polls every 20 ms and sends SIGKILL to the groups still
// running once 3 s have passed.
void stop_units(std::vector<Unit *> units, std::map<std::string, Unit> &all)
{
    for (Unit *u : units)
        stop_group(u->pid, SIGTERM);
    int64_t deadline = monotonic_ms() + kStopGraceMs;
    for (;;) {
        bool any = false;
        for (Unit *u : units) {
            if (u->pid <= 0)
                continue;
            int status;
            pid_t r = waitpid(u->pid, &status, WNOHANG);
            // ECHILD means the process was already reaped elsewhere; it is treated as gone.
            if (r == u->pid || (r < 0 && errno == ECHILD)) {
                fprintf(stderr, "supervisor: %s (pid %d) stopped: %s\n", u->spec.name.c_str(), u->pid,
                        r == u->pid ? exit_text(status).c_str() : "gone");
                kill(-u->pid, SIGKILL);
                u->pid = -1;
                u->consumer_pid = -1;
                tap_pump(&u->out, true);
                tap_pump(&u->consumer_out, true);
            } else {
                any = true;
            }
        }
        if (!any)
            break;
        if (monotonic_ms() >= deadline) {
            // After the deadline, SIGKILL is sent again on each round; stop_group skips units
            // already stopped, whose pid is -1.
            for (Unit *u : units)
                stop_group(u->pid, SIGKILL);
        }
        usleep(20000);
        // Every unit's output is pumped, not only that of the stopping ones, so the other programs
        // keep writing while this waits.
        for (auto &kv : all) {
            tap_pump(&kv.second.out);
            tap_pump(&kv.second.consumer_out);
        }
    }
}

void pump_outputs(std::map<std::string, Unit> &units, int ms)
{
    // Both taps of every unit go to one tap_pump_any call with `ms`.
    std::vector<OutputTap *> taps;
    for (auto &kv : units) {
        taps.push_back(&kv.second.out);
        taps.push_back(&kv.second.consumer_out);
    }
    tap_pump_any(taps, ms);
}
