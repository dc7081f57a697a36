// The 478-byte H.264 start sequence stored once before the camera's first
// video piece, so that the ring begins with a decodable 1280x720 picture.
#pragma once

#include <stdint.h>

extern const uint8_t h264_preamble[478];
