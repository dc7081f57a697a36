// What arrives over the DJI Wi-Fi camera link: camera data (a stream of
// DjiPacket bytes, scanned into CameraTelemetry) and video pieces (joined
// into access units, or stored as they come, into the FrameBuffer).
#pragma once

#include <stddef.h>
#include <stdint.h>

// The largest access unit the reassembly takes; the buffer grows with the
// announced lengths up to this bound.
constexpr uint32_t VIDEO_UNIT_MAX = 8u * 1024 * 1024;
constexpr size_t CAMERA_DATA_BUFFER = 60000;
constexpr size_t CAMERA_DATA_SCAN_AT = 500;  // scan once more bytes than this are held

// One datagram from the camera; returns 0.
int handle_camera_datagram(const uint8_t *dgram, size_t len);
