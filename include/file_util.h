// One-line state files under /run/orvanta and similar small file helpers.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

// Creates or truncates `path` and writes `text` as it is (no newline added).
// A new file gets `mode`. Returns -1 when the file cannot be opened or
// written, else 0.
int write_text_file(const char *path, const char *text, mode_t mode = 0644);

// Replaces `path` as a whole: the text goes to a temporary file beside it
// (created with `mode`), is flushed and renamed over the old file, so a power
// cut leaves either file whole. 0, or -1 (errno set) with the old file
// untouched.
int replace_file(const char *path, const std::string &text, mode_t mode);

// Writes all `len` bytes to `fd`, resuming after interruptions and short
// writes. False on an error.
bool write_whole(int fd, const char *text, size_t len);

// Reads the whole file at `path` into `out`. False, with errno set, when it
// cannot be opened or read.
bool read_whole_file(const char *path, std::string *out);

// True while some process has the file at `path` open for writing, so that
// what it holds may be half written: a read lease cannot be had then. False
// when no one has it open for writing, when it does not exist, and where it
// cannot be told (a file system without leases, no right to take one).
bool file_open_for_writing(const char *path);

// replace_file for a file on the boot partition, between
// "mount -o rw,remount /boot" and "umount /boot", "mount /boot".
int replace_boot_file(const char *path, const std::string &text, mode_t mode);

// The client start-up's board report: "Board model: %s\n" with the board's
// model text, "Board supported\n", and "1" in /run/orvanta/board_supported.
// The model text is also copied to `model` (size bytes) when one is given.
void report_board(char *model = nullptr, size_t size = 0);

// The board's model text: up to 100 bytes of
// /sys/firmware/devicetree/base/model, empty when it cannot be read.
void read_board_model(char (&out)[101]);

// The access-point interface from `path`: at most 10 bytes, CR and LF made
// blanks; empty when the file is missing. `out` holds 11 bytes.
void read_ap_iface(const char *path, char (&out)[11]);
