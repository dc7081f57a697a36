// The OBSBOT Tail's state as its replies report it, and the record the client
// sends to the daemon from it.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ObsbotCameraState {
    uint8_t detected;
    uint8_t flag44;
    uint8_t mode;  // 1 video
    char mode_name[10];
    uint8_t mode_code;
    char mode_description[33];
    uint32_t record_time;  // seconds
    char record_time_text[20];
    uint32_t storage_total;  // megabytes
    char storage_total_text[20];
    uint32_t storage_used;
    char storage_used_text[20];
    float storage_free;  // percent
    char storage_free_text[20];
    float angle[3];
    int16_t angle_x100[3];
    int8_t roll_correction;
    uint8_t flag56;
    uint8_t zoom_percent;
    float zoom_factor;
    uint8_t orientation_lock;
    int16_t current;
    int16_t voltage;
    int8_t battery_level;
    uint8_t charging;
    uint16_t width, height;
    char resolution_text[10];
    uint8_t frame_rate;
    char frame_rate_text[10];
    uint8_t mirror, rotation;
    uint8_t default_orientation;
    char default_orientation_text[10];
    uint8_t tracking_speed;
    char tracking_speed_text[10];
    uint8_t target_type;
    char target_type_text[10];
    uint8_t auto_zoom, smart_capture, gimbal_lock, pan_lock, pitch_lock;
};

// Decodes one reply (first byte 0xAA) by its length byte. A reply shorter
// than its length byte claims changes nothing but `detected`: no field is
// read from outside the received bytes.
void parse_obsbot_status(ObsbotCameraState *state, const uint8_t *packet, size_t length);

constexpr size_t OBSBOT_STATUS_RECORD_SIZE = 34;
// ObsbotStatusRecord: 06 00, orientation lock, the three angles x100, flag
// 44, 0, flag 56, zoom factor x10, zoom percent, roll correction, zeros.
void obsbot_status_record(const ObsbotCameraState &state, uint8_t out[OBSBOT_STATUS_RECORD_SIZE]);
