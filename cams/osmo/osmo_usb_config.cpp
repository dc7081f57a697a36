/*
 * Keeps the two manual-focus limits in a flat key=value file. Loading zeroes the limits in the
 * focus module, collects mf_min and mf_max into a local Limits through the ini callback, and then
 * hands both back in one call. Saving reads the current limits back, renders them as text and
 * replaces the file whole.
 */
#include "osmo_usb_config.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_util.h"
#include "ini_reader.h"
#include "osmo_cmd.h"

namespace {

struct Limits {
    int mf_min = 0;
    int mf_max = 0;
};

int to_int(const char *text)
{
    long v = strtol(text, nullptr, 10);
    // Out-of-range values are clamped rather than truncated: where long is 64-bit, "5000000000"
    // becomes INT_MAX.
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : (int)v;
}

int on_key(void *user, const char *section, const char *name, const char *value)
{
    auto *l = static_cast<Limits *>(user);
    if (section[0] != '\0')
        return 0;
    if (strcmp(name, "mf_min") == 0)
        l->mf_min = to_int(value);
    else if (strcmp(name, "mf_max") == 0)
        l->mf_max = to_int(value);
    else
        return 0;
    return 1;
}

} // namespace

namespace osmo {

int load_camera_config(const char *path)
{
    Limits l;
    set_focus_limits(0, 0);
    int rc = ini_parse(path, on_key, &l);
    // This runs even when the file could not be opened, so a missing file leaves both limits at 0.
    set_focus_limits(l.mf_min, l.mf_max);
    return rc < 0 ? 1 : 0;
}

std::string camera_config_text(int mf_min, int mf_max)
{
    char text[96];
    snprintf(text, sizeof text, "# Osmo USB config file\r\n\r\nmf_min=%d\r\nmf_max=%d\r\n", mf_min, mf_max);
    return text;
}

void save_camera_config(const char *path)
{
    fprintf(stderr, "Saving config\n");
    int lo, hi;
    focus_limits(&lo, &hi);
    if (replace_boot_file(path, camera_config_text(lo, hi), 0644) != 0) {
        fprintf(stderr, "Failed to save camera config\n");
        return;
    }
    fprintf(stderr, "Camera config saved\n");
}

} // namespace osmo
