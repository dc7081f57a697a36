/*
 * Builds the daemon's three Osmo records from a CameraTelemetry and sends them through the
 * function pointers of the stored StatusLink. status_sender_thread calls status_tick every 100 ms
 * with a rising counter. Each tick expires a stale histogram under the record's lock and runs the
 * timeout test on every tenth tick. While telemetry is active it also sends the text on every
 * tenth tick and the status and histogram records on every second tick. The link must be set
 * through status_link_set or status_sender_start, because without a send pointer every record is
 * dropped with -1.
 */
#include "osmo_records.h"

#include "camera_telemetry.h"
#include "dji_records.h"
#include "osmo_cmd.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <thread>

namespace osmo {

namespace {

StatusLink status_link;


int send_record(const void *bytes, size_t length)
{
    return status_link.send ? status_link.send(bytes, length) : -1;
}

void status_sender_thread()
{
    for (uint32_t n = 0;; n++) {
        status_tick(n);
        usleep(100 * 1000);
    }
}

} // namespace

size_t build_telemetry_text(const CameraTelemetry &t, char (&out)[TELEMETRY_TEXT_SIZE])
{
    // Zero-filling leaves the text terminated and the bytes after `used` defined.
    memset(out, 0, sizeof out);
    TextWriter w{out, sizeof out, 0};
    // The leading 0x07 byte marks the record as TelemetryText, and every item after it ends with a
    // comma.
    w.add("%c", 0x07);
    w.add("camera_detected=%d,", t.camera_detected);
    w.add("camera_model=%s,", t.camera_model);
    w.add("camera_mode=%s,", t.camera_mode);
    w.add("sd=%s,", t.sd);
    w.add("ssd=%s,", t.ssd);
    w.add("shots_left=%d,", (int)t.shots_left);
    w.add("rec_time_left=%s,", t.rec_time_left_text);
    w.add("rec_time=%s,", t.rec_time_text);
    w.add("voltage=%d,", t.voltage);
    w.add("current=%d,", t.current);
    w.add("battery_level=%d,", t.battery_level);
    add_settings_items(w, t);
    w.add("video_std=%s,", t.video_std);
    w.add("antiflicker=%s,", t.antiflicker);
    // Only the USB form reports its focus limits.
    if (deliverable() == Deliverable::usb) {
        int lo, hi;
        focus_limits(&lo, &hi);
        w.add("mf_min=%d,", lo);
        w.add("mf_max=%d,", hi);
    }
    return w.used;
}

size_t build_status_record(const CameraTelemetry &t, uint8_t (&out)[STATUS_RECORD_SIZE])
{
    memset(out, 0, sizeof out);
    // The shared head is written first, and the Osmo-specific bytes are placed at their own
    // offsets after it.
    put_status_head(out, t, t.focus_mode);
    out[2] = t.orientation_lock;
    out[14] = t.infinity_focus;
    out[24] = t.focus_assist;
    out[25] = t.exposure_e;
    out[26] = t.gimbal_error;
    out[27] = t.standby;
    out[28] = t.settings_100;
    // The limits go out in the order 2, 1, 4, 3, at offsets 29 to 35, two bytes each.
    put_u16(out + 29, (uint16_t)t.gimbal_limit2);
    put_u16(out + 31, (uint16_t)t.gimbal_limit1);
    put_u16(out + 33, (uint16_t)t.gimbal_limit4);
    put_u16(out + 35, (uint16_t)t.gimbal_limit3);
    return STATUS_RECORD_SIZE;
}

size_t build_histogram_record(const CameraTelemetry &t, uint8_t (&out)[HISTOGRAM_RECORD_SIZE])
{
    out[0] = 0x06;
    out[1] = 0x01;
    // Two header bytes plus the 64 histogram bytes make the 66-byte record.
    memcpy(out + 2, t.histogram, sizeof t.histogram);
    return HISTOGRAM_RECORD_SIZE;
}

void format_telemetry_text(const CameraTelemetry *record)
{
    char text[TELEMETRY_TEXT_SIZE];
    size_t len = build_telemetry_text(record ? *record : camera_telemetry_snapshot(), text);
    send_record(text, len);
}

void status_tick(uint32_t n)
{
    // The expiry runs under the record's lock, and the returned copy is what this tick sends.
    const CameraTelemetry t = camera_telemetry_change([](CameraTelemetry &r) {
        expire_histogram(r, telemetry_clock_ms());
        return r;
    });
    if (n % 10 == 0 && status_link.check_timeout)
        status_link.check_timeout();
    if (!status_link.is_telemetry_active || !status_link.is_telemetry_active())
        return;
    if (n % 10 == 0)
        format_telemetry_text(&t);
    if (n % 2 == 0) {
        uint8_t status[STATUS_RECORD_SIZE];
        send_record(status, build_status_record(t, status));
        // A histogram is sent only while histogram_time is nonzero, that is while it has not
        // expired.
        if (t.histogram_time) {
            uint8_t histogram[HISTOGRAM_RECORD_SIZE];
            send_record(histogram, build_histogram_record(t, histogram));
        }
    }
}

void status_link_set(const StatusLink &link)
{
    status_link = link;
}

void status_sender_start(const StatusLink &link)
{
    status_link = link;
    std::thread(status_sender_thread).detach();
}

} // namespace osmo
