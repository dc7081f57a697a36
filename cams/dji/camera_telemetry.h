// CameraTelemetry: the camera's decoded state in the DJI Pocket family
// clients, written by the decoder on the camera link's receive thread under
// the record's lock; the status thread, the command handlers and the RC
// thread work on copies (camera_telemetry_snapshot).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dji_decode_util.h"
#include "telemetry_lock.h"

struct CameraTelemetry {
    int16_t gimbal_pan;   // tenths of a degree
    int16_t gimbal_tilt;
    int16_t gimbal_roll;
    int16_t gimbal_limit1;
    int16_t gimbal_limit2;
    int16_t gimbal_limit3;
    int16_t gimbal_limit4;

    uint8_t camera_detected;
    uint8_t model_id;
    char camera_model[32];
    uint8_t camera_mode_code;  // 0 photo, 1 video, 7 playback (Pocket 2)
    char camera_mode[16];
    uint8_t orientation_lock;  // written by the orientation-lock command only

    uint32_t sd_space;
    char sd[16];
    int32_t shots_left;
    uint32_t rec_time;       // seconds
    char rec_time_text[16];  // hh:mm:ss
    uint32_t rec_time_left;
    char rec_time_left_text[16];
    int16_t voltage;
    int8_t battery_level;
    uint8_t battery_charging;

    uint8_t focus_data;  // 1 after the first focus packet
    uint8_t focus_f1;
    uint8_t focus_mode_code;
    char focus_mode[8];  // "MF", "AFS", "AFC" or empty
    uint16_t focus_range;
    uint16_t focus_position;
    float focus_percent;
    float af_point_x;
    float af_point_y;
    uint8_t focus_f2;

    uint8_t status_a;  // bits 6-7 = 2 while recording
    uint8_t status_b;
    uint8_t status_c;

    uint32_t histogram_time;  // telemetry_clock_ms() of the last histogram block, 0 = none
    uint8_t histogram[64];

    uint8_t shot_mode_code;
    char shot_mode[16];
    uint8_t resolution_code;
    char resolution[16];
    uint8_t framerate_code;
    char framerate[8];
    uint8_t image_mode_code;  // exposure program
    char image_mode[16];
    uint8_t ae;
    uint8_t exposure_e;
    uint16_t aperture_value;  // f-number x 100
    char aperture[8];
    uint32_t shutter_value;   // 24 bits
    char shutter[16];
    uint32_t shutter_set_value;
    char shutter_set[16];
    uint16_t iso;
    uint8_t iso_set_code;
    char iso_set[8];
    float ev_value;
    char ev[8];
    uint8_t color_code;
    char color_mode[16];
    uint8_t wb_code;
    char wb[16];
    uint8_t wb_temp_code;
    float wb_temp;         // kelvin
    float wb_custom_temp;  // written by the white-balance command only
    uint8_t ratio_code;
    char ratio[8];
    uint8_t video_std_code;
    char video_std[8];
    uint8_t antiflicker_code;
    char antiflicker[8];

    uint8_t gimbal_flag_a;
    uint8_t gimbal_flag_b;
    uint8_t gimbal_flag_c;

    float tracking_x;  // 0..1
    float tracking_y;
    float tracking_w;
    float tracking_h;
    uint32_t tracking_time;  // telemetry_clock_ms() of the last tracking packet, 0 = none
    uint8_t tracking_active;

    // Pocket 2 only.
    uint8_t gimbal_free;  // gimbal unlocked (attitude byte 17 bit 7 clear)
    char playback_state[16];
    uint16_t playback_id;
    uint32_t playback_duration;  // ms
    uint32_t playback_position;  // ms
    char playback_duration_text[16];
    char playback_position_text[16];
    uint8_t sensor_code;  // 16 or 64
    char sensor[16];
    uint16_t dzoom_current;
    uint16_t dzoom_max;

    // Phantom only.
    uint16_t battery_temp;  // tenths of a degree
};

// Which camera's packets the decoder reads: `wifi` follows dji_wifi_variant();
// the USB clients select their own form at start-up.
enum class TelemetryForm { wifi, pocket_usb, pocket2_usb, phantom_usb };
void camera_telemetry_select(TelemetryForm form);
TelemetryForm camera_telemetry_form();

// Called by the decoder after each gimbal attitude it stored (the USB
// Pocket's gimbal hold), with a copy of the record and without its lock;
// none by default.
void camera_telemetry_on_attitude(void (*fn)(const CameraTelemetry *t));

// The tracking restore's start call, made without the record's lock;
// pocket_cmd_start_tracking by default.
void camera_telemetry_on_tracking_restore(void (*fn)(float x, float y, float w, float h));

// The process's record. Other threads than the decoder's read it through
// camera_telemetry_snapshot and change it through camera_telemetry_change;
// plain access is for start-up and single-threaded tests.
CameraTelemetry *get_camera_telemetry();
std::mutex &camera_telemetry_lock();

inline CameraTelemetry camera_telemetry_snapshot()
{
    return copy_under(camera_telemetry_lock(), *get_camera_telemetry());
}

// Runs fn(record) under the record's lock and returns what it returns.
template <class Fn>
auto camera_telemetry_change(Fn &&fn)
{
    return change_under(camera_telemetry_lock(), *get_camera_telemetry(), fn);
}

// Zeroes the process's record (start-up).
void camera_telemetry_reset();

// Decodes one DJI packet of `len` bytes into `record` (the process's record
// when null) under the record's lock; the calls a packet triggers (gimbal
// hold, tracking restore, CamStateSegment) follow once the lock is released.
// Called by the scanner for every good packet.
void decode_camera_packet(CameraTelemetry *record, const uint8_t *packet, size_t len);

// Scans received camera data and decodes every good packet into `record`
// (the process's record when null), with the length form of the selected
// decoder. Returns the number of bytes consumed; the rest is the start of a
// packet that the next data completes.
size_t scan_dji_stream(CameraTelemetry *record, const uint8_t *buf, size_t len);

// Forgets the tracking box that the decoder would start again after the
// camera lost it; called when tracking is stopped on purpose.
void telemetry_tracking_restore_cancel();
