/*
 * Holds the process's CameraTelemetry, its mutex and the selected deliverable, and decodes DJI
 * packets into a record. decode_camera_packet checks a packet, then picks a decoder by the
 * packet's length while holding the lock. Follow-up commands are collected in AfterDecode and run
 * only after the lock is released. scan_dji_stream passes each packet found in a byte stream
 * through scanned_packet to the same decoder. The deliverable selects USB-only texts and limits
 * used here and in the command handlers.
 */
#include "osmo_telemetry.h"

#include "camera_telemetry.h"
#include "dji_decode_util.h"
#include "dji_packet.h"
#include "osmo_cmd.h"

#include <stdio.h>
#include <string.h>

namespace osmo {

namespace {

CameraTelemetry telemetry;
std::mutex telemetry_lock;
Deliverable selected = Deliverable::wifi;

// The commands a packet asks for, sent once the record's lock is released.
struct AfterDecode {
    bool restart;
    bool gimbal_error_line;
    bool stop_shooting;
};

// A code missing from this table shows as "Unknown camera".
const CodeText models[] = {
    {0, "DJI Osmo (X3)"}, {1, "DJI Osmo Pro (X5)"}, {5, "DJI Osmo RAW (X5R)"}, {11, "DJI Osmo+ (Z3)"}};

void decode_standby(CameraTelemetry *t, const uint8_t *p)
{
    // Only a packet with these three bytes at 8 to 10 changes standby.
    if (p[8] == 0x00 && p[9] == 0x09 && p[10] == 0x52)
        t->standby = p[11] == 1 ? 1 : 0;
}

// A gimbal fault makes the camera restart once when it appears; packets that
// keep reporting the same fault do not restart it again and again.
void decode_gimbal_state(CameraTelemetry *t, const uint8_t *p, AfterDecode &after)
{
    if (p[8] == 0) {
        uint8_t s = p[12];
        // Status 0x80 clears the error, while 0x84 or any odd status sets it. Other values, such
        // as 0x82, leave it unchanged.
        if (s == 0x80) {
            t->gimbal_error = 0;
        } else if (s == 0x84 || (s & 1)) {
            if (!t->gimbal_error) {
                t->gimbal_error = 1;
                after.restart = true;
            }
        }
    }
    // The error line is printed on each such packet while the error remains set.
    after.gimbal_error_line = t->gimbal_error;
}

void decode_ssd(CameraTelemetry *t, const uint8_t *p)
{
    t->ssd_space = u24_at(p, 14);
    space_text(t->ssd, t->ssd_space, 1.0 / 1024);
}

void decode_attitude(CameraTelemetry *t, const uint8_t *p)
{
    if (p[9] != 0x04 || p[10] != 0x05)
        return;
    t->gimbal_tilt = i16_at(p, 11);
    t->gimbal_roll = i16_at(p, 13);
    t->gimbal_pan = i16_at(p, 15);
    // These limits are fixed values rewritten with every attitude packet, and they stay 0 until
    // the first one arrives.
    t->gimbal_limit1 = 320;
    t->gimbal_limit2 = -320;
    t->gimbal_limit3 = 30;
    t->gimbal_limit4 = -124;
    t->orientation_lock = p[17] == 0 ? 1 : 0;
}

void decode_status(CameraTelemetry *t, const uint8_t *p, AfterDecode &after)
{
    decode_common_status(t, p);
    t->model_code = p[44];
    set_text(t->camera_model, code_text(models, p[44], "Unknown camera"));
    set_text(t->camera_mode, p[15] == 1 ? "video" : "photo");
    // Shooting is stopped when status_c bit 3 is set while status_b bit 0 and status_a bit 5 are
    // both clear.
    if ((t->status_c & 0x08) && !(t->status_b & 0x01) && !(t->status_a & 0x20))
        after.stop_shooting = true;
}

void decode_battery(CameraTelemetry *t, const uint8_t *p)
{
    t->battery_level = (int8_t)p[11];
    t->voltage = i16_at(p, 12);
    t->current = i16_at(p, 25);
}

void decode_focus(CameraTelemetry *t, const uint8_t *p)
{
    decode_common_focus(t, p);
    t->focus_mode = p[11] & 1;
    set_text(t->focus_mode_text, t->focus_mode ? "AF" : "MF");
    t->focus_assist = p[42];
}

void decode_settings(CameraTelemetry *t, const uint8_t *p, size_t len)
{
    bool usb = selected == Deliverable::usb;
    // Only the 104-byte form carries byte 100.
    if (len == 104)
        t->settings_100 = p[100];
    decode_common_settings(t, p, {code_table(dji_resolutions, DJI_BASIC_RESOLUTIONS),
                                  code_table(dji_framerates, DJI_BASIC_FRAMERATES),
                                  code_table(dji_colors, usb ? ~(size_t)0 : DJI_COLORS_WITHOUT_CLIKE), true});
    // On USB, resolution code 24 overrides the decoded resolution text.
    if (p[24] == 24 && usb)
        set_text(t->resolution, "2704X1520");
}

void scanned_packet(void *ctx, const uint8_t *packet, size_t len)
{
    decode_camera_packet(static_cast<CameraTelemetry *>(ctx), packet, len);
}

} // namespace

void select_deliverable(Deliverable d)
{
    selected = d;
}

Deliverable deliverable()
{
    return selected;
}

CameraTelemetry *get_camera_telemetry()
{
    return &telemetry;
}

std::mutex &camera_telemetry_lock()
{
    return telemetry_lock;
}

void camera_telemetry_reset()
{
    std::lock_guard<std::mutex> hold(telemetry_lock);
    memset(&telemetry, 0, sizeof telemetry);
}

void decode_camera_packet(CameraTelemetry *record, const uint8_t *packet, size_t length)
{
    if (!dji_telemetry_packet_ok(packet, length))
        return;
    // A null record means the process's record, and the lock is taken in both cases.
    CameraTelemetry *t = record ? record : &telemetry;
    AfterDecode after{};
    std::unique_lock<std::mutex> hold(telemetry_lock);
    // A length not listed here passes the checks but changes nothing.
    switch (length) {
    case 15:
        decode_standby(t, packet);
        break;
    case 18:
        decode_gimbal_state(t, packet, after);
        break;
    case 22:
        decode_ssd(t, packet);
        break;
    case 25:
        decode_attitude(t, packet);
        break;
    case 49:
    case 50:
        decode_status(t, packet, after);
        break;
    case 52:
        decode_battery(t, packet);
        break;
    case 53:
    case 59:
        decode_focus(t, packet);
        break;
    case 77:
        decode_histogram(t, packet);
        break;
    case 85:
    case 104:
        decode_settings(t, packet, length);
        break;
    }
    // The commands below run without the record's lock held.
    hold.unlock();
    if (after.restart)
        osmo_cmd_power("restart");
    if (after.gimbal_error_line)
        fprintf(stderr, "gimbal error\n");
    if (after.stop_shooting)
        osmo_cmd_stop_shooting();
}

size_t scan_dji_stream(CameraTelemetry *record, const uint8_t *buf, size_t len)
{
    return dji_scan(buf, len, scanned_packet, record);
}

} // namespace osmo
