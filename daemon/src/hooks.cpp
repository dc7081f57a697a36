#include "hooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "config.h"
#include "proc_util.h"

// internal camera
int internal_camera_init(int port) { return 0; }

// configuration answers
int config_answer(const char *section, char *text, size_t size) { return 0; }

// RC
void rc_init() {}
void rc_set_channels(int index, const char *channels) {}
uint8_t rc_get_state(int index) { return 0; }
void rc_set_state(int index, int state) {}
void rc_get_channels(int index, char *text, size_t size) {}
void rc_save_channels() {}
void set_app_gimbal_speeds(double pan, double tilt, double roll) {}

// auto movement
void automove_init() {}
void automove_set_list(const char *list) {}
void automove_set_state(int enabled) {}
uint8_t automove_is_enabled() { return 0; }
uint8_t automove_current_index() { return 0; }
uint8_t automove_count() { return 0; }
uint8_t automove_nearest_index() { return 0; }

// configuration updates: only the recording switch ("rec") so far; every other
// group is logged and left alone.
static const char *json_string(const cJSON *object, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

void config_update(const char *text, size_t length)
{
    cJSON *json = cJSON_ParseWithLength(text, length);
    const char *param = json_string(json, "param");
    const char *value = json_string(json, "value");
    bool secret = param && (!strcmp(param, "wlan") ||
                            (!strcmp(param, "streaming") && value && !strcmp(value, "rtmp")));
    if (!secret)
        fprintf(stderr, "config_update: %.*s\n", (int)length, text);
    if (param && value && !strcmp(param, "rec")) {
        config_get()->recording_enabled = (int32_t)strtol(value, nullptr, 10);
        signal_recorder();
        if (config_get()->recording_enabled == 0) {
            system("rm -f /run/orvanta/recorder-enabled");
        } else {
            system("touch /run/orvanta/recorder-enabled");
            system("cd ../cams ; ./reapclients ; cd ..");
        }
    }
    cJSON_Delete(json);
}
