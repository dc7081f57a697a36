// The 478-byte H.264 start sequence stored once per process before the
// camera's first video piece, so that the ring begins with a decodable
// 1280x720 picture (osmo-wifi-video and osmo-usb-client).
#pragma once

#include <stdint.h>

extern const uint8_t h264_preamble[478];

namespace osmo {

// Stores one video piece in the ring, behind the preamble the first time.
// Called by one thread only (the camera's video receive thread).
void store_video_piece(const void *piece, uint32_t length);

} // namespace osmo
