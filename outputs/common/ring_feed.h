// The reader loop of a streamer that reads one fixed ring and forwards every
// slot: poll 1 ms, no pause after a slot.
#pragma once
#include <cstdint>

#include "frame_buffer.h"

// Runs on the calling thread for ever; `consume` gets each slot's intact
// copy, `on_nothing` (may be null) is called when nothing new was found.
void run_ring_feed(int reader_id, bool transcoding, void (*consume)(const FrameSlot &slot),
                   void (*on_nothing)() = nullptr);
