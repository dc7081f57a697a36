// The app's commands for the Xiaomi Yi: the DaemonLink's data callback, the
// client's own handler variants and the gimbal speed thread. The other
// handlers are the Osmo and Pocket ones; every DjiPacket goes out bare on the
// camera socket through the bare DJI send step (one sequence counter, one
// lock).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dji_bare_link.h"

// Points the command handlers at `camera_send`. Once at start-up, before any
// thread sends.
void yi_commands_init(DjiTransport camera_send);

void yi_cmd_set_orientation_lock(const char *state);
void yi_cmd_set_shutter(const char *shutter);
void yi_cmd_set_wb(const char *mode, const char *temperature);

// One gimbal speed packet; pan, tilt and roll in -1..1.
void yi_gimbal_speed(double pan, double tilt, double roll);

// Starts the thread that sends the last speeds every 20 ms while they are
// not all 0; stop ends and joins it (a running thread is not started twice).
void gimbal_speed_thread_start();
void gimbal_speed_thread_stop();

namespace yi {

// A BinaryControlRecord (first byte 5, any sub-type) sets the gimbal speeds;
// a CameraCommand (`!` + JSON) runs the Yi's command rows.
void dispatch_app_command(const uint8_t *buffer, uint16_t length, const char *host, uint16_t port);

} // namespace yi
