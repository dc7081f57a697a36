// CameraTelemetry of the DJI Osmo family (Osmo, Osmo+, Osmo Pro, Osmo RAW)
// and its decoder. The camera thread writes the record under the record's
// lock; the status sender, the RC thread and the command handlers work on
// copies (camera_telemetry_snapshot), so each sees whole packets.
//
// The Osmo names live in namespace osmo: the Pocket family has records and
// entry points of the same names (camera_telemetry.h, dji_commands.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "telemetry_lock.h"

namespace osmo {

// What differs between the Osmo deliverables.
enum class Deliverable { wifi, usb };

struct CameraTelemetry {
    int16_t gimbal_pan;   // tenths of a degree
    int16_t gimbal_tilt;
    int16_t gimbal_roll;
    int16_t gimbal_limit1;  // 0 until the first attitude packet
    int16_t gimbal_limit2;
    int16_t gimbal_limit3;
    int16_t gimbal_limit4;

    uint8_t camera_detected;
    uint8_t model_code;  // 0 X3, 1 X5, 5 X5R, 11 Z3
    char camera_model[21];
    uint8_t camera_mode_code;  // 1 video
    char camera_mode[8];
    uint8_t orientation_lock;

    uint32_t sd_space;
    char sd[16];
    uint32_t ssd_space;
    char ssd[16];
    uint32_t shots_left;
    uint32_t rec_time;  // seconds
    char rec_time_text[16];
    uint32_t rec_time_left;
    char rec_time_left_text[16];
    int16_t voltage;
    int16_t current;
    int8_t battery_level;

    uint8_t focus_data;  // 1 from the first focus packet on
    uint8_t focus_f1;
    uint8_t focus_mode;  // 1 AF, 0 MF
    char focus_mode_text[4];
    uint16_t focus_range;
    uint16_t focus_position;
    float focus_percent;
    float af_point_x;  // 0..1
    float af_point_y;
    uint8_t focus_assist;  // bit 0 MF assistant, bit 1 AF assistant
    uint8_t infinity_focus;  // written by osmo_cmd_set_focus_type

    uint8_t status_a;  // bits 6-7 = 2 while recording
    uint8_t status_b;
    uint8_t status_c;

    uint32_t histogram_time;  // telemetry_clock_ms() of the last block, 0 = none fresh
    uint8_t histogram[64];

    uint8_t shot_mode_code;
    char shot_mode[8];
    uint8_t resolution_code;
    char resolution[10];
    uint8_t framerate_code;
    char framerate[4];
    uint8_t image_mode_code;
    char image_mode[10];
    uint8_t ae;
    uint8_t exposure_e;
    uint16_t aperture_value;  // f-number x 100
    char aperture[8];
    uint32_t shutter_value;  // 24 bits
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
    float wb_custom_temp;  // written by the white-balance handler
    uint8_t ratio_code;
    char ratio[8];
    uint8_t video_std_code;  // 1 NTSC
    char video_std[8];
    uint8_t antiflicker_code;
    char antiflicker[8];
    uint8_t settings_100;
    int16_t digital_zoom;  // written by osmo_cmd_set_digital_zoom, 100 = none
    uint8_t gimbal_error;
    uint8_t standby;
};

// Selects the deliverable's texts and records (wifi until selected); once at
// start-up.
void select_deliverable(Deliverable d);
Deliverable deliverable();

// The process's record. Other threads than the decoder's read it through
// camera_telemetry_snapshot and change it through camera_telemetry_change;
// plain access is for start-up and single-threaded tests.
CameraTelemetry *get_camera_telemetry();
std::mutex &camera_telemetry_lock();
void camera_telemetry_reset();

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

// Decodes one DjiPacket of `length` bytes into `record` (the process's record
// when null): checks start byte, length byte and both CRCs, then dispatches on
// the length, under the record's lock. May then send the stop-shooting and
// power-restart commands, once the lock is released.
void decode_camera_packet(CameraTelemetry *record, const uint8_t *packet, size_t length);

// Decodes every good packet of buf[0..len) into `record`; returns the number
// of bytes the caller may drop (the rest starts a packet that later bytes
// complete).
size_t scan_dji_stream(CameraTelemetry *record, const uint8_t *buf, size_t len);

} // namespace osmo
