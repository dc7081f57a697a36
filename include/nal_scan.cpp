#include "nal_scan.h"

void nal_scan_reset(NalScan &s)
{
    s.window = 0xFFFFFFFFu;
}

// No picture continues past it: an AUD, SPS, PPS or SEI, or a slice whose
// first_mb_in_slice (ue(v), its first bit 1 for 0) is 0.
static bool begins_unit(uint8_t header, const uint8_t *next, const uint8_t *end)
{
    switch (header & 0x1F) {
    case 6: case 7: case 8: case 9:
        return true;
    case 1: case 5:
        return next < end && (*next & 0x80) != 0;
    default:
        return false;
    }
}

NalMarks nal_scan_piece(NalScan &s, const uint8_t *p, uint32_t len)
{
    NalMarks m;
    uint32_t w = s.window;
    const uint8_t *end = p + len;
    for (const uint8_t *q = p; q < end; q++) {
        // A NAL header byte follows 00 00 01.
        if ((w & 0xFFFFFF) == 0x000001 && (*q & 0x80) == 0) {
            const int32_t at = int32_t(q - p);
            if (m.sps < 0 && (*q & 0x1F) == 7)
                m.sps = at;
            if (m.unit < 0 && at >= 3 && begins_unit(*q, q + 1, end))
                m.unit = at;
            if (m.sps >= 0 && m.unit >= 0) {
                // Both found: only the window is left to bring up to date.
                w = s.window;
                for (const uint8_t *t = len > 4 ? end - 4 : p; t < end; t++)
                    w = (w << 8) | *t;
                s.window = w;
                return m;
            }
        }
        w = (w << 8) | *q;
    }
    s.window = w;
    return m;
}
