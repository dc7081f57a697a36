// CameraCommand: a DaemonLink record `!` + one JSON object whose members
// cmd, name, param, value, value2, value3, value4 are read as strings.
#pragma once

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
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

// One row of a command table: `cmd`, then `param` (null: any `param`, which
// the handler takes as its argument), a bit set of the cameras that know it,
// and what it runs. A row whose handler needs a member that is absent does
// nothing.
struct CommandRow {
    const char *cmd;
    const char *param;
    unsigned cameras;
    void (*run)(const CameraCommand &c);
};
constexpr unsigned EVERY_CAMERA = ~0u;

// Runs every row, in table order, whose words match and whose cameras
// include `camera`.
void run_command_rows(const CommandRow *rows, size_t count, const CameraCommand &c, unsigned camera);

template <size_t N>
void run_command_rows(const CommandRow (&rows)[N], const CameraCommand &c, unsigned camera)
{
    run_command_rows(rows, N, c, camera);
}

// A "set" command: "movement" with "abs" or "rel" sets *movement_mode to 1
// or 0, any other name or value changes nothing. False for every other
// command.
bool camera_command_set(const CameraCommand &c, std::atomic<int> *movement_mode);

// Width, height and frame rate of `text` when it is one of `count` mode texts
// ("<w>x<h>@<fps>"); false for any other text.
bool video_mode_parse(const char *const *modes, size_t count, const char *text, int *width,
                      int *height, int *fps);

// Members of the envelope that a command set may leave unread.
enum : unsigned {
    COMMAND_NAME = 1u << 0,
    COMMAND_VALUE2 = 1u << 1,
    COMMAND_VALUE3 = 1u << 2,
    COMMAND_VALUE4 = 1u << 3,
};

// Where the "JSON commands from app: %s" line goes: never; for every parsed
// command but "set"; for every CameraCommand, before parsing.
enum class CommandLog { none, after_set, always };

// How a command set reads a CameraCommand. The rows are the set's table;
// `own` is a client's table whose rows replace the rows of `rows` that name
// the same words (and run after them), so one set serves several clients.
struct CommandSet {
    const CommandRow *rows;
    size_t count;
    unsigned camera;                   // the bit the rows' cameras must hold
    unsigned unread;                   // COMMAND_* members cleared after parsing
    CommandLog log;
    std::atomic<int> *movement_mode;   // null: "set" is an ordinary command
    const CommandRow *own = nullptr;
    size_t own_count = 0;
};

// The dispatch of a DaemonLink record through a command set: the text after
// `!` is parsed (a record that is not a CameraCommand, or does not parse,
// does nothing), "set" is taken by camera_command_set, the rest runs through
// the rows. False when the record was no CameraCommand.
bool camera_command_dispatch(const uint8_t *data, size_t len, const CommandSet &set);
