// Finds, in an H.264 Annex-B stream read in pieces cut anywhere (whole access
// units, NAL units, receives of any size), where a decoder can start and
// where an access unit begins. Start codes of three or four bytes count, and
// so does one split across two pieces.
#pragma once

#include <cstdint>

struct NalScan {
    uint32_t window = 0xFFFFFFFFu;  // the stream's last bytes, newest lowest
};

struct NalMarks {
    // Offsets in the piece of NAL header bytes, -1 for none: the first SPS,
    // and the first NAL unit that no picture before it continues past (an
    // AUD, SPS, PPS or SEI, or the first slice of a picture) whose start code
    // lies in the piece too, so that the bytes before it end whole pictures. A slice whose
    // header byte ends the piece is never taken: its first macroblock is unknown.
    int32_t sps = -1;
    int32_t unit = -1;
};

// The bytes to put before the stream from an SPS found at `sps`: the start
// code, which may lie in the piece before.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void nal_scan_reset(NalScan &s);

// Scans the next piece of the stream.
NalMarks nal_scan_piece(NalScan &s, const uint8_t *p, uint32_t len);

// How many bytes of a piece come before the start code of the NAL unit
// marked at `unit` (a four-byte start code leaves one zero among them, which
// a decoder takes as trailing zero).
inline uint32_t nal_bytes_before(int32_t unit)
{
    return unit >= 3 ? uint32_t(unit - 3) : 0;
}
