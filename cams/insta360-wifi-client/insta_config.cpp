/*
 * Holds the client's stream format in a 20-byte buffer behind a mutex, so one thread can set it
 * while others read copies. insta_config_load empties the format and then reads it from the file,
 * and insta_config_save writes the current format back as the file's whole text.
 */
#include "insta_config.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "file_util.h"
#include "ini_reader.h"

namespace {

std::mutex format_lock;
char stream_format[20];

// A handler for ini_parse. An empty section means the key came before any section header.
// Returning 1 lets parsing go on after each line.
int on_setting(void *, const char *section, const char *name, const char *value)
{
    if (section[0] == '\0' && strcmp(name, "stream-format") == 0)
        set_stream_format(value);
    return 1;
}

} // namespace

std::string get_stream_format()
{
    std::lock_guard<std::mutex> lock(format_lock);
    return stream_format;
}

void set_stream_format(const char *format)
{
    std::lock_guard<std::mutex> lock(format_lock);
    snprintf(stream_format, sizeof stream_format, "%s", format);
}

int insta_config_load(const char *path)
{
    set_stream_format("");
    // Only -1, the file not opening, maps to 1. A file that parses with bad lines still gives 0
    // with whatever was read.
    return ini_parse(path, on_setting, nullptr) == -1 ? 1 : 0;
}

std::string insta_config_text(const std::string &stream_format)
{
    return "# Insta360 EVO config file\r\n\r\nstream-format=" + stream_format + "\r\n";
}

int insta_config_save(const char *path)
{
    fprintf(stderr, "Saving config\n");
    if (replace_boot_file(path, insta_config_text(get_stream_format()), 0644) != 0) {
        fprintf(stderr, "Failed to save camera config\n");
        return -1;
    }
    fprintf(stderr, "Camera config saved\n");
    return 0;
}
