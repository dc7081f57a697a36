// The gimbal commands of the USB Pocket clients: the gimbal hold (a held
// position that the Pocket 2's hold thread sends every 10 ms and that the
// Pocket Osmo's decoder restores when the pan strays) and the speed and
// angle builders, which end a hold. Called from the DaemonLink receive
// thread, the RC thread, the hold thread and the gadget's read thread.
#pragma once

#include "camera_telemetry.h"

#include <stdint.h>

#include <atomic>

// The held position in the order of the hold command's values (pan, tilt,
// roll as the callers pass them). The values are stored before the flag.
struct GimbalHold {
    std::atomic<bool> active{false};
    std::atomic<int16_t> first{0};
    std::atomic<int16_t> second{0};
    std::atomic<int16_t> third{0};
};
GimbalHold &gimbal_hold();

void usbcam_cmd_gimbal_speed(double pan, double tilt, double roll);
void usbcam_cmd_gimbal_speed_int(int pan, int tilt, int roll);
void usbcam_cmd_set_gimbal_abs_norm(double pan, double tilt, double roll);
void usbcam_cmd_set_gimbal_abs(int pan, int tilt, int roll);
// Logs "Gimbal set hold position %d %d %d\n", stores the values, sets the flag.
void usbcam_cmd_set_gimbal_hold(int first, int second, int third);
// The gimbal angle packet with the values as they are; the flag stays.
void usbcam_cmd_gimbal_hold_send(int first, int second, int third);
// Starts the Pocket RC mapping thread for these clients: it waits for the
// USB link, and its sticks go to the builders above, so they end a hold.
int usbcam_rc_control_init();
// The client's tracking start (the variant's).
void usbcam_cmd_start_tracking(float x, float y, float w, float h);

// Pocket 2: tracking start 01 07 00 02 00 with the box, then its three
// follow-up packets; no stop packet first.
void pocket2_usb_start_tracking(float x, float y, float w, float h);

// Pocket Osmo decoder hook: sends the held position when the reported pan
// differs from the held one by more than 1.
void usbcam_hold_check(const CameraTelemetry *t);

// One pass of the Pocket 2's hold thread: sends the held position while the
// gadget is connected and a hold is set. Returns the milliseconds to sleep.
unsigned gimbal_hold_pass(bool connected);
