// CamStateSegment: the gimbal pose in /shared_camstate (6 bytes, i16 LE pan,
// tilt, roll in tenths of a degree): written by the camera clients that know
// the pose, read by the daemon's auto movement.
#pragma once

#include <stdint.h>

constexpr const char *CAMSTATE_NAME = "/shared_camstate";
constexpr int CAMSTATE_SIZE = 6;

// Opens (or creates, mode 0600) and maps the segment; null when it cannot be
// mapped, in which case the pose is not published.
uint8_t *camstate_open();

// Stores the pose in the segment mapped by camstate_open (nothing when none).
void camstate_write(int16_t pan, int16_t tilt, int16_t roll);
