/*
 * Chooses one of the three USB client variants and routes the process through it. The control
 * link's datagrams go to the variant's dispatcher, and the status thread builds its plan from the
 * variant's records and tracking flag. usb_client_select should run before control_link_init;
 * until it does, every lookup answers the Pocket 2 row. The atomic link-up flag is what the status
 * plan and the RC threads read.
 */
#include "usb_client.h"

#include "client_link.h"
#include "dji_commands.h"
#include "dji_packet.h"
#include "dji_status.h"
#include "udp_endpoint.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<bool> link_up{false};
// Null until usb_client_select runs, so usb_client_variant falls back to row 0.
const UsbClientVariant *selected;

void control_link_on_data(const uint8_t *bytes, uint16_t length, const char *, uint16_t)
{
    usb_client_variant().dispatch(bytes, length);
}

[[noreturn]] void status_sender_thread()
{
    for (uint32_t n = 0;; n++) {
        usb_status_tick(n);
        usleep(100 * 1000);
    }
}

} // namespace

// The table, in usb_variants.cpp.
extern const UsbClientVariant usb_client_variants[3];

const UsbClientVariant &usb_client_variant_for(UsbModel model)
{
    // Indexes by enum value (pocket2 0, pocket 1, phantom 2), so the table rows must keep that
    // order.
    return usb_client_variants[(int)model];
}

const UsbClientVariant &usb_client_variant()
{
    return selected ? *selected : usb_client_variants[0];
}

void usb_client_select(UsbModel model)
{
    selected = &usb_client_variant_for(model);
    dji_wifi_select(selected->command_set);
    camera_telemetry_select(selected->telemetry);
    camera_telemetry_on_tracking_restore(selected->tracking_start);
    // client_setup runs last, after the command tables, decoder and tracking restore are chosen.
    if (selected->client_setup)
        selected->client_setup();
}

void usb_command_link_init(DjiTransport camera_send)
{
    dji_bare_link_use_for_commands(camera_send, get_camera_telemetry(), camera_telemetry_lock());
}

void relay_to_camera(const uint8_t *bytes, uint16_t length)
{
    dji_bare_transport_send(bytes, length);
}

void send_usb_ping()
{
    uint8_t ping[13] = {0x55, 0x0D, 0x04, 0x33, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    dji_send_bare(ping, sizeof ping);
}

int usb_link_up()
{
    return link_up.load() ? 1 : 0;
}

void usb_link_set_up(bool up)
{
    link_up.store(up);
}

void usb_status_tick(uint32_t n)
{
    const UsbClientVariant &v = usb_client_variant();
    // The plan reads usb_link_up and the variant's fields on every tick, so it follows a later
    // selection.
    const DjiStatusPlan plan{v.records, v.sends_tracking, true, usb_link_up, udp_link_check_timeout};
    dji_status_tick(n, plan);
}

int control_link_init(const char *host, int port)
{
    // The RC thread starts before the link opens; its readiness test is the link-up flag.
    usb_client_variant().rc_init();
    display_notify_open();
    if (usb_daemon_link_open(host, port, control_link_on_data) != 0)
        return -1;
    // The status thread starts only once the link has opened, and it runs for the life of the
    // process.
    std::thread(status_sender_thread).detach();
    return 0;
}
