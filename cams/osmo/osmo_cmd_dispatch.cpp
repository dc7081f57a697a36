// osmo::dispatch_app_command: the DaemonLink's data callback of the Osmo
// clients. Runs every row of the word table that matches a CameraCommand.
#include <stdio.h>

#include <climits>

#include "osmo_cmd.h"
#include "osmo_telemetry.h"
#include "camera_command.h"
#include "pocket_cmd_internal.h"

namespace osmo {
// Defined in osmo_cmd.cpp but not declared in osmo_cmd.h, so focus_limits below declares it here.
void save_focus_limits();
}

namespace {

// The 21 "WxH@fps" texts that video_mode_text accepts, passed to video_mode_parse with their
// count.
const char *const video_modes[] = {
    "4096x2160@25", "4096x2160@24", "3840x2160@30", "3840x2160@25", "3840x2160@24",
    "2704x1520@30", "2704x1520@25", "2704x1520@24", "1920x1080@60", "1920x1080@50",
    "1920x1080@48", "1920x1080@30", "1920x1080@25", "1920x1080@24", "1280x720@60",
    "1280x720@50",  "1280x720@48",  "1280x720@30",  "1280x720@25",  "1280x720@24",
    "1920x1080@120"};

// Each row's mask names the deliverables it serves; dispatch_app_command passes USB for the usb
// deliverable and WIFI for any other.
enum : unsigned {
    WIFI = 1u << 0,
    USB = 1u << 1,
    BOTH = WIFI | USB,
};

int arg_int(const char *text)
{
    // The bounds match int, so the cast keeps every value parse_long returns.
    return (int)parse_long(text, INT_MIN, INT_MAX);
}

float arg_f32(const char *text)
{
    return clamp_f32(parse_double(text));
}

const char *other_position(const char *position)
{
    // Any text other than "normal" gives "normal".
    return text_is(position, "normal") ? "selfie" : "normal";
}

void gimbal_position(const CameraCommand &c)
{
    // The Wi-Fi handle takes the button as a toggle: the other position
    // first makes the asked one land whatever the gimbal faced.
    if (osmo::deliverable() == osmo::Deliverable::wifi)
        osmo_cmd_set_gimbal_position(other_position(c.param));
    // On other deliverables only the asked position is sent, once.
    osmo_cmd_set_gimbal_position(c.param);
}

void manual_focus(const CameraCommand &c)
{
    // A missing value sends nothing.
    if (!c.value)
        return;
    // The usb deliverable maps through its focus limits and skips repeated positions; the others
    // send the plain percentage.
    if (osmo::deliverable() == osmo::Deliverable::usb)
        osmo_cmd_set_manual_focus_limited(arg_int(c.value));
    else
        osmo_cmd_set_manual_focus(arg_int(c.value));
}

void focus_limits(const CameraCommand &c)
{
    // Both bounds are needed; with one missing, the stored limits stay and nothing is saved.
    if (!c.value || !c.value2)
        return;
    osmo::set_focus_limits(arg_int(c.value), arg_int(c.value2));
    int lo, hi;
    // The limits are read back for the log line, and then the saver, if one is set, writes them.
    osmo::focus_limits(&lo, &hi);
    fprintf(stderr, "Set MF limits min %d max %d\n", lo, hi);
    osmo::save_focus_limits();
}

void video_resolution(const CameraCommand &c)
{
    int width, height, fps;
    // A text outside video_modes sends nothing.
    if (osmo::video_mode_text(c.param, &width, &height, &fps))
        osmo_cmd_set_video_resolution(width, height, fps);
}

// Rows do not check whether value, value2 or value3 are present, so each handler that reads them
// tests for null first. A row with no number leaves that to its handler.
const CommandRow rows[] = {
    {"updatecameraconfig", "focus_limits", USB, focus_limits},
    {"record", "start", BOTH, [](const CameraCommand &) { osmo_cmd_record(1); }},
    {"record", "stop", BOTH, [](const CameraCommand &) { osmo_cmd_record(0); }},
    {"shot", nullptr, BOTH, [](const CameraCommand &) { osmo_cmd_shot(); }},
    {"camera", "mode", BOTH, [](const CameraCommand &c) { osmo_cmd_set_camera_mode(c.value); }},
    {"position", "normal", BOTH, gimbal_position},
    {"position", "selfie", BOTH, gimbal_position},
    {"position", "abs", BOTH,
     [](const CameraCommand &c) {
         // All three angles are needed; a missing one drops the command.
         if (c.value && c.value2 && c.value3)
             osmo_cmd_set_gimbal_abs(arg_int(c.value), arg_int(c.value2), arg_int(c.value3));
     }},
    {"orientation", nullptr, BOTH,
     [](const CameraCommand &c) { osmo_cmd_set_orientation_lock(c.param); }},
    {"pitch", nullptr, BOTH, [](const CameraCommand &c) { osmo_cmd_set_pitch_lock(c.param); }},
    {"focus", "type", BOTH, [](const CameraCommand &c) { osmo_cmd_set_focus_type(c.value); }},
    {"focus", "point", BOTH,
     [](const CameraCommand &c) {
         if (c.value && c.value2)
             osmo_cmd_set_focus_point(arg_f32(c.value), arg_f32(c.value2));
     }},
    {"focus", "manual", BOTH, manual_focus},
    {"focus", "afa", BOTH,
     [](const CameraCommand &c) {
         if (c.value)
             osmo_cmd_set_focus_assist(c.param, arg_int(c.value));
     }},
    {"focus", "mfa", BOTH,
     [](const CameraCommand &c) {
         if (c.value)
             osmo_cmd_set_focus_assist(c.param, arg_int(c.value));
     }},
    {"focus", "realtime", BOTH,
     [](const CameraCommand &c) {
         if (c.value)
             osmo_cmd_set_realtime_af(arg_int(c.value));
     }},
    {"exposure", "point", BOTH,
     [](const CameraCommand &c) {
         if (!c.value)
             return;
         // AE is unlocked before the new metering point is sent.
         osmo_cmd_set_ae_lock("unlock");
         osmo_cmd_set_exposure_point(arg_int(c.value));
     }},
    {"exposure", "center", BOTH,
     [](const CameraCommand &) {
         osmo_cmd_set_ae_lock("unlock");
         osmo_cmd_set_exposure_center();
     }},
    {"exposure", "auto", BOTH,
     [](const CameraCommand &c) {
         if (c.value)
             osmo_cmd_set_ae_lock(c.value);
     }},
    {"zoomadjustedsmoothtrack", nullptr, BOTH,
     [](const CameraCommand &c) {
         if (c.value)
             osmo_cmd_set_zoom_smoothtrack(arg_int(c.value));
     }},
    {"dzoom", "set", BOTH,
     [](const CameraCommand &c) {
         if (c.value)
             osmo_cmd_set_digital_zoom(arg_int(c.value));
     }},
    {"video_mode", nullptr, BOTH, [](const CameraCommand &c) { osmo_cmd_set_image_mode(c.param); }},
    {"shutter", nullptr, BOTH, [](const CameraCommand &c) { pocket_cmd_set_shutter(c.param); }},
    {"aperture", nullptr, BOTH, [](const CameraCommand &c) { pocket_cmd_set_aperture(c.param); }},
    {"iso", nullptr, BOTH, [](const CameraCommand &c) { pocket_cmd_set_iso(c.param); }},
    {"ev", nullptr, BOTH, [](const CameraCommand &c) { osmo_cmd_set_ev(c.param); }},
    {"wb", nullptr, BOTH, [](const CameraCommand &c) { pocket_cmd_set_wb(c.param, c.value); }},
    {"color", nullptr, BOTH, [](const CameraCommand &c) { osmo_cmd_set_color(c.param); }},
    {"video_resolution", nullptr, BOTH, video_resolution},
    {"video_aspect", nullptr, BOTH,
     [](const CameraCommand &c) { pocket_cmd_set_video_aspect(c.param); }},
    {"shotmode", nullptr, BOTH, [](const CameraCommand &c) { pocket_cmd_set_shot_mode(c.param); }},
    {"antiflicker", nullptr, BOTH,
     [](const CameraCommand &c) { osmo_cmd_set_antiflicker(c.param); }},
    {"video_std", nullptr, BOTH, [](const CameraCommand &c) { osmo_cmd_set_video_std(c.param); }},
    {"wifi", "mode", BOTH, [](const CameraCommand &c) { osmo_cmd_set_wifi_mode(c.value); }},
    {"horizont", nullptr, BOTH, [](const CameraCommand &c) { osmo_cmd_horizont(c.param); }},
    {"resetcamera", nullptr, BOTH, [](const CameraCommand &) { osmo_cmd_reset_camera(); }},
    {"format", nullptr, BOTH, [](const CameraCommand &c) { osmo_cmd_format(c.param); }},
    {"power", nullptr, BOTH, [](const CameraCommand &c) { osmo_cmd_power(c.param); }},
    {"histogram", nullptr, BOTH, [](const CameraCommand &c) { osmo_cmd_set_histogram(c.param); }},
};

// BinaryControlRecord type 5: sub-type 1 the digital-zoom rate, 2 the
// optical zoom direction, each an int16 LE; missing bytes read as 0.
void control_record(const uint8_t *data, size_t len)
{
    // Worked record: 05 02 FE FF gives sub-type 2 and v = 0xFFFE, read as -2, a negative
    // optical-zoom direction. 05 01 alone gives zoom rate 0.
    uint8_t sub = len > 1 ? data[1] : 0;
    uint8_t lo = len > 2 ? data[2] : 0, hi = len > 3 ? data[3] : 0;
    int16_t v = (int16_t)(lo | (hi << 8));
    if (sub == 1)
        zoom_rate = v;
    else if (sub == 2)
        osmo_cmd_set_optical_zoom(v);
}

} // namespace

namespace osmo {

bool video_mode_text(const char *text, int *width, int *height, int *fps)
{
    return video_mode_parse(video_modes, sizeof video_modes / sizeof video_modes[0], text, width,
                            height, fps);
}

void dispatch_app_command(const uint8_t *data, size_t len)
{
    // A first byte of 5 marks a BinaryControlRecord; anything else, including an empty buffer,
    // goes to the CameraCommand table.
    if (len >= 1 && data[0] == 0x05) {
        control_record(data, len);
        return;
    }
    // Rows whose mask lacks this bit are skipped, so "updatecameraconfig" acts only on the usb
    // deliverable.
    const unsigned camera = deliverable() == Deliverable::usb ? USB : WIFI;
    // The Osmo set never reads value4.
    camera_command_dispatch(data, len, {rows, sizeof rows / sizeof rows[0], camera, COMMAND_VALUE4,
                                        CommandLog::after_set, &movement_mode});
}

} // namespace osmo
