/*
 * Small POSIX file helpers: reading the board model and access-point interface, writing or
 * replacing text files, reading a whole file, and testing whether another process is writing a
 * file. replace_file writes a sibling ".tmp", syncs it, renames it over the target and syncs the
 * directory. replace_boot_file runs that between mount commands issued through run_program. Every
 * descriptor is opened with O_CLOEXEC, so none is inherited by programs the process starts.
 */
#include "file_util.h"

#include "child_pipes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

void read_board_model(char (&out)[101])
{
    memset(out, 0, sizeof out);
    int fd = open("/sys/firmware/devicetree/base/model", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Reads at most 100 bytes, so out[100] keeps the zero from the memset and the text stays
    // terminated.
    ssize_t n = read(fd, out, 100);
    if (n < 0)
        out[0] = 0;
    close(fd);
}

bool file_open_for_writing(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EWOULDBLOCK; // another holds a write lease: it writes
    // A writer that opens the file while the lease is held breaks it with a
    // signal to this process: one that is ignored unless handled, not SIGIO.
    fcntl(fd, F_SETSIG, SIGURG);
    bool writing = false;
    // A read lease is refused with EAGAIN while any descriptor has the file open for writing; a
    // granted lease is dropped at once, and other errors leave the result false.
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        fcntl(fd, F_SETLEASE, F_UNLCK);
    else
        writing = errno == EAGAIN;
    close(fd);
    return writing;
}

bool write_whole(int fd, const char *text, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        // EINTR retries the same write; a return of 0 counts as failure, so the loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

int write_text_file(const char *path, const char *text, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    bool ok = write_whole(fd, text, strlen(text));
    close(fd);
    return ok ? 0 : -1;
}

int replace_file(const char *path, const std::string &text, mode_t mode)
{
    // Example: "/boot/cfg.txt" gives "/boot/cfg.txt.tmp" and dir "/boot"; "cfg.txt" gives dir ".",
    // and "/x" gives "/".
    std::string temp = std::string(path) + ".tmp";
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);

    // A leftover temp file is removed first, because the O_EXCL open below refuses an existing
    // one.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT)
        return -1; // a directory in its place, say
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    bool ok = write_whole(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(temp.c_str(), path) != 0) {
        // errno is saved so that the cleanup unlink cannot replace the reason the caller sees.
        int err = errno;
        unlink(temp.c_str());
        errno = err;
        return -1;
    }
    // Syncing the directory makes the rename durable; a failure here is ignored, since the new
    // file is already in place.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

bool read_whole_file(const char *path, std::string *out)
{
    out->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        out->append(buf, size_t(n));
    }
    close(fd);
    return true;
}

int replace_boot_file(const char *path, const std::string &text, mode_t mode)
{
    const char *const remount[] = {"mount", "-o", "rw,remount", "/boot", nullptr};
    const char *const unmount[] = {"umount", "/boot", nullptr};
    const char *const mount[] = {"mount", "/boot", nullptr};
    run_program(remount);
    int rc = replace_file(path, text, mode);
    run_program(unmount);
    run_program(mount);
    return rc;
}

void report_board(char *model_out, size_t size)
{
    char model[101];
    read_board_model(model);
    fprintf(stderr, "Board model: %s\n", model);
    fprintf(stderr, "Board supported\n");
    write_text_file("/run/orvanta/board_supported", "1");
    if (model_out && size > 0)
        snprintf(model_out, size, "%s", model);
}

void read_ap_iface(const char *path, char (&out)[11])
{
    memset(out, 0, sizeof out);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, out, 10);
    close(fd);
    if (n < 0)
        n = 0;
    out[n] = 0;
    for (ssize_t i = 0; i < n; i++)
        if (out[i] == '\r' || out[i] == '\n')
            out[i] = ' ';
}
