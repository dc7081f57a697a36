/*
 * Turns app commands into OBSBOT command packets and builds the telemetry the client sends back.
 * dispatch_app_command sends buffers whose first byte is 5 to the binary zoom handler, and parses
 * the others into a CameraCommand that obsbot_camera_command matches by cmd and param. The
 * handlers build packet bodies and send them through an ObsbotCommandPort, which wraps the packet
 * send and a video restart. Shared ObsbotCameraState fields change only under camera_state_lock.
 * obsbot_telemetry_tick copies the state under the same lock and builds the text records and the
 * binary status record from that copy.
 */
#include "obsbot_commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "child_pipes.h"
#include "client_link.h"
#include "daemon_link.h"
#include "mono_clock.h"
#include "obsbot_link.h"
#include "obsbot_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A null text never matches, so callers can test optional fields such as param or value without a
// null check first.
bool is(const char *text, const char *word) { return text && strcmp(text, word) == 0; }

// Appends the float's bit pattern least significant byte first. For example, 1.0f gives 00 00 80
// 3F.
void put_f32(Bytes &body, float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    for (int i = 0; i < 4; i++)
        body.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Each repeat builds a fresh command packet from the same b4, b5 and body. With the default of 1,
// one packet goes out.
void send(const ObsbotCommandPort &port, uint8_t b4, uint8_t b5, const Bytes &body, int times = 1)
{
    for (int i = 0; i < times; i++) {
        ObsbotPacket p = obsbot_make_packet(OBSBOT_KIND_COMMAND, b4, b5, body.data(), body.size());
        port.send(p.data(), p.size());
    }
}

const char *on_off(int v) { return v ? "on" : "off"; }

// Commands whose packet ends with the low byte of `param` read as a number.
struct ValueCommand {
    const char *cmd;
    const char *log; // null: nothing logged
    uint8_t b4, b5;
    Bytes prefix;
    // How many identical packets go out. Only mirror sends three.
    int times;
};

// A command name can match at most one row, because every cmd here is distinct.
const ValueCommand value_commands[] = {
    {"mirror", nullptr, 0x07, 0x0A, {0x00, 0x53, 0x30, 0x44}, 3},
    {"beep", "Set beep %s\n", 0x0D, 0x97, {0x00, 0x51, 0x13, 0xC9}, 1},
    {"gesture_control", "Set gesture control %s\n", 0x0C, 0x69, {0x00, 0x53, 0x30, 0x51, 0x05}, 1},
    {"usbflashdisk", "Set USB Flash disk %s\n", 0x0D, 0xF5, {0x00, 0x51, 0x12, 0xF6}, 1},
    {"auto_zoom", "Set auto zoom %s\n", 0x09, 0x8B, {0x00, 0x53, 0x30, 0x51, 0x09}, 1},
    {"gimbal_lock", nullptr, 0x0A, 0x34, {0x00, 0x53, 0x30, 0x51, 0x07}, 1},
    {"smart_capture", "Set smart capture %s\n", 0x0A, 0xC7, {0x00, 0x53, 0x30, 0x51, 0x01}, 1},
    {"rec_slow_mo", "Set rec slow mo %s\n", 0x0E, 0xF1, {0x00, 0x51, 0x12, 0x00, 0x01}, 1},
    {"o_log", "Set O-log %s\n", 0x0E, 0x3B, {0x00, 0x51, 0x13, 0xD1}, 1},
    {"smart_exposure", "Set smart exposure %s\n", 0x0D, 0x9C, {0x00, 0x51, 0x12, 0x82}, 1},
};

// Commands that look `param` up in a list of words; the packet ends with the
// word's code. A word outside the list sends code 0 or nothing at all.
struct CodedCommand {
    const char *cmd;
    std::vector<std::pair<const char *, uint8_t>> words;
    // True sends code 0 for a word not in the list. False drops the command without logging.
    bool other_is_zero;
    const char *log;
    uint8_t b4, b5;
    Bytes prefix;
    int second_last; // >= 0: a second packet with this as the prefix's last byte
};

// For example, iso "800" finds code 4 and sends the body 00 51 12 72 04.
const CodedCommand coded_commands[] = {
    {"video_resolution_slowmo",
     {{"1080p@240", 0}, {"1080p@120", 1}, {"720p@240", 2}, {"720p@120", 3}},
     true, "Set slow motion video resolution to %s\n", 0x07, 0x32, {0x00, 0x51, 0x12, 0x46}, -1},
    {"video_resolution_livestream", {{"1080p", 1}}, true, "Set live stream video resolution to %s\n", 0x0F, 0x97,
     {0x00, 0x51, 0x12, 0x41}, -1},
    {"video_aspect", {{"4:3", 0}, {"16:9", 1}, {"1:1", 2}}, false, "Camera set image aspect ratio %s\n", 0x0C, 0xE8,
     {0x00, 0x51, 0x12, 0x10}, -1},
    {"video_encoding", {{"H264", 0}, {"H265", 1}}, false, "Camera set video encoding %s\n", 0x04, 0x29,
     {0x00, 0x51, 0x12, 0x80}, -1},
    {"default_orientation", {{"landscape", 0}, {"portrait", 1}}, false, "Camera set default orientation %s\n", 0x0C,
     0xF7, {0x00, 0x53, 0x30, 0x51, 0x08}, -1},
    {"tracking_mode", {{"human", 0}, {"pet", 1}}, false, "Camera set tracking mode %s\n", 0x01, 0xC9,
     {0x00, 0x53, 0x30, 0x51, 0x0A}, -1},
    {"tracking_speed", {{"lazy", 0}, {"slow", 1}, {"normal", 2}, {"fast", 3}, {"crazy", 4}}, false,
     "Camera set tracking speed %s\n", 0x0E, 0x44, {0x00, 0x53, 0x30, 0x55}, -1},
    {"antiflicker", {{"60", 3}, {"50", 2}}, true, "Camera set anti-flicker %s\n", 0x0B, 0x7A,
     {0x00, 0x51, 0x12, 0x75}, -1},
    {"sharp_mode", {{"soft", 1}, {"normal", 2}, {"sharp", 3}, {"sharpest", 4}}, true, "Camera set sharp mode %s\n",
     0x0C, 0x35, {0x00, 0x51, 0x12, 0x7D}, -1},
    {"wb", {{"incandescent", 1}, {"fluorescent", 2}, {"sunny", 3}, {"cloudy", 4}}, true, "Camera set WB %s\n", 0x05,
     0xBC, {0x00, 0x51, 0x12, 0x65}, -1},
    {"iso", {{"100", 1}, {"200", 2}, {"400", 3}, {"800", 4}, {"1600", 5}, {"3200", 6}, {"6400", 7}}, true,
     "Camera set iso %s\n", 0x03, 0x72, {0x00, 0x51, 0x12, 0x72}, -1},
    {"video_mode", {{"shutter", 1}, {"manual", 2}}, true, "Camera set image mode %s\n", 0x0C, 0x49,
     {0x00, 0x51, 0x12, 0x67}, -1},
    {"shutter",
     {{"1/8000", 1}, {"1/5000", 2}, {"1/4000", 3}, {"1/3200", 4}, {"1/2500", 5}, {"1/2000", 6}, {"1/1600", 7},
      {"1/1250", 8}, {"1/1000", 9}, {"1/800", 10}, {"1/640", 11}, {"1/500", 12}, {"1/400", 13}, {"1/320", 14},
      {"1/240", 15}, {"1/200", 16}, {"1/160", 17}, {"1/120", 18}, {"1/100", 19}, {"1/80", 20}, {"1/60", 21},
      {"1/50", 22}, {"1/40", 23}, {"1/30", 24}, {"1/25", 25}, {"auto", 0}},
     true, "Camera set shutter %s\n", 0x02, 0xAE, {0x00, 0x51, 0x12, 0x69}, 0x6E},
};

void run_value_command(const ValueCommand &row, const char *param, const ObsbotCommandPort &port)
{
    // atoi turns text that is not a number into 0, which logs "off" and appends 0x00. Only the low
    // byte of v is sent.
    int v = atoi(param);
    if (row.log)
        fprintf(stderr, row.log, on_off(v));
    Bytes body = row.prefix;
    body.push_back(static_cast<uint8_t>(v));
    send(port, row.b4, row.b5, body, row.times);
}

void run_coded_command(const CodedCommand &row, const char *param, const ObsbotCommandPort &port)
{
    // The loop does not stop at a match. Each list's words are distinct, so at most one word sets
    // the code.
    int code = -1;
    for (const auto &word : row.words)
        if (strcmp(param, word.first) == 0)
            code = word.second;
    // For example, antiflicker "55" logs and sends code 0, while video_aspect "5:4" sends and logs
    // nothing.
    if (code < 0) {
        if (!row.other_is_zero)
            return;
        code = 0;
    }
    fprintf(stderr, row.log, param);
    Bytes body = row.prefix;
    body.push_back(static_cast<uint8_t>(code));
    send(port, row.b4, row.b5, body);
    if (row.second_last >= 0) {
        // Replaces the prefix's last byte, which sits just before the code. Shutter "1/100" sends
        // 00 51 12 69 13 and then 00 51 12 6E 13.
        body[body.size() - 2] = static_cast<uint8_t>(row.second_last);
        send(port, row.b4, row.b5, body);
    }
}

// "WxH@F" among the eighteen sizes the camera records.
bool video_resolution(const char *param, int *width, int *height, int *rate)
{
    // Three sizes times six rates gives the eighteen texts. Each one is formatted and compared in
    // turn, so the first exact match wins.
    static const int sizes[3][2] = {{1920, 1080}, {2704, 1520}, {3840, 2160}};
    static const int rates[6] = {60, 50, 48, 30, 25, 24};
    for (const auto &size : sizes)
        for (int r : rates) {
            char text[24];
            snprintf(text, sizeof text, "%dx%d@%d", size[0], size[1], r);
            if (strcmp(param, text) == 0) {
                *width = size[0];
                *height = size[1];
                *rate = r;
                return true;
            }
        }
    return false;
}

void set_video_resolution(int width, int height, int rate, const ObsbotCommandPort &port)
{
    fprintf(stderr, "Camera set video resolution %dx%d@%d\n", width, height, rate);
    bool high_rate = rate == 48 || rate == 50 || rate == 60;
    // For example, 2704x1520@24: high_rate is false, standard is 2 (FILM) and the resolution code
    // is 3. For 3840x2160@50: high_rate is true, standard is 1 (PAL) and the code is 0.
    uint8_t standard = (rate == 30 || rate == 60) ? 0 : (rate == 25 || rate == 50) ? 1 : 2;
    // The video-standard packet goes out three times, then a 300 ms pause, then the resolution
    // packet, also three times.
    send(port, 0x05, 0xDE, {0x00, 0x51, 0x12, 0x63, standard}, 3);
    static const char *const standard_lines[] = {"Camera switch to NTSC mode\n", "Camera switch to PAL mode\n",
                                                 "Camera switch to FILM mode\n"};
    fputs(standard_lines[standard], stderr);
    sleep_ms(300);
    // Stays 255 only for a size outside the three, which video_resolution never returns.
    uint8_t code = 255;
    if (width == 3840 && height == 2160)
        code = high_rate ? 0 : 1;
    else if (width == 2704 && height == 1520)
        code = high_rate ? 2 : 3;
    else if (width == 1920 && height == 1080)
        code = high_rate ? 4 : 5;
    send(port, 0x04, 0x44, {0x00, 0x51, 0x12, 0x40, code}, 3);
}

void set_ev(const char *param, const ObsbotCommandPort &port)
{
    // A value's index is its code: -3.0 is 0, 0 is 9 and 3.0 is 18.
    static const double values[] = {-3.0, -2.7, -2.3, -2.0, -1.7, -1.3, -1.0, -0.7, -0.3, 0,
                                    0.3,  0.7,  1.0,  1.3,  1.7,  2.0,  2.3,  2.7,  3.0};
    // Text strtod cannot read gives 0.0 and so code 9. A number not in the table, such as 0.5,
    // keeps code 0.
    double e = strtod(param, nullptr);
    uint8_t code = 0;
    for (size_t i = 0; i < sizeof values / sizeof values[0]; i++)
        if (e == values[i])
            code = static_cast<uint8_t>(i);
    fprintf(stderr, "Camera set EV %1.1f\n", e);
    // The same code goes out twice, with 0x68 and then 0x6A as the prefix's last byte.
    send(port, 0x09, 0xF4, {0x00, 0x51, 0x12, 0x68, code});
    send(port, 0x09, 0xF4, {0x00, 0x51, 0x12, 0x6A, code});
}

void horizon(const char *param, ObsbotCameraState *state, const ObsbotCommandPort &port)
{
    // Only "end", "cw", "ccw" and "calibrate" act. Any other param, or null, sends nothing.
    if (is(param, "end")) {
        fputs("Gimbal stop roll horizont correction\n", stderr);
        send(port, 0x08, 0x70, {0x00, 0x53, 0x30, 0x29, 0x02, 0x79});
    } else if (is(param, "cw") || is(param, "ccw")) {
        bool cw = is(param, "cw");
        fputs(cw ? "Gimbal roll horizont clockwise\n" : "Gimbal roll horizont contr-clockwise\n", stderr);
        uint8_t roll;
        {
            std::lock_guard<std::mutex> lock(camera_state_lock());
            // Under the lock, so the telemetry copy never sees a half-done update. The int8_t cast
            // wraps past the range -128..127, and -1 goes out as 0xFF.
            state->roll_correction = static_cast<int8_t>(state->roll_correction + (cw ? 1 : -1));
            roll = static_cast<uint8_t>(state->roll_correction);
        }
        send(port, 0x0D, 0x10, {0x00, 0x53, 0x30, 0x29, 0x02, roll}, 3);
    } else if (is(param, "calibrate")) {
        fputs("Gimbal full calibrate\n", stderr);
        send(port, 0x0D, 0x2B, {0x00, 0x53, 0x30, 0x21, 0x01});
    }
}

void tracking(const CameraCommand &c, const ObsbotCommandPort &port)
{
    if (is(c.param, "start")) {
        // All four values must be present, although only x and y go into the packet.
        if (!c.value || !c.value2 || !c.value3 || !c.value4)
            return;
        double x = atof(c.value), y = atof(c.value2), w = atof(c.value3), h = atof(c.value4);
        fprintf(stderr, "Start tracking %1.1f %1.1f %1.1f %1.1f\n", x, y, w, h);
        Bytes body = {0x00, 0x53, 0x30, 0x64};
        // The 4-byte prefix plus two 4-byte floats makes a 12-byte body.
        put_f32(body, static_cast<float>(x));
        put_f32(body, static_cast<float>(y));
        send(port, 0x09, 0x03, body);
    } else if (is(c.param, "stop")) {
        fputs("Stop tracking\n", stderr);
        send(port, 0x09, 0xD9, {0x00, 0x53, 0x30, 0x66, 0xD6, 0xE7, 0x1E, 0x3F, 0x00, 0x00, 0xD0, 0x3E});
    } else if (is(c.param, "quick") || is(c.param, "more")) {
        bool more = is(c.param, "more");
        fputs(more ? "Tracking more\n" : "Tracking quick\n", stderr);
        // "quick" and "more" send the same first packet. The second carries 1 for "more" and 0 for
        // "quick".
        send(port, 0x0B, 0x09, {0x00, 0x53, 0x30, 0x61, 0x01});
        send(port, 0x0B, 0x09, {0x00, 0x53, 0x30, 0x67, static_cast<uint8_t>(more ? 1 : 0)});
    }
}

void focus(const CameraCommand &c, const ObsbotCommandPort &port)
{
    // "type" and "point" are separate checks. A focus type other than afc or afs is logged but
    // sends nothing.
    if (is(c.param, "type") && c.value) {
        fprintf(stderr, "Camera set focus type %s\n", c.value);
        if (is(c.value, "afc"))
            send(port, 0x0A, 0xE6, {0x00, 0x51, 0x12, 0x77, 0x02});
        else if (is(c.value, "afs"))
            send(port, 0x0A, 0xE6, {0x00, 0x51, 0x12, 0x77, 0x01});
    }
    if (is(c.param, "point") && c.value && c.value2) {
        double x = atof(c.value), y = atof(c.value2);
        fprintf(stderr, "Camera set focus point %f,%f\n", x, y);
        Bytes body = {0x00, 0x51, 0x12, 0x78};
        put_f32(body, static_cast<float>(x));
        put_f32(body, static_cast<float>(y));
        send(port, 0x01, 0x3E, body);
    }
}

void camera_mode(const CameraCommand &c, const ObsbotCommandPort &port)
{
    // A null or unknown value sends no mode packet, yet the video restart below still runs.
    if (is(c.value, "photo")) {
        fputs("Camera set mode photo\n", stderr);
        send(port, 0x00, 0x27, {0x00, 0x51, 0x12, 0x00, 0x00, 0x00});
    }
    if (is(c.value, "video")) {
        fputs("Camera set mode video\n", stderr);
        send(port, 0x01, 0x1D, {0x00, 0x51, 0x12, 0x00, 0x01, 0x00});
    }
    // The camera's stream changes with the mode; the reader starts it anew.
    port.restart_video();
}

void set_lock(const char *cmd, const char *param, const ObsbotCommandPort &port)
{
    // On sends flag 0x00 and off sends 0x01. Pan puts the flag in the body's fifth byte and pitch
    // in the sixth, with 0x05 in the other.
    bool on = atoi(param) != 0;
    fprintf(stderr, strcmp(cmd, "pan_lock") == 0 ? "Set pan lock %s\n" : "Set pitch lock %s\n", on_off(on));
    uint8_t flag = on ? 0x00 : 0x01;
    if (strcmp(cmd, "pan_lock") == 0)
        send(port, 0x0A, 0x34, {0x00, 0x53, 0x30, 0x71, flag, 0x05});
    else
        send(port, 0x0A, 0x34, {0x00, 0x53, 0x30, 0x71, 0x05, flag});
}

void orientation(const char *param, ObsbotCameraState *state, const ObsbotCommandPort &port)
{
    bool lock = is(param, "lock");
    // Any other param returns before logging, changing state or sending.
    if (!lock && !is(param, "unlock"))
        return;
    fputs(lock ? "Gimbal lock\n" : "Gimbal unlock\n", stderr);
    {
        std::lock_guard<std::mutex> guard(camera_state_lock());
        // The lock flag is stored under the shared lock before the packet goes out.
        state->orientation_lock = lock;
    }
    if (lock)
        send(port, 0x00, 0x14, {0x00, 0x53, 0x30, 0x51, 0x07, 0x01});
    else
        send(port, 0x00, 0x67, {0x00, 0x53, 0x30, 0x51, 0x07, 0x00});
}

void riding_mode(const char *param, const ObsbotCommandPort &port)
{
    int v = atoi(param);
    fprintf(stderr, "Set riding mode %s\n", on_off(v));
    send(port, 0x08, 0x64, {0x00, 0x53, 0x30, 0x81, static_cast<uint8_t>(v ? 1 : 0)});
    // The second packet goes out only when the mode is switched on.
    if (v)
        send(port, 0x08, 0x85, {0x00, 0x51, 0x12, 0x40, 0x00});
}

// Sends through obsbot_send_packet. Its restart passes gst-launch-1.0 to kill_by_name.
const ObsbotCommandPort link_port = {
    obsbot_send_packet,
    [] { kill_by_name("gst-launch-1.0"); },
};

} // namespace

void obsbot_set_zoom(int v, const ObsbotCommandPort &port)
{
    fprintf(stderr, "Set absolute zoom %d\n", v);
    Bytes body = {0x00, 0x53, 0x30, 0x47, 0x64};
    // Maps v to 1 + 0.04·v: 0 gives 1.0, 25 gives 2.0 and 100 gives 5.0.
    put_f32(body, static_cast<float>(1 + v * 0.04));
    send(port, 0x00, 0x66, body);
}

void obsbot_binary_command(const uint8_t *r, size_t length, const ObsbotCommandPort &port)
{
    // Needs at least 8 bytes with a first byte of 5. Anything else is dropped without logging.
    if (length < 8 || r[0] != 5)
        return;
    // Three unsigned 16-bit values, little-endian, from bytes 2 to 7. For example, 05 05 19 00 00
    // 00 00 00 gives v1 = 25 and a zoom of 2.0.
    int v1 = r[2] | r[3] << 8, v2 = r[4] | r[5] << 8, v3 = r[6] | r[7] << 8;
    fprintf(stderr, "commands_parse_binary cmd %d : %d %d %d\n", r[1], v1, v2, v3);
    // Only command code 5 acts. Other codes are just logged.
    if (r[1] == 5)
        obsbot_set_zoom(v1, port);
}

void obsbot_camera_command(const CameraCommand &c, ObsbotCameraState *state, const ObsbotCommandPort &port)
{
    const char *cmd = c.cmd, *param = c.param;
    // Each check below runs on its own. Only the table commands need param, so handlers that take
    // a null param meet it first.
    if (!cmd)
        return;
    if (is(cmd, "camera") && is(param, "mode"))
        camera_mode(c, port);
    if (is(cmd, "record") && is(param, "start")) {
        fputs("Record start\n", stderr);
        send(port, 0x00, 0x8D, {0x00, 0x51, 0x16, 0x00, 0x00});
    }
    if (is(cmd, "record") && is(param, "stop")) {
        fputs("Record stop\n", stderr);
        send(port, 0x00, 0x9D, {0x00, 0x51, 0x16, 0x00, 0x01});
    }
    if (is(cmd, "shot")) {
        fputs("Camera shot\n", stderr);
        send(port, 0x00, 0x1E, {0x00, 0x51, 0x16, 0x00, 0x00});
    }
    if (is(cmd, "orientation"))
        orientation(param, state, port);
    int width, height, rate;
    // A resolution text outside the eighteen sends nothing.
    if (is(cmd, "video_resolution") && param && video_resolution(param, &width, &height, &rate))
        set_video_resolution(width, height, rate, port);
    if (is(cmd, "position") && is(param, "normal")) {
        fputs("Gimbal set center position\n", stderr);
        send(port, 0x03, 0xD1, {0x00, 0x53, 0x30, 0x21, 0x03}, 3);
    }
    if (is(cmd, "video_orientation") && (is(param, "landscape") || is(param, "portrait"))) {
        fprintf(stderr, "Set video orientation %s\n", param);
        // Portrait sends 1 and landscape sends 0, three times.
        send(port, 0x01, 0x13, {0x00, 0x53, 0x30, 0x29, 0x01, static_cast<uint8_t>(is(param, "portrait"))}, 3);
    }
    if (is(cmd, "shotmode") && param) {
        fprintf(stderr, "Camera set shot mode %s\n", param);
        if (is(param, "jpg"))
            send(port, 0x05, 0x1B, {0x00, 0x51, 0x12, 0x60, 0x00});
        else if (is(param, "jpg+raw"))
            send(port, 0x05, 0x1B, {0x00, 0x51, 0x12, 0x60, 0x02});
    }
    if (is(cmd, "focus"))
        focus(c, port);
    if (is(cmd, "horizont"))
        horizon(param, state, port);
    if (is(cmd, "format") && is(param, "sd")) {
        fputs("Format microSD card\n", stderr);
        send(port, 0x02, 0x33, {0x00, 0x51, 0x16, 0xF2, 0x00, 0x00});
    }
    if ((is(cmd, "pan_lock") || is(cmd, "pitch_lock")) && param)
        set_lock(cmd, param, port);
    if (is(cmd, "riding_mode") && param)
        riding_mode(param, port);
    if (is(cmd, "ev") && param)
        set_ev(param, port);
    if (is(cmd, "tracking"))
        tracking(c, port);
    // The table runners call strcmp and atoi on param, so they run only when param is present.
    if (!param)
        return;
    for (const ValueCommand &row : value_commands)
        if (is(cmd, row.cmd))
            run_value_command(row, param, port);
    for (const CodedCommand &row : coded_commands)
        if (is(cmd, row.cmd))
            run_coded_command(row, param, port);
}

void dispatch_app_command(const uint8_t *buffer, uint16_t length, const char *, uint16_t)
{
    // Host and port are unused. A first byte of 5 is routed to the binary handler before any text
    // parsing.
    if (length == 0)
        return;
    if (buffer[0] == 5) {
        obsbot_binary_command(buffer, length, link_port);
        return;
    }
    CameraCommand c;
    if (!camera_command_read(buffer, length, &c))
        return;
    obsbot_camera_command(c, get_camera_state(), link_port);
}

namespace {

// The limit for one formatted item and for the whole record string.
constexpr size_t TEXT_BUFFER = 1300;

// Appends one formatted item; items that no longer fit are left out.
template <typename... Args> void item(std::string &out, const char *format, Args... args)
{
    char text[TEXT_BUFFER];
    int n = snprintf(text, sizeof text, format, args...);
    // snprintf returns the full length even when it cuts the text, so an oversized item fails this
    // check. For example, with out at 1290 bytes, a 10-byte item makes 1300, which is skipped,
    // while a later shorter item can still fit.
    if (n > 0 && out.size() + static_cast<size_t>(n) < TEXT_BUFFER)
        out.append(text, static_cast<size_t>(n));
}

void empty_items(std::string &out, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        item(out, "%s=,", name);
}

void send_text(const std::string &text)
{
    send_to_daemon(text.data(), text.size());
}

} // namespace

std::string obsbot_camera_text(const ObsbotCameraState &s)
{
    // Each record is the byte 0x07 followed by "name=value," items.
    std::string t(1, '\x07');
    item(t, "camera_detected=%d,", s.detected);
    item(t, "camera_mode=%s,", s.mode_name);
    item(t, "camera_mode_descr=%s,", s.mode_description);
    item(t, "sd_total=%s,", s.storage_total_text);
    item(t, "sd_used=%s,", s.storage_used_text);
    item(t, "sd_free_p=%s,", s.storage_free_text);
    item(t, "mirror=%d,", s.mirror);
    item(t, "rotation=%d,", s.rotation);
    item(t, "rec_time=%s,", s.record_time_text);
    item(t, "voltage=%d,", s.voltage);
    item(t, "current=%d,", s.current);
    item(t, "battery_level=%d,", s.battery_level);
    item(t, "battery_charging=%d,", s.charging);
    // No reply fills the exposure and colour items; they go out empty or 0.
    empty_items(t, {"shot_mode"});
    item(t, "resolution=%s,", s.resolution_text);
    item(t, "framerate=%s,", s.frame_rate_text);
    item(t, "format=%s@%s,", s.resolution_text, s.frame_rate_text);
    item(t, "ae=%d,", 0);
    empty_items(t, {"aperture", "shutter", "shutter_set"});
    item(t, "iso=%d,", 0);
    empty_items(t, {"iso_set", "ev", "image_mode", "color_mode", "wb"});
    item(t, "wb_temp=%1.0f,", 0.0);
    empty_items(t, {"ratio", "video_std", "antiflicker"});
    return t;
}

std::string obsbot_gimbal_text(const ObsbotCameraState &s)
{
    std::string t(1, '\x07');
    item(t, "def_orientation=%s,", s.default_orientation_text);
    item(t, "speed_mode=%s,", s.tracking_speed_text);
    item(t, "target_type=%s,", s.target_type_text);
    item(t, "smart_capture=%d,", s.smart_capture);
    item(t, "gimbal_lock=%d,", s.gimbal_lock);
    item(t, "pan_lock=%d,", s.pan_lock);
    item(t, "pitch_lock=%d,", s.pitch_lock);
    item(t, "auto_zoom=%d,", s.auto_zoom);
    return t;
}

void obsbot_telemetry_tick(uint32_t n)
{
    // No shared state means nothing is sent on this tick.
    ObsbotCameraState *shared = get_camera_state();
    if (!shared)
        return;
    // The copy lets the records be formatted without holding the lock, from one consistent
    // snapshot.
    ObsbotCameraState s;
    {
        std::lock_guard<std::mutex> lock(camera_state_lock());
        s = *shared;
    }
    // Every tenth tick (n = 0, 10, 20…) checks the peer and, while the camera is connected, sends
    // both text records. Every even tick sends the status record, so n = 10 sends all three.
    if (n % 10 == 0) {
        daemon_link_check_peer();
        if (is_camera_connected()) {
            send_text(obsbot_camera_text(s));
            send_text(obsbot_gimbal_text(s));
        }
    }
    if (n % 2 == 0 && is_camera_connected()) {
        uint8_t record[OBSBOT_STATUS_RECORD_SIZE];
        // obsbot_status_record fills the fixed-size record from the snapshot.
        obsbot_status_record(s, record);
        send_to_daemon(record, sizeof record);
    }
}
