// The command set of the DJI Pocket family Wi-Fi clients (Osmo Pocket,
// Pocket 2, Osmo Action): the CameraCommand dispatcher and the handlers that
// turn one command into DjiPackets for the camera and the gimbal.
//
// Handlers log one fixed line per command on stderr (always, verbose or not),
// copy a stored packet, patch its payload and hand it to the process's
// command target (dji_command_target_set), which takes the sequence number,
// writes the CRC-16 and sends. They are
// called from the DaemonLink receive thread, the RC thread and (tracking
// start) the camera link thread at the same time. The words, lists and codes
// follow the process's camera (dji_wifi_variant()).
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "dji_commands.h"

// -1 until the daemon's first "set"/"movement", then 1 "abs", 0 "rel".
extern std::atomic<int> movement_mode;
// Pocket 2: the digital-zoom step the RC thread adds each cycle (0 = none).
extern std::atomic<int> zoom_rate;

// Camera settings. Text arguments that are null send nothing.
void pocket_cmd_record(int start);
void pocket_cmd_shot();
void pocket_cmd_set_camera_mode(const char *mode);
void pocket_cmd_set_focus_type(const char *type);
void pocket_cmd_set_focus_point(float x, float y);
void pocket_cmd_set_ae_lock(const char *state);
void pocket_cmd_set_exposure_point(int point);
void pocket_cmd_set_exposure_center();
void pocket_cmd_set_image_mode(const char *mode);
void pocket_cmd_set_shutter(const char *shutter);
void pocket_cmd_set_aperture(const char *fnumber);
void pocket_cmd_set_iso(const char *iso);
void pocket_cmd_set_ev(const char *ev);
void pocket_cmd_set_wb(const char *mode, const char *temperature);
void pocket_cmd_set_color(const char *color);
void pocket_cmd_set_video_resolution(int width, int height, int fps);
void pocket_cmd_set_video_aspect(const char *aspect);
void pocket_cmd_set_shot_mode(const char *mode);
void pocket_cmd_set_antiflicker(const char *hz);
void pocket_cmd_set_video_std(const char *standard);
void pocket_cmd_reset_camera();
void pocket_cmd_format_sd(const char *target);
void pocket_cmd_set_histogram(const char *on);
// Pocket 2.
void pocket_cmd_playback(const char *action);
void pocket_cmd_set_sensor_res(const char *mpix);
void pocket_cmd_set_digital_zoom(int zoom);
// Osmo Action.
void pocket_cmd_set_wifi_mode(const char *band);
void pocket_cmd_power(const char *action);

// Steppers: read the camera's current setting and set the neighbouring value.
void pocket_cmd_next_image_mode();
void pocket_cmd_prev_image_mode();
void pocket_cmd_next_shutter();
void pocket_cmd_prev_shutter();
void pocket_cmd_next_iso();
void pocket_cmd_prev_iso();
void pocket_cmd_next_ev();
void pocket_cmd_prev_ev();
void pocket_cmd_next_wb();
void pocket_cmd_prev_wb();
void pocket_cmd_next_color();
void pocket_cmd_prev_color();

// Gimbal and tracking (Osmo Pocket and Pocket 2).
void pocket_cmd_gimbal_speed(double pan, double tilt, double roll);
void pocket_cmd_gimbal_speed_int(int pan, int tilt, int roll);
void pocket_cmd_set_gimbal_abs_norm(double pan, double tilt, double roll);
void pocket_cmd_set_gimbal_abs(int pan, int tilt, int roll);
void pocket_cmd_set_gimbal_position(const char *position);
void pocket_cmd_gimbal_next_position();
void pocket_cmd_set_orientation_lock(const char *state);
void pocket_cmd_set_gimbal_mode(const char *mode);
void pocket_cmd_set_follow_speed(const char *speed);
void pocket_cmd_horizont(const char *action);
void pocket_cmd_stop_tracking();
// pocket_cmd_start_tracking(x, y, w, h) is declared in dji_commands.h.
