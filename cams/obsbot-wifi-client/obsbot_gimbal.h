// The gimbal speed thread: every 20 ms the RC pan, tilt and roll outputs
// become the OBSBOT's speed packet; released sticks stop the gimbal once,
// and with the orientation lock on the hold packet follows every pass.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "obsbot_packet.h"

constexpr unsigned OBSBOT_GIMBAL_PASS_MS = 20;
constexpr unsigned OBSBOT_GIMBAL_IDLE_MS = 50;

using ObsbotSend = int (*)(uint8_t *packet, size_t length);

struct ObsbotGimbal {
    double pan = 0, tilt = 0, roll = 0;
    bool moving = false;
};

// The 36-byte speed packet: roll, tilt and pan x -180 as floats, then 200
// three times.
ObsbotPacket obsbot_speed_packet(double pan, double tilt, double roll);
// The 36-byte hold packet: zeros, then 120 twice.
ObsbotPacket obsbot_hold_packet();

// All zero: "Stop gimbal" and the two stop packets once after a move, else
// nothing; otherwise the speed packet.
void obsbot_gimbal_speed(ObsbotGimbal &g, double pan, double tilt, double roll, ObsbotSend send);

// One pass of the thread over the three outputs.
void obsbot_gimbal_pass(ObsbotGimbal &g, double pan, double tilt, double roll, bool orientation_lock,
                        ObsbotSend send);

// Opens the RC segment (a second try when the first fails) and starts the
// thread, which idles while the camera is not connected.
void obsbot_gimbal_init();
