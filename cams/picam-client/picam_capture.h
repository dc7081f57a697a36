// picam-client's camera side: the shared CameraState, the raspivid and
// raspistill command lines, and the launcher with its capture threads.
#pragma once

#include <stdint.h>

#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "picam_config.h"
#include "start_step.h"

enum ShotState : uint8_t { SHOT_IDLE = 0, SHOT_REQUESTED = 1, SHOT_TAKING = 2 };

constexpr const char *RECORDER_PLACE_FILE = "/run/orvanta/recorder_place";

// Shared without locks between the command handler, the status thread and
// the capture threads; the shot request and shot state hand a photo over.
struct CameraState {
    std::atomic<uint8_t> initialised{0};
    std::atomic<uint8_t> video_running{0};
    int cameras_detected = 0;
    int cameras_supported = 0;
    char board_model[101] = "";
    std::atomic<uint8_t> shot_state{SHOT_IDLE};
    // Written by the raspistill thread only; read by the status thread.
    char shot_file[256] = "";
    char preview_file[256] = "";
    std::atomic<uint8_t> shot_request{0};
};

extern CameraState camera_state;
// The process's settings; changed by the command handler under the lock,
// copied under it by the threads that use them.
extern PiCameraConfig camera_config;
extern std::mutex camera_config_lock;

// "supported=N detected=M" as vcgencmd get_camera prints it: the counts of
// the items named supported and detected (0 when missing).
void parse_camera_counts(const char *line, int *supported, int *detected);

// The raspivid and raspistill argv for `config` (each setting one argument;
// no shell ever sees them).
std::vector<std::string> raspivid_argv(const PiCameraConfig &config, int cameras_detected);
std::vector<std::string> raspistill_argv(const PiCameraConfig &config, int cameras_detected,
                                         const std::string &shot_path);

// The shot and preview paths of a photo taken at `now` in `dcim`: the local
// time's names, with "-2", "-3", ... added when a photo of the same second
// exists, so that no photo is overwritten.
void shot_paths(const std::string &dcim, time_t now, std::string *shot, std::string *preview);

// Camera init, the start-up `step` so named: the rings, the MJPEG receiver's
// socket or TCP client, the launcher thread. 0, or -1 when a ring or the UDP
// socket cannot be set up.
int camera_init(const StartStep &step);

// 10-byte status record (06 00).
void build_status_record(uint8_t out[10]);

// TelemetryText with the current settings and the last shot's files.
std::string camera_telemetry_text();

// The shot file as the command handler clears it for a new shot.
void clear_shot_file();
