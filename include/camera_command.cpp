/*
 * Reads commands that an app sends as a '!' followed by JSON text, parses the JSON with cJSON into
 * a CameraCommand whose string fields point into the tree that out->root holds, and runs the table
 * rows whose camera mask and words match. camera_command_dispatch clears the fields its set does
 * not read, consumes "set" commands for the movement mode, then runs the shared rows that the
 * set's own rows do not replace, and then its own rows. The fields stay valid only while root
 * holds its tree.
 */
#include "camera_command.h"

#include <stdio.h>
#include <string.h>


// The text is what follows '!', up to the first NUL or the end of data; for "!{}" with len 3 that
// is 2 bytes. An empty buffer or a missing '!' means the data is not a command.
bool camera_command_text(const uint8_t *data, size_t len, const char **text, size_t *text_len)
{
    if (len < 1 || data[0] != '!')
        return false;
    *text = (const char *)data + 1;
    *text_len = strnlen(*text, len - 1);
    return true;
}

// Missing keys and members that are not strings give nullptr, so every use of a field must test it
// first.
static const char *member(const cJSON *root, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(root, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool camera_command_parse(const char *text, size_t text_len, CameraCommand *out)
{
    out->root.reset(cJSON_ParseWithLength(text, text_len));
    const cJSON *root = out->root.get();
    if (!root)
        return false;
    out->cmd = member(root, "cmd");
    out->name = member(root, "name");
    out->param = member(root, "param");
    out->value = member(root, "value");
    out->value2 = member(root, "value2");
    out->value3 = member(root, "value3");
    out->value4 = member(root, "value4");
    return true;
}

bool camera_command_read(const uint8_t *data, size_t len, CameraCommand *out)
{
    const char *text;
    size_t text_len;
    if (!camera_command_text(data, len, &text, &text_len))
        return false;
    fprintf(stderr, "JSON commands from app: %.*s\n", static_cast<int>(text_len), text);
    return camera_command_parse(text, text_len, out);
}

static bool row_matches(const CommandRow &row, const CameraCommand &c)
{
    // A row without param matches any param of its cmd; a row with param needs the command to
    // carry that same param.
    if (!c.cmd || strcmp(c.cmd, row.cmd) != 0)
        return false;
    return !row.param || (c.param && strcmp(c.param, row.param) == 0);
}

// A row of `own` that names the same words as `row`.
static bool replaced(const CommandRow &row, const CommandRow *own, size_t own_count)
{
    for (size_t i = 0; i < own_count; i++) {
        const CommandRow &o = own[i];
        // Two missing params count as the same words; a missing and a present one do not.
        if (strcmp(o.cmd, row.cmd) == 0 &&
            (o.param && row.param ? strcmp(o.param, row.param) == 0 : o.param == row.param))
            return true;
    }
    return false;
}

static void run_rows(const CommandRow *rows, size_t count, const CommandRow *own, size_t own_count,
                     const CameraCommand &c, unsigned camera)
{
    for (size_t i = 0; i < count; i++) {
        const CommandRow &row = rows[i];
        if ((row.cameras & camera) && row_matches(row, c) && !replaced(row, own, own_count))
            row.run(c);
    }
}

void run_command_rows(const CommandRow *rows, size_t count, const CameraCommand &c, unsigned camera)
{
    run_rows(rows, count, nullptr, 0, c, camera);
}

bool camera_command_dispatch(const uint8_t *data, size_t len, const CommandSet &set)
{
    const char *text;
    size_t text_len;
    if (!camera_command_text(data, len, &text, &text_len))
        return false;
    if (set.log == CommandLog::always)
        fprintf(stderr, "JSON commands from app: %.*s\n", static_cast<int>(text_len), text);
    CameraCommand c;
    // Text that is not valid JSON still counts as handled: true is returned and no row runs.
    if (!camera_command_parse(text, text_len, &c))
        return true;
    // A cleared field is hidden from every row, shared or own.
    if (set.unread & COMMAND_NAME)
        c.name = nullptr;
    if (set.unread & COMMAND_VALUE2)
        c.value2 = nullptr;
    if (set.unread & COMMAND_VALUE3)
        c.value3 = nullptr;
    if (set.unread & COMMAND_VALUE4)
        c.value4 = nullptr;
    // Any "set" command ends here and reaches no row, whatever its name.
    if (set.movement_mode && camera_command_set(c, set.movement_mode))
        return true;
    if (set.log == CommandLog::after_set)
        fprintf(stderr, "JSON commands from app: %.*s\n", static_cast<int>(text_len), text);
    run_rows(set.rows, set.count, set.own, set.own_count, c, set.camera);
    // Own rows run last, and for every camera.
    run_rows(set.own, set.own_count, nullptr, 0, c, EVERY_CAMERA);
    return true;
}

static bool is(const char *text, const char *word)
{
    return text && strcmp(text, word) == 0;
}

bool camera_command_set(const CameraCommand &c, std::atomic<int> *movement_mode)
{
    if (!is(c.cmd, "set"))
        return false;
    if (is(c.name, "movement")) {
        if (is(c.value, "abs"))
            movement_mode->store(1);
        else if (is(c.value, "rel"))
            movement_mode->store(0);
    }
    return true;
}

bool video_mode_parse(const char *const *modes, size_t count, const char *text, int *width,
                      int *height, int *fps)
{
    // Only texts listed in modes are scanned: a listed "1280x720@30" gives 1280, 720 and 30, while
    // a listed text that does not fit the pattern gives false.
    for (size_t i = 0; i < count; i++)
        if (is(text, modes[i]))
            return sscanf(text, "%dx%d@%d", width, height, fps) == 3;
    return false;
}
