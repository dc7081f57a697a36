// Value steppers of the Osmo command set: the RC thread walks a setting one
// entry up or down from what the camera last reported.
#include <stdio.h>

#include "osmo_cmd.h"
#include "osmo_telemetry.h"
#include "pocket_cmd_internal.h"

namespace {

// Each step moves along the order of these arrays, so reordering an entry changes what next and
// prev select.
const char *const image_modes_three[] = {"auto", "shutter", "manual"};
const char *const image_modes_four[] = {"auto", "shutter", "aperture", "manual"};
const char *const apertures[] = {"1.7", "1.8", "2",   "2.2", "2.5", "2.8", "3.2",
                                 "3.5", "4",   "4.5", "5",   "5.6", "6.3", "7.1",
                                 "8",   "9",   "10",  "11",  "13",  "14",  "16"};
const char *const isos[] = {"0", "100", "200", "400", "800", "1600", "3200", "6400"};
const char *const colors[] = {"none",  "d-log", "d-cinelike", "art",       "black white", "vivid",
                              "beach", "dream", "classic",    "nostalgia", "portrait"};

// Only model codes 0 and 11 (three modes) and 1 and 5 (four modes) have a list. Any other code
// returns without sending anything.
void step_image_mode(bool next)
{
    // A copy is taken under the record's lock, so the model code and the image mode come from the
    // same state.
    const osmo::CameraTelemetry t = osmo::camera_telemetry_snapshot();
    WordList list;
    switch (t.model_code) {
    case 0:
    case 11:
        list = word_list(image_modes_three);
        break;
    case 1:
    case 5:
        list = word_list(image_modes_four);
        break;
    default:
        return;
    }
    osmo_cmd_set_image_mode(step_field(t.image_mode, list, next));
}

} // namespace

void osmo_cmd_next_image_mode()
{
    fprintf(stderr, "Camera set next image mode\n");
    step_image_mode(true);
}

void osmo_cmd_prev_image_mode()
{
    fprintf(stderr, "Camera set prev image mode\n");
    step_image_mode(false);
}

void osmo_cmd_next_shutter()
{
    fprintf(stderr, "Camera set next shutter value\n");
    // Stepping starts from shutter_set, the last value the camera reported as set, and the result
    // goes through the Pocket setter.
    pocket_cmd_set_shutter(step_field(osmo::camera_telemetry_snapshot().shutter_set, shutter_steps, true));
}

void osmo_cmd_prev_shutter()
{
    fprintf(stderr, "Camera set prev shutter value\n");
    pocket_cmd_set_shutter(step_field(osmo::camera_telemetry_snapshot().shutter_set, shutter_steps, false));
}

void osmo_cmd_next_aperture()
{
    fprintf(stderr, "Camera set next aperture value\n");
    // The aperture step starts from the aperture text in the record, which must match an entry of
    // `apertures` for step_field to place it.
    pocket_cmd_set_aperture(step_field(osmo::camera_telemetry_snapshot().aperture, word_list(apertures), true));
}

void osmo_cmd_prev_aperture()
{
    fprintf(stderr, "Camera set prev aperture value\n");
    pocket_cmd_set_aperture(step_field(osmo::camera_telemetry_snapshot().aperture, word_list(apertures), false));
}

void osmo_cmd_next_iso()
{
    fprintf(stderr, "Camera set next ISO\n");
    // ISO steps from iso_set. The list starts with "0", so that value takes part in the stepping
    // like any other.
    pocket_cmd_set_iso(step_field(osmo::camera_telemetry_snapshot().iso_set, word_list(isos), true));
}

void osmo_cmd_prev_iso()
{
    fprintf(stderr, "Camera set prev ISO\n");
    pocket_cmd_set_iso(step_field(osmo::camera_telemetry_snapshot().iso_set, word_list(isos), false));
}

void osmo_cmd_next_ev()
{
    fprintf(stderr, "Camera set next EV\n");
    // EV steps along ev_steps, and the result goes through the Osmo setter rather than a Pocket
    // one.
    osmo_cmd_set_ev(step_field(osmo::camera_telemetry_snapshot().ev, ev_steps, true));
}

void osmo_cmd_prev_ev()
{
    fprintf(stderr, "Camera set prev EV\n");
    osmo_cmd_set_ev(step_field(osmo::camera_telemetry_snapshot().ev, ev_steps, false));
}

void osmo_cmd_next_color()
{
    fprintf(stderr, "Camera set next color mode\n");
    osmo_cmd_set_color(step_field(osmo::camera_telemetry_snapshot().color_mode, word_list(colors), true));
}

void osmo_cmd_prev_color()
{
    fprintf(stderr, "Camera set prev color mode\n");
    osmo_cmd_set_color(step_field(osmo::camera_telemetry_snapshot().color_mode, word_list(colors), false));
}
