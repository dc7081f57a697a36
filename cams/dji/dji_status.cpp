#include "dji_status.h"

#include "camera_telemetry.h"
#include "client_link.h"

namespace {

constexpr uint32_t HISTOGRAM_SHOWN_MS = 3000;

void expire_histogram(CameraTelemetry *t)
{
    uint32_t at = __atomic_load_n(&t->histogram_time, __ATOMIC_RELAXED);
    if (at && telemetry_clock_ms() - at > HISTOGRAM_SHOWN_MS)  // a newer block keeps its stamp
        __atomic_compare_exchange_n(&t->histogram_time, &at, 0u, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

} // namespace

void dji_status_tick(uint32_t n, const DjiStatusPlan &plan)
{
    CameraTelemetry *t = get_camera_telemetry();
    expire_histogram(t);
    if (n % 10 == 0)
        plan.check_timeouts();
    if (!plan.link_up())
        return;
    if (n % 10 == 0) {
        char text[TELEMETRY_TEXT_SIZE];
        send_to_daemon(text, build_telemetry_text(*t, plan.form, text));
    }
    if (n % 2 == 0) {
        uint8_t status[STATUS_RECORD_SIZE];
        send_to_daemon(status, build_status_record(*t, plan.form, status));
        if (plan.sends_tracking && __atomic_load_n(&t->tracking_time, __ATOMIC_RELAXED)) {
            uint8_t tracking[TRACKING_RECORD_SIZE];
            send_to_daemon(tracking, build_tracking_record(*t, tracking));
        }
        if (__atomic_load_n(&t->histogram_time, __ATOMIC_RELAXED)) {
            uint8_t histogram[HISTOGRAM_RECORD_SIZE];
            send_to_daemon(histogram, build_histogram_record(*t, histogram));
        }
    }
    if (n % 5 == 0 && plan.sends_rec_words)
        display_notify_text(recording_word(*t));
}
