// The configuration file as the supervisor reads it: the daemon's key rules,
// and a watch that follows the file's content while the box runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

struct ConfigRecord;

std::unique_ptr<ConfigRecord> zero_config();

// Reads the configuration text with the daemon's key rules. Each value of a
// setting the plan reads that the supervisor cannot use as written (a word
// for a number, an unknown camera interface, no app_type) is said in one
// line of `notes`: the key, the value and what is done instead.
std::unique_ptr<ConfigRecord> parse_config(const std::string &path, const std::string &text,
                                           std::vector<std::string> *notes);

// Reads the configuration once, for --once: a file that cannot be read
// gives the zero record.
std::unique_ptr<ConfigRecord> read_config(const std::string &path);

// The plan follows the last whole file: the file is taken once its writer
// has finished with it (closed after writing, or renamed into place, as
// inotify reports on its directory), when /boot is mounted again, after
// each save of the daemon's, and at the start, never while some process has
// it open for writing. Who wrote it is not inferred here: the daemon says
// what it runs on (DaemonWord).
struct ConfigWatch {
    std::string path;
    std::unique_ptr<ConfigRecord> config; // of the last file taken
    std::string text;                     // that file's text
    std::string key;                      // config_text_key of its copy text
    bool have_text = false;
    bool read_once = false;
    bool unreadable = false;
    int error = 0; // why it could not be read
    // The watch: inotify on the file's directory, and the mount table, after
    // whose change the directory is watched again.
    int notify_fd = -1;
    int dir_wd = -1;
    int mounts_fd = -1;
    int64_t next_watch_ms = 0;
    bool look = true; // take the file at the next check
};

// Follows the file's writers and takes the file when one has finished, or
// with `now` when no one writes it. True when `config` and `text` were
// replaced by a file of another content. A file that cannot be read keeps
// the last record: a save unmounts /boot for a moment.
bool config_watch_check(ConfigWatch *w, bool now);

// True while someone has the watched file open for writing.
bool config_being_written(const ConfigWatch &w);

// The processes that have the file open for writing, as "name (pid N)"
// joined by ", "; empty where none can be told.
std::string config_writers(const std::string &path);

// What the daemon says on the pipe the supervisor gives it at each start
// (its write end in ORVANTA_SAVE_FD): "loaded <key>" or "loaded none" once
// it has loaded its settings, "saved <key>" after each save that wrote the
// file. Through each save it holds a lock on the pipe, from the write of its
// copy till /boot is mounted again.
struct DaemonWord {
    int fd = -1;          // read end
    std::string partial;  // a line not yet whole
    bool told = false;    // the daemon said what it loaded
    std::string runs_on;  // the key it runs on; "none" for no file
    bool locked = false;  // by the supervisor, so that no save begins
};

// A new pipe for the daemon's next start: the write end for the child in
// `*child_fd` (close-on-exec in the supervisor). False when no pipe can be
// made.
bool daemon_word_open(DaemonWord *w, int *child_fd);

// Reads what the daemon said. True when it reported a save.
bool daemon_word_read(DaemonWord *w);

// Takes the daemon's save lock without waiting: false while a save is under
// way. While the supervisor holds it, the daemon's next save waits.
bool daemon_word_lock(DaemonWord *w);
void daemon_word_unlock(DaemonWord *w);

// True while the daemon holds its save lock.
bool daemon_word_saving(DaemonWord *w);

// After the daemon's end: what is left is read and the pipe closed.
void daemon_word_close(DaemonWord *w);
