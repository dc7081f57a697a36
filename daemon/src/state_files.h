// The small state files that the status pass looks at ten times a second
// (numbers, flags by existence, device nodes), read again only when the
// kernel reports a change: one inotify watch per directory, and the mount
// table's change notice for everything a mount may hide or reveal. A pass in
// which nothing changed costs two system calls instead of one or three per
// file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

enum { STATE_FILES_MAX = 24, STATE_FILE_PATH_MAX = 96 };

struct StateFileEntry {
    char path[STATE_FILE_PATH_MAX];
    const char *name = nullptr; // inside path, after the last '/'
    int kind = 0;
    int wd = -1;                // -1: not watched (yet); read on every look
    bool stale = true;
    bool uncached = false;      // a symbolic link: its target's changes are not reported
    long number = 0;
    bool exists = false;
};

struct StateFiles {
    int inotify_fd = -1;
    int mountinfo_fd = -1;
    bool opened = false;
    uint64_t mount_generation = 0; // moves on every change of the mount table
    int count = 0;
    StateFileEntry entries[STATE_FILES_MAX];
};

// Takes the changes reported since the last call. Opens the notices on first
// use; without them every look reads its file, as before.
void state_files_refresh(StateFiles &files);

// Leading decimal number of a small file (up to 100 bytes read); 0 when it
// is missing or empty.
long state_file_number(StateFiles &files, const char *path);

// Whether `path` exists (a device node, a flag file).
bool state_file_exists(StateFiles &files, const char *path);

// True when `path` may have changed since the last call for it: something
// in its directory touched that name, or it is not watched. For a file this
// process writes, to skip rewriting what is still there.
bool state_file_touched(StateFiles &files, const char *path);

// Forgets what was read and watched, as a change of the mount table does;
// for callers that just changed a mount themselves.
void state_files_forget(StateFiles &files);

// What a file looked like just after this process wrote it; any later write,
// replacement or removal changes one of these.
struct FileMark {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {};
    timespec ctime = {};
    std::string text; // what was written
};

// Takes the mark of `path` after writing `text` to it; an invalid mark when
// the file cannot be looked at.
void file_mark_take(const char *path, const std::string &text, FileMark &mark);

// True when `path` still holds `text` as this process wrote it. `touched`
// false says that nothing has touched the file since (state_file_touched),
// which saves the look.
bool file_mark_holds(const char *path, const std::string &text, const FileMark &mark, bool touched = true);

// write_text_file for a file written with the same text again and again:
// writes only when the text differs from the last write or the file is no
// longer as this process left it. Returns write_text_file's result, 0 when
// the file is still in place.
int write_text_file_kept(const char *path, const char *text, FileMark &mark, bool touched = true);
