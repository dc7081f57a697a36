// Test helper: a good DjiPacket, as a camera sends it, to feed decoders and
// scanners.
#pragma once

#include "dji_packet.h"

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

// `len` bytes (10-bit length) from the camera (0x01) to the box (0x02) with
// the given type, set and id, the bytes of `bytes` set by packet offset, and
// both CRCs over sequence number `sequence`.
inline std::vector<uint8_t> dji_packet(size_t len, uint8_t type, uint8_t set, uint8_t id,
                                       const std::map<size_t, uint8_t> &bytes = {}, uint16_t sequence = 0)
{
    std::vector<uint8_t> p(len);
    dji_packet_set_header(p.data(), len);
    p[4] = 0x01;
    p[5] = 0x02;
    p[8] = type;
    p[9] = set;
    p[10] = id;
    for (auto [off, v] : bytes)
        p[off] = v;
    dji_packet_seal(p.data(), len, sequence);
    return p;
}
