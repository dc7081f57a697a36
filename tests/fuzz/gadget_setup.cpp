// The gadget library's control file: gadgetfs events, setup requests among
// them, as the USB host sends them. Byte 0 picks the descriptor set; the rest
// is what each read of the control file returns, behind a 1-byte length.
// The control file is one end of a socket pair; the answers are read back
// and dropped. No /dev/gadget exists here, so a configuration is never
// selected and no endpoint file opens.
#include "gadget.h"
#include "usb-gadget.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

int peer_fd = -1;
int control_fd = -1;

void drain_answers()
{
    uint8_t answer[4096];
    while (recv(peer_fd, answer, sizeof answer, MSG_DONTWAIT) >= 0) {
    }
}

void on_event(UsbGadgetDevice *, const UsbGadgetEvent *, void *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds) != 0)
        return 0;
    control_fd = fds[0];
    peer_fd = fds[1];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || control_fd < 0)
        return 0;
    UsbGadgetDevice device;
    device.set = gadget_descriptors(data[0] & 1 ? GadgetRevision::osmo : GadgetRevision::accessory);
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
        // reads must not take the next one.
        if (send(peer_fd, data + at, n, 0) < 0)
            break;
        at += n;
        usb_gadget_ep0_events(&device);
        drain_answers();
    }
    device.ep0.fd = -1;
    return 0;
}
