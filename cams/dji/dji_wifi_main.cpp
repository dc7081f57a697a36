/*
 * Entry point of the Wi-Fi clients. It selects the model's variant, reads options over fixed
 * defaults and resets the telemetry record. It then starts the daemon link and the telemetry ring
 * in the order the variant asks for, connects to the camera and starts the MIMO bridge. After that
 * it only checks the bridge timeout once a second and never returns. A ring failure ends the
 * process with 2, and either link failure ends it with 1.
 */
#include "dji_wifi_main.h"

#include "camera_telemetry.h"
#include "client_options.h"
#include "file_util.h"
#include "frame_buffer.h"
#include "mimo_bridge.h"
#include "process_end.h"
#include "start_step.h"
#include "wifi_daemon_link.h"
#include "wifi_link.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Exit code 2 here tells a ring failure apart from a link failure, which exits with 1.
void init_ring()
{
    fprintf(stderr, "Init telemetry buffer\n");
    if (init_frame_buffers() != 0) {
        fprintf(stderr, "Failed to init telemetry buffer\n");
        end_process(2);
    }
}

void init_daemon_link(const ClientOptions &o)
{
    if (o.verbose)
        fprintf(stderr, "Using interface %s\n", o.iface);
    StartStep step = start_step(o.verbose, "Init connection to main application %s:%d", o.dst_host, o.dst_port);
    if (wifi_daemon_link_init(o.dst_host, o.dst_port) != 0) {
        start_step_failed(step);
        end_process(1);
    }
}

} // namespace

int dji_wifi_client_main(DjiWifiModel model, int argc, char **argv)
{
    // A write to a closed socket then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    dji_wifi_select(model);
    const DjiWifiVariant &v = dji_wifi_variant();
    fprintf(stderr, "%s", v.title);
    report_board();

    // Defaults that read_client_options may override.
    ClientOptions o{};
    snprintf(o.iface, sizeof o.iface, "wifi0");
    snprintf(o.host, sizeof o.host, "192.168.2.1");
    o.port = 9004;
    snprintf(o.dst_host, sizeof o.dst_host, "127.0.0.1");
    o.dst_port = 5000;
    if (read_client_options(v.kind, &o, argc, argv) != 0)
        return 1;
    sleep(1);

    wifi_link_use_for_commands();
    // Before the daemon link: its RC thread reads the record from the start.
    camera_telemetry_reset();
    // The variant chooses whether the daemon link comes before or after the ring; either way it
    // comes after the reset.
    if (v.daemon_link_first)
        init_daemon_link(o);
    init_ring();
    if (!v.daemon_link_first)
        init_daemon_link(o);

    StartStep step = start_step(o.verbose, "Init connection to camera %s:%d via iface %s", o.host, o.port, o.iface);
    if (camera_link_init(o.host, o.port) != 0) {
        start_step_failed(step);
        end_process(1);
    }
    if (o.verbose)
        fprintf(stderr, "Done\n");

    char ap_iface[11];
    read_ap_iface("/run/orvanta/ap.iface", ap_iface);
    if (o.verbose)
        fprintf(stderr, "Init data bridge server for DJI MIMO via iface %s\n", ap_iface);
    mimo_bridge_start(o.host, o.port, ap_iface);

    // This loop is all the main thread does after startup.
    for (;;) {
        mimo_check_timeout();
        sleep(1);
    }
}
