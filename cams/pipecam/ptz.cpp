/*
 * Turns RC function outputs into camera moves. rtsp-style clients call rc_ptz_start, which zeroes
 * the file-wide state and starts a detached thread. Every PTZ_PASS_MS that thread copies the
 * outputs from the shared RC segment with relaxed atomic loads and runs rc_ptz_pass.
 * ptz_zoom_record writes the same state's zoom_speed from the daemon side, and the next pass that
 * runs sends it.
 */
#include "ptz.h"

#include "mono_clock.h"

#include <stdio.h>

#include <thread>

namespace {

PtzState state;

int sign_of(double v)
{
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

void log_zoom(int value)
{
    fprintf(stderr, "Set optical zoom %d\n", value);
}

void send_text(PtzSend send, const char *json)
{
    if (send)
        send(json);
}

void send_move(PtzSend send, double pan, double tilt, double zoom)
{
    char text[120];
    snprintf(text, sizeof text, "{\"cmd\":\"move\",\"value1\":%1.3f,\"value2\":%1.3f,\"value3\":%1.3f}", pan, tilt,
             zoom);
    send_text(send, text);
}

void ptz_thread(PtzSend send)
{
    RcSegment *seg = rc_segment_open();
    if (!seg)
        seg = rc_segment_open();
    for (;;) {
        // A segment that could not be opened is retried each pass; until then no pass runs and
        // nothing is sent.
        if (!seg)
            seg = rc_segment_open();
        if (seg) {
            double outputs[RC_FUNCTIONS];
            for (int i = 0; i < RC_FUNCTIONS; i++)
                __atomic_load(&seg->outputs[i], &outputs[i], __ATOMIC_RELAXED);
            rc_ptz_pass(state, outputs, send);
        }
        sleep_ms(PTZ_PASS_MS);
    }
}

} // namespace

void rc_ptz_pass(PtzState &s, const double *out, PtzSend send)
{
    s.pan = out[RC_FN_PAN];
    s.tilt = out[RC_FN_TILT];

    int center = sign_of(out[RC_FN_GIMBAL_CENTER]);
    // Edge-triggered: an output of 0.7 sends one centre request, staying above 0 sends nothing
    // more, and a swing to -0.4, or a return to 0 and back, sends another.
    if (center != 0 && center != s.center_sign) {
        s.center_sign = center;
        fputs("Gimbal set center position\n", stderr);
        send_text(send, "{\"cmd\":\"position\",\"value1\":\"center\"}");
    } else if (center == 0) {
        s.center_sign = 0;
    }

    int in = sign_of(out[RC_FN_OPTICAL_ZOOM_IN]);
    // Each zoom input acts only when its sign changes, and a later one in this pass wins:
    // releasing zoom-in sets the speed to 0 even while the stick is held.
    if (in != s.zoom_in_sign) {
        s.zoom_in_sign = in;
        log_zoom(in != 0 ? 1 : 0);
        s.zoom_speed = in != 0 ? PTZ_ZOOM_SPEED : 0;
    }
    int zoom_out = sign_of(out[RC_FN_OPTICAL_ZOOM_OUT]);
    if (zoom_out != s.zoom_out_sign) {
        s.zoom_out_sign = zoom_out;
        log_zoom(zoom_out != 0 ? -1 : 0);
        s.zoom_speed = zoom_out != 0 ? -PTZ_ZOOM_SPEED : 0;
    }
    int stick = sign_of(out[RC_FN_OPTICAL_ZOOM_STICK]);
    if (stick != s.zoom_stick_sign) {
        s.zoom_stick_sign = stick;
        log_zoom(stick);
        s.zoom_speed = stick * PTZ_ZOOM_SPEED;
    }

    double zoom = s.zoom_speed;
    // While anything moves, a move goes out every pass; on the return to all zero one 0,0,0 move
    // stops the camera, then nothing is sent.
    if (s.pan == 0 && s.tilt == 0 && zoom == 0) {
        if (s.moving)
            send_move(send, 0, 0, 0);
        s.moving = false;
    } else {
        s.moving = true;
        send_move(send, s.pan, s.tilt, zoom);
    }
}

void rc_ptz_start(PtzSend send)
{
    state.center_sign = state.zoom_in_sign = state.zoom_out_sign = state.zoom_stick_sign = 0;
    state.zoom_speed = 0;
    state.pan = state.tilt = 0;
    state.moving = false;
    std::thread(ptz_thread, send).detach();
}

void ptz_zoom_record(int value)
{
    log_zoom(value);
    state.zoom_speed = value > 0 ? PTZ_ZOOM_SPEED : value < 0 ? -PTZ_ZOOM_SPEED : 0;
}
