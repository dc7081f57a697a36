// Gimbal handlers of the Osmo command set and the handle's buttons.
#include <stdio.h>

#include "osmo_cmd.h"
#include "osmo_telemetry.h"
#include "pocket_cmd_internal.h"

namespace {

// Payload bytes 15-20 of a button packet; bytes 11-14 stay 0.
struct Button {
    uint8_t bytes[6];
};
// Each Button is only ever sent through press(), which copies its six bytes unchanged into the
// packet.
const Button button_center = {{0x01, 0x91, 0x00, 0x00, 0x00, 0x90}};
const Button button_selfie = {{0x10, 0x91, 0x00, 0x00, 0x00, 0x81}};
const Button button_lock = {{0x02, 0x91, 0x00, 0x00, 0x00, 0x93}};
// An unlock is sent as this press followed by button_release, one pair per repetition in
// orientation_lock.
const Button button_unlock_press = {{0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}};
const Button button_release = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

// Builds a packet from the tpl_osmo_button template, overwrites payload bytes 15 to 20 with the
// button's six bytes and sends it, so each call is exactly one packet.
void press(const Button &b)
{
    PacketBuf p(tpl_osmo_button);
    p.put_bytes(15, b.bytes, sizeof b.bytes);
    p.send();
}

// Angles beyond int16 are held at its ends, never wrapped into the other
// direction.
void send_angles(int16_t pan, int16_t tilt, int16_t roll)
{
    fprintf(stderr, "abs position pan %d tilt %d dutch %d\n", pan, tilt, roll);
    PacketBuf p(tpl_gimbal_angle);
    // Negative angles go out as their two's-complement bit pattern. Roll is written at offset 13
    // and tilt at 15, not in the order of the parameters.
    p.put_u16(11, (uint16_t)pan);
    p.put_u16(13, (uint16_t)roll);
    p.put_u16(15, (uint16_t)tilt);
    p.send();
}

// One setting of the gimbal parameter packet; the other bytes stay 0xFF.
void send_param(size_t offset, uint8_t value)
{
    // Every call sends a whole packet built from the template, so a packet carries only the one
    // setting written at `offset`.
    PacketBuf p(tpl_osmo_gimbal_param);
    p.put_u8(offset, value);
    p.send();
}

void send_roll_step(uint8_t step)
{
    PacketBuf p(tpl_gimbal_calib_start);
    p.put_u8(11, step);
    p.send();
}

} // namespace

// Any text other than "normal" or "selfie" sends nothing.
void osmo_cmd_set_gimbal_position(const char *position)
{
    if (text_is(position, "normal")) {
        fprintf(stderr, "Gimbal set center position\n");
        press(button_center);
    } else if (text_is(position, "selfie")) {
        fprintf(stderr, "Gimbal set selfie position\n");
        press(button_selfie);
    }
}

void osmo_cmd_set_gimbal_abs(int pan, int tilt, int roll)
{
    send_angles(clamp_i16((long)pan), clamp_i16((long)tilt), clamp_i16((long)roll));
}

void osmo_cmd_set_gimbal_abs_norm(double pan, double tilt, double roll)
{
    // Stick values scale to int16 angles. Pan 0.5 gives 900 and roll 0.5 gives 225. Tilt uses a
    // different factor on each side: tilt -0.5 gives 200, while tilt 0.5 gives -625.
    send_angles(clamp_i16(pan * 1800.0), clamp_i16(tilt * (tilt < 0 ? -400.0 : -1250.0)),
                clamp_i16(roll * 450.0));
}

void osmo_cmd_gimbal_speed(double pan, double tilt, double roll)
{
    // Over Wi-Fi, speeds scale by 2000, roll is forced to 0 and the same packet goes three times.
    // Over USB the scale is 1000, roll is kept and one packet goes. For example, pan 0.25 becomes
    // 500 over Wi-Fi and 250 over USB.
    const bool wifi = osmo::deliverable() == osmo::Deliverable::wifi;
    const double scale = wifi ? 2000.0 : 1000.0;
    const int p = clamp_i16(pan * scale), t = clamp_i16(tilt * scale);
    const int r = wifi ? 0 : clamp_i16(roll * scale);
    for (int i = 0; i < (wifi ? 3 : 1); i++)
        pocket_cmd_gimbal_speed_int(p, t, r);
}

void osmo_cmd_set_orientation_lock(const char *state)
{
    // Wi-Fi sends three lock presses and USB one. Unlock is always three press/release pairs.
    osmo::orientation_lock(state, osmo::deliverable() == osmo::Deliverable::wifi ? 3 : 1, 3);
}

namespace osmo {

void orientation_lock(const char *state, int lock_presses, int unlock_pairs)
{
    if (text_is(state, "lock")) {
        fprintf(stderr, "Gimbal orientation lock\n");
        for (int i = 0; i < lock_presses; i++)
            press(button_lock);
    } else if (text_is(state, "unlock")) {
        fprintf(stderr, "Gimbal orientation unlock\n");
        for (int i = 0; i < unlock_pairs; i++) {
            press(button_unlock_press);
            press(button_release);
        }
    }
}

} // namespace osmo

void osmo_cmd_set_pitch_lock(const char *state)
{
    if (text_is(state, "lock")) {
        fprintf(stderr, "Gimbal pitch lock\n");
        send_param(15, 0x01);
    } else if (text_is(state, "unlock")) {
        fprintf(stderr, "Gimbal pitch unlock\n");
        send_param(15, 0x00);
    }
}

void osmo_cmd_set_zoom_smoothtrack(int value)
{
    fprintf(stderr, "Set Zoom Adjusted Smoothtrack to %d\n", value);
    // Only the low byte is sent, so 300 goes out as 44.
    send_param(16, (uint8_t)(value & 0xFF));
}

void osmo_cmd_set_realtime_af(int value)
{
    fprintf(stderr, "Set Real-time AF to %d\n", value);
    send_param(17, (uint8_t)(value & 0xFF));
}

void osmo_cmd_horizont(const char *action)
{
    if (text_is(action, "cw")) {
        fprintf(stderr, "Gimbal roll horizont clockwise\n");
        // Each of "cw", "ccw" and "zero" sends a single calibration-start packet that differs only
        // in byte 11.
        send_roll_step(0xFD);
    } else if (text_is(action, "ccw")) {
        fprintf(stderr, "Gimbal roll horizont contr-clockwise\n");
        send_roll_step(0x03);
    } else if (text_is(action, "zero")) {
        fprintf(stderr, "Gimbal roll horizont to zero\n");
        send_roll_step(0x00);
    } else {
        // Any other text, unknown ones included, goes to the Pocket handler unchanged.
        pocket_cmd_horizont(action);  // "calibrate": the same three packets
    }
}
