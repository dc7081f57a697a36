/*
 * Drains each child's output pipe without blocking, cuts it into lines, masks secrets and writes
 * each line either to the program's log file behind a time stamp or to standard error behind the
 * program's name. tap_open flushes and closes any earlier pipe of the tap before opening a new
 * one, tap_pump_any polls every open tap and pumps those with events, and tap_pump closes the pipe
 * and log at end of file, on a read error or when told it is closing.
 */
#include "output_tap.h"

#include "file_util.h"
#include "secret_mask.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const size_t kLongestLine = 4096; // a longer line is passed on in pieces

// "2026-05-01 14:03:07.250 ": the local time to the millisecond.
std::string tap_time_stamp()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // strftime's length places the milliseconds right after the seconds; 250000000 ns gives ".250
    // ".
    snprintf(text + n, sizeof text - n, ".%03ld ", now.tv_nsec / 1000000);
    return text;
}

void tap_line(OutputTap *tap, std::string line)
{
    for (const std::string &secret : tap->secrets)
        line = mask_secret(line, secret, "***");
    line += '\n';
    // Only standard error needs the name, since a log file holds one program's lines.
    if (tap->log_fd < 0)
        line.insert(0, tap->tag);
    else
        line.insert(0, tap_time_stamp());
    write_whole(tap->log_fd >= 0 ? tap->log_fd : STDERR_FILENO, line.data(), line.size());
}

} // namespace

void tap_pump(OutputTap *tap, bool closing)
{
    if (tap->fd < 0)
        return;
    bool ended = false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(tap->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // EAGAIN only means the pipe is empty for now; zero (writer closed) or any other error
            // ends the tap.
            ended = n == 0 || errno != EAGAIN;
            break;
        }
        tap->pending.append(buf, size_t(n));
        size_t from = 0;
        for (;;) {
            size_t nl = tap->pending.find('\n', from);
            if (nl == std::string::npos) {
                // With 5000 bytes and no newline, 4096 go out as one line and the 904 left wait
                // for more.
                if (tap->pending.size() - from < kLongestLine)
                    break;
                nl = from + kLongestLine;
                tap_line(tap, tap->pending.substr(from, kLongestLine));
                from = nl;
                continue;
            }
            tap_line(tap, tap->pending.substr(from, nl - from));
            from = nl + 1;
        }
        // Drops what was passed on, keeping only the unended tail.
        tap->pending.erase(0, from);
    }
    if (!ended && !closing)
        return;
    if (!tap->pending.empty())
        tap_line(tap, tap->pending);
    tap->pending.clear();
    close(tap->fd);
    tap->fd = -1;
    if (tap->log_fd >= 0)
        close(tap->log_fd);
    tap->log_fd = -1;
}

bool tap_open(OutputTap *tap, const std::string &name, const std::string &log_dir,
              const std::vector<std::string> &secrets, int *write_end)
{
    // A tap used again first flushes its old pipe's last partial line and closes it.
    tap_pump(tap, true);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "supervisor: pipe: %s\n", strerror(errno));
        return false;
    }
    // Non-blocking, so tap_pump's loop stops at EAGAIN instead of waiting.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    tap->fd = fds[0];
    *write_end = fds[1];
    tap->tag = name + ": ";
    tap->secrets = secrets;
    tap->pending.clear();
    tap->log_fd = -1;
    if (!log_dir.empty()) {
        std::string log = log_dir + "/" + name + ".log";
        // O_APPEND: a copy-and-truncate rotation leaves no hole before the next line.
        tap->log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (tap->log_fd < 0 && !tap->log_failed)
            fprintf(stderr, "supervisor: %s: %s: its lines come here\n", log.c_str(), strerror(errno));
        tap->log_failed = tap->log_fd < 0;
    }
    return true;
}

bool log_dir_make(const std::string &dir, std::string *why)
{
    // Starting at 1 skips a leading slash, so "/var/log" makes "/var" then "/var/log"; an existing
    // part is accepted.
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = part + ": " + strerror(errno);
            return false;
        }
        if (slash == std::string::npos)
            break;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "not a directory";
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *why = strerror(errno);
        return false;
    }
    return true;
}

void tap_pump_any(const std::vector<OutputTap *> &taps, int ms)
{
    std::vector<pollfd> fds;
    std::vector<OutputTap *> open;
    for (OutputTap *tap : taps)
        if (tap->fd >= 0) {
            fds.push_back({tap->fd, POLLIN, 0});
            open.push_back(tap);
        }
    // On a timeout or poll error nothing is read; `open` keeps each tap at its index in `fds`.
    if (poll(fds.data(), fds.size(), ms) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); i++)
        if (fds[i].revents)
            tap_pump(open[i]);
}
