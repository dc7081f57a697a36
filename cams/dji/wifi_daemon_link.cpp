#include "wifi_daemon_link.h"

#include "camera_telemetry.h"
#include "client_link.h"
#include "dji_commands.h"
#include "dji_records.h"
#include "dji_wifi_variant.h"
#include "udp_endpoint.h"
#include "wifi_link.h"

#include <stdio.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr size_t DAEMON_BUFFER = 10000;
constexpr uint32_t HISTOGRAM_SHOWN_MS = 3000;

UdpEndpoint command_endpoint;
UdpEndpoint second_endpoint;
uint8_t command_buffer[DAEMON_BUFFER];
uint8_t second_buffer[DAEMON_BUFFER];

void on_daemon_datagram(const uint8_t *bytes, uint16_t length, const char *, uint16_t)
{
    dispatch_app_command(bytes, length);
}

void expire_histogram(CameraTelemetry *t)
{
    uint32_t at = __atomic_load_n(&t->histogram_time, __ATOMIC_RELAXED);
    if (at && telemetry_clock_ms() - at > HISTOGRAM_SHOWN_MS)  // a newer block keeps its stamp
        __atomic_compare_exchange_n(&t->histogram_time, &at, 0u, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

void status_thread()
{
    for (uint32_t n = 0;; n++) {
        daemon_status_tick(n);
        usleep(100 * 1000);
    }
}

} // namespace

void format_telemetry_text(const CameraTelemetry *record)
{
    char text[TELEMETRY_TEXT_SIZE];
    size_t len = build_telemetry_text(*record, dji_wifi_variant().model, text);
    send_to_daemon(text, len);
}

void daemon_status_tick(uint32_t n)
{
    const DjiWifiVariant &v = dji_wifi_variant();
    CameraTelemetry *t = get_camera_telemetry();
    expire_histogram(t);
    if (n % 10 == 0) {
        udp_check_timeout(&command_endpoint);
        udp_check_timeout(&second_endpoint);
    }
    if (!is_telemetry_active())
        return;
    if (n % 10 == 0)
        format_telemetry_text(t);
    if (n % 2 == 0) {
        uint8_t status[STATUS_RECORD_SIZE];
        send_to_daemon(status, build_status_record(*t, v.model, status));
        if (v.sends_tracking && __atomic_load_n(&t->tracking_time, __ATOMIC_RELAXED)) {
            uint8_t tracking[TRACKING_RECORD_SIZE];
            send_to_daemon(tracking, build_tracking_record(*t, tracking));
        }
        if (__atomic_load_n(&t->histogram_time, __ATOMIC_RELAXED)) {
            uint8_t histogram[HISTOGRAM_RECORD_SIZE];
            send_to_daemon(histogram, build_histogram_record(*t, histogram));
        }
    }
    if (n % 5 == 0 && v.sends_rec_words)
        display_notify_text(recording_word(*t));
}

int wifi_daemon_link_init(const char *host, int port)
{
    const DjiWifiVariant &v = dji_wifi_variant();
    rc_control_init();
    if (v.sends_rec_words)
        display_notify_open();
    daemon_target_set(&command_endpoint, host, port);

    command_endpoint.buffer.store(command_buffer);
    command_endpoint.buffer_size.store(sizeof command_buffer);
    command_endpoint.clear_before_read.store(1);
    command_endpoint.on_data.store(on_daemon_datagram);
    second_endpoint.buffer.store(second_buffer);
    second_endpoint.buffer_size.store(sizeof second_buffer);
    for (UdpEndpoint *ep : {&command_endpoint, &second_endpoint}) {
        if (udp_endpoint_expect_peer(ep, host, 0) != 0 || udp_endpoint_open(ep, 0) != 0)
            return -1;
    }
    std::thread(status_thread).detach();
    return 0;
}
