// Camera handlers of the Osmo command set and its send step.
#include "osmo_cmd.h"

#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "dji_packet.h"
#include "osmo_telemetry.h"
#include "pocket_cmd_internal.h"

namespace {

// Percent bounds for the limited manual focus; 0 and 0 mean no mapping.
std::atomic<int> limit_min{0};
std::atomic<int> limit_max{0};
// Null until the wired deliverable sets it; save_focus_limits then does nothing.
std::atomic<void (*)()> limits_saver{nullptr};
// The wired deliverable sends a manual-focus position only when it changed.
std::atomic<uint16_t> last_focus_position{0};

// Texts of set_image_mode, ending with a null entry; the matched code goes out as a u16 at byte
// 11.
const TextCode osmo_image_modes[] = {
    {"auto", 1}, {"shutter", 2}, {"aperture", 3}, {"manual", 4}, {nullptr, 0}};

void set_infinity_focus(uint8_t value)
{
    osmo::camera_telemetry_change([value](osmo::CameraTelemetry &r) { r.infinity_focus = value; });
}

void send_focus_position(uint16_t position)
{
    PacketBuf p(tpl_osmo_focus_position);
    p.put_u16(11, position);
    p.send();
}

void send_byte(const DjiPacketTemplate &tpl, uint8_t value)
{
    PacketBuf p(tpl);
    p.put_u8(11, value);
    p.send();
}

// Saturates both ends: -5 gives 0 and 150 gives 100.
int clamp_percent(long p)
{
    return p < 0 ? 0 : p > 100 ? 100 : (int)p;
}

// Focus position of a percentage of the camera's range, truncated.
uint16_t focus_position(float position)
{
    // The negated test also sends NaN and negative products to 0; 65535 and above saturate.
    if (!(position > 0.0f))
        return 0;
    return position >= 65535.0f ? 65535 : (uint16_t)position;
}

} // namespace

namespace osmo {

void command_link_init(DjiTransport camera_send)
{
    dji_bare_link_use_for_commands(camera_send, get_camera_telemetry(), camera_telemetry_lock());
}

void set_focus_limits(int mf_min, int mf_max)
{
    limit_min.store(mf_min);
    limit_max.store(mf_max);
}

void focus_limits(int *mf_min, int *mf_max)
{
    *mf_min = limit_min.load();
    *mf_max = limit_max.load();
}

void set_focus_limits_saver(void (*save)())
{
    limits_saver.store(save);
}

void save_focus_limits()
{
    if (void (*save)() = limits_saver.load())
        save();
}

} // namespace osmo

void osmo_cmd_record(int start)
{
    // The RC record switch reaches a camera in photo mode twice: the RC
    // thread takes the shot, the daemon's record start must not follow it.
    const osmo::CameraTelemetry t = osmo::camera_telemetry_snapshot();
    // Only a start is filtered, and only once a camera is detected and reports mode code 0; a stop
    // always passes.
    if (start && t.camera_detected && t.camera_mode_code == 0) {
        fprintf(stderr, "Record start ignored in photo mode\n");
        return;
    }
    pocket_cmd_record(start);
}

void osmo_cmd_shot()
{
    pocket_cmd_shot();
}

// The handle's shutter button: once to the gimbal, once to the camera.
void osmo_cmd_stop_shooting()
{
    fprintf(stderr, "Camera shoting stop\n");
    PacketBuf p(tpl_osmo_stop_shooting);
    p.send();
    // The first send keeps the template's receiver; only the receiver byte is rewritten for the
    // second.
    p.put_u8(DJI_OFF_RECEIVER, DJI_DEV_CAMERA);
    p.send();
}

void osmo_cmd_set_camera_mode(const char *mode)
{
    // Any text other than "photo" or "video" is dropped without a log line.
    if (text_is(mode, "photo") || text_is(mode, "video"))
        pocket_cmd_set_camera_mode(mode);
}

void osmo_cmd_set_focus_type(const char *type)
{
    if (!type)
        return;
    fprintf(stderr, "Camera set focus type %s\n", type);
    if (text_is(type, "mf")) {
        send_byte(tpl_focus_type, 0x00);
        set_infinity_focus(0);
    } else if (text_is(type, "af")) {
        send_byte(tpl_focus_type, 0x01);
        send_byte(tpl_osmo_af_mode, 0x00);
        set_infinity_focus(0);
    } else if (text_is(type, "inf")) {
        // The AF mode is selected while the focus type is 1, then the type returns to manual.
        // After 20 ms the lens is driven to position 0, and 20 ms later the telemetry records
        // infinity focus.
        send_byte(tpl_focus_type, 0x01);
        send_byte(tpl_osmo_af_mode, 0x01);
        send_byte(tpl_focus_type, 0x00);
        usleep(20 * 1000);
        send_focus_position(0);
        usleep(20 * 1000);
        set_infinity_focus(1);
    }
}

void osmo_cmd_set_focus_point(float x, float y)
{
    pocket_cmd_set_focus_point(x, y);
}

void osmo_cmd_set_manual_focus(int percent)
{
    const osmo::CameraTelemetry t = osmo::camera_telemetry_snapshot();
    // Only while the telemetry's focus_mode is 0; otherwise nothing is logged or sent.
    if (t.focus_mode != 0)
        return;
    int p = clamp_percent(percent);
    float range = t.focus_range;
    // With a range of 800 and 50%, 800 * 0.5 gives position 400.
    uint16_t position = focus_position(range * (p * 0.01f));
    fprintf(stderr, "Set manual focus %d%% (%d)\n", p, position);
    send_focus_position(position);
}

void osmo_cmd_set_manual_focus_limited(int percent)
{
    const osmo::CameraTelemetry t = osmo::camera_telemetry_snapshot();
    if (t.focus_mode != 0)
        return;
    int p = clamp_percent(percent);
    int lo, hi;
    osmo::focus_limits(&lo, &hi);
    // Either bound being non-zero maps 0..100 onto lo..hi. With lo 20 and hi 80, 50% gives 20 + 60
    // * 0.5 = 50, 0% gives 20 and 100% gives 80.
    if (lo || hi)
        p = clamp_percent((long)(lo + ((double)hi - lo) * (p * 0.01)));
    float range = t.focus_range;
    uint16_t position = focus_position(range * 0.01f * p);
    // The exchange stores the new position; a request landing on the last sent position sends
    // nothing.
    if (last_focus_position.exchange(position) == position)
        return;
    fprintf(stderr, "Set manual focus %d%% (%d)\n", p, position);
    send_focus_position(position);
}

void osmo_cmd_set_focus_assist(const char *which, int value)
{
    // Only the low byte goes out; the shift is done unsigned, since the
    // app's number may be negative or near INT_MAX.
    const unsigned v = (unsigned)value;
    // Bit 0 and bit 1 of the telemetry's flags are kept across the two switches. afa puts its
    // value in bit 1 and keeps bit 0: flags 1 and value 1 give 3. mfa keeps bit 1 and ORs the
    // value in: flags 2 and value 1 give 3.
    uint8_t flags = osmo::camera_telemetry_snapshot().focus_assist;
    if (text_is(which, "afa"))
        send_byte(tpl_osmo_focus_assist, (uint8_t)((v << 1) | (flags & 1u)));
    else if (text_is(which, "mfa"))
        send_byte(tpl_osmo_focus_assist, (uint8_t)((flags & 2u) | v));
}

void osmo_cmd_set_ae_lock(const char *state)
{
    pocket_cmd_set_ae_lock(state);
}

void osmo_cmd_set_exposure_point(int point)
{
    pocket_cmd_set_exposure_point(point);
}

void osmo_cmd_set_exposure_center()
{
    pocket_cmd_set_exposure_center();
}

void osmo_cmd_set_digital_zoom(int zoom)
{
    // Keeps the zoom within 100..200 so it fits the byte at offset 14: 250 goes out as 200 and 50
    // as 100.
    if (zoom > 199)
        zoom = 200;
    if (zoom < 100)
        zoom = 100;
    fprintf(stderr, "Set digital zoom %d\n", zoom);
    PacketBuf p(tpl_digital_zoom);
    p.put_u8(14, (uint8_t)zoom);
    p.put_u8(15, 0x00);
    p.send();
    // The telemetry takes the new zoom as soon as the packet is sent, without waiting for the
    // camera.
    osmo::camera_telemetry_change([zoom](osmo::CameraTelemetry &r) { r.digital_zoom = (int16_t)zoom; });
}

void osmo_cmd_set_optical_zoom(int16_t direction)
{
    fprintf(stderr, "Set optical zoom %d\n", direction);
    PacketBuf p(tpl_osmo_optical_zoom);
    // A non-zero direction sends one packet with bytes 11 and 13 set. Zero sends the template
    // unchanged and then again with byte 11 set to 0xFF.
    if (direction != 0) {
        p.put_u8(11, 0x01);
        p.put_u8(13, direction > 0 ? 0x01 : 0x00);
        p.send();
        return;
    }
    p.send();  // 00 48 00 00
    p.put_u8(11, 0xFF);
    p.send();
}

void osmo_cmd_set_image_mode(const char *mode)
{
    if (!mode)
        return;
    fprintf(stderr, "Camera set video mode %s\n", mode);
    const TextCode *c = find_code(osmo_image_modes, mode);
    // An unknown mode is logged above but nothing is sent.
    if (!c)
        return;
    PacketBuf p(tpl_image_mode);
    p.put_u16(11, c->code);
    p.send();
}

void osmo_cmd_set_ev(const char *ev)
{
    pocket_cmd_set_ev(ev);
}

void osmo_cmd_set_color(const char *color)
{
    if (!color)
        return;
    fprintf(stderr, "Set color %s\n", color);
    const TextCode *c = find_code(color_codes_full, color);
    // An unknown colour still sends a packet, with code 0.
    send_byte(tpl_color, c ? c->code : 0);
}

void osmo_cmd_set_video_resolution(int width, int height, int fps)
{
    fprintf(stderr, "Camera set video resolution %dx%d@%d\n", width, height, fps);
    send_video_mode(width, height, fps, false);
}

void osmo_cmd_set_antiflicker(const char *hz)
{
    pocket_cmd_set_antiflicker(hz);
}

void osmo_cmd_set_video_std(const char *standard)
{
    pocket_cmd_set_video_std(standard);
}

void osmo_cmd_set_wifi_mode(const char *band)
{
    pocket_cmd_set_wifi_mode(band);
}

void osmo_cmd_reset_camera()
{
    pocket_cmd_reset_camera();
}

void osmo_cmd_format(const char *target)
{
    // Only "sd" and "ssd" act; "ssd" sends the SSD template and then the Wi-Fi one, in that order.
    if (text_is(target, "sd")) {
        pocket_cmd_format_sd(target);
    } else if (text_is(target, "ssd")) {
        fprintf(stderr, "Format SSD\n");
        send_template(tpl_osmo_format_ssd);
        send_template(tpl_osmo_format_wifi);
    }
}

void osmo_cmd_set_histogram(const char *on)
{
    pocket_cmd_set_histogram(on);
}

void osmo_cmd_power(const char *action)
{
    pocket_cmd_power(action);
}
