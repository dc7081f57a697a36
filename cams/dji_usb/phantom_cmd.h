// phantom-usb-client's command set: its CameraCommand dispatcher, the
// handlers that differ from the Pocket family's, and the RC thread that
// moves only the gimbal.
#pragma once

#include <stddef.h>
#include <stdint.h>

void phantom_dispatch_app_command(const uint8_t *data, size_t len);

void phantom_cmd_set_focus_type(const char *type);
void phantom_cmd_set_manual_focus(int percent);
void phantom_cmd_set_color(const char *color);
void phantom_cmd_set_video_resolution(int width, int height, int fps);
void phantom_cmd_set_transmission_mode(const char *mode);

// Starts the RC gimbal thread (the RcSegment's pan, tilt and roll outputs
// every 20 ms while the USB link is up). Returns 0.
int phantom_rc_control_init();

// One cycle of the RC thread with the three stick outputs; `moving` is the
// thread's moving flag.
void phantom_rc_step(double pan, double tilt, double roll, bool *moving);

// The Phantom starts in relative movement mode.
void phantom_setup();
