// dispatch_app_command: the DaemonLink's data callback. Reads a CameraCommand
// and runs every row of the camera's word table that matches it.
#include <stdio.h>
#include <string.h>

#include <cfloat>
#include <climits>

#include "dji_commands.h"
#include "pocket_cmd.h"
#include "camera_command.h"
#include "pocket_cmd_dispatch.h"
#include "pocket_cmd_internal.h"

namespace {

// Model bits for the rows' third column; GIMBALS covers the two gimbal cameras, and ALL adds the
// Action.
enum : unsigned {
    POCKET = ROW_POCKET,
    POCKET2 = ROW_POCKET2,
    ACTION = ROW_ACTION,
    GIMBALS = POCKET | POCKET2,
    ALL = POCKET | POCKET2 | ACTION,
};

// Extra rows supplied through pocket_dispatch_set_client_rows; null and 0 until then, and both go
// into every CommandSet.
const CommandRow *client_rows;
size_t client_row_count;

// Any model not named maps to POCKET.
unsigned model_bit(DjiWifiModel m)
{
    switch (m) {
    case DjiWifiModel::pocket2:
        return POCKET2;
    case DjiWifiModel::action:
        return ACTION;
    default:
        return POCKET;
    }
}

// Parses param with the model's own mode list; nothing is sent when video_mode_parse returns
// false.
void video_resolution(const CameraCommand &c)
{
    const WordList &modes = pocket_model_info().video_modes;
    int width, height, fps;
    if (video_mode_parse(modes.words, modes.count, c.param, &width, &height, &fps))
        pocket_cmd_set_video_resolution(width, height, fps);
}

const CommandRow rows[] = {
    {"record", "start", ALL, [](const CameraCommand &) { pocket_cmd_record(1); }},
    {"record", "stop", ALL, [](const CameraCommand &) { pocket_cmd_record(0); }},
    {"shot", nullptr, ALL, [](const CameraCommand &) { pocket_cmd_shot(); }},
    {"camera", "mode", ALL, [](const CameraCommand &c) { pocket_cmd_set_camera_mode(c.value); }},
    {"position", "normal", GIMBALS,
     [](const CameraCommand &c) { pocket_cmd_set_gimbal_position(c.param); }},
    {"position", "selfie", GIMBALS,
     [](const CameraCommand &c) { pocket_cmd_set_gimbal_position(c.param); }},
    {"position", "abs", GIMBALS,
     [](const CameraCommand &c) {
         // All three values are needed; each is clamped to int16, so 40000 becomes 32767.
         if (c.value && c.value2 && c.value3)
             pocket_cmd_set_gimbal_abs(command_arg_i16(c.value), command_arg_i16(c.value2), command_arg_i16(c.value3));
     }},
    {"position", "abs_norm", POCKET2,
     [](const CameraCommand &c) {
         // Pocket 2 only; the values pass as doubles without clamping.
         if (c.value && c.value2 && c.value3)
             pocket_cmd_set_gimbal_abs_norm(parse_double(c.value), parse_double(c.value2),
                                            parse_double(c.value3));
     }},
    {"tracking", "start", GIMBALS,
     [](const CameraCommand &c) {
         // All four box values are needed; each is clamped to the float range.
         if (c.value && c.value2 && c.value3 && c.value4)
             pocket_cmd_start_tracking(command_arg_f32(c.value), command_arg_f32(c.value2), command_arg_f32(c.value3),
                                       command_arg_f32(c.value4));
     }},
    {"tracking", "stop", GIMBALS, [](const CameraCommand &) { pocket_cmd_stop_tracking(); }},
    {"orientation", nullptr, GIMBALS,
     [](const CameraCommand &c) { pocket_cmd_set_orientation_lock(c.param); }},
    {"focus", "type", GIMBALS, [](const CameraCommand &c) { pocket_cmd_set_focus_type(c.value); }},
    {"focus", "point", GIMBALS,
     [](const CameraCommand &c) {
         // Both coordinates are needed; each is clamped to the float range.
         if (c.value && c.value2)
             pocket_cmd_set_focus_point(command_arg_f32(c.value), command_arg_f32(c.value2));
     }},
    {"exposure", "point", GIMBALS,
     [](const CameraCommand &c) {
         if (!c.value)
             return;
         // Auto exposure is unlocked before the point is moved; the point is clamped to 0..255, so
         // 300 sends 255.
         pocket_cmd_set_ae_lock("unlock");
         pocket_cmd_set_exposure_point((int)parse_long(c.value, 0, UINT8_MAX));
     }},
    {"exposure", "center", GIMBALS,
     [](const CameraCommand &) {
         // Same order: unlock, then center.
         pocket_cmd_set_ae_lock("unlock");
         pocket_cmd_set_exposure_center();
     }},
    {"exposure", "auto", GIMBALS, [](const CameraCommand &c) {
         // The word goes straight through: lock locks, and any other word sends the unlock byte.
         if (c.value)
             pocket_cmd_set_ae_lock(c.value);
     }},
    {"video_mode", nullptr, ALL, [](const CameraCommand &c) { pocket_cmd_set_image_mode(c.param); }},
    {"shutter", nullptr, ALL, [](const CameraCommand &c) { pocket_cmd_set_shutter(c.param); }},
    {"aperture", nullptr, GIMBALS, [](const CameraCommand &c) { pocket_cmd_set_aperture(c.param); }},
    {"iso", nullptr, ALL, [](const CameraCommand &c) { pocket_cmd_set_iso(c.param); }},
    {"ev", nullptr, ALL, [](const CameraCommand &c) { pocket_cmd_set_ev(c.param); }},
    {"wb", nullptr, ALL, [](const CameraCommand &c) { pocket_cmd_set_wb(c.param, c.value); }},
    {"color", nullptr, ALL, [](const CameraCommand &c) { pocket_cmd_set_color(c.param); }},
    {"video_resolution", nullptr, ALL, video_resolution},
    {"video_aspect", nullptr, ALL,
     [](const CameraCommand &c) { pocket_cmd_set_video_aspect(c.param); }},
    {"shotmode", nullptr, ALL, [](const CameraCommand &c) { pocket_cmd_set_shot_mode(c.param); }},
    {"antiflicker", nullptr, ALL,
     [](const CameraCommand &c) { pocket_cmd_set_antiflicker(c.param); }},
    {"video_std", nullptr, ALL, [](const CameraCommand &c) { pocket_cmd_set_video_std(c.param); }},
    {"horizont", nullptr, GIMBALS, [](const CameraCommand &c) { pocket_cmd_horizont(c.param); }},
    {"resetcamera", nullptr, ALL, [](const CameraCommand &) { pocket_cmd_reset_camera(); }},
    {"format", nullptr, ALL, [](const CameraCommand &c) { pocket_cmd_format_sd(c.param); }},
    {"histogram", nullptr, ALL, [](const CameraCommand &c) { pocket_cmd_set_histogram(c.param); }},
    {"gimbal", "mode", GIMBALS, [](const CameraCommand &c) { pocket_cmd_set_gimbal_mode(c.value); }},
    {"gimbal", "follow", GIMBALS,
     [](const CameraCommand &c) { pocket_cmd_set_follow_speed(c.value); }},
    {"dzoom", "set", POCKET2,
     [](const CameraCommand &c) {
         // Any int is accepted here; pocket_cmd_set_digital_zoom clamps it to the camera's range.
         if (c.value)
             pocket_cmd_set_digital_zoom((int)parse_long(c.value, INT_MIN, INT_MAX));
     }},
    {"sensor_res", nullptr, POCKET2,
     [](const CameraCommand &c) { pocket_cmd_set_sensor_res(c.param); }},
    {"playback", nullptr, POCKET2, [](const CameraCommand &c) { pocket_cmd_playback(c.param); }},
    {"wifi", "mode", ACTION, [](const CameraCommand &c) { pocket_cmd_set_wifi_mode(c.value); }},
    {"power", nullptr, ACTION, [](const CameraCommand &c) { pocket_cmd_power(c.param); }},
};

// Pocket 2: the binary zoom record 05 01 with the new rate as int16 LE.
bool zoom_record(const uint8_t *data, size_t len)
{
    // Any datagram of two or more bytes starting 05 is taken as a zoom record and kept from the
    // command parser, even when it carries no rate.
    if (len < 2 || data[0] != 0x05)
        return false;
    // 05 01 F6 FF sets the rate to -10; 05 01 with fewer than four bytes changes nothing.
    if (data[1] == 0x01 && len >= 4)
        zoom_rate = (int16_t)(data[2] | (data[3] << 8));
    return true;
}

} // namespace

int16_t command_arg_i16(const char *text)
{
    // Null or unparsable text gives 0; other values saturate at the int16 limits.
    return (int16_t)parse_long(text, INT16_MIN, INT16_MAX);
}

float command_arg_f32(const char *text)
{
    // Null or unparsable text gives 0.0; infinities become plus or minus FLT_MAX.
    return clamp_f32(parse_double(text));
}

void pocket_dispatch_set_client_rows(const CommandRow *rows, size_t count)
{
    client_rows = rows;
    client_row_count = count;
}

void dispatch_app_command(const uint8_t *data, size_t len)
{
    // The model is read on every datagram; until dji_wifi_select runs, the pocket variant applies.
    DjiWifiModel model = dji_wifi_variant().model;
    if (model == DjiWifiModel::pocket2 && zoom_record(data, len))
        return;
    // The default set: this file's rows with the model's bit, logging after_set, and the shared
    // movement_mode, plus any client rows.
    CommandSet set{rows, sizeof rows / sizeof rows[0], model_bit(model), 0, CommandLog::after_set,
                   &movement_mode, client_rows, client_row_count};
    if (model == DjiWifiModel::action) {
        // The Osmo Action logs every CameraCommand, parsable or not, reads
        // only cmd, param and value, and has no "set".
        set.unread = COMMAND_NAME | COMMAND_VALUE2 | COMMAND_VALUE3 | COMMAND_VALUE4;
        set.log = CommandLog::always;
        set.movement_mode = nullptr;
    }
    camera_command_dispatch(data, len, set);
}
