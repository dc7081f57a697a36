/*
 * Turns the daemon's app commands into camera commands: a record whose first byte is 0x05 carries
 * gimbal speeds, anything else goes to the shared table dispatcher with the rows below. Speeds are
 * stored under gimbal_lock, and a background thread resends them every 20 ms while any is nonzero;
 * an all-zero record sends one zero-speed command at once and stops the resends. yi_commands_init
 * must run first so the bare transport and command target are set before any command goes out.
 */
#include "yi_commands.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "camera_command.h"
#include "mono_clock.h"
#include "osmo_cmd.h"
#include "pocket_cmd_internal.h"

namespace {

// The Yi writes seconds with an "s" and fractions of a second as their bare
// denominator.
const char *const yi_shutters[] = {
    "30s",  "25s",  "20s",  "15s",  "10s",  "9s",   "8s",   "7s",   "6s",   "5s",   "4s",
    "3.2s", "3s",   "2.5s", "2s",   "1.6s", "1.3s", "1s",   "1.25", "1.67", "2",    "2.5",
    "3",    "4",    "5",    "6.25", "8",    "10",   "12.5", "15",   "20",   "25",   "30",
    "40",   "50",   "60",   "80",   "100",  "120",  "160",  "200",  "240",  "320",  "400",
    "500",  "640",  "800",  "1000", "1250", "1600", "2000", "2500", "3200", "4000", "5000",
    "6400", "8000"};

// Value and the digits after the point; 0 and 0 for a text the Yi does not
// know.
void yi_shutter_code(const char *text, uint16_t *value, uint8_t *fraction)
{
    *value = 0;
    *fraction = 0;
    // Texts outside yi_shutters leave value and fraction 0, so strtol only ever parses listed
    // forms.
    if (word_index(word_list(yi_shutters), text) < 0)
        return;
    char *end = nullptr;
    // "3.2s" gives whole 3, fraction 2 and value 3; "1.25" gives fraction 25 and value 0x8001;
    // "500" gives 0x81F4, the top bit marking a text without "s".
    long whole = strtol(text, &end, 10);
    if (*end == '.')
        *fraction = (uint8_t)strtol(end + 1, &end, 10);
    bool seconds = *end == 's';
    *value = (uint16_t)(seconds ? whole : (whole | 0x8000));
}

// The gimbal speeds as the app sent them (x 32767). The lock keeps a stop
// from being overtaken by a packet the thread built from older speeds.
std::mutex gimbal_lock;
// Little-endian values from bytes 2 to 7 of the last control record.
int16_t speed_raw[3];  // pan, tilt, roll
// True while any speed is nonzero; only then does the thread send.
bool gimbal_active = false;

std::atomic<bool> gimbal_run{false};
std::thread gimbal_thread;

constexpr double SPEED_SCALE = 1.0 / 32767;
constexpr unsigned GIMBAL_PERIOD_MS = 20;

void send_speeds(const int16_t raw[3])
{
    yi_gimbal_speed(raw[0] * SPEED_SCALE, raw[1] * SPEED_SCALE, raw[2] * SPEED_SCALE);
}

void gimbal_speed_thread()
{
    // The lock spans check and send, so control_record cannot change the speeds or send its stop
    // in between.
    while (gimbal_run) {
        {
            std::lock_guard<std::mutex> lock(gimbal_lock);
            if (gimbal_active)
                send_speeds(speed_raw);
        }
        sleep_ms(GIMBAL_PERIOD_MS);
    }
}

// Bytes past the end of a short record read as 0.
int16_t record_i16(const uint8_t *b, size_t len, size_t at)
{
    // For len 5 and at 4, lo is b[4] and hi 0, so a truncated record still yields values.
    uint8_t lo = at < len ? b[at] : 0, hi = at + 1 < len ? b[at + 1] : 0;
    // Bytes FF 7F give 32767, which SPEED_SCALE turns into 1.0; 01 80 gives -32767, or -1.0.
    return (int16_t)(lo | hi << 8);
}

void control_record(const uint8_t *b, size_t len)
{
    std::lock_guard<std::mutex> lock(gimbal_lock);
    for (size_t i = 0; i < 3; i++)
        speed_raw[i] = record_i16(b, len, 2 + 2 * i);
    // The stop is sent at once under the lock, so no later thread pass can resend older speeds
    // after it.
    gimbal_active = speed_raw[0] != 0 || speed_raw[1] != 0 || speed_raw[2] != 0;
    if (!gimbal_active)
        send_speeds(speed_raw);
}

void video_resolution(const CameraCommand &c)
{
    int width, height, fps;
    // Nothing is sent when the text is not a known video mode.
    if (osmo::video_mode_text(c.param, &width, &height, &fps))
        osmo_cmd_set_video_resolution(width, height, fps);
}

constexpr unsigned YI = 1;

// Each row pairs a command word and an optional second word with its handler; all carry the YI
// mask that dispatch_app_command passes.
const CommandRow rows[] = {
    {"record", "start", YI, [](const CameraCommand &) { osmo_cmd_record(1); }},
    {"record", "stop", YI, [](const CameraCommand &) { osmo_cmd_record(0); }},
    {"shot", nullptr, YI, [](const CameraCommand &) { osmo_cmd_shot(); }},
    {"camera", "mode", YI, [](const CameraCommand &c) { osmo_cmd_set_camera_mode(c.value); }},
    {"position", "normal", YI, [](const CameraCommand &c) { osmo_cmd_set_gimbal_position(c.param); }},
    {"position", "selfie", YI, [](const CameraCommand &c) { osmo_cmd_set_gimbal_position(c.param); }},
    {"orientation", nullptr, YI, [](const CameraCommand &c) { yi_cmd_set_orientation_lock(c.param); }},
    {"pitch", nullptr, YI, [](const CameraCommand &c) { osmo_cmd_set_pitch_lock(c.param); }},
    {"video_mode", nullptr, YI, [](const CameraCommand &c) { osmo_cmd_set_image_mode(c.param); }},
    {"shutter", nullptr, YI, [](const CameraCommand &c) { yi_cmd_set_shutter(c.param); }},
    {"aperture", nullptr, YI, [](const CameraCommand &c) { pocket_cmd_set_aperture(c.param); }},
    {"iso", nullptr, YI, [](const CameraCommand &c) { pocket_cmd_set_iso(c.param); }},
    {"ev", nullptr, YI, [](const CameraCommand &c) { osmo_cmd_set_ev(c.param); }},
    {"wb", nullptr, YI, [](const CameraCommand &c) { yi_cmd_set_wb(c.param, c.value); }},
    {"color", nullptr, YI, [](const CameraCommand &c) { osmo_cmd_set_color(c.param); }},
    {"video_resolution", nullptr, YI, video_resolution},
    {"video_aspect", nullptr, YI, [](const CameraCommand &c) { pocket_cmd_set_video_aspect(c.param); }},
    {"shotmode", nullptr, YI, [](const CameraCommand &c) { pocket_cmd_set_shot_mode(c.param); }},
    {"antiflicker", nullptr, YI, [](const CameraCommand &c) { osmo_cmd_set_antiflicker(c.param); }},
    {"video_std", nullptr, YI, [](const CameraCommand &c) { osmo_cmd_set_video_std(c.param); }},
    {"wifi", "mode", YI, [](const CameraCommand &c) { osmo_cmd_set_wifi_mode(c.value); }},
    {"horizont", nullptr, YI, [](const CameraCommand &c) { osmo_cmd_horizont(c.param); }},
    {"resetcamera", nullptr, YI, [](const CameraCommand &) { osmo_cmd_reset_camera(); }},
    {"power", nullptr, YI, [](const CameraCommand &c) { osmo_cmd_power(c.param); }},
    {"histogram", nullptr, YI, [](const CameraCommand &c) { osmo_cmd_set_histogram(c.param); }},
};

} // namespace

void yi_commands_init(DjiTransport camera_send)
{
    dji_bare_transport_set(camera_send);
    // The Yi reports no settings: the white-balance handler keeps nothing.
    dji_command_target_set({dji_send_bare, nullptr, 0, nullptr, nullptr, nullptr});
}

void yi_cmd_set_orientation_lock(const char *state)
{
    osmo::orientation_lock(state, 1, 1);
}

void yi_cmd_set_shutter(const char *shutter)
{
    // A null text is ignored, but an unknown one still sends value 0 and fraction 0.
    if (!shutter)
        return;
    fprintf(stderr, "Camera set shutter %s\n", shutter);
    uint16_t value;
    uint8_t fraction;
    yi_shutter_code(shutter, &value, &fraction);
    send_shutter(value, fraction);
}

void yi_cmd_set_wb(const char *mode, const char *temperature)
{
    pocket_cmd_set_wb(mode, temperature);
}

void yi_gimbal_speed(double pan, double tilt, double roll)
{
    // Logs every call, so while the gimbal moves this prints every 20 ms.
    fprintf(stderr, "pan %1.1f tilt %1.1f dutch %1.1f\n", pan, tilt, roll);
    pocket_cmd_gimbal_speed(pan, tilt, roll);
}

void gimbal_speed_thread_start()
{
    // exchange makes a second start do nothing while the thread runs.
    if (gimbal_run.exchange(true))
        return;
    gimbal_thread = std::thread(gimbal_speed_thread);
}

void gimbal_speed_thread_stop()
{
    // Only the call that clears the flag joins; the thread sees it within one 20 ms pass.
    if (!gimbal_run.exchange(false))
        return;
    gimbal_thread.join();
}

namespace yi {

void dispatch_app_command(const uint8_t *buffer, uint16_t length, const char *, uint16_t)
{
    // An empty buffer skips this test and goes to the table dispatcher.
    if (length >= 1 && buffer[0] == 0x05) {
        control_record(buffer, length);
        return;
    }
    camera_command_dispatch(buffer, length,
                            {rows, sizeof rows / sizeof rows[0], YI, 0, CommandLog::always, nullptr});
}

} // namespace yi
