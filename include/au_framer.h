// Cuts the H.264 stream that a ring reader consumes, in slots of any cut
// (whole access units, NAL units, pieces cut anywhere, units of several
// slots), into whole access units, one at a time.
//
// An access unit begins where H.264 puts it: at the first AUD, SPS, PPS or
// SEI (or NAL type 14 to 18) after the last slice of the picture before, else
// at that picture's first slice (first_mb_in_slice 0). Start codes of three
// and four bytes count, and so does one split across two slots.
//
// When an access unit is handed on:
//   - as soon as the next one's first NAL unit is seen (a split stream: at
//     most one frame interval later);
//   - at the end of its stored unit, once the stream has shown that its
//     units are access units: the last two access units each filled whole
//     units, a key frame among them (not the stream's first unit: a
//     client's own start-up picture proves nothing of the camera's), and no
//     unit has begun inside an access unit. Receives cut anywhere can hold
//     a small picture whole; they cannot hold a key frame. A stream of one
//     access unit per unit so goes on with no added delay. A unit ends with
//     a slot shorter than the ring's payload limit (FrameSlot::unit_end);
//   - by au_framer_idle, when the stream has paused (no slot for
//     kAuPauseMs): the last one has no next one after it. Only where every
//     unit has begun with a start code (whole NAL units or access units):
//     in receives cut anywhere a pause mostly means a camera or client that
//     stopped in the middle of a picture, whose rest never comes, so the
//     held one waits for the next one to begin.
// Only units that hold a picture are handed on. At the start and after lost
// video (FrameSlot::after_gap) everything up to the next key frame (an
// access unit that holds an SPS) is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "frame_buffer.h"

constexpr int64_t kAuPauseMs = 500;

struct AccessUnit {
    const uint8_t *data;  // valid during the sink's call only
    uint32_t length;
    int32_t sps;          // offset of the first SPS's start code; -1 when it holds none
    bool after_gap;       // the first one after a start or after lost video (a key frame)
};

using AuSink = std::function<void(const AccessUnit &)>;

struct AuFramer {
    std::vector<uint8_t> bytes;  // from the held access unit's start on (or bytes before one)
    uint32_t scanned = 0;        // where the search for the next start code goes on
    uint32_t unit_first = UINT32_MAX;  // the start code that begins the stored unit last pushed,
                                       // until it is known whether it begins an access unit
    bool unit_open = false;      // bytes[0, ...) is an access unit being assembled
    bool picture = false;        // it has a slice
    int32_t sps = -1;            // offset of its first SPS's start code
    bool need_key = true;        // dropping up to the next key frame
    bool told_at_end = false;    // the last one was handed on at a unit's end or a pause
    bool at_unit_start = false;  // the held access unit began where a stored unit began
    uint32_t unit_of = 0;        // ... and that unit's number since the start
    uint32_t units = 0;          // stored units begun since the start (at most 3)
    int aligned = 0;             // access units in a row that filled whole units (at most 2)
    bool key_whole = false;      // a key frame filled whole units
    bool split = false;          // a unit began inside an access unit
    bool cut_anywhere = false;   // a unit began inside a NAL unit
    bool unit_incomplete = false;  // the last slot was not its unit's last
    int64_t last_push_ms = 0;
};

// A new stream: forgets what is held and what it learned of the units.
void au_framer_reset(AuFramer &f);

// Takes the next consumed slot; hands the access units it completes to sink.
void au_framer_push(AuFramer &f, const FrameSlot &slot, const AuSink &sink);

// From the reader's loop while nothing is new: hands on the held access unit
// once the stream has paused for kAuPauseMs (`now_ms` on the monotonic clock).
void au_framer_idle(AuFramer &f, int64_t now_ms, const AuSink &sink);

// True while an access unit is held back.
bool au_framer_holding(const AuFramer &f);
