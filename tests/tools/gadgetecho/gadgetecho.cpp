// A stand-in USB client for the gadget tests: opens the gadget, services ep0
// like a client's watchdog, and writes every byte the host sends back to it.
//
//   gadgetecho [--osmo] [--bridge] [--no-echo]
//
// --osmo: osmo-usb-client's revision (default: the accessory revision).
// --bridge: also serve the bridge on 127.0.0.1:6000.
// Ends with 1 when ep0 can no longer be serviced.
#include "bridge_server.h"
#include "gadget.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

static bool echo = true;

static int echo_parser(uint8_t *buffer, uint32_t *fill)
{
    static size_t chunk = 512;
    for (uint32_t pos = 0; echo && pos < *fill;) {
        size_t n = std::min<size_t>(chunk, *fill - pos);
        ssize_t r = gadget_write(buffer + pos, n);
        if (r < 0 && chunk > 64) { // a full-speed link takes 64 bytes a write
            chunk = 64;
            continue;
        }
        if (r <= 0)
            break;
        pos += uint32_t(r);
    }
    *fill = 0;
    return 0;
}

static void relay_to_camera(const uint8_t *bytes, uint16_t length) { gadget_write(bytes, length); }

int main(int argc, char **argv)
{
    GadgetRevision revision = GadgetRevision::accessory;
    bool bridge = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--osmo") == 0)
            revision = GadgetRevision::osmo;
        else if (strcmp(argv[i], "--bridge") == 0)
            bridge = true;
        else if (strcmp(argv[i], "--no-echo") == 0)
            echo = false;
        else {
            fprintf(stderr, "usage: gadgetecho [--osmo] [--bridge] [--no-echo]\n");
            return 2;
        }
    }
    if (bridge) {
        tcp_server_set_on_data(relay_to_camera);
        if (tcp_server_init(BRIDGE_SERVER_PORT) != 0)
            return 1;
    }
    uint16_t product = revision == GadgetRevision::osmo ? GADGET_PRODUCT_ID_ACCESSORY_ADB : GADGET_PRODUCT_ID_ACCESSORY;
    if (gadget_init(GADGET_VENDOR_ID, product, revision, echo_parser) != 0) {
        fprintf(stderr, "Gadget init failed\n");
        return 1;
    }
    while (gadget_poll_ep0() == 1) {
    }
    gadget_exit();
    return 1;
}
