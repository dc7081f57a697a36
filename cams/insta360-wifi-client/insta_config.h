// The client's one setting, the camera's live stream format, kept in
// /boot/insta360evo.conf.
#pragma once

#include <string>

constexpr const char *INSTA_CONFIG_FILE = "/boot/insta360evo.conf";

// Empties the stream format and reads `stream-format` (outside any section,
// cut to 19 characters) from the file. 0, or 1 when it cannot be opened.
int insta_config_load(const char *path = INSTA_CONFIG_FILE);

// The file's whole text.
std::string insta_config_text(const std::string &stream_format);

// Writes the file whole (replaced atomically inside the /boot remount steps,
// which always end with /boot mounted read-only again). 0, or -1.
int insta_config_save(const char *path = INSTA_CONFIG_FILE);

// A copy: the command thread sets the format while the session and status
// threads read it.
std::string get_stream_format();
// Cut to 19 characters. Set only from the command thread, just before exit.
void set_stream_format(const char *format);
