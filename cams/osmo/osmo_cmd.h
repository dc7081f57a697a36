// The command set of the DJI Osmo family: the CameraCommand dispatcher and
// the handlers that turn one command into DjiPackets for the camera, its
// handle and its gimbal.
//
// Handlers log one fixed line per command on stderr (always), build each
// packet from a stored template and hand it to the process's command target,
// which osmo::command_link_init points at the bare DJI send step: take the
// sequence number, write the CRC-16 and give the bare packet to the
// deliverable's transport (TCP link, USB gadget, the Yi's socket), all
// under the process's one DJI send lock. They are entered from the DaemonLink
// receive thread, the RC thread and the camera receive thread at once.
//
// Shutter, aperture, ISO, white balance, aspect and photo format are the
// Pocket handlers (pocket_cmd.h), which end in the same send step.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dji_bare_link.h"
#include "pocket_cmd.h"  // movement_mode, zoom_rate and the shared handlers

// Camera.
void osmo_cmd_record(int start);
void osmo_cmd_shot();
void osmo_cmd_stop_shooting();
void osmo_cmd_set_camera_mode(const char *mode);
void osmo_cmd_set_focus_type(const char *type);
void osmo_cmd_set_focus_point(float x, float y);
void osmo_cmd_set_manual_focus(int percent);
void osmo_cmd_set_manual_focus_limited(int percent);
void osmo_cmd_set_focus_assist(const char *which, int value);
void osmo_cmd_set_ae_lock(const char *state);
void osmo_cmd_set_exposure_point(int point);
void osmo_cmd_set_exposure_center();
void osmo_cmd_set_digital_zoom(int zoom);
void osmo_cmd_set_optical_zoom(int16_t direction);
void osmo_cmd_set_image_mode(const char *mode);
void osmo_cmd_set_ev(const char *ev);
void osmo_cmd_set_color(const char *color);
void osmo_cmd_set_video_resolution(int width, int height, int fps);
void osmo_cmd_set_antiflicker(const char *hz);
void osmo_cmd_set_video_std(const char *standard);
void osmo_cmd_set_wifi_mode(const char *band);
void osmo_cmd_reset_camera();
void osmo_cmd_format(const char *target);
void osmo_cmd_set_histogram(const char *on);
void osmo_cmd_power(const char *action);

// Gimbal and handle buttons.
void osmo_cmd_set_gimbal_position(const char *position);
void osmo_cmd_set_gimbal_abs(int pan, int tilt, int roll);
void osmo_cmd_set_gimbal_abs_norm(double pan, double tilt, double roll);
// The RC thread's stick speeds, -1..1 each: the Wi-Fi handle takes pan and
// tilt at twice the wired scale, without roll, each packet three times.
void osmo_cmd_gimbal_speed(double pan, double tilt, double roll);
void osmo_cmd_set_orientation_lock(const char *state);
void osmo_cmd_set_pitch_lock(const char *state);
void osmo_cmd_set_zoom_smoothtrack(int value);
void osmo_cmd_set_realtime_af(int value);
void osmo_cmd_horizont(const char *action);

// Steppers (the RC thread's): read the camera's current setting from the
// Osmo CameraTelemetry and set the neighbouring value.
void osmo_cmd_next_image_mode();
void osmo_cmd_prev_image_mode();
void osmo_cmd_next_shutter();
void osmo_cmd_prev_shutter();
void osmo_cmd_next_aperture();
void osmo_cmd_prev_aperture();
void osmo_cmd_next_iso();
void osmo_cmd_prev_iso();
void osmo_cmd_next_ev();
void osmo_cmd_prev_ev();
void osmo_cmd_next_color();
void osmo_cmd_prev_color();

namespace osmo {

// Makes the bare DJI send step over `camera_send` (the deliverable's
// transport: TCP link, USB gadget, the Yi's socket) and the Osmo
// CameraTelemetry the process's command target. Once at start-up, before any
// thread sends.
void command_link_init(DjiTransport camera_send);

// The DaemonLink's data callback: a BinaryControlRecord of type 5 or a
// CameraCommand.
void dispatch_app_command(const uint8_t *data, size_t len);

// Width, height and frame rate of one of the 21 "video_resolution" texts;
// false for any other text.
bool video_mode_text(const char *text, int *width, int *height, int *fps);

// The orientation-lock buttons behind their log line: "lock" presses the
// lock button lock_presses times, "unlock" presses and releases the unlock
// button unlock_pairs times; other texts do nothing. The deliverables differ
// only in the counts.
void orientation_lock(const char *state, int lock_presses, int unlock_pairs);

// Manual-focus limits of the wired deliverable (its camera configuration
// file): percent bounds that manual focus maps 0..100 onto; both 0 = none.
void set_focus_limits(int mf_min, int mf_max);
void focus_limits(int *mf_min, int *mf_max);
// Called after "updatecameraconfig"/"focus_limits" stored new limits, to
// write the configuration file; the wired deliverable sets it.
void set_focus_limits_saver(void (*save)());

} // namespace osmo
