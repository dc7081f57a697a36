/*
 * Runs one pass of the status thread. It expires a stale histogram inside camera_telemetry_change,
 * keeps the returned copy, checks timeouts every tenth tick, and sends records, each built from
 * that one copy, only while the link is up.
 */
#include "dji_status.h"

#include "camera_telemetry.h"
#include "client_link.h"

void dji_status_tick(uint32_t n, const DjiStatusPlan &plan)
{
    const CameraTelemetry t = camera_telemetry_change([](CameraTelemetry &r) {
        expire_histogram(r, telemetry_clock_ms());
        return r;
    });
    // Runs before the link test, so lost peers are still detected while the camera link is down.
    if (n % 10 == 0)
        plan.check_timeouts();
    if (!plan.link_up())
        return;
    if (n % 10 == 0) {
        char text[TELEMETRY_TEXT_SIZE];
        send_to_daemon(text, build_telemetry_text(t, plan.form, text));
    }
    if (n % 2 == 0) {
        uint8_t status[STATUS_RECORD_SIZE];
        send_to_daemon(status, build_status_record(t, plan.form, status));
        // A tracking_time of 0 means there is no tracking data, so nothing is sent.
        if (plan.sends_tracking && t.tracking_time) {
            uint8_t tracking[TRACKING_RECORD_SIZE];
            send_to_daemon(tracking, build_tracking_record(t, tracking));
        }
        if (t.histogram_time) {
            uint8_t histogram[HISTOGRAM_RECORD_SIZE];
            send_to_daemon(histogram, build_histogram_record(t, histogram));
        }
    }
    if (n % 5 == 0 && plan.sends_rec_words)
        display_notify_text(recording_word(t));
}
