// CameraCommand: a DaemonLink record `!` + one JSON object whose members
// cmd, name, param, value, value2, value3, value4 are read as strings.
#pragma once

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>

struct CjsonDelete {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};

struct CameraCommand {
    std::unique_ptr<cJSON, CjsonDelete> root;  // owns the strings below
    // Null when absent or not a string.
    const char *cmd = nullptr;
    const char *name = nullptr;
    const char *param = nullptr;
    const char *value = nullptr;
    const char *value2 = nullptr;
    const char *value3 = nullptr;
    const char *value4 = nullptr;
};

// True when `data` starts with `!`; `text`/`text_len` are then the JSON text
// after it, up to the end of the datagram or a NUL.
bool camera_command_text(const uint8_t *data, size_t len, const char **text, size_t *text_len);

// Parses the JSON text with its length. Returns false for text that does not
// parse; the parsed tree is released with `out`.
bool camera_command_parse(const char *text, size_t text_len, CameraCommand *out);

// A DaemonLink record read as a CameraCommand the common way: the text is
// logged as "JSON commands from app: %s\n" and parsed. False for a record
// that is no CameraCommand and for text that does not parse (logged all the
// same).
bool camera_command_read(const uint8_t *data, size_t len, CameraCommand *out);
