// The RC segment: POSIX shared memory that the outside `rc` process fills with
// raw channel values and update times, and the daemon with everything else.
// Little-endian, 1504 bytes, never removed.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr const char *RC_SEGMENT_NAME = "/shared_rc_raw";
constexpr size_t RC_SEGMENT_SIZE = 1504;
constexpr int RC_RECEIVERS = 2;
constexpr int RC_CHANNELS_PER_RECEIVER = 16;
constexpr int RC_CHANNELS = RC_RECEIVERS * RC_CHANNELS_PER_RECEIVER;
constexpr int RC_FUNCTIONS = 46;

// Receiver state byte.
enum RcState : uint8_t {
    RC_ABSENT = 0,
    RC_ACTIVE = 1,
    RC_CALIBRATING = 2, // collecting min/max
};

// Index of the function outputs, shared with every program that reads them.
// Groups of three are switch/next/previous unless named otherwise.
enum RcFunction : uint8_t {
    RC_FN_NONE = 0,
    RC_FN_MENU = 1,
    RC_FN_PAN = 2,
    RC_FN_TILT = 3,
    RC_FN_ROLL = 4,
    RC_FN_NO_SMOOTHING = 5,
    RC_FN_GIMBAL_CENTER = 6, // centre / next position
    RC_FN_ORIENTATION_LOCK = 7,
    RC_FN_ORIENTATION_LOCK_TOGGLE = 8,
    RC_FN_RECORD_LEVEL = 9,
    RC_FN_PHOTO_VIDEO = 10,
    RC_FN_FOCUS_MODE = 11,
    RC_FN_MANUAL_FOCUS = 12,  // 12 to 14
    RC_FN_OPTICAL_ZOOM_IN = 15,
    RC_FN_OPTICAL_ZOOM_OUT = 16,
    RC_FN_OPTICAL_ZOOM_STICK = 17,
    RC_FN_DIGITAL_ZOOM = 18,  // 18 to 20
    RC_FN_AE_LOCK = 21,
    RC_FN_TRACKING = 22,
    RC_FN_EXPOSURE_PROGRAM = 23, // 23 to 25
    RC_FN_ISO = 26,              // 26 to 28
    RC_FN_SHUTTER = 29,          // 29 to 31
    RC_FN_APERTURE = 32,         // 32 to 34
    RC_FN_COLOR = 35,            // 35 to 37
    RC_FN_WHITE_BALANCE = 38,    // 38 to 40
    RC_FN_EV_SLIDER = 41,
    RC_FN_EV = 42,               // 42 to 44
    RC_FN_RECORD_TOGGLE = 45,
};

struct RcChannel {
    uint16_t raw;      // written by `rc`; 0 = no signal
    uint16_t min;
    uint16_t max;
    uint16_t center;
    uint8_t inverted;  // not 0 = invert
    uint8_t reserved0[7];
    double value;      // -1..1
    uint8_t function;  // RcFunction
    uint8_t reserved1;
    uint16_t deadband; // raw units
    uint16_t scale;    // percent, 1 to 100
    uint8_t flag;      // stored and reported only
    uint8_t reserved2;
};

struct RcSegment {
    uint8_t state[RC_RECEIVERS]; // RcState
    uint8_t reserved0[2];
    uint32_t last_update[RC_RECEIVERS]; // now_ms time base; 0 = never or stale
    uint8_t reserved1[4];
    RcChannel channels[RC_CHANNELS]; // RC1 channels 1-16, then RC2 channels 1-16
    double outputs[RC_FUNCTIONS];    // by RcFunction, each -1..1
    uint16_t raw_by_function[RC_FUNCTIONS];
    uint8_t reserved2[4];
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the segment is little-endian");
static_assert(sizeof(RcChannel) == 32, "RcChannel layout");
static_assert(offsetof(RcChannel, inverted) == 8 && offsetof(RcChannel, value) == 16 &&
                  offsetof(RcChannel, function) == 24 && offsetof(RcChannel, deadband) == 26 &&
                  offsetof(RcChannel, scale) == 28 && offsetof(RcChannel, flag) == 30,
              "RcChannel layout");
static_assert(offsetof(RcSegment, last_update) == 4 && offsetof(RcSegment, channels) == 16 &&
                  offsetof(RcSegment, outputs) == 1040 && offsetof(RcSegment, raw_by_function) == 1408 &&
                  sizeof(RcSegment) == RC_SEGMENT_SIZE,
              "RcSegment layout");

// Opens the segment read-write ("Shared raw RC mem opened\n"), or creates it
// with mode 0600 ("Creating new shared raw RC\n"); sizes it to 1504 bytes and
// maps it shared. A new segment is all zero. The mapping, or null.
RcSegment *rc_segment_open();

// The camera clients' RC threads read every output once per cycle and act on
// changes of its sign.
struct RcOutputs {
    double out[RC_FUNCTIONS];
    uint16_t raw[RC_FUNCTIONS];
};

// One snapshot of the outputs and the raw values by function; the daemon
// writes them at any time, so each is loaded once. Outputs are limited to
// -1..1, NaN reads 0.
void rc_outputs_read(const RcSegment *segment, RcOutputs *o);

// +1, -1 or 0.
int rc_sign(double v);

// A button or switch: true when v leaves neutral or flips straight to the
// other side; back at neutral it re-arms without firing.
bool rc_button(int *edge, double v);

// A three-position switch: +1 or -1 on a change to that side, else 0.
int rc_three_position(int *edge, double v);

// A level: true on every change of sign, the return to 0 included; the new
// sign in *n.
bool rc_level(int *edge, double v, int *n);

// A camera setting that two buttons move and a three-position switch steps
// (function numbers of the switch and the buttons).
struct RcSettingSteps {
    uint8_t sw, next, prev;
    void (*step_next)();
    void (*step_prev)();
};

// Steps each setting on this cycle's button and switch edges.
void rc_step_settings(const RcSettingSteps *settings, size_t count, int *edge, const RcOutputs &o);

// The EV slider spans these 19 texts, -3.0 to +3.0. When the slider is set
// and has moved to another step than *index, stores the step in *index and
// returns its text; nullptr otherwise.
const char *rc_ev_slider_step(const RcOutputs &o, int function, int *index);
