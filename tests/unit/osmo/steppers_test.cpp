// The Osmo value steppers: wrap-around at both ends, the no-match rule and
// the model-dependent exposure programs.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "osmo_cmd.h"
#include "osmo_telemetry.h"
#include "sent_packets.h"

namespace {

// Copies text into a fixed char field of the telemetry record. N comes from the array type, and
// snprintf truncates the text to fit and terminates the field.
template <size_t N>
void put(char (&field)[N], const char *text)
{
    snprintf(field, N, "%s", text);
}

// One stepper call, the telemetry setup it reads from, and the expected log lines and packets.
struct StepCase {
    void (*step)();
    void (*setup)(osmo::CameraTelemetry &t);
    std::vector<std::string> log;
    std::vector<ExpectedPacket> sent;
};

// Each stepper reads the current value as text from telemetry and moves one entry, wrapping at
// both ends. ISO goes 6400 to 0 and 0 to 6400, aperture 1.7 back to 16, EV -3.0 back to 3.0, and
// color "none" back to "portrait". An empty ISO text matches no entry, and next then sends 100
// (0x03).
TEST(OsmoSteppers, WrapNoMatchAndModels)
{
    using T = osmo::CameraTelemetry;
    // Apertures go out as the f-number x 100, little-endian: 16 is 1600 ("4006"), 3.2 is 320
    // ("4001") and 1.8 is 180 ("B400"). Image modes go out as 01 auto, 02 shutter, 03 aperture and
    // 04 manual. Model codes 0 and 11 skip aperture, 1 and 5 include it, and code 3 only logs.
    const std::vector<StepCase> cases = {
        {osmo_cmd_next_iso, [](T &t) { put(t.iso_set, "6400"); }, {"Camera set next ISO", "Camera set iso 0"},
         {cam(0x2A, "00")}},
        {osmo_cmd_prev_iso, [](T &t) { put(t.iso_set, "0"); }, {"Camera set prev ISO", "Camera set iso 6400"},
         {cam(0x2A, "09")}},
        {osmo_cmd_next_iso, [](T &t) { put(t.iso_set, ""); }, {"Camera set next ISO", "Camera set iso 100"},
         {cam(0x2A, "03")}},
        {osmo_cmd_next_shutter, [](T &t) { put(t.shutter_set, "1/8000"); },
         {"Camera set next shutter value", "Camera set shutter 8\""}, {cam(0x28, "01 0800 00")}},
        {osmo_cmd_next_shutter, [](T &t) { put(t.shutter_set, "30\""); },
         {"Camera set next shutter value", "Camera set shutter 7\""}, {cam(0x28, "01 0700 00")}},
        {osmo_cmd_prev_shutter, [](T &t) { put(t.shutter_set, "30\""); },
         {"Camera set prev shutter value", "Camera set shutter 1/8000"}, {cam(0x28, "01 409F 00")}},
        {osmo_cmd_prev_aperture, [](T &t) { put(t.aperture, "1.7"); },
         {"Camera set prev aperture value", "Camera set aperture 16.00"}, {cam(0x26, "4006")}},
        {osmo_cmd_next_aperture, [](T &t) { put(t.aperture, "2.8"); },
         {"Camera set next aperture value", "Camera set aperture 3.20"}, {cam(0x26, "4001")}},
        {osmo_cmd_next_aperture, [](T &t) { put(t.aperture, "22"); },
         {"Camera set next aperture value", "Camera set aperture 1.80"}, {cam(0x26, "B400")}},
        {osmo_cmd_next_color, [](T &t) { put(t.color_mode, "portrait"); },
         {"Camera set next color mode", "Set color none"}, {cam(0x42, "00")}},
        {osmo_cmd_next_color, [](T &t) { put(t.color_mode, "d-clike"); },
         {"Camera set next color mode", "Set color d-log"}, {cam(0x42, "17")}},
        {osmo_cmd_prev_color, [](T &t) { put(t.color_mode, "none"); },
         {"Camera set prev color mode", "Set color portrait"}, {cam(0x42, "07")}},
        {osmo_cmd_next_ev, [](T &t) { put(t.ev, "0"); }, {"Camera set next EV", "Camera set EV 0.3"},
         {cam(0x2E, "11")}},
        {osmo_cmd_prev_ev, [](T &t) { put(t.ev, "-3.0"); }, {"Camera set prev EV", "Camera set EV 3.0"},
         {cam(0x2E, "19")}},
        // Osmo X3 (0) and Osmo+ (11): auto, shutter, manual.
        {osmo_cmd_next_image_mode, [](T &t) { t.model_code = 0, put(t.image_mode, "shutter"); },
         {"Camera set next image mode", "Camera set video mode manual"}, {cam(0x1E, "0400")}},
        {osmo_cmd_next_image_mode, [](T &t) { t.model_code = 11, put(t.image_mode, "manual"); },
         {"Camera set next image mode", "Camera set video mode auto"}, {cam(0x1E, "0100")}},
        {osmo_cmd_prev_image_mode, [](T &t) { t.model_code = 0, put(t.image_mode, "auto"); },
         {"Camera set prev image mode", "Camera set video mode manual"}, {cam(0x1E, "0400")}},
        // Osmo Pro (1) and RAW (5): with aperture priority.
        {osmo_cmd_next_image_mode, [](T &t) { t.model_code = 1, put(t.image_mode, "shutter"); },
         {"Camera set next image mode", "Camera set video mode aperture"}, {cam(0x1E, "0300")}},
        {osmo_cmd_prev_image_mode, [](T &t) { t.model_code = 5, put(t.image_mode, "auto"); },
         {"Camera set prev image mode", "Camera set video mode manual"}, {cam(0x1E, "0400")}},
        // Unknown model: the log line only.
        {osmo_cmd_next_image_mode, [](T &t) { t.model_code = 3, put(t.image_mode, "auto"); },
         {"Camera set next image mode"}, {}},
    };
    // There is no fixture here, so the link is routed to record_bare_packet once before the loop.
    osmo::command_link_init(record_bare_packet);
    for (size_t i = 0; i < cases.size(); i++) {
        // The rows carry no label, so the index names the failing case.
        SCOPED_TRACE("case " + std::to_string(i));
        // Reset before every row so one row's setup cannot leak into the next.
        osmo::camera_telemetry_reset();
        cases[i].setup(*osmo::get_camera_telemetry());
        SendCapture capture(CaptureLink::bare);
        cases[i].step();
        EXPECT_EQ(capture.finish(), cases[i].log);
        expect_packets(capture.packets(), cases[i].sent, capture.first_sequence());
    }
}

} // namespace
