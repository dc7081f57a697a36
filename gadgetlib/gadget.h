// The USB device a DJI camera (the USB host) talks to: an Android phone in
// accessory mode, opened through gadgetfs. Reacts to the library's endpoint
// and link events, reads the camera's bulk stream on a thread of its own and
// hands it to the client's parser, writes the client's bytes to the camera.
//
// Two revisions: osmo-usb-client's, and the accessory one of the Pocket,
// Pocket 2 and Phantom clients, which also passes every bulk read to the
// bridge client on TCP 6000 (bridge_server.h) before the parser sees it.
//
// Threads: the read thread; the client's thread that calls gadget_poll_ep0
// (and, through it, gadget_event_cb); any thread calling gadget_write.
// Reads and writes use separate endpoints and never wait for each other.
// When the host drops the configuration or disconnects, the read thread is
// stopped and joined before the endpoint files close; a later connect brings
// the link up again in the same process.
#pragma once

#include "usb-gadget.h"

#include <stddef.h>
#include <stdint.h>

constexpr uint16_t GADGET_VENDOR_ID = 0x18D1;
constexpr uint16_t GADGET_PRODUCT_ID_ACCESSORY = 0x2D00;
constexpr uint16_t GADGET_PRODUCT_ID_ACCESSORY_ADB = 0x2D01;
constexpr uint8_t GADGET_EP_BULK_IN = 0x86;  // box to camera
constexpr uint8_t GADGET_EP_BULK_OUT = 0x02; // camera to box

enum class GadgetRevision { osmo, accessory };

// The client's stream parser: works on the receive buffer in place, may
// change the fill count; -1 ends the link.
using GadgetParser = int (*)(uint8_t *buffer, uint32_t *fill);

// Loads gadgetfs and mounts it on /dev/gadget (modprobe, mkdir, mount, their
// output and results ignored; no shell).
void gadgetfs_mount();

// The descriptors and strings of a revision (vendor and product id are 0
// until gadget_init writes them).
const GadgetDescriptorSet *gadget_descriptors(GadgetRevision revision);

// Opens the device. 0, or -1 after "Couldn't allocate memory",
// "Couldn't open USB device" or "Mutex init failed".
int gadget_init(uint16_t vendor_id, uint16_t product_id, GadgetRevision revision, GadgetParser parser);
void gadget_exit();
// One service step of the control file (up to 10 ms). 1, or 0 once the link
// can no longer be serviced.
int gadget_poll_ep0();
// At most one packet of the connection's speed; 0 when nothing could be
// written (no IN endpoint; in the accessory revision also while the link is down).
ssize_t gadget_write(const uint8_t *bytes, size_t length);
// gadget_write for a block of any length: packet-sized writes one after the
// other, with no other writer's bytes between them. A full-speed camera takes
// 64-byte packets, so a bridge client's 512-byte block must be cut. The bytes
// written, or what the first write returned when it wrote nothing.
ssize_t gadget_write_all(const uint8_t *bytes, size_t length);
bool gadget_is_connected();
// monotonic_ms() of the last bulk read (or of init; accessory revision also
// of the endpoints' opening); 0 after gadget_exit.
int64_t gadget_last_rx_ms();

void gadget_event_cb(UsbGadgetDevice *device, const UsbGadgetEvent *event, void *user);
