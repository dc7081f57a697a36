// The Osmo RC thread of osmo-wifi-client and osmo-usb-client: the function
// outputs that the daemon computes in the RC segment become camera and
// gimbal commands, one per change of an output; the sticks drive the gimbal.
// The two clients differ only in the form below.
#include "osmo_rc.h"

#include <stdio.h>
#include <string.h>

#include <thread>

#include "mono_clock.h"
#include "osmo_cmd.h"
#include "osmo_telemetry.h"
#include "rc_segment.h"

namespace {

// form() picks one of the two forms on every pass, from the deliverable selected at that moment.
struct RcForm {
    unsigned idle_ms;        // between tests of the telemetry gate
    bool wait_for_mode;      // nothing at all until the movement mode is known
    unsigned cycle_ms;
    void (*manual_focus)(int percent);
};

// Wi-Fi tests the gate every 10 ms, cycles every 30 ms, does not wait for the movement mode and
// uses the unlimited focus handler.
const RcForm wifi_form{10, false, 30, osmo_cmd_set_manual_focus};
// The wired camera's focus moves within the limits of its configuration file.
const RcForm usb_form{100, true, 20, osmo_cmd_set_manual_focus_limited};

// Wait returned while movement_mode is still -1.
constexpr unsigned MODE_WAIT_MS = 1000;

// A setting that two buttons move and a three-position switch steps.
const RcSettingSteps settings[] = {
    {RC_FN_EXPOSURE_PROGRAM, 24, 25, osmo_cmd_next_image_mode, osmo_cmd_prev_image_mode},
    {RC_FN_ISO, 27, 28, osmo_cmd_next_iso, osmo_cmd_prev_iso},
    {RC_FN_SHUTTER, 30, 31, osmo_cmd_next_shutter, osmo_cmd_prev_shutter},
    {RC_FN_APERTURE, 33, 34, osmo_cmd_next_aperture, osmo_cmd_prev_aperture},
    {RC_FN_COLOR, 36, 37, osmo_cmd_next_color, osmo_cmd_prev_color},
    {RC_FN_WHITE_BALANCE, 39, 40, pocket_cmd_next_wb, pocket_cmd_prev_wb},
    {RC_FN_EV, 43, 44, osmo_cmd_next_ev, osmo_cmd_prev_ev},
};

// Camera model codes of the focus button.
constexpr uint8_t MODEL_X5 = 1, MODEL_X5R = 5, MODEL_Z3 = 11;

// A single instance, zeroed by rc_control_reset. mf_step is the per-cycle focus change while a
// focus switch is held, mf_position the focus that held steps move, last_mf the last percent sent,
// and ev_index the position of the EV slider.
struct RcControlState {
    RcSegment *segment;
    int (*telemetry_active)();
    int edge[RC_FUNCTIONS];  // sign last acted on, by function
    RcOutputs o;             // this cycle's outputs
    bool sticks_moving;
    int ev_index;
    int mf_step;
    int mf_position;
    int last_mf;
};

RcControlState rc;

const RcForm &form()
{
    return osmo::deliverable() == osmo::Deliverable::usb ? usb_form : wifi_form;
}

bool button(int f)
{
    return rc_button(&rc.edge[f], rc.o.out[f]);
}

bool level(int f, int *n)
{
    return rc_level(&rc.edge[f], rc.o.out[f], n);
}

void toggle_orientation_lock()
{
    // Only an orientation_lock of exactly 1 unlocks; any other value sends lock.
    osmo_cmd_set_orientation_lock(osmo::camera_telemetry_snapshot().orientation_lock == 1 ? "unlock" : "lock");
}

// X5 and X5R toggle between AF and MF by the reported focus text. Z3 toggles between AF and
// infinity by infinity_focus. Other models and unknown values send nothing.
void focus_button()
{
    const osmo::CameraTelemetry t = osmo::camera_telemetry_snapshot();
    const uint8_t model = t.model_code;
    if (model == MODEL_X5 || model == MODEL_X5R) {
        if (strncmp(t.focus_mode_text, "MF", sizeof t.focus_mode_text) == 0)
            osmo_cmd_set_focus_type("af");
        else if (strncmp(t.focus_mode_text, "AF", sizeof t.focus_mode_text) == 0)
            osmo_cmd_set_focus_type("mf");
    } else if (model == MODEL_Z3) {
        const uint8_t infinity = t.infinity_focus;
        if (infinity == 1)
            osmo_cmd_set_focus_type("af");
        else if (infinity == 0)
            osmo_cmd_set_focus_type("inf");
    }
}

void camera_functions()
{
    if (button(RC_FN_GIMBAL_CENTER)) {
        osmo_cmd_set_gimbal_position("selfie");
        osmo_cmd_set_gimbal_position("normal");
    }
    // Function 7 counts only while a receiver channel feeds it.
    if (rc.o.raw[RC_FN_ORIENTATION_LOCK] != 0 && button(RC_FN_ORIENTATION_LOCK))
        toggle_orientation_lock();
    if (button(RC_FN_ORIENTATION_LOCK_TOGGLE))
        toggle_orientation_lock();

    // The mode and AE values come from one copy taken before this cycle's commands, so a change
    // just sent shows only on a later cycle.
    const osmo::CameraTelemetry t = osmo::camera_telemetry_snapshot();
    const uint8_t mode = t.camera_mode_code;
    if (button(RC_FN_PHOTO_VIDEO)) {
        if (mode == 1)
            osmo_cmd_set_camera_mode("photo");
        else if (mode == 0)
            osmo_cmd_set_camera_mode("video");
    }
    int n;
    // In video mode the level starts or stops recording. In photo mode only a nonzero level takes
    // a shot.
    if (level(RC_FN_RECORD_LEVEL, &n)) {
        if (mode == 1)
            osmo_cmd_record(n != 0);
        else if (mode == 0 && n != 0)
            osmo_cmd_shot();
    }
    if (button(RC_FN_FOCUS_MODE))
        focus_button();
    if (button(RC_FN_AE_LOCK)) {
        const uint8_t ae = t.ae;
        if (ae == 1)
            osmo_cmd_set_ae_lock("unlock");
        else if (ae == 0)
            osmo_cmd_set_ae_lock("lock");
    }
    rc_step_settings(settings, sizeof settings / sizeof settings[0], rc.edge, rc.o);
    if (const char *ev = rc_ev_slider_step(rc.o, RC_FN_EV_SLIDER, &rc.ev_index))
        osmo_cmd_set_ev(ev);
}

void digital_zoom_step()
{
    // zoom_rate is added to the last digital zoom written, so 100 with a rate of 5 requests 105.
    osmo_cmd_set_digital_zoom(osmo::camera_telemetry_snapshot().digital_zoom + zoom_rate.load());
}

void zoom_functions()
{
    int n;
    if (level(RC_FN_OPTICAL_ZOOM_IN, &n))
        osmo_cmd_set_optical_zoom(n != 0 ? 1 : 0);
    if (level(RC_FN_OPTICAL_ZOOM_OUT, &n))
        osmo_cmd_set_optical_zoom(n != 0 ? -1 : 0);
    if (level(RC_FN_OPTICAL_ZOOM_STICK, &n))
        osmo_cmd_set_optical_zoom((int16_t)n);
    // The three digital zoom functions set the rate, and the second one inverts it: a level of 3
    // there gives -3. Each change also steps the zoom at once.
    for (int f = RC_FN_DIGITAL_ZOOM; f < RC_FN_DIGITAL_ZOOM + 3; f++) {
        if (!level(f, &n))
            continue;
        zoom_rate = f == RC_FN_DIGITAL_ZOOM + 1 ? -n : n;
        digital_zoom_step();
    }
}

void send_manual_focus(const RcForm &f, int percent)
{
    // Sends only when the percent changes, so a held switch at a limit or a still slider sends
    // nothing.
    if (percent == rc.last_mf)
        return;
    rc.last_mf = percent;
    f.manual_focus(percent);
}

void focus_functions(const RcForm &f)
{
    int n;
    if (level(RC_FN_MANUAL_FOCUS, &n))
        rc.mf_step = n;
    if (level(RC_FN_MANUAL_FOCUS + 1, &n))
        rc.mf_step = -n;
    const int slider = RC_FN_MANUAL_FOCUS + 2;
    if (rc.o.raw[slider] != 0) {
        // The slider counts only while its raw channel is nonzero. An output of 0.3 gives 65, and
        // results outside 0 to 100 are clamped.
        int p = int(50 + 50 * rc.o.out[slider]);
        send_manual_focus(f, p < 0 ? 0 : p > 100 ? 100 : p);
    }
}

// A held focus switch or zoom rate moves by one step per cycle.
void held_steps(const RcForm &f)
{
    // A held switch moves the position by mf_step each cycle, clamped to 0 to 100: 98 with a step
    // of 5 gives 100.
    if (rc.mf_step != 0) {
        int p = rc.mf_position + rc.mf_step;
        rc.mf_position = p < 0 ? 0 : p > 100 ? 100 : p;
        send_manual_focus(f, rc.mf_position);
    }
    if (zoom_rate.load() != 0)
        digital_zoom_step();
}

// Mode 0 sends speeds and any other mode sends absolute angles. When the sticks return to centre
// after moving, three zero commands go once, and nothing more is sent until a stick moves again.
void sticks(int mode)
{
    const double pan = rc.o.out[RC_FN_PAN], tilt = rc.o.out[RC_FN_TILT], roll = rc.o.out[RC_FN_ROLL];
    const bool relative = mode == 0;
    if (pan != 0 || tilt != 0 || roll != 0) {
        rc.sticks_moving = true;
        if (relative)
            osmo_cmd_gimbal_speed(pan, tilt, roll);
        else
            osmo_cmd_set_gimbal_abs_norm(pan, tilt, roll);
        return;
    }
    if (!rc.sticks_moving)
        return;
    for (int i = 0; i < 3; i++) {
        if (relative)
            osmo_cmd_gimbal_speed(0, 0, 0);
        else
            osmo_cmd_set_gimbal_abs_norm(0, 0, 0);
    }
    rc.sticks_moving = false;
}

[[noreturn]] void rc_control_thread()
{
    // Each pass returns how long to sleep before the next one.
    for (;;)
        sleep_ms(osmo::rc_control_pass());
}

} // namespace

namespace osmo {

void rc_control_reset(int (*telemetry_active)())
{
    rc = RcControlState{};
    rc.telemetry_active = telemetry_active;
}

unsigned rc_control_pass()
{
    // Order of a pass: the telemetry gate, then the USB wait for the mode, then a lazy segment
    // open. Camera, zoom and focus functions run before the mode check, while held steps and
    // sticks need a known mode.
    const RcForm &f = form();
    if (!rc.telemetry_active || !rc.telemetry_active())
        return f.idle_ms;
    if (f.wait_for_mode && movement_mode.load() == -1)
        return MODE_WAIT_MS;
    if (!rc.segment)
        rc.segment = rc_segment_open();
    if (!rc.segment)
        return f.cycle_ms;
    rc_outputs_read(rc.segment, &rc.o);
    camera_functions();
    zoom_functions();
    focus_functions(f);
    const int mode = movement_mode.load();
    if (mode == -1)
        return MODE_WAIT_MS;
    held_steps(f);
    sticks(mode);
    return f.cycle_ms;
}

int rc_control_init(int (*telemetry_active)())
{
    rc_control_reset(telemetry_active);
    // One retry. If both opens fail, every pass tries again.
    rc.segment = rc_segment_open();
    if (!rc.segment)
        rc.segment = rc_segment_open();
    // Detached and never joined, so rc must be ready before the thread starts.
    std::thread(rc_control_thread).detach();
    return 0;
}

} // namespace osmo
