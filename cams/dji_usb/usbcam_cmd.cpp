/*
 * Keeps the single gimbal hold shared by the USB Pocket clients and wraps the Pocket speed and
 * angle builders so that each clears the hold before it sends. A hold is set by storing three
 * clamped values and then the flag. The hold thread's pass resends it, or for the Pocket Osmo the
 * telemetry hook does when the pan strays. The RC thread gets a call table of these wrappers, so
 * stick movement also ends a hold. Tracking start is routed through the selected variant.
 */
#include "usbcam_cmd.h"

#include "pocket_cmd.h"
#include "pocket_cmd_internal.h"
#include "usb_client.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

GimbalHold hold;

void end_hold()
{
    // Only the flag is cleared; the stored values stay until the next hold.
    hold.active.store(false);
}

// Tracking follow-ups of the Pocket 2: camera 00/00 (type 0x00), 02/8E, 02/33.
const DjiPacketTemplate tpl_tracking_follow1 = {
    15, {0x55, 0x0F, 0x04, 0xA2, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}};
const DjiPacketTemplate tpl_tracking_follow2 = {
    17, {0x55, 0x11, 0x04, 0x92, 0x02, 0x01, 0x00, 0x00, 0x40, 0x02, 0x8E, 0x00, 0x01, 0x24, 0x00}};
const DjiPacketTemplate tpl_tracking_follow3 = {
    14, {0x55, 0x0E, 0x04, 0x66, 0x02, 0x01, 0x00, 0x00, 0x40, 0x02, 0x33, 0x00}};

} // namespace

GimbalHold &gimbal_hold()
{
    return hold;
}

void usbcam_cmd_gimbal_speed(double pan, double tilt, double roll)
{
    end_hold();
    pocket_cmd_gimbal_speed(pan, tilt, roll);
}

void usbcam_cmd_gimbal_speed_int(int pan, int tilt, int roll)
{
    end_hold();
    pocket_cmd_gimbal_speed_int(pan, tilt, roll);
}

void usbcam_cmd_set_gimbal_abs_norm(double pan, double tilt, double roll)
{
    end_hold();
    pocket_cmd_set_gimbal_abs_norm(pan, tilt, roll);
}

void usbcam_cmd_set_gimbal_abs(int pan, int tilt, int roll)
{
    end_hold();
    pocket_cmd_set_gimbal_abs(pan, tilt, roll);
}

void usbcam_cmd_set_gimbal_hold(int first, int second, int third)
{
    fprintf(stderr, "Gimbal set hold position %d %d %d\n", first, second, third);
    // Each value is clamped to int16 range before it is stored, and the flag is set last.
    hold.first.store(clamp_i16((long)first));
    hold.second.store(clamp_i16((long)second));
    hold.third.store(clamp_i16((long)third));
    hold.active.store(true);
}

void usbcam_cmd_gimbal_hold_send(int first, int second, int third)
{
    // Sends the clamped values but leaves the flag as it is, so a resend never starts or ends a
    // hold.
    send_gimbal_axes(tpl_gimbal_angle, clamp_i16((long)first), clamp_i16((long)second),
                     clamp_i16((long)third));
}

void usbcam_cmd_start_tracking(float x, float y, float w, float h)
{
    usb_client_variant().tracking_start(x, y, w, h);
}

namespace {

bool usb_camera_ready()
{
    return usb_link_up() != 0;
}

// The order follows PocketRcCalls: readiness test, the four movement and tracking calls, then the
// plain Pocket stop.
const PocketRcCalls usb_rc_calls = {usb_camera_ready,           usbcam_cmd_gimbal_speed,
                                    usbcam_cmd_gimbal_speed_int, usbcam_cmd_set_gimbal_abs_norm,
                                    usbcam_cmd_start_tracking,  pocket_cmd_stop_tracking};

} // namespace

int usbcam_rc_control_init()
{
    return rc_control_start(usb_rc_calls);
}

void pocket2_usb_start_tracking(float x, float y, float w, float h)
{
    fprintf(stderr, "Start tracking %1.1f %1.1f %1.1f %1.1f\n", x, y, w, h);
    // Unlike the Pocket family's start, no stop packet goes out first.
    send_tracking_box({0x01, 0x07, 0x00, 0x02, 0x00}, x, y, w, h);
    send_template(tpl_tracking_follow1);
    send_template(tpl_tracking_follow1);
    send_template(tpl_tracking_follow2);
    send_template(tpl_tracking_follow3);
}

void usbcam_hold_check(const CameraTelemetry *t)
{
    if (!hold.active.load())
        return;
    int first = hold.first.load();
    int pan = t->gimbal_pan;
    // Only the pan is compared. With a held 100, a reported 102 (difference 2) triggers a resend,
    // while 101 does not.
    if (abs(pan - first) > 1)
        usbcam_cmd_gimbal_hold_send(first, hold.second.load(), hold.third.load());
}

unsigned gimbal_hold_pass(bool connected)
{
    // Returns the sleep in ms: 500 while disconnected, 100 with no hold, and 10 right after each
    // resend.
    if (!connected)
        return 500;
    if (!hold.active.load())
        return 100;
    usbcam_cmd_gimbal_hold_send(hold.first.load(), hold.second.load(), hold.third.load());
    return 10;
}
