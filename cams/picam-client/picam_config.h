// picam-client's camera settings: the record, its file /boot/dyplex.conf,
// the configuration answer and TelemetryText, and the app's updates.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct PiCameraConfig {
    char mode[10];
    char mode3d[10];
    uint8_t camera_number;
    uint16_t video_width;
    uint16_t video_height;
    uint16_t video_fps;
    uint16_t iso;
    char flicker[20];
    char wb[20];
    char effect[20];
    char metering[20];
    char exposure[20];
    int32_t video_bitrate;
    char profile[20];
    char level[20];
    uint8_t cam_swap;
    uint8_t hflip;
    uint8_t vflip;
    uint8_t decimate;
    int32_t colorfx_u;
    int32_t colorfx_v;
    uint16_t sensor_width;
    uint16_t sensor_height;
    uint8_t vstab;
    int8_t ev;
    uint8_t show_preview;
    uint8_t preview_opacity;
    uint8_t mjpeg_enabled;
    char mjpeg_addr[40];
    int32_t mjpeg_transport;
    uint8_t sensor_mode;
};

constexpr const char *PICAM_CONFIG_FILE = "/boot/dyplex.conf";

// Zeroes `config` and reads `path` into it, then gives a video size of 0
// its default of 1280 x 720. -1 when the file cannot be read, else 0.
int picam_config_load(PiCameraConfig *config, const char *path);

// The whole file text: the comment line, then the 31 keys, CR LF after each.
std::string picam_config_text(const PiCameraConfig *config);

// Writes the file between the /boot remount commands (a temporary file
// renamed over the old one), then logs "Camera config saved" or "Failed to
// save camera config"; false on failure, the record unchanged either way.
bool picam_config_save(const PiCameraConfig *config, const char *path);

// The configuration answer ("\x07," + every setting) and the TelemetryText
// ("\x07," + the main settings and the last shot's files when known).
struct CameraCounts {
    int detected;
    int supported;
};
std::string picam_config_answer(const PiCameraConfig *config, CameraCounts cameras);
std::string picam_telemetry_text(const PiCameraConfig *config, const char *shot_file, const char *preview_file);

// What the caller does after an update was stored.
enum class PicamUpdate {
    unknown,     // no such parameter (or a refused value): nothing changed
    restart,     // save, then stop raspivid so that it starts with the new settings
    save,        // save only (raspivid keeps running)
    save_exit,   // save, then end the process with code 0
};

// Applies one updatecameraconfig parameter (null values read as empty) and
// logs its line. A text value holding CR or LF is refused with a log line
// naming the parameter: it would add lines to the file.
PicamUpdate picam_config_update(PiCameraConfig *config, const char *param, const char *value,
                                const char *value2);
