// The RC mapping thread of the DJI Pocket family Wi-Fi clients: the function
// outputs that the daemon computes in the RC segment become camera and gimbal
// commands, one per change of an output; the sticks drive the gimbal.
#include <stdio.h>
#include <string.h>

#include <thread>

#include "camera_telemetry.h"
#include "dji_commands.h"
#include "dji_wifi_variant.h"
#include "mono_clock.h"
#include "pocket_cmd.h"
#include "rc_segment.h"

namespace {

// These are the delays that rc_control_pass returns and the thread sleeps: the normal cycle, the
// wait for camera data, and the wait for a movement mode.
constexpr unsigned CYCLE_MS = 20;
constexpr unsigned IDLE_MS = 100;       // no camera data yet
constexpr unsigned MODE_WAIT_MS = 1000; // no movement mode yet
// A tracking_time older than this many milliseconds marks the track as lost.
constexpr uint32_t TRACKING_TIMEOUT_MS = 3000;

// The settings that a switch steps and two buttons move (switch, next, previous).
const RcSettingSteps settings[] = {
    {RC_FN_EXPOSURE_PROGRAM, 24, 25, pocket_cmd_next_image_mode, pocket_cmd_prev_image_mode},
    {RC_FN_ISO, 27, 28, pocket_cmd_next_iso, pocket_cmd_prev_iso},
    {RC_FN_SHUTTER, 30, 31, pocket_cmd_next_shutter, pocket_cmd_prev_shutter},
    {RC_FN_COLOR, 36, 37, pocket_cmd_next_color, pocket_cmd_prev_color},
    {RC_FN_WHITE_BALANCE, 39, 40, pocket_cmd_next_wb, pocket_cmd_prev_wb},
    {RC_FN_EV, 43, 44, pocket_cmd_next_ev, pocket_cmd_prev_ev},
};

// State of the single RC thread. rc_control_reset zeroes all of it, so every edge starts at 0 and
// the segment pointer at null.
struct RcControlState {
    const PocketRcCalls *calls;
    RcSegment *segment;
    int edge[RC_FUNCTIONS];       // sign last acted on, by function
    int zoom_edge[3];             // functions 18 to 20 (Pocket 2)
    RcOutputs o;                  // this cycle's outputs, read once
    bool sticks_moving;
    int ev_index;
};

RcControlState rc;

// rc_button compares against the stored sign in rc.edge[f], so each change of the output acts
// once.
bool button(int f)
{
    return rc_button(&rc.edge[f], rc.o.out[f]);
}

void camera_functions(DjiWifiModel model)
{
    // The gimbal, focus, AE-lock and tracking functions run only on the two Pockets; the Action
    // gets only mode, record and setting steps.
    const bool pocket = model != DjiWifiModel::action;

    if (pocket) {
        if (button(RC_FN_GIMBAL_CENTER))
            pocket_cmd_gimbal_next_position();
        // A zero raw value leaves the lock alone. Otherwise a positive output locks and a zero or
        // negative one unlocks, in telemetry only.
        if (rc.o.raw[RC_FN_ORIENTATION_LOCK] != 0) {
            const uint8_t lock = rc.o.out[RC_FN_ORIENTATION_LOCK] > 0;
            camera_telemetry_change([lock](CameraTelemetry &r) { r.orientation_lock = lock; });
        }
        if (button(RC_FN_ORIENTATION_LOCK_TOGGLE))
            pocket_cmd_set_orientation_lock(camera_telemetry_snapshot().orientation_lock == 1 ? "unlock" : "lock");
    }
    // One snapshot serves every decision below, so they all see the same camera state this cycle.
    const CameraTelemetry t = camera_telemetry_snapshot();
    const uint8_t mode = t.camera_mode_code;
    // Mode code 1 requests "photo" and 0 requests "video"; any other code ignores the press.
    if (button(RC_FN_PHOTO_VIDEO)) {
        if (mode == 1)
            pocket_cmd_set_camera_mode("photo");
        else if (mode == 0)
            pocket_cmd_set_camera_mode("video");
    }
    int n;
    // In mode 1 a nonzero level starts recording and a zero level stops it; in mode 0 only a
    // nonzero level takes one shot.
    if (rc_level(&rc.edge[RC_FN_RECORD_LEVEL], rc.o.out[RC_FN_RECORD_LEVEL], &n)) {
        if (mode == 1)
            pocket_cmd_record(n != 0);
        else if (mode == 0 && n != 0)
            pocket_cmd_shot();
    }
    if (pocket) {
        if (button(RC_FN_FOCUS_MODE)) {
            // strncmp is bounded by the field size because the field need not be terminated; a
            // focus mode other than AFS or AFC ignores the press.
            if (strncmp(t.focus_mode, "AFS", sizeof t.focus_mode) == 0)
                pocket_cmd_set_focus_type("afc");
            else if (strncmp(t.focus_mode, "AFC", sizeof t.focus_mode) == 0)
                pocket_cmd_set_focus_type("afs");
        }
        if (button(RC_FN_AE_LOCK))
            pocket_cmd_set_ae_lock(t.ae == 1 ? "unlock" : "lock");
        if (button(RC_FN_TRACKING)) {
            // A nonzero tracking_time means a track is running; otherwise a box of 0.1 by 0.17
            // centred at 0.5, 0.5 starts one.
            if (t.tracking_time != 0)
                rc.calls->stop_tracking();
            else
                rc.calls->start_tracking(0.5f, 0.5f, 0.1f, 0.17f);
        }
    }
    rc_step_settings(settings, sizeof settings / sizeof settings[0], rc.edge, rc.o);
    // EV is sent only when the slider step returns a text; the slider position carries across
    // cycles in rc.ev_index.
    if (const char *ev = rc_ev_slider_step(rc.o, RC_FN_EV_SLIDER, &rc.ev_index))
        pocket_cmd_set_ev(ev);
}

void digital_zoom_step()
{
    // Adds the signed rate to the current zoom: a current value of 20 with rate -3 requests 17.
    pocket_cmd_set_digital_zoom(int(camera_telemetry_snapshot().dzoom_current) + zoom_rate.load());
}

void zoom_functions()
{
    for (int i = 0; i < 3; i++) {
        const int f = RC_FN_DIGITAL_ZOOM + i;
        int n;
        if (!rc_level(&rc.zoom_edge[i], rc.o.out[f], &n))
            continue;
        // The second of the three functions zooms out, so its level is negated. A level of 0
        // stores rate 0, which ends the repeated step in rc_control_pass.
        zoom_rate = f == RC_FN_DIGITAL_ZOOM + 1 ? -n : n;
        digital_zoom_step();
    }
}

void sticks(DjiWifiModel model, int mode)
{
    const double pan = rc.o.out[RC_FN_PAN], tilt = rc.o.out[RC_FN_TILT], roll = rc.o.out[RC_FN_ROLL];
    const bool relative = mode == 0;
    // Any nonzero stick drives the gimbal: mode 0 sends speeds, and other modes send normalised
    // absolute angles.
    if (pan != 0 || tilt != 0 || roll != 0) {
        rc.sticks_moving = true;
        if (relative)
            rc.calls->gimbal_speed(pan, tilt, roll);
        else
            rc.calls->gimbal_abs_norm(pan, tilt, roll);
        return;
    }
    if (rc.sticks_moving) {
        // After release the zero command goes out three times in a row, only on the first idle
        // cycle after movement.
        for (int i = 0; i < 3; i++) {
            if (relative)
                rc.calls->gimbal_speed(0, 0, 0);
            else
                rc.calls->gimbal_abs_norm(0, 0, 0);
        }
        rc.sticks_moving = false;
    }
    const CameraTelemetry t = camera_telemetry_snapshot();
    // With the sticks idle, relative mode and orientation lock on, a (1, 1, 1) speed is sent every
    // cycle; the Pocket 2 also needs gimbal_free to be 0.
    bool hold = relative && t.orientation_lock != 0;
    if (model == DjiWifiModel::pocket2)
        hold = hold && t.gimbal_free == 0;
    if (hold)
        rc.calls->gimbal_speed_int(1, 1, 1);
}

void tracking_check()
{
    const bool lost = camera_telemetry_change([](CameraTelemetry &r) {
        // The unsigned difference stays correct across a clock wrap. For example, a start at 1000
        // and a clock of 4500 give 3500 > 3000, so the track is cleared and "lost" is logged once.
        if (r.tracking_time == 0 || uint32_t(telemetry_clock_ms() - r.tracking_time) <= TRACKING_TIMEOUT_MS)
            return false;
        r.tracking_time = 0;
        return true;
    });
    if (lost)
        fprintf(stderr, "Tracking lost\n");
}

[[noreturn]] void rc_control_thread()
{
    // Each pass returns its own delay, so the loop sleeps 20, 100 or 1000 ms.
    for (;;)
        sleep_ms(rc_control_pass());
}

// Camera data has started once the decoder has read a status report.
bool wifi_camera_ready()
{
    return camera_telemetry_snapshot().camera_detected != 0;
}

// The initializer is positional, so the entries must follow the member order of PocketRcCalls.
const PocketRcCalls wifi_calls = {wifi_camera_ready,        pocket_cmd_gimbal_speed,
                                  pocket_cmd_gimbal_speed_int, pocket_cmd_set_gimbal_abs_norm,
                                  pocket_cmd_start_tracking, pocket_cmd_stop_tracking};

} // namespace

int rc_control_init()
{
    return rc_control_start(wifi_calls);
}

// Only the address is kept, so calls must outlive the thread; the namespace-scope wifi_calls does.
void rc_control_reset(const PocketRcCalls &calls)
{
    rc = RcControlState{};
    rc.calls = &calls;
}

unsigned rc_control_pass()
{
    const DjiWifiModel model = dji_wifi_variant().model;
    // Nothing runs, not even opening the segment, until the client reports camera data.
    if (!rc.calls->camera_ready())
        return IDLE_MS;
    // If the segment failed to open at start-up, it is opened here, and the pass retries every
    // cycle while the open fails.
    if (!rc.segment)
        rc.segment = rc_segment_open();
    if (!rc.segment)
        return CYCLE_MS;
    rc_outputs_read(rc.segment, &rc.o);
    camera_functions(model);
    // The Action stops after the camera functions, with no zoom, sticks or tracking timeout.
    if (model == DjiWifiModel::action)
        return CYCLE_MS;
    if (model == DjiWifiModel::pocket2)
        zoom_functions();
    const int mode = movement_mode.load();
    // -1 means no movement mode yet. The sticks and the tracking check wait for one, but the
    // camera and zoom functions above have already run.
    if (mode == -1)
        return MODE_WAIT_MS;
    // The zoom step repeats every cycle while the rate is nonzero.
    if (model == DjiWifiModel::pocket2 && zoom_rate.load() != 0)
        digital_zoom_step();
    sticks(model, mode);
    tracking_check();
    return CYCLE_MS;
}

int rc_control_start(const PocketRcCalls &calls)
{
    rc_control_reset(calls);
    // Opening is tried twice here; if both fail, each pass keeps trying, and 0 is returned either
    // way.
    rc.segment = rc_segment_open();
    if (!rc.segment)
        rc.segment = rc_segment_open();
    std::thread(rc_control_thread).detach();
    return 0;
}
