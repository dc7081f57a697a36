#include "state_files.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_util.h"

namespace {

enum { KIND_NUMBER = 1, KIND_EXISTS = 2, KIND_TOUCHED = 3 };

// Everything that makes a name in the directory mean another file, or the
// directory itself go away.
constexpr uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

void mark_all_stale(StateFiles &files)
{
    for (int i = 0; i < files.count; i++)
        files.entries[i].stale = true;
}

// Drops every watch with the descriptor: it starts afresh on the next look.
void drop_watch(StateFiles &files, int wd, bool remove)
{
    if (remove && files.inotify_fd >= 0)
        inotify_rm_watch(files.inotify_fd, wd);
    for (int i = 0; i < files.count; i++) {
        if (files.entries[i].wd == wd) {
            files.entries[i].wd = -1;
            files.entries[i].stale = true;
        }
    }
}

void take_event(StateFiles &files, const inotify_event &ev)
{
    if (ev.mask & IN_Q_OVERFLOW) {
        mark_all_stale(files);
        return;
    }
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        drop_watch(files, ev.wd, (ev.mask & IN_MOVE_SELF) != 0);
        return;
    }
    const char *name = ev.len ? ev.name : nullptr;
    for (int i = 0; i < files.count; i++) {
        StateFileEntry &e = files.entries[i];
        if (e.wd == ev.wd && (!name || strcmp(e.name, name) == 0))
            e.stale = true;
    }
}

// A new notice descriptor: nothing of the old one's watches is left.
void restart_notices(StateFiles &files)
{
    if (files.inotify_fd >= 0)
        close(files.inotify_fd);
    files.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (int i = 0; i < files.count; i++) {
        files.entries[i].wd = -1;
        files.entries[i].stale = true;
    }
}

StateFileEntry *entry_for(StateFiles &files, const char *path, int kind)
{
    for (int i = 0; i < files.count; i++) {
        StateFileEntry &e = files.entries[i];
        if (e.kind == kind && strcmp(e.path, path) == 0)
            return &e;
    }
    const char *slash = strrchr(path, '/');
    if (files.count == STATE_FILES_MAX || !slash || slash == path || strlen(path) >= STATE_FILE_PATH_MAX)
        return nullptr;
    StateFileEntry &e = files.entries[files.count++];
    snprintf(e.path, sizeof e.path, "%s", path);
    e.name = e.path + (slash - path) + 1;
    e.kind = kind;
    return &e;
}

// Watches the entry's directory before its file is read, so that a change
// after the read is reported. False when the entry must be read every time.
bool watch(StateFiles &files, StateFileEntry &e)
{
    if (e.uncached || files.inotify_fd < 0)
        return false;
    if (e.wd >= 0)
        return true;
    char dir[STATE_FILE_PATH_MAX];
    snprintf(dir, sizeof dir, "%.*s", int(e.name - 1 - e.path), e.path);
    e.wd = inotify_add_watch(files.inotify_fd, dir, watch_mask);
    // What was read before the watch may have changed since.
    e.stale = true;
    return e.wd >= 0;
}

long read_number(const char *path, bool *symlink)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        *symlink = true;
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return 0;
    char text[101];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return strtol(text, nullptr, 10);
}

bool look_exists(const char *path, bool *symlink)
{
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
        return true;
    if (errno != ENOENT && errno != ENOTDIR)
        *symlink = true; // a link, or a look we cannot vouch for: follow it every time
    return access(path, F_OK) == 0;
}

} // namespace

void state_files_refresh(StateFiles &files)
{
    if (!files.opened) {
        files.opened = true;
        files.mountinfo_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        restart_notices(files);
        return;
    }
    if (files.mountinfo_fd < 0) {
        mark_all_stale(files); // mounts cannot be followed: nothing is kept
        files.mount_generation++;
    }
    // One look at both: in a pass where nothing changed this is the only call.
    pollfd p[2] = {{files.mountinfo_fd, POLLPRI, 0}, {files.inotify_fd, POLLIN, 0}};
    if (poll(p, 2, 0) <= 0)
        return;
    if (p[0].revents & (POLLERR | POLLPRI)) {
        state_files_forget(files);
        return;
    }
    if (!(p[1].revents & POLLIN))
        return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(files.inotify_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const inotify_event &ev = *reinterpret_cast<const inotify_event *>(buf + at);
            take_event(files, ev);
            at += ssize_t(sizeof(inotify_event) + ev.len);
        }
        if (size_t(n) < sizeof buf - sizeof(inotify_event) - NAME_MAX - 1)
            break; // drained: no need for the read that says so
    }
}

void state_files_forget(StateFiles &files)
{
    files.mount_generation++;
    restart_notices(files);
}

// The entry for `path`, read again when it may have changed; nullptr when
// the table is full.
static StateFileEntry *looked_at(StateFiles &files, const char *path, int kind)
{
    StateFileEntry *e = entry_for(files, path, kind);
    if (!e)
        return nullptr;
    bool watched = watch(files, *e);
    if (e->stale || !watched) {
        e->stale = false;
        if (kind == KIND_NUMBER)
            e->number = read_number(path, &e->uncached);
        else
            e->exists = look_exists(path, &e->uncached);
    }
    return e;
}

long state_file_number(StateFiles &files, const char *path)
{
    bool ignored;
    StateFileEntry *e = looked_at(files, path, KIND_NUMBER);
    return e ? e->number : read_number(path, &ignored);
}

bool state_file_exists(StateFiles &files, const char *path)
{
    bool ignored;
    StateFileEntry *e = looked_at(files, path, KIND_EXISTS);
    return e ? e->exists : look_exists(path, &ignored);
}

bool state_file_touched(StateFiles &files, const char *path)
{
    StateFileEntry *e = entry_for(files, path, KIND_TOUCHED);
    if (!e || !watch(files, *e))
        return true;
    bool touched = e->stale;
    e->stale = false;
    return touched;
}

static bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void file_mark_take(const char *path, const std::string &text, FileMark &mark)
{
    struct stat st;
    mark.valid = stat(path, &st) == 0;
    if (!mark.valid)
        return;
    mark.dev = st.st_dev;
    mark.ino = st.st_ino;
    mark.size = st.st_size;
    mark.mtime = st.st_mtim;
    mark.ctime = st.st_ctim;
    mark.text = text;
}

bool file_mark_holds(const char *path, const std::string &text, const FileMark &mark, bool touched)
{
    if (!mark.valid || mark.text != text)
        return false;
    if (!touched)
        return true;
    struct stat st;
    return stat(path, &st) == 0 && st.st_dev == mark.dev && st.st_ino == mark.ino && st.st_size == mark.size &&
           same_time(st.st_mtim, mark.mtime) && same_time(st.st_ctim, mark.ctime);
}

int write_text_file_kept(const char *path, const char *text, FileMark &mark, bool touched)
{
    if (file_mark_holds(path, text, mark, touched))
        return 0;
    mark.valid = false;
    int rc = write_text_file(path, text);
    if (rc == 0)
        file_mark_take(path, text, mark);
    return rc;
}
