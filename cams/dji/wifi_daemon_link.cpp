/*
 * Connects the Wi-Fi clients to the daemon through two UDP endpoints and runs the status loop.
 * Datagrams on the command endpoint go straight to dispatch_app_command; the second endpoint gets
 * a buffer but no handler. wifi_daemon_link_init fills both endpoints before opening them, then
 * starts a detached thread that calls daemon_status_tick every 100 ms, which hands dji_status_tick
 * a plan built from the selected variant.
 */
#include "wifi_daemon_link.h"

#include "camera_telemetry.h"
#include "client_link.h"
#include "dji_commands.h"
#include "dji_records.h"
#include "dji_status.h"
#include "dji_wifi_variant.h"
#include "udp_endpoint.h"
#include "wifi_link.h"

#include <stdio.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr size_t DAEMON_BUFFER = 10000;

UdpEndpoint command_endpoint;
UdpEndpoint second_endpoint;
uint8_t command_buffer[DAEMON_BUFFER];
uint8_t second_buffer[DAEMON_BUFFER];

void on_daemon_datagram(const uint8_t *bytes, uint16_t length, const char *, uint16_t)
{
    dispatch_app_command(bytes, length);
}

void status_thread()
{
    // n counts 100 ms ticks and is the only clock dji_status_tick gets; it wraps after 2^32 ticks.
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

static void check_endpoints()
{
    udp_check_timeout(&command_endpoint);
    udp_check_timeout(&second_endpoint);
}

void daemon_status_tick(uint32_t n)
{
    const DjiWifiVariant &v = dji_wifi_variant();
    const DjiStatusPlan plan{record_form(v.model), v.sends_tracking, v.sends_rec_words,
                             is_telemetry_active, check_endpoints};
    dji_status_tick(n, plan);
}

int wifi_daemon_link_init(const char *host, int port)
{
    const DjiWifiVariant &v = dji_wifi_variant();
    rc_control_init();
    if (v.sends_rec_words)
        display_notify_open();
    daemon_target_set(&command_endpoint, host, port);

    // Buffer, size and handler are stored before udp_endpoint_open, so the first datagram already
    // finds them.
    command_endpoint.buffer.store(command_buffer);
    command_endpoint.buffer_size.store(sizeof command_buffer);
    command_endpoint.clear_before_read.store(1);
    command_endpoint.on_data.store(on_daemon_datagram);
    second_endpoint.buffer.store(second_buffer);
    second_endpoint.buffer_size.store(sizeof second_buffer);
    for (UdpEndpoint *ep : {&command_endpoint, &second_endpoint}) {
        // A failure on either endpoint returns -1 before the status thread exists; the command
        // endpoint may already be open by then.
        if (udp_endpoint_expect_peer(ep, host, 0) != 0 || udp_endpoint_open(ep, 0) != 0)
            return -1;
    }
    std::thread(status_thread).detach();
    return 0;
}
