// The access-unit framer on a ring reader's slots: byte 0 sets the slot size,
// byte 1 the payload limit that ends units and how often slots come after a
// gap. Every access unit handed on begins with a start code, and its SPS
// offset lies inside it.
#include <cstdlib>

#include "au_framer.h"
#include "outside.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t slot_size = uint32_t(data[0]) * 16 + 1;
    const uint32_t limit = slot_size + (data[1] & 0x0F);
    const unsigned gap_every = (data[1] >> 4) + 1;
    data += 2;
    size -= 2;
    static AuFramer framer;
    au_framer_reset(framer);
    const AuSink sink = [](const AccessUnit &au) {
        fuzz_take_bytes(au.data, au.length);
        const bool code = au.length >= 4 && au.data[0] == 0 && au.data[1] == 0 &&
                          (au.data[2] == 1 || (au.data[2] == 0 && au.data[3] == 1));
        if (!code || (au.sps >= 0 && uint32_t(au.sps) >= au.length))
            abort();
    };
    uint16_t frame = 0;
    uint8_t chunk = 0;
    unsigned count = 0;
    for (size_t at = 0; at < size; at += slot_size) {
        const auto n = uint32_t(size - at < slot_size ? size - at : slot_size);
        const auto copy = fuzz_exact_copy(data + at, n);
        const bool unit_end = n < limit;
        const FrameSlot slot{copy.get(), n, frame, chunk, unit_end, ++count % (gap_every * 7) == 0, FrameRing::main};
        au_framer_push(framer, slot, sink);
        chunk = unit_end ? 0 : uint8_t(chunk + 1);
        frame = unit_end ? uint16_t(frame + 1) : frame;
    }
    au_framer_idle(framer, framer.last_push_ms + kAuPauseMs, sink);
    return 0;
}
