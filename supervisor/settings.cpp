/*
 * Reads the configuration text into a ConfigRecord with the ini parser and the daemon's
 * config_key_handler, and writes notes for values the plan cannot use as written. While the box
 * runs, ConfigWatch follows the file. keep_watching arms an inotify watch on the file's directory
 * and arms it again after the mount table changes. read_events turns directory events into the
 * `look` flag, and config_watch_check then reads the whole file. It skips the file while a writer
 * has it open and keeps the last record when the file cannot be read. DaemonWord holds the read
 * end of a pipe whose write end the daemon inherits: its lines carry the key it loaded or saved,
 * and flock on that pipe serves as the save lock. config_writers searches /proc for processes that
 * have the file open for writing.
 */
#include "settings.h"

#include "config.h"
#include "file_util.h"
#include "ini_reader.h"
#include "mono_clock.h"
#include "proc_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// The number settings the plan reads; a value that is not a whole number is
// read as the daemon reads it, from its leading digits (0 without any).
const char *const kNumberKeys[] = {
    "app_type", "rtsp_server_enabled", "stream_rtmp_enabled", "stream2_rtmp_enabled",
    "stream_srt_enabled", "transcoding_enabled", "audio_enabled",
};

// The ini callback's user data: the record being filled, where notes go, and whether app_type was
// seen at all.
struct ParsedConfig {
    ConfigRecord *record;
    std::vector<std::string> *notes;
    bool has_app_type = false;
};

// A value strtol reads whole (at least one digit and nothing after it) gives no note. Otherwise
// the note says what was read: "audio_enabled=yes" gives "read as 0 (off)", and "app_type=259a"
// gives "read as 259, application type 3", since 259 & 0xff is 3.
void note_number(ParsedConfig *parsed, const char *name, const char *value)
{
    char *end = nullptr;
    long number = strtol(value, &end, 10);
    if (end != value && *end == '\0')
        return;
    std::string instead = "read as " + std::to_string(number);
    if (strcmp(name, "app_type") == 0)
        instead += ", application type " + std::to_string(number & 0xff);
    else
        instead += number != 0 ? " (on)" : " (off)";
    parsed->notes->push_back(std::string(name) + "=" + value + " is not a number: " + instead);
}

// The daemon's own key rules, and a look at the values the plan reads. The
// restream receivers are left alone: the supervisor needs no addresses, and
// their names would be looked up.
int supervisor_key_handler(void *user, const char *section, const char *name, const char *value)
{
    // Only keys outside any section are checked, and before the daemon's handler stores them, so
    // the notes follow file order.
    ParsedConfig *parsed = static_cast<ParsedConfig *>(user);
    if (section[0] == '\0') {
        if (strcmp(name, "app_type") == 0)
            parsed->has_app_type = true;
        for (const char *key : kNumberKeys)
            if (strcmp(name, key) == 0)
                note_number(parsed, name, value);
        // Returning 1 tells the ini parser the line was handled, so skipping the key counts as no
        // parse error.
        if (strcmp(name, "stream_udp_clients") == 0)
            return 1;
    }
    // The daemon handler's result is passed back unchanged, so the parser sees the daemon's
    // verdict.
    int stored = config_key_handler(parsed->record, section, name, value);
    // The interface as stored, its quotes removed.
    if (section[0] == '\0' && strcmp(name, "camera_iface") == 0) {
        const ConfigRecord &r = *parsed->record;
        std::string selector(r.camera_iface, strnlen(r.camera_iface, sizeof r.camera_iface));
        // An empty selector is accepted, since it leaves out --iface on purpose. Only a non-empty
        // one that resolves to nothing is noted, the same test client() makes in the plan.
        if (!selector.empty() && resolve_iface_alias(selector.c_str())[0] == '\0')
            parsed->notes->push_back(std::string("camera_iface=") + value +
                                     " is not int, ext or empty: the camera client gets no --iface");
    }
    return stored;
}

} // namespace

// memset after value-initialisation zeroes every byte, char arrays included. Such a record reads
// as application type 0 with every switch off.
std::unique_ptr<ConfigRecord> zero_config()
{
    std::unique_ptr<ConfigRecord> record(new ConfigRecord());
    memset(record.get(), 0, sizeof *record);
    return record;
}

std::unique_ptr<ConfigRecord> parse_config(const std::string &path, const std::string &text,
                                           std::vector<std::string> *notes)
{
    std::unique_ptr<ConfigRecord> record = zero_config();
    ParsedConfig parsed;
    parsed.record = record.get();
    parsed.notes = notes;
    // Empty text is not parsed: the record stays zero, and the missing-app_type note below still
    // follows.
    if (!text.empty()) {
        // fmemopen reads the string in place; mode "r" never writes through the const_cast
        // pointer. When it fails, the record stays zero.
        FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        if (in) {
            ini_parse_file(in, supervisor_key_handler, &parsed);
            fclose(in);
        }
    }
    if (!parsed.has_app_type)
        notes->push_back(path + " has no app_type: application type 0");
    return record;
}

namespace {

// Prints each note as one "supervisor:" line on standard error and returns the record.
std::unique_ptr<ConfigRecord> parse_logged(const std::string &path, const std::string &text)
{
    std::vector<std::string> notes;
    std::unique_ptr<ConfigRecord> record = parse_config(path, text, &notes);
    for (const std::string &note : notes)
        fprintf(stderr, "supervisor: %s\n", log_text(note.c_str()).c_str());
    return record;
}

} // namespace

// Unlike config_watch_check, it keeps no state: an unreadable file simply gives the zero record.
std::unique_ptr<ConfigRecord> read_config(const std::string &path)
{
    std::string text;
    if (!read_whole_file(path.c_str(), &text)) {
        fprintf(stderr, "supervisor: no %s: application type 0, every setting zero\n", path.c_str());
        return zero_config();
    }
    return parse_logged(path, text);
}

namespace {

// "a.ini" gives ".", "/a.ini" gives "/", and "/boot/a.ini" gives "/boot".
std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A change of the mount table (a /boot mounted late, a save's umount and
// mount) is marked on the open mount table till it is read again.
bool mounts_changed(ConfigWatch *w)
{
    // The mount table is opened on first use and kept open; a failed open is tried again at the
    // next call.
    if (w->mounts_fd < 0)
        w->mounts_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (w->mounts_fd < 0)
        return false;
    // A zero timeout makes this a check only; on mountinfo, POLLPRI or POLLERR marks a change of
    // the mount table.
    pollfd p = {w->mounts_fd, POLLPRI, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLPRI | POLLERR)))
        return false;
    char buf[4096];
    // Rewinding and reading to the end clears the mark, so the next poll reports only a newer
    // change.
    lseek(w->mounts_fd, 0, SEEK_SET);
    while (read(w->mounts_fd, buf, sizeof buf) > 0) {
    }
    return true;
}

// The file's directory is watched, not the file: saves rename a new file
// into place, and a mount may show another directory at the same path.
void keep_watching(ConfigWatch *w, int64_t now_ms)
{
    // Without inotify, `look` is set once a second, so the file is read on a timer instead. The
    // message is printed only on the first try, while next_watch_ms is still 0.
    if (w->notify_fd < 0) {
        w->notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (w->notify_fd < 0) {
            if (w->next_watch_ms == 0)
                fprintf(stderr, "supervisor: cannot follow %s: %s; looking at it every second\n",
                        w->path.c_str(), strerror(errno));
            if (now_ms >= w->next_watch_ms) {
                w->next_watch_ms = now_ms + 1000;
                w->look = true;
            }
            return;
        }
    }
    bool remounted = mounts_changed(w);
    // The directory is watched again only after a mount change, or when no watch is armed and its
    // retry time has come.
    if (!remounted && (w->dir_wd >= 0 || now_ms < w->next_watch_ms))
        return;
    const uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
    // Adding a watch for a directory already watched returns its existing descriptor. A different
    // directory at the same path, after a mount, gets a new one, and the old watch is removed
    // below.
    int wd = inotify_add_watch(w->notify_fd, dir_of(w->path).c_str(), events);
    if (wd < 0) {
        w->next_watch_ms = now_ms + 1000; // no directory yet
        return;
    }
    if (w->dir_wd >= 0 && w->dir_wd != wd)
        inotify_rm_watch(w->notify_fd, w->dir_wd);
    w->dir_wd = wd;
    w->look = true; // the directory may show another file now
}

void read_events(ConfigWatch *w)
{
    const std::string base = base_of(w->path);
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    // The descriptor is non-blocking, so the loop drains all queued events and stops when read
    // returns -1 or 0.
    while (w->notify_fd >= 0 && (n = read(w->notify_fd, buf, sizeof buf)) > 0) {
        for (char *at = buf; at < buf + n;) {
            const inotify_event *ev = reinterpret_cast<const inotify_event *>(at);
            // Each record is the fixed header followed by `len` name bytes, padding included.
            at += sizeof(inotify_event) + ev->len;
            // An overflow means events were lost, so the file is read anyway.
            if (ev->mask & IN_Q_OVERFLOW) {
                w->look = true;
                continue;
            }
            // Events still queued from a watch that was replaced are ignored.
            if (ev->wd != w->dir_wd)
                continue;
            if (ev->mask & IN_IGNORED) { // unmounted or removed: watched again once it is back
                w->dir_wd = -1;
                w->look = true;
                continue;
            }
            // Events with no name concern the directory itself; only the watched file's name sets
            // `look`.
            if (ev->len && base == ev->name)
                w->look = true;
        }
    }
}

} // namespace

bool config_being_written(const ConfigWatch &w)
{
    return file_open_for_writing(w.path.c_str());
}

bool config_watch_check(ConfigWatch *w, bool now)
{
    // The watch is armed and its events drained before `look` is tested, so that this check
    // already sees a change that has just happened.
    int64_t now_ms = monotonic_ms();
    keep_watching(w, now_ms);
    read_events(w);
    if (!w->look && !now)
        return false;
    // Clearing `look` before the writer test keeps a file that is held open from being read at
    // every check. Its IN_CLOSE_WRITE sets `look` again.
    w->look = false;
    if (config_being_written(*w))
        return false; // taken when its writer closes it
    const char *path = w->path.c_str();
    std::string text;
    if (!read_whole_file(path, &text)) {
        int err = errno;
        w->error = err;
        bool replaced = false;
        // The first failure gives the zero record and returns true, so the caller still gets a
        // plan. Later failures keep the last record, and the unreadable flag logs them once per
        // stretch.
        if (!w->read_once) {
            if (err == ENOENT)
                fprintf(stderr, "supervisor: no %s: application type 0, every setting zero\n", path);
            else
                fprintf(stderr, "supervisor: cannot read %s (%s): application type 0, every setting zero\n", path,
                        strerror(err));
            w->config = zero_config();
            replaced = true;
        } else if (!w->unreadable) {
            fprintf(stderr, "supervisor: cannot read %s (%s), keeping the last configuration\n", path,
                    strerror(err));
        }
        w->read_once = true;
        w->unreadable = true;
        return replaced;
    }
    if (w->unreadable && w->config)
        fprintf(stderr, "supervisor: %s is back\n", path);
    w->unreadable = false;
    w->read_once = true;
    // A save with the same text returns false and keeps the current record.
    if (w->have_text && text == w->text)
        return false;
    w->text = text;
    w->key = config_text_key(config_copy_text(text));
    w->have_text = true;
    w->config = parse_logged(w->path, text);
    return true;
}

// Matches the file by device and inode against every descriptor of every process, so a descriptor
// counts even when it was opened through another path.
std::string config_writers(const std::string &path)
{
    struct stat file;
    if (stat(path.c_str(), &file) != 0)
        return "";
    std::string found;
    DIR *proc = opendir("/proc");
    if (!proc)
        return "";
    while (dirent *p = readdir(proc)) {
        // Skips /proc entries that are not process ids, such as "self" and the dot entries.
        if (p->d_name[0] < '1' || p->d_name[0] > '9')
            continue;
        std::string dir = std::string("/proc/") + p->d_name;
        DIR *fds = opendir((dir + "/fd").c_str());
        if (!fds)
            continue;
        bool writes = false;
        while (dirent *f = readdir(fds)) {
            struct stat st;
            if (f->d_name[0] == '.' || stat((dir + "/fd/" + f->d_name).c_str(), &st) != 0 ||
                st.st_dev != file.st_dev || st.st_ino != file.st_ino)
                continue;
            std::string info;
            unsigned flags = 0;
            if (read_whole_file((dir + "/fdinfo/" + f->d_name).c_str(), &info)) {
                size_t at = info.find("flags:");
                if (at != std::string::npos)
                    flags = unsigned(strtoul(info.c_str() + at + 6, nullptr, 8));
            }
            // When fdinfo cannot be read, flags stay 0, which is O_RDONLY, so that descriptor does
            // not count as a writer.
            writes = writes || (flags & O_ACCMODE) != O_RDONLY;
        }
        closedir(fds);
        if (!writes)
            continue;
        std::string name;
        read_whole_file((dir + "/comm").c_str(), &name);
        // comm ends in a newline, which is stripped before the name is joined.
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        found += (found.empty() ? "" : ", ") + name + " (pid " + p->d_name + ")";
    }
    closedir(proc);
    return found;
}

bool daemon_word_open(DaemonWord *w, int *child_fd)
{
    // Closes any earlier pipe first. Both ends are close-on-exec, so only a child that clears the
    // flag on its end keeps it after exec.
    daemon_word_close(w);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // Only the read end is non-blocking, so daemon_word_read drains the pipe without waiting.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    w->fd = fds[0];
    *child_fd = fds[1];
    return true;
}

bool daemon_word_read(DaemonWord *w)
{
    bool saved = false;
    char buf[512];
    ssize_t n;
    // Reads until the pipe is empty. A line without its newline stays in `partial` until its end
    // comes.
    while (w->fd >= 0 && (n = read(w->fd, buf, sizeof buf)) > 0) {
        w->partial.append(buf, size_t(n));
        size_t end;
        while ((end = w->partial.find('\n')) != std::string::npos) {
            std::string line = w->partial.substr(0, end);
            w->partial.erase(0, end + 1);
            // "loaded " sets told and runs_on; "saved " sets runs_on and makes the result true.
            // Any other line is dropped.
            if (line.compare(0, 7, "loaded ") == 0) {
                w->told = true;
                w->runs_on = line.substr(7);
            } else if (line.compare(0, 6, "saved ") == 0) {
                w->runs_on = line.substr(6);
                saved = true;
            }
        }
    }
    return saved;
}

bool daemon_word_lock(DaemonWord *w)
{
    // With no pipe there is no daemon lock to contend with, so the lock counts as taken.
    if (w->fd < 0)
        return true;
    // flock applies to the pipe as a whole, so this lock and the daemon's lock on its own end
    // exclude each other.
    w->locked = flock(w->fd, LOCK_EX | LOCK_NB) == 0;
    return w->locked;
}

void daemon_word_unlock(DaemonWord *w)
{
    if (w->fd >= 0 && w->locked)
        flock(w->fd, LOCK_UN);
    w->locked = false;
}

bool daemon_word_saving(DaemonWord *w)
{
    // While the supervisor holds the lock, no save can be under way, so there is no need to probe.
    if (w->fd < 0 || w->locked)
        return false;
    // Probes by taking the lock and letting it go at once: if the lock cannot be taken, the daemon
    // has it.
    bool free = daemon_word_lock(w);
    daemon_word_unlock(w);
    return !free;
}

void daemon_word_close(DaemonWord *w)
{
    // Drains the pipe and drops the lock before closing; afterwards every field is back to its
    // default, with fd -1 and runs_on empty.
    daemon_word_read(w);
    daemon_word_unlock(w);
    if (w->fd >= 0)
        close(w->fd);
    *w = DaemonWord();
}
