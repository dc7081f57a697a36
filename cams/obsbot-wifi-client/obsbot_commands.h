// The daemon's commands for the OBSBOT Tail (BinaryControlRecords and
// CameraCommands turned into ObsbotPackets) and the telemetry the client
// reports: two TelemetryTexts and the ObsbotStatusRecord.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "camera_command.h"
#include "obsbot_state.h"

// Where the commands act: the packet sender (it writes the CRC) and the
// restart of the video pipeline that a mode change needs.
struct ObsbotCommandPort {
    int (*send)(uint8_t *packet, size_t length);
    void (*restart_video)();
};

// One BinaryControlRecord (first byte 5); sub-type 5 sets the absolute zoom.
// Records shorter than 8 bytes are ignored.
void obsbot_binary_command(const uint8_t *record, size_t length, const ObsbotCommandPort &port);

// One parsed CameraCommand: every row that matches it is carried out, in
// order. The state's orientation lock and roll correction are changed here.
void obsbot_camera_command(const CameraCommand &c, ObsbotCameraState *state, const ObsbotCommandPort &port);

// "Set absolute zoom %d\n" and the zoom packet with 1 + v x 0.04.
void obsbot_set_zoom(int v, const ObsbotCommandPort &port);

// The DaemonLink's data callback: the two commands above on the real link.
void dispatch_app_command(const uint8_t *buffer, uint16_t length, const char *host, uint16_t port);

// The DaemonLink's tick (100 ms): every 10th the peer test and, while the
// camera is connected, both texts; every 2nd the status record.
void obsbot_telemetry_tick(uint32_t n);

// The two TelemetryTexts, 0x07 first, without a terminator.
std::string obsbot_camera_text(const ObsbotCameraState &state);
std::string obsbot_gimbal_text(const ObsbotCameraState &state);
