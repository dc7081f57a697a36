// osmo-wifi-client: telemetry and control of a DJI Osmo, Osmo+, Osmo Pro or
// Osmo RAW on Wi-Fi (application type 0), beside osmo-wifi-video.
#include "camera_link.h"
#include "client_link.h"
#include "client_options.h"
#include "dji_go_bridge.h"
#include "file_util.h"
#include "osmo_cmd.h"
#include "osmo_rc.h"
#include "osmo_records.h"
#include "osmo_telemetry.h"
#include "udp_endpoint.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

namespace {

constexpr size_t DAEMON_BUFFER = 10000;

UdpEndpoint control_endpoint;
// The daemon's datagrams are read into this 10000-byte buffer.
uint8_t control_buffer[DAEMON_BUFFER];

void control_link_on_data(const uint8_t *bytes, uint16_t length, const char *, uint16_t)
{
    osmo::dispatch_app_command(bytes, length);
}

void check_daemon_timeout()
{
    udp_check_timeout(&control_endpoint);
}

// The DaemonLink: CameraCommands in, records out, from one endpoint that
// takes datagrams from the daemon's host only.
int control_link_init(const char *host, int port)
{
    osmo::rc_control_init(is_telemetry_active);
    daemon_target_set(&control_endpoint, host, port);
    // Every endpoint field is set before udp_endpoint_open.
    control_endpoint.buffer.store(control_buffer);
    control_endpoint.buffer_size.store(sizeof control_buffer);
    control_endpoint.clear_before_read.store(1);
    control_endpoint.on_data.store(control_link_on_data);
    // Datagrams are taken only from the daemon's host.
    if (udp_endpoint_expect_peer(&control_endpoint, host, 0) != 0 ||
        udp_endpoint_open(&control_endpoint, 0) != 0)
        return -1;
    osmo::status_sender_start({is_telemetry_active, send_to_daemon, check_daemon_timeout});
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Writes to a closed socket return an error instead of raising SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "\nDJI Osmo Wi-Fi client\n");
    report_board();

    ClientOptions o{};
    // Defaults used unless the options override them.
    snprintf(o.iface, sizeof o.iface, "wifi0");
    snprintf(o.host, sizeof o.host, "192.168.1.2");
    o.port = 5678;
    snprintf(o.dst_host, sizeof o.dst_host, "127.0.0.1");
    o.dst_port = 5000;
    if (read_client_options(ClientKind::osmo_wifi, &o, argc, argv) != 0 || check_client_addresses(o) != 0)
        return 1;
    sleep(1);
    osmo::select_deliverable(osmo::Deliverable::wifi);
    osmo::camera_telemetry_reset();
    // Set before the daemon link opens, so commands from the daemon already have a way to the
    // camera.
    osmo::command_link_init(camera_send);

    // Failures of the daemon link end start-up with 1.
    if (open_daemon_link_logged(o, control_link_init) != 0)
        return 1;
    if (o.verbose)
        fprintf(stderr, "Init connection to camera %s:%d via iface %s\n", o.host, o.port, o.iface);
    // Its result is not checked: camera_connect ends the process itself when it fails.
    camera_connect(o.host, o.port, o.iface, o.verbose);
    if (o.verbose)
        fprintf(stderr, "Done\n");

    char ap_iface[11];
    // The access point's interface name is read here for the phone bridge.
    read_ap_iface("/run/orvanta/ap.iface", ap_iface);
    if (o.verbose)
        fprintf(stderr, "Init data bridge server for DJI Go via iface %s\n", ap_iface);
    // Started after the camera connects, so the phone's bytes always find camera_fd set.
    bridge_start(o.host, o.port, ap_iface, o.verbose);
    // The threads do the work; main only sleeps.
    for (;;)
        sleep(1);
}
