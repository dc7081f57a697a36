// The reader loop of a streamer that reads one fixed ring and forwards every
// slot: poll 1 ms, no pause after a slot.
#pragma once
#include <cstdint>

// Runs on the calling thread for ever; `consume` gets each slot's payload in place.
void run_ring_feed(int reader_id, bool transcoding, void (*consume)(const uint8_t *payload, uint32_t length));

// From `consume`: the feed's count of gaps (FrameReader::gaps) so far, and
// frame_reader_copy_intact of the feed's reader.
uint32_t ring_feed_gaps();
bool ring_feed_copy_intact();
