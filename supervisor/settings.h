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

// The plan follows the last file that could be read: its content decides,
// the file's times and size only say when to look sooner.
struct ConfigWatch {
    std::string path;
    std::unique_ptr<ConfigRecord> config;
    bool read_once = false;
    bool unreadable = false;
    size_t size = 0;
    uint64_t hash = 0;
    struct stat hint = {};
    int64_t next_read_ms = 0;
};

// Reads the configuration when its file looks changed, at least once a
// second, and at once with `now`. True when `config` was replaced. A file
// that cannot be read keeps the last record: a save unmounts /boot for a
// moment.
bool config_watch_check(ConfigWatch *w, bool now);
