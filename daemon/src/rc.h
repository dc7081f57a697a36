// RC processing: the receivers' raw channels in the RC segment become
// normalised channel values and the 46 function outputs every 30 ms; the RC
// menu keys go to the apps, the gimbal sticks and the apps' gimbal speeds are
// smoothed together, the record functions become record commands for the
// camera client. Channel settings and calibration live here too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rc_segment.h"

// Opens the segment, zeroes the daemon's fields and state, starts rc_thread
// and the smoothed-values writer. RC stays off when the segment cannot be had.
void rc_init();

// The apps' (and auto movement's) gimbal speeds, -1..1, smoothed by rc_thread.
void set_app_gimbal_speeds(double pan, double tilt, double roll);

// Opens the segment unless it is open, without starting RC processing (the
// apps may read the channels on a board where RC does not run).
void rc_open();

// A receiver's state byte (RcState); 0 while the segment is not open.
uint8_t rc_get_state(int index);

// Applies a JSON array of channel settings to receiver `index` (1 = RC2,
// anything else RC1). Members missing from an element leave their fields.
void rc_set_channels(int index, const char *channels);

// Writes the channel report of receiver `index` (1 = RC2, else RC1) into
// `text`, cleared first; empty when the segment is not open. 1682 bytes
// hold any report.
void rc_get_channels(int index, char *text, size_t size);

// Stores both receivers' settings into rc1_channels/rc2_channels and saves.
void rc_save_channels();

// Calibration: 2 begin min/max, 3 finish min/max, 4 set the centres.
void rc_set_state(int index, int state);

// The pieces of rc_init and rc_thread, for tests that drive the passes
// themselves: the set-up without the threads, and one pass at time `now`
// (now_ms() time base). rc_pass is false when the pass changed nothing and
// saw no receiver: until new input, every further pass would be the same.
bool rc_setup();
bool rc_pass(int32_t now);

// A look at the segment for a receiver's update time or raw value, cheap
// enough for the main loop's 100-ms pass: wakes rc_thread when it finds one
// (the outside `rc` program cannot wake it itself).
void rc_watch();

// The smoothed values that smooth_values_thread publishes.
struct RcSmoothed {
    double app[3];
    double rc[3];
    double total[3];
};
RcSmoothed rc_smoothed();

// Normalises one channel from its raw value and settings (a scale of 0 or
// above 100 is stored back as 100 and leaves this value unscaled). Returns
// the value in -1..1; a channel without signal keeps its old value.
double rc_normalise(RcChannel *channel);
