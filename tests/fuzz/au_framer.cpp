// The access-unit framer on a ring reader's slots: byte 0 sets the slot size,
// byte 1 the payload limit that ends units and how often slots come after a
// gap, byte 2 whether the writer stores whole access units and how often a
// full slot's end is learnt after it (as a reader learns it from the ring). Every access unit
// handed on begins with a start code (after zero bytes), is no longer than
// the framer holds, and its SPS offset lies inside it.
#include <cstdlib>

#include "au_framer.h"
#include "outside.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint32_t slot_size = uint32_t(data[0]) * 16 + 1;
    const uint32_t limit = slot_size + (data[1] & 0x0F);
    const unsigned gap_every = (data[1] >> 4) + 1;
    static AuFramer framer;
    framer.whole_units = (data[2] & 1) != 0;
    const unsigned end_later_every = (data[2] >> 1) + 1;
    data += 3;
    size -= 3;
    au_framer_reset(framer);
    const AuSink sink = [](const AccessUnit &au) {
        fuzz_take_bytes(au.data, au.length);
        uint32_t zeros = 0;
        while (zeros < au.length && au.data[zeros] == 0)
            zeros++;
        const bool code = zeros >= 2 && zeros + 1 < au.length && au.data[zeros] == 1;
        if (!code || au.length > kAuHeldLimit || (au.sps >= 0 && uint32_t(au.sps) >= au.length))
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
        const bool ended = unit_end || count % end_later_every == 0;
        if (!unit_end && ended)
            au_framer_unit_end(framer, sink);
        chunk = ended ? 0 : uint8_t(chunk + 1);
        frame = ended ? uint16_t(frame + 1) : frame;
    }
    return 0;
}
