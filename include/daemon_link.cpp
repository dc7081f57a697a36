/*
 * Keeps the process's one daemon UdpEndpoint and its receive buffer as file statics.
 * daemon_link_init fills in the peer filter, send target, buffer and callbacks, and opens the
 * endpoint only after all of these are stored; the optional telemetry thread starts last.
 */
#include "daemon_link.h"

#include "client_link.h"
#include "mono_clock.h"

#include <thread>

namespace {

UdpEndpoint endpoint;
uint8_t receive_buffer[DAEMON_LINK_BUFFER];

// A silent daemon is only forgotten; the next datagram is a new peer.
void on_peer(const char *) {}
void on_lost() {}

// Detached and endless. Each tick comes before its sleep, so the first tick runs at once, and n
// wraps after 2^32 passes.
void telemetry_thread(DaemonLinkTick tick)
{
    for (uint32_t n = 0;; n++) {
        tick(n);
        sleep_ms(DAEMON_LINK_TICK_MS);
    }
}

} // namespace

int daemon_link_init(const char *host, int port, UdpOnData on_command, DaemonLinkTick tick)
{
    if (udp_endpoint_expect_peer(&endpoint, host, 0) != 0)
        return -1;
    daemon_target_set(&endpoint, host, port);
    endpoint.buffer.store(receive_buffer);
    endpoint.buffer_size.store(sizeof receive_buffer);
    endpoint.clear_before_read.store(1);
    endpoint.timeout_ms.store(1000);
    endpoint.on_data.store(on_command);
    endpoint.on_peer.store(on_peer);
    endpoint.on_lost.store(on_lost);
    if (udp_endpoint_open(&endpoint, 0) != 0)
        return -1;
    if (tick)
        std::thread(telemetry_thread, tick).detach();
    return 0;
}

void daemon_link_check_peer()
{
    udp_check_timeout(&endpoint);
}

int send_camera_status_record()
{
    uint8_t record[CAMERA_STATUS_RECORD_SIZE] = {};
    return send_to_daemon(record, sizeof record);
}

UdpEndpoint *daemon_link_endpoint()
{
    return &endpoint;
}
