/*
 * Maps PiCameraConfig to and from a flat key=value file and two comma-separated reply strings. One
 * table gives each file key its kind, byte offset and size in the struct. Loading, saving and
 * updates therefore all go through store and value_of, which access a field by its offset. Update
 * parameters are matched against fixed cases for paired values and a second table for single ones.
 * Each match yields whether the change needs a save, a capture restart or a process exit.
 */
#include "picam_config.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_util.h"
#include "ini_reader.h"

namespace {

// How a field is held: text is a char array, flag is a uint8_t kept at 0 or 1, and the others are
// the integer types their names give.
enum class Kind { text, u8, flag, u16, i8, i32 };

struct Key {
    const char *name;
    Kind kind;
    size_t offset;
    size_t size;
};

// Stringizes the field name, so each file key equals its struct member name.
#define KEY(field, kind) {#field, kind, offsetof(PiCameraConfig, field), sizeof(PiCameraConfig::field)}

// In the order of the file.
const Key keys[] = {
    KEY(mode, Kind::text),           KEY(mode3d, Kind::text),         KEY(camera_number, Kind::u8),
    KEY(video_width, Kind::u16),     KEY(video_height, Kind::u16),    KEY(video_fps, Kind::u16),
    KEY(iso, Kind::u16),             KEY(flicker, Kind::text),        KEY(wb, Kind::text),
    KEY(effect, Kind::text),         KEY(metering, Kind::text),       KEY(exposure, Kind::text),
    KEY(video_bitrate, Kind::i32),   KEY(profile, Kind::text),        KEY(level, Kind::text),
    KEY(cam_swap, Kind::flag),       KEY(hflip, Kind::flag),          KEY(vflip, Kind::flag),
    KEY(decimate, Kind::flag),       KEY(sensor_width, Kind::u16),    KEY(sensor_height, Kind::u16),
    KEY(sensor_mode, Kind::u8),      KEY(colorfx_u, Kind::i32),       KEY(colorfx_v, Kind::i32),
    KEY(vstab, Kind::flag),          KEY(ev, Kind::i8),               KEY(show_preview, Kind::flag),
    KEY(preview_opacity, Kind::u8),  KEY(mjpeg_enabled, Kind::flag),  KEY(mjpeg_addr, Kind::text),
    KEY(mjpeg_transport, Kind::i32),
};
// Catches a change in the table's length when a field is added or dropped.
static_assert(sizeof keys / sizeof keys[0] == 31, "the file has 31 keys");

const Key *find_key(const char *name)
{
    for (const Key &k : keys)
        if (strcmp(k.name, name) == 0)
            return &k;
    return nullptr;
}

// Null text reads as 0, and text without leading digits also gives 0 from strtol.
long number(const char *text) { return text ? strtol(text, nullptr, 10) : 0; }

void store(PiCameraConfig *config, const Key &key, const char *value)
{
    // Writes through the key's offset. Size bounds text only, and numbers are narrowed by a plain
    // cast: 300 stored as u8 becomes 44, and -1 stored as a flag becomes 1.
    char *field = reinterpret_cast<char *>(config) + key.offset;
    long n = number(value);
    switch (key.kind) {
    case Kind::text:
        // Text longer than the field is cut to size-1 characters and always ends in a NUL.
        snprintf(field, key.size, "%s", value ? value : "");
        break;
    case Kind::flag:
        *reinterpret_cast<uint8_t *>(field) = n != 0;
        break;
    case Kind::u8:
        *reinterpret_cast<uint8_t *>(field) = static_cast<uint8_t>(n);
        break;
    case Kind::u16:
        *reinterpret_cast<uint16_t *>(field) = static_cast<uint16_t>(n);
        break;
    case Kind::i8:
        *reinterpret_cast<int8_t *>(field) = static_cast<int8_t>(n);
        break;
    case Kind::i32:
        *reinterpret_cast<int32_t *>(field) = static_cast<int32_t>(n);
        break;
    }
}

// Returns a numeric field widened to int for %d. Text fields have no number and give 0.
int value_of(const PiCameraConfig *config, const Key &key)
{
    const char *field = reinterpret_cast<const char *>(config) + key.offset;
    switch (key.kind) {
    case Kind::flag:
    case Kind::u8:
        return *reinterpret_cast<const uint8_t *>(field);
    case Kind::u16:
        return *reinterpret_cast<const uint16_t *>(field);
    case Kind::i8:
        return *reinterpret_cast<const int8_t *>(field);
    case Kind::i32:
        return *reinterpret_cast<const int32_t *>(field);
    case Kind::text:
        break;
    }
    return 0;
}

int load_handler(void *user, const char *section, const char *name, const char *value)
{
    const Key *key = find_key(name);
    // Returns 1 in every case, so keys in sections and unknown names never count as errors in the
    // parse result.
    if (section[0] != '\0' || !key)
        return 1; // unknown keys are ignored
    store(static_cast<PiCameraConfig *>(user), *key, value);
    return 1;
}

void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *format, ...)
{
    // Each piece is limited to 511 characters, and a longer formatted piece is cut.
    char piece[512];
    va_list args;
    va_start(args, format);
    vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    out += piece;
}

void append_main_settings(std::string &out, const PiCameraConfig *c)
{
    // Both replies begin with the byte 0x07 and a comma, followed by the main settings, each
    // ending in a comma.
    out += "\x07,";
    appendf(out, "resolution=%dx%d,", c->video_width, c->video_height);
    appendf(out, "fps=%d,", c->video_fps);
    appendf(out, "iso=%d,", c->iso);
    appendf(out, "wb=%s,", c->wb);
    appendf(out, "exposure=%s,", c->exposure);
    appendf(out, "bitrate=%d,", c->video_bitrate);
    appendf(out, "ev=%d,", c->ev);
}

// Parameters whose value is one setting of the same kind as the file key.
struct SimpleUpdate {
    const char *param;
    const char *key;
    const char *log; // one %d or %s
    PicamUpdate result;
};

// Every entry restarts the capture. The parameter names differ from the file keys for fps, bitrate
// and mjpg_enable.
const SimpleUpdate simple_updates[] = {
    {"camera_number", "camera_number", "Set Camera number %d\n", PicamUpdate::restart},
    {"fps", "video_fps", "Set video FPS %d\n", PicamUpdate::restart},
    {"iso", "iso", "Set ISO %d\n", PicamUpdate::restart},
    {"flicker", "flicker", "Set flicker %s\n", PicamUpdate::restart},
    {"wb", "wb", "Set WB %s\n", PicamUpdate::restart},
    {"effect", "effect", "Set Image Effect %s\n", PicamUpdate::restart},
    {"metering", "metering", "Set Metering mode %s\n", PicamUpdate::restart},
    {"exposure", "exposure", "Set Exposure %s\n", PicamUpdate::restart},
    {"bitrate", "video_bitrate", "Set video bitrate %d\n", PicamUpdate::restart},
    {"profile", "profile", "Set H264 Profile %s\n", PicamUpdate::restart},
    {"level", "level", "Set H264 Level %s\n", PicamUpdate::restart},
    {"cam_swap", "cam_swap", "Set camera swap %d\n", PicamUpdate::restart},
    {"hflip", "hflip", "Set camera hflip %d\n", PicamUpdate::restart},
    {"vflip", "vflip", "Set camera vflip %d\n", PicamUpdate::restart},
    {"decimate", "decimate", "Set camera decimate %d\n", PicamUpdate::restart},
    {"vstab", "vstab", "Set vstab %d\n", PicamUpdate::restart},
    {"ev", "ev", "Set EV %d\n", PicamUpdate::restart},
    {"show_preview", "show_preview", "Set Show preview %d\n", PicamUpdate::restart},
    {"preview_opacity", "preview_opacity", "Set Preview opacity %d\n", PicamUpdate::restart},
    {"mjpg_enable", "mjpeg_enabled", "Set MJPEG enabled %d\n", PicamUpdate::restart},
    {"sensor_mode", "sensor_mode", "Set Sensor mode %d\n", PicamUpdate::restart},
};

// Null counts as having no line break.
bool has_line_break(const char *text) { return text && strpbrk(text, "\r\n") != nullptr; }

} // namespace

int picam_config_load(PiCameraConfig *config, const char *path)
{
    // Zeroed first, so keys missing from the file read as 0 or empty, and a config that is loaded
    // again keeps nothing from before.
    memset(config, 0, sizeof *config);
    int rc = ini_parse(path, load_handler, config);
    // Only the video size gets a default, so a file that sets it to 0 also ends up at 1280x720.
    if (config->video_width == 0)
        config->video_width = 1280;
    if (config->video_height == 0)
        config->video_height = 720;
    // Only a negative parser result fails; a positive one still counts as loaded.
    return rc < 0 ? -1 : 0;
}

std::string picam_config_text(const PiCameraConfig *config)
{
    std::string text = "# Dyplex config file\r\n\r\n";
    // Keys are written in table order, one per line with CR LF, so a saved file loads back into
    // the same fields. This is why picam_config_update refuses values containing a line break.
    for (const Key &key : keys) {
        if (key.kind == Kind::text)
            appendf(text, "%s=%s\r\n", key.name, reinterpret_cast<const char *>(config) + key.offset);
        else
            appendf(text, "%s=%d\r\n", key.name, value_of(config, key));
    }
    return text;
}

bool picam_config_save(const PiCameraConfig *config, const char *path)
{
    fprintf(stderr, "Saving config\n");
    std::string text = picam_config_text(config);
    // True only when replace_boot_file returns 0.
    bool saved = replace_boot_file(path, text, 0644) == 0;
    fprintf(stderr, saved ? "Camera config saved\n" : "Failed to save camera config\n");
    return saved;
}

std::string picam_config_answer(const PiCameraConfig *c, CameraCounts cameras)
{
    std::string out;
    append_main_settings(out, c);
    // camera_detected is always sent as 1; the real counts follow as cams_d and cams_s.
    appendf(out, "camera_detected=%d,", 1);
    appendf(out, "cams_d=%d,", cameras.detected);
    appendf(out, "cams_s=%d,", cameras.supported);
    appendf(out, "mode=%s,", c->mode);
    appendf(out, "mode3d=%s,", c->mode3d);
    appendf(out, "camera_number=%d,", c->camera_number);
    appendf(out, "flicker=%s,", c->flicker);
    appendf(out, "effect=%s,", c->effect);
    appendf(out, "metering=%s,", c->metering);
    appendf(out, "profile=%s,", c->profile);
    appendf(out, "level=%s,", c->level);
    appendf(out, "cam_swap=%d,", c->cam_swap);
    appendf(out, "hflip=%d,", c->hflip);
    appendf(out, "vflip=%d,", c->vflip);
    appendf(out, "decimate=%d,", c->decimate);
    appendf(out, "sensor_res=%dx%d,", c->sensor_width, c->sensor_height);
    appendf(out, "smode=%d,", c->sensor_mode);
    appendf(out, "colorfx_u=%d,", c->colorfx_u);
    appendf(out, "colorfx_v=%d,", c->colorfx_v);
    appendf(out, "vstab=%d,", c->vstab);
    appendf(out, "show_preview=%d,", c->show_preview);
    appendf(out, "preview_opacity=%d,", c->preview_opacity);
    appendf(out, "mjpg_enable=%d,", c->mjpeg_enabled);
    appendf(out, "mjpg_addr=%s,", c->mjpeg_addr);
    // The last field has no trailing comma.
    appendf(out, "mjpg_transport=%d", c->mjpeg_transport);
    return out;
}

std::string picam_telemetry_text(const PiCameraConfig *c, const char *shot_file, const char *preview_file)
{
    std::string out;
    append_main_settings(out, c);
    // Each file name is added only when set. shot_file keeps its trailing comma, while
    // preview_file, being last, has none.
    if (shot_file && shot_file[0])
        appendf(out, "shot_file=%s,", shot_file);
    if (preview_file && preview_file[0])
        appendf(out, "preview_file=%s", preview_file);
    return out;
}

PicamUpdate picam_config_update(PiCameraConfig *c, const char *param, const char *value, const char *value2)
{
    if (!param)
        return PicamUpdate::unknown;
    // Nothing is changed here, because a line break in a text value would add a line to the saved
    // file.
    if (has_line_break(value) || has_line_break(value2)) {
        fprintf(stderr, "Camera setting %s refused: line break in its value\n", param);
        return PicamUpdate::unknown;
    }
    // Paired parameters store value in the first key and value2 in the second. A missing value2
    // stores 0 or an empty string.
    if (strcmp(param, "mode") == 0) {
        store(c, *find_key("mode"), value);
        store(c, *find_key("mode3d"), value2);
        fprintf(stderr, "Set Camera mode %s (%s)\n", c->mode, c->mode3d);
        return PicamUpdate::restart;
    }
    if (strcmp(param, "resolution") == 0) {
        store(c, *find_key("video_width"), value);
        store(c, *find_key("video_height"), value2);
        fprintf(stderr, "Set video resolution %dx%d\n", c->video_width, c->video_height);
        return PicamUpdate::restart;
    }
    if (strcmp(param, "sensor_resolution") == 0) {
        store(c, *find_key("sensor_width"), value);
        store(c, *find_key("sensor_height"), value2);
        fprintf(stderr, "Set camera sensor resolution %dx%d\n", c->sensor_width, c->sensor_height);
        // Only raspistill uses the sensor size, and its command line is built from a fresh copy at
        // each shot, so saving is enough.
        return PicamUpdate::save;
    }
    if (strcmp(param, "colorfx") == 0) {
        store(c, *find_key("colorfx_u"), value);
        store(c, *find_key("colorfx_v"), value2);
        fprintf(stderr, "Set camera color FX U/V %d/%d\n", c->colorfx_u, c->colorfx_v);
        return PicamUpdate::restart;
    }
    if (strcmp(param, "mjpg_addr") == 0) {
        store(c, *find_key("mjpeg_addr"), value);
        store(c, *find_key("mjpeg_transport"), value2);
        fprintf(stderr, "Set MJPEG addr %s\n", c->mjpeg_addr);
        fprintf(stderr, "Set MJPEG transport %s\n", c->mjpeg_transport == 1 ? "TCP" : "UDP");
        // camera_init sets up the MJPEG receiver only once, so the new one needs the process to
        // exit and start again.
        return PicamUpdate::save_exit;
    }
    for (const SimpleUpdate &u : simple_updates) {
        if (strcmp(param, u.param) != 0)
            continue;
        // Every key named in simple_updates exists in keys, so find_key does not return null here.
        const Key &key = *find_key(u.key);
        store(c, key, value);
        // The log format holds %s for text keys and %d for numbers, and the key's kind picks the
        // matching argument.
        if (key.kind == Kind::text)
            fprintf(stderr, u.log, reinterpret_cast<const char *>(c) + key.offset);
        else
            fprintf(stderr, u.log, value_of(c, key));
        return u.result;
    }
    return PicamUpdate::unknown;
}
