// Gimbal and tracking handlers of the Osmo Pocket and the Pocket 2.
#include <stdio.h>

#include "camera_telemetry.h"
#include "pocket_cmd.h"
#include "pocket_cmd_internal.h"

// Gimbal speed and angle payloads: pan, roll, tilt as int16 from byte 11.
void send_gimbal_axes(const DjiPacketTemplate &tpl, int16_t pan, int16_t tilt, int16_t roll)
{
    // Payload order is pan, roll, tilt at bytes 11, 13 and 15, unlike the parameter order. The
    // int16 to uint16 cast keeps the bit pattern, so -600 goes out as 0xFDA8.
    PacketBuf p(tpl);
    p.put_u16(11, (uint16_t)pan);
    p.put_u16(13, (uint16_t)roll);
    p.put_u16(15, (uint16_t)tilt);
    p.send();
}

namespace {

// Byte 11 is always 0xFE and byte 12 the button code; both overwrite the template's stored
// payload.
void send_button(uint8_t button)
{
    PacketBuf p(tpl_gimbal_button);
    p.put_u8(11, 0xFE);
    p.put_u8(12, button);
    p.send();
}

// Button codes for payload byte 12; center equals the template's stored default.
constexpr uint8_t button_center = 0x08;
constexpr uint8_t button_next = 0x09;

// The tracking template goes out unpatched, with the zero payload its initializer leaves.
void send_tracking_stop()
{
    fprintf(stderr, "Stop tracking\n");
    send_template(tpl_tracking);
}

} // namespace

void pocket_cmd_gimbal_speed(double pan, double tilt, double roll)
{
    send_gimbal_axes(tpl_gimbal_speed, clamp_i16(pan * 1000.0), clamp_i16(tilt * 1000.0),
              clamp_i16(roll * 1000.0));
}

// Integer speeds go out unscaled and are only clamped; the RC hold sends (1, 1, 1) through here.
void pocket_cmd_gimbal_speed_int(int pan, int tilt, int roll)
{
    send_gimbal_axes(tpl_gimbal_speed, clamp_i16((long)pan), clamp_i16((long)tilt), clamp_i16((long)roll));
}

void pocket_cmd_set_gimbal_abs_norm(double pan, double tilt, double roll)
{
    // Normalised inputs map asymmetrically, and pan is inverted. Pan -1 gives 600 and +1 gives
    // -2400; tilt -1 gives -1500 and +1 gives 900. Roll uses the model's factor.
    double p = pan * (pan < 0 ? -600.0 : -2400.0);
    double t = tilt * (tilt < 0 ? 1500.0 : 900.0);
    double r = roll * pocket_model_info().abs_norm_roll_factor;
    send_gimbal_axes(tpl_gimbal_angle, clamp_i16(p), clamp_i16(t), clamp_i16(r));
}

void pocket_cmd_set_gimbal_abs(int pan, int tilt, int roll)
{
    // Raw angles go out as given, except that roll flips sign on models with abs_roll_negated, so
    // 30 becomes -30.
    long r = pocket_model_info().abs_roll_negated ? -(long)roll : (long)roll;
    send_gimbal_axes(tpl_gimbal_angle, clamp_i16((long)pan), clamp_i16((long)tilt), clamp_i16(r));
}

// The position buttons toggle: in the selfie window the next press turns the
// gimbal back, so "normal" presses "next" there and "center" elsewhere.
void pocket_cmd_set_gimbal_position(const char *position)
{
    const PocketModelInfo &m = pocket_model_info();
    gimbal_position_in_window(position, m.selfie_pan_min, m.selfie_pan_max);
}

// The window is inclusive at both ends. For example, with a window of -100..100, "normal" at pan 0
// presses next and at pan 500 presses center; "selfie" inverts this. Any other word returns before
// logging or sending.
void gimbal_position_in_window(const char *position, int16_t pan_min, int16_t pan_max)
{
    int16_t pan = camera_telemetry_snapshot().gimbal_pan;
    bool in_window = pan >= pan_min && pan <= pan_max;
    bool next;
    if (text_is(position, "normal")) {
        fprintf(stderr, "Gimbal set center position\n");
        next = in_window;
    } else if (text_is(position, "selfie")) {
        fprintf(stderr, "Gimbal set selfie position\n");
        next = !in_window;
    } else {
        return;
    }
    fprintf(stderr, next ? "Gimbal set next position\n" : "Gimbal set center position\n");
    send_button(next ? button_next : button_center);
}

void pocket_cmd_gimbal_next_position()
{
    fprintf(stderr, "Gimbal set next position\n");
    send_button(button_next);
}

// Only the telemetry copy changes and no packet is sent; words other than lock and unlock are
// ignored.
void pocket_cmd_set_orientation_lock(const char *state)
{
    if (text_is(state, "lock")) {
        fprintf(stderr, "Gimbal orientation lock\n");
        camera_telemetry_change([](CameraTelemetry &r) { r.orientation_lock = 1; });
    } else if (text_is(state, "unlock")) {
        fprintf(stderr, "Gimbal orientation unlock\n");
        camera_telemetry_change([](CameraTelemetry &r) { r.orientation_lock = 0; });
    }
}

// A known mode sends two packets in order: a button packet with the mode's button byte and 0x00,
// then a parameter packet whose four payload bytes end in the mode's param. A null mode returns
// silently; an unknown word is logged but sends nothing.
void pocket_cmd_set_gimbal_mode(const char *mode)
{
    struct GimbalMode {
        const char *name;
        uint8_t button;  // second byte of the 4C packet
        uint8_t param;   // last byte of the 50 packet
    };
    static const GimbalMode modes[] = {
        {"tiltlocked", 0x02, 0x01}, {"fpv", 0x01, 0x00}, {"follow", 0x02, 0x00}};
    if (!mode)
        return;
    fprintf(stderr, "Gimbal set mode %s\n", mode);
    for (const GimbalMode &g : modes) {
        if (!text_is(mode, g.name))
            continue;
        PacketBuf b(tpl_gimbal_button);
        b.put_u8(11, g.button);
        b.put_u8(12, 0x00);
        b.send();
        PacketBuf p(tpl_gimbal_param);
        const uint8_t param[] = {0x00, 0x04, 0x01, g.param};
        p.put_bytes(11, param, sizeof param);
        p.send();
        return;
    }
}

// Only "slow" sets the last byte to 0x02; any other non-null word sends 0x00.
void pocket_cmd_set_follow_speed(const char *speed)
{
    if (!speed)
        return;
    fprintf(stderr, "Gimbal set follow mode %s\n", speed);
    PacketBuf p(tpl_gimbal_param);
    const uint8_t param[] = {0x00, 0x05, 0x01, (uint8_t)(text_is(speed, "slow") ? 0x02 : 0x00)};
    p.put_bytes(11, param, sizeof param);
    p.send();
}

// The three calibration packets go out back to back in this order, with no wait between them.
void pocket_cmd_horizont(const char *action)
{
    if (!text_is(action, "calibrate"))
        return;
    fprintf(stderr, "Gimbal full calibrate\n");
    send_template(tpl_gimbal_calib_start);
    send_template(tpl_gimbal_calib_run);
    send_template(tpl_gimbal_calib_end);
}

// Any running track is stopped first, so the new box replaces it.
void pocket_cmd_start_tracking(float x, float y, float w, float h)
{
    send_tracking_stop();
    fprintf(stderr, "Start tracking %1.1f %1.1f %1.1f %1.1f\n", x, y, w, h);
    send_tracking_box({0x01, 0x00, 0x00, 0x0E, 0x00}, x, y, w, h);
}

// The head fills bytes 11..15 and the box fills 16..31; the last two of the 34 bytes are left for
// the send step's CRC-16.
void send_tracking_box(const uint8_t (&head)[5], float x, float y, float w, float h)
{
    PacketBuf p(tpl_tracking);
    p.put_bytes(11, head, sizeof head);
    p.put_f32(16, x);
    p.put_f32(20, y);
    p.put_f32(24, w);
    p.put_f32(28, h);
    p.send();
}

// A stop on purpose also forgets the box the decoder would restore.
void pocket_cmd_stop_tracking()
{
    telemetry_tracking_restore_cancel();
    send_tracking_stop();
}
