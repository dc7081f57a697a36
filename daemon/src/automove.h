// Auto movement: steers the camera through the stored list of poses, either
// as camera commands with waits (discrete) or by gimbal speeds toward the
// pose that the camera client publishes in the cam state segment (smooth).
// All moves run on the movement thread; the calls below only ask for them.
#pragma once

#include <cstdint>

enum { AUTOMOVE_MAX_ENTRIES = 20, AUTOMOVE_MAX_DELAY_S = 600 };
constexpr double AUTOMOVE_NO_POSE = -1000;
constexpr double AUTOMOVE_MAX_ANGLE = 360; // degrees either way; beyond it: no pose

struct MovementEntry {
    double pan, tilt, roll, ev, afx, afy, mf, zoom;
    int32_t delay, shot, hold;
};

// Opens the cam state segment and starts the movement thread.
void automove_init();

// Replaces the list with the entries parsed from `list` (at most 20).
void automove_set_list(const char *list);

// Starts (not 0) or stops auto movement; stopping zeroes the gimbal speeds.
void automove_set_state(int state);

// Moves to entry `index` (ignored outside the list), or to the next or the
// previous one (wrapping). The move itself runs on the movement thread.
void automove_move(int index);
void automove_move_next();
void automove_move_prev();

// For the status packet.
uint8_t automove_is_enabled();
uint8_t automove_current_index();
uint8_t automove_count();
uint8_t automove_nearest_index();

// Parses a list text into `entries`; the number of entries that count.
int automove_parse_list(const char *list, MovementEntry entries[AUTOMOVE_MAX_ENTRIES]);

// One smooth-mode control step: the gimbal speeds toward the entry from the
// errors (entry minus camera, degrees) for `smooth_speed`. True when all
// three errors are within the tolerance (arrived; the speeds are then 0).
bool automove_smooth_speeds(int smooth_speed, double dpan, double dtilt, double droll, double speeds[3]);
