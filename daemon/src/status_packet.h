// The 41-byte status packet that the main loop broadcasts every 100 ms, and
// the recording storage check that runs with it.
#pragma once

#include <cstdint>

#include "config.h"

enum { DAEMON_VERSION_MAJOR = 0, DAEMON_VERSION_MINOR = 8, DAEMON_VERSION_PATCH = 19 };

struct __attribute__((packed)) StatusPacket {
    uint8_t type; // 4
    uint8_t app_type;
    uint8_t flags;          // bit 1: board supported
    uint8_t client_count;
    uint8_t links;          // bit 0 access point, bit 1 Wi-Fi network, bit 2 camera Wi-Fi
    uint8_t source_found;   // data or video found
    uint8_t outputs;        // bit 0 recording, 1 UDP, 2 RTMP, 3 SRT, 4 RTSP
    int32_t rtmp_seconds;
    int32_t recorder_info;
    uint8_t rc1_state;
    uint8_t rc2_state;
    uint8_t osd;            // bit 0 enabled, bit 1 borders
    uint8_t cpu_temperature; // degrees Celsius
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t version_patch;
    uint8_t recording_place; // 0 none, 1 SD card, 2 USB drive, 0xFF no free storage
    uint32_t free_mb;        // 10^6 bytes
    uint32_t srt_seconds;
    int32_t rtsp_seconds;
    uint8_t automove_enabled;
    uint8_t automove_index;
    uint8_t automove_count;
    uint8_t automove_nearest;
    uint8_t data_found;
    uint8_t video_found;
};
static_assert(sizeof(StatusPacket) == 41, "status packet layout");

enum : uint8_t {
    RECORDING_PLACE_NONE = 0,
    RECORDING_PLACE_SD = 1,
    RECORDING_PLACE_USB = 2,
    RECORDING_PLACE_FULL = 0xFF,
};

struct RecordingStorage {
    uint8_t place;
    uint32_t free_mb;
};

// Mounts the storage that `recording_place` selects, measures its free space
// and publishes the chosen directory in /run/orvanta/recorder_place.
RecordingStorage recording_storage_check(const ConfigRecord *config);

// Fills the packet from the configuration, the other modules and the state
// files, with the storage check.
void status_packet_build(StatusPacket *packet);

// Builds the packet and broadcasts it to the apps and the local mirror.
void send_status();
