// The baseline of bench_djiusb: the least a USB client can do with the
// camera's stream. It opens the gadget as the clients do, and its parser
// copies every byte the read thread hands it into the main ring's slots,
// slot after slot, with no framing, no unit assembly and no ring protocol.
// Run under the fake gadgetfs by bench_djiusb.
#include "frame_buffer.h"
#include "gadget.h"

#include <string.h>

namespace {

uint8_t *ring = nullptr;
int slot = 0;
uint32_t at = 0;

int copy_to_slots(uint8_t *buffer, uint32_t *fill)
{
    if (at + *fill > FRAME_PAYLOAD_MAIN) {
        slot = (slot + 1) % FRAME_SLOTS;
        at = 0;
    }
    memcpy(ring + FRAME_HEADER_SIZE + (size_t)slot * FRAME_STRIDE_MAIN + FRAME_SLOT_PAYLOAD + at, buffer, *fill);
    at += *fill;
    *fill = 0;
    return 0;
}

} // namespace

int main()
{
    // The client's own ring set-up, wipe included, so that both start from
    // the same pages.
    if (init_frame_buffers() != 0)
        return 1;
    ring = frame_segment(FrameRing::main).base;
    if (gadget_init(GADGET_VENDOR_ID, GADGET_PRODUCT_ID_ACCESSORY, GadgetRevision::accessory, copy_to_slots) != 0)
        return 1;
    while (gadget_poll_ep0() == 1) {
    }
    return 1;
}
