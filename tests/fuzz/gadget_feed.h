// Feeds a fuzz input to a USB stream parser the way the gadget's read thread
// does: each read appended to the receive buffer, the buffer started over
// once its fill passes the overflow mark (before the parser and after it).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

// The overflow mark of gadgetlib/gadget.cpp; the receive buffer is 50000
// bytes for the accessory clients and 50100 for osmo-usb-client.
constexpr uint32_t kGadgetOverflowFill = 49486;

// read_size: 1 to 512, one high-speed packet at most. The buffer is
// allocated to its exact size, so that ASan sees a parser read beyond it.
template <typename Parse>
void fuzz_feed_gadget(const uint8_t *data, size_t size, size_t read_size, size_t buffer_size, Parse parse)
{
    static std::vector<uint8_t> buffer;
    if (buffer.size() != buffer_size) {
        buffer.assign(buffer_size, 0);
        buffer.shrink_to_fit();
    }
    uint32_t fill = 0;
    for (size_t at = 0; at < size;) {
        size_t n = std::min(read_size, size - at);
        memcpy(buffer.data() + fill, data + at, n);
        at += n;
        fill += uint32_t(n);
        if (fill > kGadgetOverflowFill)
            fill = 0;
        parse(buffer.data(), &fill);
        if (fill > kGadgetOverflowFill)
            fill = 0;
    }
}
