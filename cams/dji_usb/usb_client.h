// The DJI USB camera clients (pocket2-usb-client, pocket-usb-client,
// phantom-usb-client) are one program with a small table: what differs
// between the Pocket 2, the Pocket Osmo and the Phantom 4.
#pragma once

#include "camera_telemetry.h"
#include "dji_bare_link.h"
#include "dji_records.h"
#include "dji_wifi_variant.h"
#include "usb_stream.h"

#include <stddef.h>
#include <stdint.h>

enum class UsbModel { pocket2, pocket, phantom };

struct UsbClientVariant {
    UsbModel model;
    const char *banner;          // first thing printed
    const char *usage_title;
    const char *bridge_program;  // kept running while the USB link is up
    bool hold_thread;            // Pocket 2: the held position every 10 ms
    bool ping;                   // a DJI ping a second while the bridge is unused
    bool gadget_failure_fatal;   // a failed gadget start ends the process

    UsbVideoForm video;
    TelemetryForm telemetry;
    RecordForm records;
    bool sends_tracking;
    DjiWifiModel command_set;    // whose Pocket command tables the handlers use

    void (*dispatch)(const uint8_t *data, size_t len);  // the DaemonLink's datagrams
    int (*rc_init)();                                   // starts the RC thread
    void (*tracking_start)(float x, float y, float w, float h);
    void (*client_setup)();      // the client's own rows and decoder hooks
};

const UsbClientVariant &usb_client_variant_for(UsbModel model);

// The variant of this process; selecting it also selects the decoder, the
// Pocket command tables and the client's own rows.
const UsbClientVariant &usb_client_variant();
void usb_client_select(UsbModel model);

// Makes the bare DJI send step over `camera_send` (bytes to the gadget's bulk
// IN endpoint: gadget_write in the programs) and the Pocket CameraTelemetry
// the process's command target. Once at start-up, before any thread sends.
void usb_command_link_init(DjiTransport camera_send);

// The bridge server's receive callback: the bytes unchanged to the camera.
void relay_to_camera(const uint8_t *bytes, uint16_t length);

// The USB link-up flag: written by the service thread, read by the status
// and RC threads.
int usb_link_up();
void usb_link_set_up(bool up);

// The DaemonLink: starts the RC thread, opens the display notification
// socket, the UdpLink (any local port, peer timeout 1000 ms) and the status
// thread. 0, or -1 when the UdpLink cannot be opened.
int control_link_init(const char *host, int port);

// One pass of the status thread, tick n (one every 100 ms).
void usb_status_tick(uint32_t n);

// The 13-byte keep-alive ping 55 0D 04 33 02 01 .. 00 00 00, numbered and
// sealed by the bare send step.
void send_usb_ping();
