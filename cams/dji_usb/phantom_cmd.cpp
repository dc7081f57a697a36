/*
 * Handles the Phantom's commands and its RC gimbal control. phantom_dispatch_app_command matches
 * each app command against the rows table. Most entries call the shared pocket_cmd_ handlers,
 * while the Phantom-specific setters here turn texts into codes through lookup tables and send
 * packets built from templates, writing their fields from offset 11. A detached thread waits for
 * the USB link, reads pan, tilt and roll from the RC segment every 20 ms and passes them to
 * phantom_rc_step, which sends either speeds or absolute positions depending on movement_mode.
 */
#include "phantom_cmd.h"

#include "camera_telemetry.h"
#include "pocket_cmd.h"
#include "pocket_cmd_dispatch.h"
#include "pocket_cmd_internal.h"
#include "mono_clock.h"
#include "rc_segment.h"
#include "usb_client.h"
#include "usbcam_cmd.h"

#include <stdio.h>
#include <string.h>

#include <climits>
#include <thread>

namespace {

// Handlers fill these templates from offset 11 before sending.
const DjiPacketTemplate tpl_manual_focus = {
    15, {0x55, 0x0F, 0x04, 0xA2, 0x02, 0x01, 0x00, 0x00, 0x40, 0x02, 0x95}};
const DjiPacketTemplate tpl_transmission = {
    19, {0x55, 0x13, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x40, 0x02, 0x4C}};

// The only parameters video_resolution accepts; anything else is dropped before parsing.
const char *const video_modes[] = {
    "4096x2160@60", "4096x2160@50", "4096x2160@48", "4096x2160@30", "4096x2160@25", "4096x2160@24",
    "3840x2160@60", "3840x2160@50", "3840x2160@48", "3840x2160@30", "3840x2160@25", "3840x2160@24",
    "2720x1530@60", "2720x1530@50", "2720x1530@48", "2720x1530@30", "2720x1530@25", "2720x1530@24",
    "2704x1520@60", "2704x1520@50", "2704x1520@48", "2704x1520@30", "2704x1520@25", "2704x1520@24",
    "1920x1080@120", "1920x1080@96", "1920x1080@60", "1920x1080@50", "1920x1080@48", "1920x1080@30",
    "1920x1080@25", "1920x1080@24", "1280x720@60",  "1280x720@50",  "1280x720@48",  "1280x720@30",
    "1280x720@25",  "1280x720@24"};

struct SizeCode {
    int width;
    int height;
    uint8_t code;
};
// A size with no entry maps to code 0, as unknown rates and colours do through code_of.
const SizeCode resolution_codes[] = {{4096, 2160, 22}, {3840, 2160, 16}, {2720, 1530, 31},
                                     {2704, 1520, 24}, {1920, 1080, 10}, {1280, 720, 4}};
const TextCode framerate_codes[] = {{"24", 1}, {"25", 2},  {"30", 3},  {"48", 4}, {"50", 5},
                                    {"60", 6}, {"96", 11}, {"120", 7}, {nullptr, 0}};

const TextCode color_codes[] = {
    {"truecolor", 43}, {"d-cinelike", 6}, {"d-log", 23}, {"film", 14},  {"black white", 15},
    {"cool", 16},      {"twilight", 17},  {"pale", 18},  {"sepia", 19}, {"warm", 20},
    {"blue", 21},      {"blockbuster", 22}, {nullptr, 0}};

struct Transmission {
    const char *mode;
    uint8_t a;
    uint8_t b;
};
// a goes into the first transmission packet, b into the second.
const Transmission transmissions[] = {{"Regular", 6, 1}, {"HD", 7, 2}, {"Smooth", 5, 3}};

uint8_t code_of(const TextCode *table, const char *text)
{
    // A linear scan up to the nullptr entry: the first matching text wins, and no match gives 0.
    for (; table->text; table++)
        if (text_is(text, table->text))
            return table->code;
    return 0;
}

void send_focus_type(uint8_t code)
{
    PacketBuf p(tpl_focus_type);
    p.put_u8(11, code);
    p.send();
}

void video_resolution(const CameraCommand &c)
{
    if (word_index(word_list(video_modes), c.param) < 0)
        return;
    int width, height, fps;
    // e.g. "1920x1080@30" passes the list, parses to 1920, 1080 and 30, and is sent as resolution
    // code 10 with rate code 3.
    if (sscanf(c.param, "%dx%d@%d", &width, &height, &fps) == 3)
        phantom_cmd_set_video_resolution(width, height, fps);
}

void camera_mode(const CameraCommand &c)
{
    // The Phantom knows no playback mode.
    if (text_is(c.value, "photo") || text_is(c.value, "video"))
        pocket_cmd_set_camera_mode(c.value);
}

const CommandRow rows[] = {
    {"record", "start", EVERY_CAMERA, [](const CameraCommand &) { pocket_cmd_record(1); }},
    {"record", "stop", EVERY_CAMERA, [](const CameraCommand &) { pocket_cmd_record(0); }},
    {"shot", nullptr, EVERY_CAMERA, [](const CameraCommand &) { pocket_cmd_shot(); }},
    {"camera", "mode", EVERY_CAMERA, camera_mode},
    {"position", "normal", EVERY_CAMERA, [](const CameraCommand &c) { gimbal_position_in_window(c.param, -2299, -1301); }},
    {"position", "selfie", EVERY_CAMERA, [](const CameraCommand &c) { gimbal_position_in_window(c.param, -2299, -1301); }},
    {"orientation", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_orientation_lock(c.param); }},
    {"focus", "type", EVERY_CAMERA, [](const CameraCommand &c) { phantom_cmd_set_focus_type(c.value); }},
    {"focus", "point", EVERY_CAMERA,
     [](const CameraCommand &c) {
         if (c.value && c.value2)
             pocket_cmd_set_focus_point(command_arg_f32(c.value), command_arg_f32(c.value2));
     }},
    {"focus", "manual", EVERY_CAMERA,
     [](const CameraCommand &c) {
         if (c.value)
             phantom_cmd_set_manual_focus((int)parse_long(c.value, INT_MIN, INT_MAX));
     }},
    {"video_mode", nullptr, EVERY_CAMERA,
     [](const CameraCommand &c) {
         if (!c.param)
             return;
         fprintf(stderr, "Camera set video mode %s\n", c.param);
         send_image_mode(c.param);
     }},
    {"shutter", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_shutter(c.param); }},
    {"aperture", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_aperture(c.param); }},
    {"iso", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_iso(c.param); }},
    {"ev", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_ev(c.param); }},
    {"wb", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_wb(c.param, c.value); }},
    {"color", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { phantom_cmd_set_color(c.param); }},
    {"video_resolution", nullptr, EVERY_CAMERA, video_resolution},
    {"video_transmission", nullptr, EVERY_CAMERA,
     [](const CameraCommand &c) { phantom_cmd_set_transmission_mode(c.param); }},
    {"video_aspect", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_video_aspect(c.param); }},
    {"shotmode", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_shot_mode(c.param); }},
    {"antiflicker", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_antiflicker(c.param); }},
    {"video_std", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_video_std(c.param); }},
    {"horizont", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_horizont(c.param); }},
    {"resetcamera", nullptr, EVERY_CAMERA, [](const CameraCommand &) { pocket_cmd_reset_camera(); }},
    {"format", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_format_sd(c.param); }},
    {"histogram", nullptr, EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_histogram(c.param); }},
    {"gimbal", "mode", EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_gimbal_mode(c.value); }},
    {"gimbal", "follow", EVERY_CAMERA, [](const CameraCommand &c) { pocket_cmd_set_follow_speed(c.value); }},
};

RcSegment *rc_segment;

double output(const RcSegment *rc, RcFunction fn)
{
    double v;
    // A relaxed atomic load, so the double is read whole even while it is being written.
    __atomic_load(&rc->outputs[fn], &v, __ATOMIC_RELAXED);
    return v;
}

[[noreturn]] void rc_control_thread()
{
    bool moving = false;
    for (;;) {
        // No RC input is read or sent while the link is down; the segment is opened again on each
        // pass until it succeeds.
        while (!usb_link_up())
            sleep_ms(100);
        if (!rc_segment)
            rc_segment = rc_segment_open();
        if (rc_segment)
            phantom_rc_step(output(rc_segment, RC_FN_PAN), output(rc_segment, RC_FN_TILT),
                            output(rc_segment, RC_FN_ROLL), &moving);
        sleep_ms(20);
    }
}

} // namespace

void phantom_dispatch_app_command(const uint8_t *data, size_t len)
{
    // The Phantom's envelope has no value3 or value4; its commands are not
    // logged.
    camera_command_dispatch(data, len, {rows, sizeof rows / sizeof rows[0], EVERY_CAMERA,
                                        COMMAND_VALUE3 | COMMAND_VALUE4, CommandLog::none, &movement_mode});
}

void phantom_cmd_set_focus_type(const char *type)
{
    if (!type)
        return;
    fprintf(stderr, "Camera set focus type %s\n", type);
    // "afc" also sends tpl_exposure_center with 3 after the focus type; an unknown type is logged
    // but sends nothing.
    if (text_is(type, "afc")) {
        send_focus_type(0x02);
        PacketBuf follow(tpl_exposure_center);  // 02/22
        follow.put_u8(11, 0x03);
        follow.send();
    } else if (text_is(type, "afs")) {
        send_focus_type(0x01);
    } else if (text_is(type, "mf")) {
        send_focus_type(0x00);
    }
}

void phantom_cmd_set_manual_focus(int percent)
{
    uint16_t range = camera_telemetry_snapshot().focus_range;
    // e.g. focus_range 4000 and 25 % give 1000; 200 % of 40000 gives 80000, which is clamped to
    // 65535; negative percents give 0.
    double position = range * (double)percent * 0.01;
    // Outside 0..65535 the camera's range is not meant; clamp before converting.
    unsigned value = position <= 0 ? 0 : position >= 65535 ? 65535 : (unsigned)position;
    fprintf(stderr, "Set manual focus %d%% (%d)\n", percent, (int)value);
    PacketBuf p(tpl_manual_focus);
    p.put_u16(11, (uint16_t)value);
    p.send();
}

void phantom_cmd_set_color(const char *color)
{
    if (!color)
        return;
    fprintf(stderr, "Set color %s\n", color);
    PacketBuf p(tpl_color);
    // An unknown colour sends code 0.
    p.put_u8(11, code_of(color_codes, color));
    p.send();
}

void phantom_cmd_set_video_resolution(int width, int height, int fps)
{
    fprintf(stderr, "Camera set video resolution %dx%d@%d\n", width, height, fps);
    uint8_t res = 0;
    // There is no break, so the last matching entry wins; e.g. 2704x1520@24 gives resolution 24
    // and rate 1.
    for (const SizeCode &s : resolution_codes)
        if (s.width == width && s.height == height)
            res = s.code;
    char rate_text[16];
    snprintf(rate_text, sizeof rate_text, "%d", fps);
    uint8_t rate = code_of(framerate_codes, rate_text);
    send_video_mode(res, rate);
}

void phantom_cmd_set_transmission_mode(const char *mode)
{
    if (!mode)
        return;
    fprintf(stderr, "Set image transmission mode to %s\n", mode);
    uint8_t a = 0, b = 0;
    // e.g. "HD" gives a 7 and b 2; an unknown mode still sends both packets, with zeros.
    for (const Transmission &t : transmissions) {
        if (text_is(mode, t.mode)) {
            a = t.a;
            b = t.b;
        }
    }
    PacketBuf first(tpl_transmission);
    const uint8_t one[] = {0x01, a, 0x00, 0x00, 0x00, 0x00};
    first.put_bytes(11, one, sizeof one);
    first.send();
    PacketBuf second(tpl_transmission);
    const uint8_t two[] = {0x04, 0x00, 0x00, b, 0x00, 0x00};
    second.put_bytes(11, two, sizeof two);
    second.send();
}

void phantom_rc_step(double pan, double tilt, double roll, bool *moving)
{
    // Moves are relative unless movement_mode is 1.
    bool relative = movement_mode.load() != 1;
    if (pan != 0 || tilt != 0 || roll != 0) {
        *moving = true;
        if (relative)
            pocket_cmd_gimbal_speed(pan, tilt, roll);
        else
            usbcam_cmd_set_gimbal_abs_norm(pan, tilt, roll);
        return;
    }
    if (*moving) {
        // On release the stop goes out three times, in the mode current at that step.
        for (int i = 0; i < 3; i++) {
            if (relative)
                pocket_cmd_gimbal_speed(0, 0, 0);
            else
                usbcam_cmd_set_gimbal_abs_norm(0, 0, 0);
        }
        *moving = false;
    }
    // In relative mode with the orientation lock set, every idle step sends the integer speed 1,
    // 1, 1.
    if (relative && camera_telemetry_snapshot().orientation_lock)
        usbcam_cmd_gimbal_speed_int(1, 1, 1);
}

int phantom_rc_control_init()
{
    // A failed open gets one more try; the thread starts either way and keeps retrying, and the
    // result is always 0.
    rc_segment = rc_segment_open();
    if (!rc_segment)
        rc_segment = rc_segment_open();
    std::thread(rc_control_thread).detach();
    return 0;
}

void phantom_setup()
{
    // 0 selects relative speed control in phantom_rc_step.
    movement_mode = 0;
}
