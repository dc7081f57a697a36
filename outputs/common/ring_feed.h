// The reader loop of a streamer that reads one fixed ring and forwards every
// slot: poll 1 ms, no pause after a slot.
#pragma once
#include <cstdint>

#include "frame_buffer.h"

// Runs on the calling thread for ever; `consume` gets each slot's intact
// copy, `unit_ended` (optional) the ends learnt later (FrameReader::unit_ended).
void run_ring_feed(int reader_id, bool transcoding, void (*consume)(const FrameSlot &slot),
                   void (*unit_ended)(FrameRing ring) = nullptr);
