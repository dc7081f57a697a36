#include "camera_command.h"

#include <stdio.h>
#include <string.h>


bool camera_command_text(const uint8_t *data, size_t len, const char **text, size_t *text_len)
{
    if (len < 1 || data[0] != '!')
        return false;
    *text = (const char *)data + 1;
    *text_len = strnlen(*text, len - 1);
    return true;
}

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

void run_command_rows(const CommandRow *rows, size_t count, const CameraCommand &c, unsigned camera)
{
    for (size_t i = 0; i < count; i++) {
        const CommandRow &row = rows[i];
        if (!(row.cameras & camera) || !c.cmd || strcmp(c.cmd, row.cmd) != 0)
            continue;
        if (row.param && (!c.param || strcmp(c.param, row.param) != 0))
            continue;
        row.run(c);
    }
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
    for (size_t i = 0; i < count; i++)
        if (is(text, modes[i]))
            return sscanf(text, "%dx%d@%d", width, height, fps) == 3;
    return false;
}
