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

// Who wrote the file that was taken: the daemon's save renames its
// temporary file <file>.tmp into place; anything else is someone else's.
enum FileWriter { WRITER_UNKNOWN, WRITER_DAEMON, WRITER_OTHER };

// The plan follows the last whole file: the file is taken once its writer
// has finished with it (closed after writing, or renamed into place, as
// inotify reports on its directory), when /boot is mounted again, and at
// the start, never while some process has it open for writing.
struct ConfigWatch {
    std::string path;
    std::unique_ptr<ConfigRecord> config; // of the last file taken
    std::string text;                     // that file's text
    bool have_text = false;
    FileWriter writer = WRITER_UNKNOWN; // of the last file taken
    bool read_once = false;
    bool unreadable = false;
    int error = 0; // why it could not be read
    // The watch: inotify on the file's directory, and the mount table, after
    // whose change the directory is watched again.
    int notify_fd = -1;
    int dir_wd = -1;
    int mounts_fd = -1;
    int64_t next_watch_ms = 0;
    bool look = true;                    // take the file at the next check
    FileWriter pending = WRITER_UNKNOWN; // of the writes seen since the last take
    uint32_t daemon_cookie = 0;          // of the daemon's temporary file moved away
    uint32_t away_cookie = 0;            // of the file moved away, to away_name
    std::string away_name;
    uint32_t back_cookie = 0;            // of the file moved back from away_name
};

// Follows the file's writers and takes the file when one has finished, or
// with `now` when no one writes it. True when `config` and `text` were
// replaced by a file of another content. A file that cannot be read keeps
// the last record: a save unmounts /boot for a moment.
bool config_watch_check(ConfigWatch *w, bool now);

// True while someone has the watched file open for writing.
bool config_being_written(const ConfigWatch &w);
