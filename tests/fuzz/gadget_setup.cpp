// The gadget library's control file: gadgetfs events, setup requests among
// them, as the USB host sends them. Byte 0 picks the descriptor set (bit 0)
// and whether the callback closes an endpoint itself when it hears it is
// disabled (bit 1); the rest is what each read of the control file returns,
// behind a 1-byte length. The control file is one end of a socket pair; the
// answers are read back and dropped. Inside the sandbox, /dev/gadget holds
// FIFOs named as a controller's endpoint files, so that selecting the
// configuration opens them and dropping it, a disconnect or the end of an
// input closes them.
#include "gadget.h"
#include "sandbox_guard.h"
#include "usb-gadget.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

int peer_fd = -1;
int control_fd = -1;
bool close_on_disabled = false;

void drain_answers()
{
    uint8_t answer[4096];
    while (recv(peer_fd, answer, sizeof answer, MSG_DONTWAIT) >= 0) {
    }
}

void close_endpoints(UsbGadgetDevice *device)
{
    while (device->endpoints)
        usb_gadget_endpoint_close(device->endpoints);
}

// What the gadget glue does with the events: an enabled endpoint is looked
// up and used, a disconnect drops every endpoint.
void on_event(UsbGadgetDevice *device, const UsbGadgetEvent *event, void *)
{
    switch (event->type) {
    case USB_GADGET_EVENT_ENABLED: {
        UsbGadgetEndpoint *ep = usb_gadget_endpoint_by_number(device, event->number);
        if (!ep || ep->fd < 0)
            abort(); // announced as open, but not there
        usb_gadget_endpoint_max_packet(ep);
        break;
    }
    case USB_GADGET_EVENT_DISABLED:
        if (close_on_disabled)
            if (UsbGadgetEndpoint *ep = usb_gadget_endpoint_by_number(device, event->number))
                usb_gadget_endpoint_close(ep);
        break;
    case USB_GADGET_EVENT_DISCONNECTED:
        close_endpoints(device);
        break;
    default:
        break;
    }
}

// The endpoint files of a controller with numbered endpoints in both
// directions (as the fake gadgetfs lays them out).
void make_endpoint_files()
{
    if (!in_sandbox()) {
        fprintf(stderr, "gadget_setup: not in the sandbox, no endpoint files\n");
        return;
    }
    mkdir(USB_GADGET_DIR, 0755);
    for (int number = 1; number <= 7; number++)
        for (const char *direction : {"in", "out"}) {
            std::string path = std::string(USB_GADGET_DIR) + "/ep" + std::to_string(number) + direction;
            mkfifo(path.c_str(), 0600);
        }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds) != 0)
        return 0;
    control_fd = fds[0];
    peer_fd = fds[1];
    make_endpoint_files();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || control_fd < 0)
        return 0;
    UsbGadgetDevice device;
    device.set = gadget_descriptors(data[0] & 1 ? GadgetRevision::osmo : GadgetRevision::accessory);
    close_on_disabled = data[0] & 2;
    device.ep0.name = "fe980000.usb";
    device.ep0.device = &device;
    device.ep0.fd = control_fd;
    usb_gadget_set_callback(&device, on_event, nullptr);
    usb_gadget_set_debug(&device, 0);
    for (size_t at = 1; at < size;) {
        size_t n = data[at++];
        if (n > size - at)
            n = size - at;
        // One read's worth of events at a time: the handlers' zero-length
        // reads must not take the next one. write, not send: outside.cpp
        // turns every send into a no-op.
        if (write(peer_fd, data + at, n) < 0)
            break;
        at += n;
        usb_gadget_ep0_events(&device);
        drain_answers();
    }
    close_endpoints(&device);
    device.ep0.fd = -1;
    return 0;
}
