// The RC PTZ thread of the pipe-fed clients: every 50 ms it turns the RC
// function outputs (pan, tilt, centre, zoom in/out/stick) into ONVIF-style
// moves {"cmd":"move",...} and centre requests for the camera helper.
#pragma once

#include "rc_segment.h"

#include <atomic>

constexpr unsigned PTZ_PASS_MS = 50;
constexpr double PTZ_ZOOM_SPEED = 0.02;

using PtzSend = void (*)(const char *json);

struct PtzState {
    int center_sign = 0;
    int zoom_in_sign = 0;
    int zoom_out_sign = 0;
    int zoom_stick_sign = 0;
    std::atomic<double> zoom_speed{0}; // also set by the daemon's binary zoom record
    double pan = 0;
    double tilt = 0;
    bool moving = false;
};

// Zeroes the state, opens the RC segment and starts the thread. send may be
// null: moves and centre requests are then only logged.
void rc_ptz_start(PtzSend send);

// The daemon's binary zoom record (05 02, i16 value): logs
// "Set optical zoom %d\n" and sets the zoom speed from the value's sign.
void ptz_zoom_record(int value);

// One pass over the function outputs (the thread's body, for tests).
void rc_ptz_pass(PtzState &state, const double *outputs, PtzSend send);
