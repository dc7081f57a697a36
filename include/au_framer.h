// Cuts the H.264 stream that a ring reader consumes, in slots of any cut
// (whole access units, NAL units, pieces cut anywhere, units of several
// slots), into whole access units, one at a time.
//
// An access unit begins where H.264 puts it: at the first AUD, SPS, PPS or
// SEI (or NAL type 14 to 18) after the last slice of the picture before, else
// at that picture's first slice (first_mb_in_slice 0). Start codes of three
// and four bytes count, and so does one split across two slots; zero bytes
// before a start code go with the access unit it opens.
//
// An access unit is handed on only once it is known to be complete:
//   - when the next one's first NAL unit is seen;
//   - at the end of its stored unit, where the ring's writer stores one
//     whole access unit per unit (AuFramer::whole_units, which the reader
//     sets from what it knows of its ring's writer, never from the stream).
//     A unit ends with a slot that the reader knows to be its last
//     (FrameSlot::unit_end), where the reader learns its end later
//     (au_framer_unit_end), or where the next unit's first slot comes.
// So a picture is at most one frame interval late where the writer stores
// anything else, and not late at all where it stores whole access units;
// at a pause the held access unit waits for the next one to begin.
//
// Only units that hold a picture are handed on. At the start, after lost
// video (FrameSlot::after_gap), after kAuHeldLimit bytes without an access
// unit's end, and where a writer of whole access units stores a unit that
// does not begin one (the one handed on before was cut), everything up to
// the next key frame (an access unit that holds an SPS) is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "frame_buffer.h"

// The most the framer holds of one access unit.
constexpr size_t kAuHeldLimit = 8u << 20;

// The daemon's copy of the configuration, which names the application type.
constexpr const char *kAuConfigCopy = "/run/orvanta/config.conf";

struct AccessUnit {
    const uint8_t *data;  // valid during the sink's call only
    uint32_t length;
    int32_t sps;          // offset of the first SPS's start code; -1 when it holds none
    bool after_gap;       // the first one after a start or after lost video (a key frame)
};

using AuSink = std::function<void(const AccessUnit &)>;

struct AuFramer {
    bool whole_units = false;    // set by the reader: its ring's writer stores one access unit per unit
    std::vector<uint8_t> bytes;  // from the held access unit's start on (or bytes before one)
    uint32_t scanned = 0;        // where the search for the next start code goes on
    uint32_t last_nal = UINT32_MAX;  // the header byte of the last NAL unit found
    bool unit_open = false;      // bytes[0, ...) is an access unit being assembled
    bool picture = false;        // it has a slice
    int32_t sps = -1;            // offset of its first SPS's start code
    bool need_key = true;        // dropping up to the next key frame
};

// A new stream: forgets what is held and waits for a key frame. The
// writer's kind (whole_units) stays.
void au_framer_reset(AuFramer &f);

// Takes the next consumed slot; hands the access units it completes to sink.
void au_framer_push(AuFramer &f, const FrameSlot &slot, const AuSink &sink);

// The ring's reader learnt that the unit of the slot pushed last has ended
// (FrameReader::unit_ended): from a writer of whole access units, the held
// one goes on.
void au_framer_unit_end(AuFramer &f, const AuSink &sink);

// The offset of the first SPS's start code in bytes that begin at a NAL
// unit's start code (an access unit); -1 when they hold none.
int32_t au_find_sps(const uint8_t *data, uint32_t length);

// Whether the camera client of an application type stores one whole access
// unit per unit in the main ring, because its transport announces or frames
// each one and the client stores it only once it has all of it:
//   3, 14  pocket-usb-client, pocket2-usb-client: a header frame announces
//          each unit's size; the unit is stored once that many bytes came,
//          and only when it begins with a start code;
//   4, 5   pocket-wifi-client, action-wifi-client: a unit-start datagram
//          announces each unit's length; the same rule;
//   10     insta360-wifi-client: each video message (length-framed, up to
//          2,500,000 bytes) carries one frame, stored from the message's
//          byte 17 (counting from 0) to its end as one unit.
// Not whole: phantom-usb-client (8) stores each 'J' frame's payload as it
// comes, at most what the 49,486-byte read buffer holds, so a larger picture
// takes several units; the wired Osmo (1) the same; pocket2-wifi-client
// (15) and osmo-wifi-video (0) each datagram or receive; the pipe clients
// (7, 9, 11, 12, 13) NAL units or pipe reads. A wrong "whole" costs a group
// of pictures (a cut one is found only at the next unit), a wrong "not
// whole" one frame interval. The transcoding ring's writer is not known to
// store access units at all.
bool app_type_stores_access_units(int app_type);

// The same for the application type that the configuration file names
// (its low 8 bits, as the daemon reads it); false when the file cannot be
// read.
bool main_ring_stores_access_units(const char *config = kAuConfigCopy);
