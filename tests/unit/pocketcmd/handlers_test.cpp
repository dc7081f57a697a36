// The steppers, the gimbal handlers the RC thread calls directly, and the
// tracking stop's effect on the decoder's restore.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "camera_telemetry.h"
#include "dji_packet.h"
#include "dji_wifi_variant.h"
#include "pocket_cmd.h"
#include "sent_packets.h"

namespace {

// One table row for the stepper test: the model is selected first, setup then writes the starting
// telemetry, and step is called once. Log holds the exact lines expected from the capture,
// including empty strings where the white-balance cases expect them. Sent holds the expected
// packets in order; it is empty where no packet should go out.
struct StepCase {
    DjiWifiModel model;
    void (*step)();
    void (*setup)(CameraTelemetry &t);
    std::vector<std::string> log;
    std::vector<ExpectedPacket> sent;
};

// Takes N from the array type, so it accepts only real char arrays and never a pointer. snprintf
// cuts the text to N-1 characters and always writes the terminator, so an overlong value cannot
// run past the field.
template <size_t N>
void put(char (&field)[N], const char *text)
{
    snprintf(field, N, "%s", text);
}

// Short names for the three models, so each table row stays on a few lines.
const DjiWifiModel P = DjiWifiModel::pocket, P2 = DjiWifiModel::pocket2, A = DjiWifiModel::action;

TEST(PocketSteppers, WrapAtBothEndsAndNoMatch)
{
    // Each group starts at one end of its list and checks the wrap to the other end in both
    // directions, plus values that match no entry. Example: on the Action, "shutter" is not in its
    // list, and both next and prev land on manual.
    const std::vector<StepCase> cases = {
        // exposure program
        {P, pocket_cmd_next_image_mode, [](CameraTelemetry &t) { put(t.image_mode, "auto"); },
         {"Camera set next image mode", "Camera set image mode shutter"}, {cam(0x1E, "02 00")}},
        {P, pocket_cmd_next_image_mode, [](CameraTelemetry &t) { put(t.image_mode, "manual"); },
         {"Camera set next image mode", "Camera set image mode auto"}, {cam(0x1E, "01 00")}},
        {P, pocket_cmd_prev_image_mode, [](CameraTelemetry &t) { put(t.image_mode, "auto"); },
         {"Camera set prev image mode", "Camera set image mode manual"}, {cam(0x1E, "04 00")}},
        {P2, pocket_cmd_next_image_mode, [](CameraTelemetry &t) { put(t.image_mode, ""); },
         {"Camera set next image mode", "Camera set image mode shutter"}, {cam(0x1E, "02 00")}},
        {P2, pocket_cmd_prev_image_mode, [](CameraTelemetry &t) { put(t.image_mode, ""); },
         {"Camera set prev image mode", "Camera set image mode manual"}, {cam(0x1E, "04 00")}},
        {A, pocket_cmd_next_image_mode, [](CameraTelemetry &t) { put(t.image_mode, "auto"); },
         {"Camera set next image mode", "Camera set video mode manual"}, {cam(0x1E, "04 00")}},
        {A, pocket_cmd_next_image_mode, [](CameraTelemetry &t) { put(t.image_mode, "manual"); },
         {"Camera set next image mode", "Camera set video mode auto"}, {cam(0x1E, "01 00")}},
        {A, pocket_cmd_prev_image_mode, [](CameraTelemetry &t) { put(t.image_mode, "auto"); },
         {"Camera set prev image mode", "Camera set video mode manual"}, {cam(0x1E, "04 00")}},
        {A, pocket_cmd_next_image_mode, [](CameraTelemetry &t) { put(t.image_mode, "shutter"); },
         {"Camera set next image mode", "Camera set video mode manual"}, {cam(0x1E, "04 00")}},
        {A, pocket_cmd_prev_image_mode, [](CameraTelemetry &t) { put(t.image_mode, "shutter"); },
         {"Camera set prev image mode", "Camera set video mode manual"}, {cam(0x1E, "04 00")}},
        // shutter: eight seconds to 1/8000
        {P, pocket_cmd_next_shutter, [](CameraTelemetry &t) { put(t.shutter_set, "1/8000"); },
         {"Camera set next shutter value", "new shutter value = 8\"", "Camera set shutter 8\""},
         {cam(0x28, "01 0800 00")}},
        {P, pocket_cmd_prev_shutter, [](CameraTelemetry &t) { put(t.shutter_set, "8\""); },
         {"Camera set prev shutter value", "new shutter value = 1/8000", "Camera set shutter 1/8000"},
         {cam(0x28, "01 409F 00")}},
        {P, pocket_cmd_next_shutter, [](CameraTelemetry &t) { put(t.shutter_set, "2.5\""); },
         {"Camera set next shutter value", "new shutter value = 2\"", "Camera set shutter 2\""},
         {cam(0x28, "01 0200 00")}},
        {P, pocket_cmd_prev_shutter, [](CameraTelemetry &t) { put(t.shutter_set, "1/6.25"); },
         {"Camera set prev shutter value", "new shutter value = 1/5", "Camera set shutter 1/5"},
         {cam(0x28, "01 0580 00")}},
        {P, pocket_cmd_next_shutter, [](CameraTelemetry &t) { put(t.shutter_set, "30\""); },
         {"Camera set next shutter value", "new shutter value = 7\"", "Camera set shutter 7\""},
         {cam(0x28, "01 0700 00")}},
        {P, pocket_cmd_prev_shutter, [](CameraTelemetry &t) { put(t.shutter_set, "30\""); },
         {"Camera set prev shutter value", "new shutter value = 1/8000", "Camera set shutter 1/8000"},
         {cam(0x28, "01 409F 00")}},
        // ISO: automatic first
        {P, pocket_cmd_next_iso, [](CameraTelemetry &t) { put(t.iso_set, "3200"); },
         {"Camera set next ISO", "Camera set iso 0"}, {cam(0x2A, "00")}},
        {P, pocket_cmd_prev_iso, [](CameraTelemetry &t) { put(t.iso_set, "0"); },
         {"Camera set prev ISO", "Camera set iso 3200"}, {cam(0x2A, "08")}},
        {P, pocket_cmd_next_iso, [](CameraTelemetry &t) { put(t.iso_set, "800"); },
         {"Camera set next ISO", "Camera set iso 1600"}, {cam(0x2A, "07")}},
        {A, pocket_cmd_next_iso, [](CameraTelemetry &t) { put(t.iso_set, "6400"); },
         {"Camera set next ISO", "Camera set iso 100"}, {cam(0x2A, "03")}},
        {A, pocket_cmd_prev_iso, [](CameraTelemetry &t) { put(t.iso_set, "6400"); },
         {"Camera set prev ISO", "Camera set iso 3200"}, {cam(0x2A, "08")}},
        // EV
        {P, pocket_cmd_next_ev, [](CameraTelemetry &t) { put(t.ev, "+3.0"); },
         {"Camera set next EV", "Camera set EV -3.0"}, {cam(0x2E, "07")}},
        {P, pocket_cmd_prev_ev, [](CameraTelemetry &t) { put(t.ev, "-3.0"); },
         {"Camera set prev EV", "Camera set EV 3.0"}, {cam(0x2E, "19")}},
        {P, pocket_cmd_next_ev, [](CameraTelemetry &t) { put(t.ev, "0"); },
         {"Camera set next EV", "Camera set EV 0.3"}, {cam(0x2E, "11")}},
        {P, pocket_cmd_next_ev, [](CameraTelemetry &t) { put(t.ev, "0.0"); },
         {"Camera set next EV", "Camera set EV -2.7"}, {cam(0x2E, "08")}},
        {P, pocket_cmd_prev_ev, [](CameraTelemetry &t) { put(t.ev, "0.0"); },
         {"Camera set prev EV", "Camera set EV 3.0"}, {cam(0x2E, "19")}},
        // white balance: the custom temperature goes along
        {P, pocket_cmd_next_wb,
         [](CameraTelemetry &t) {
             // "neon" matches no list entry; next lands on custom and carries the current wb_temp
             // of 5600 because no custom temperature is stored.
             put(t.wb, "neon");
             t.wb_temp = 5600;
         },
         {"Camera set next WB", "Camera set WB custom", "Camera set WB temperature 5600", ""},
         {cam(0x2C, "06 38")}},
        {P, pocket_cmd_next_wb,
         [](CameraTelemetry &t) {
             // The same start, but with wb_custom_temp set to 3000; the expected log shows that
             // the stored custom value wins over wb_temp.
             put(t.wb, "neon");
             t.wb_temp = 5600;
             t.wb_custom_temp = 3000;
         },
         {"Camera set next WB", "Camera set WB custom", "Camera set WB temperature 3000", ""},
         {cam(0x2C, "06 1E")}},
        {P, pocket_cmd_next_wb, [](CameraTelemetry &t) { put(t.wb, "custom"); },
         {"Camera set next WB", "Camera set WB auto"}, {cam(0x2C, "00 44")}},
        {P, pocket_cmd_prev_wb, [](CameraTelemetry &t) { put(t.wb, "auto"); },
         {"Camera set prev WB", "Camera set WB custom", "Camera set WB temperature 0", ""}, {}},
        {P, pocket_cmd_next_wb, [](CameraTelemetry &t) { put(t.wb, ""); },
         {"Camera set next WB", "Camera set WB sunny"}, {cam(0x2C, "01 30")}},
        {A, pocket_cmd_next_wb, [](CameraTelemetry &t) { put(t.wb, "custom"); },
         {"Camera set next WB", "Camera set WB auto"}, {cam(0x2C, "00 44")}},
        {A, pocket_cmd_prev_wb, [](CameraTelemetry &t) { put(t.wb, "custom"); },
         {"Camera set prev WB", "Camera set WB auto"}, {cam(0x2C, "00 44")}},
        {A, pocket_cmd_next_wb,
         [](CameraTelemetry &t) {
             // On the Action, next from sunny lands on custom and takes the current wb_temp of
             // 2000 into the custom temperature.
             put(t.wb, "sunny");
             t.wb_temp = 2000;
         },
         {"Camera set next WB", "Camera set WB custom", "Camera set WB temperature 2000", ""},
         {cam(0x2C, "06 14")}},
        // colour: two entries, both steppers toggle
        {P, pocket_cmd_next_color, [](CameraTelemetry &t) { put(t.color_mode, "none"); },
         {"Camera set next color mode", "Set color d-clike"}, {cam(0x42, "34")}},
        {P, pocket_cmd_prev_color, [](CameraTelemetry &t) { put(t.color_mode, "none"); },
         {"Camera set prev color mode", "Set color d-clike"}, {cam(0x42, "34")}},
        {P, pocket_cmd_next_color, [](CameraTelemetry &t) { put(t.color_mode, "d-clike"); },
         {"Camera set next color mode", "Set color none"}, {cam(0x42, "00")}},
        {P, pocket_cmd_prev_color, [](CameraTelemetry &t) { put(t.color_mode, "d-clike"); },
         {"Camera set prev color mode", "Set color none"}, {cam(0x42, "00")}},
        {A, pocket_cmd_next_color, [](CameraTelemetry &t) { put(t.color_mode, "vivid"); },
         {"Camera set next color mode", "Set color d-clike"}, {cam(0x42, "34")}},
        {A, pocket_cmd_prev_color, [](CameraTelemetry &t) { put(t.color_mode, "vivid"); },
         {"Camera set prev color mode", "Set color d-clike"}, {cam(0x42, "34")}},
    };
    // The model is selected before the telemetry is reset and set up, so every case starts from
    // the same state whatever the previous case left behind.
    for (size_t i = 0; i < cases.size(); i++) {
        const StepCase &c = cases[i];
        // Adds the case index to any failure message, since all cases share one test body.
        SCOPED_TRACE("case " + std::to_string(i));
        dji_wifi_select(c.model);
        camera_telemetry_reset();
        c.setup(*get_camera_telemetry());
        // The capture is created after setup and just before the step, so it records only what the
        // stepper logs and sends.
        SendCapture capture;
        c.step();
        EXPECT_EQ(capture.finish(), c.log);
        // The packets are compared against the capture's first sequence number, because earlier
        // cases have already moved the sequence on.
        expect_packets(capture.packets(), c.sent, capture.first_sequence());
    }
}

// Three custom white-balance requests in a row: 1900 is kept, 30000 is refused and leaves 1900 in
// place, and 4400 replaces it. Across all three calls, only one packet is expected.
TEST(PocketHandlers, CustomWhiteBalanceIsStoredOnlyWhenEncodable)
{
    dji_wifi_select(P);
    camera_telemetry_reset();
    SendCapture capture;
    pocket_cmd_set_wb("custom", "1900");
    EXPECT_EQ(get_camera_telemetry()->wb_custom_temp, 1900.0f);
    pocket_cmd_set_wb("custom", "30000");
    EXPECT_EQ(get_camera_telemetry()->wb_custom_temp, 1900.0f);
    pocket_cmd_set_wb("custom", "4400");
    EXPECT_EQ(get_camera_telemetry()->wb_custom_temp, 4400.0f);
    // The log is not checked here; only the stored values and the single packet are.
    capture.finish();
    expect_packets(capture.packets(), {cam(0x2C, "06 2C")}, capture.first_sequence());
}

// The stored digital zoom must follow the value that was actually sent, after clamping, and must
// not follow the request.
TEST(PocketHandlers, DigitalZoomStoresWhatItSends)
{
    dji_wifi_select(P2);
    camera_telemetry_reset();
    CameraTelemetry *t = get_camera_telemetry();
    // A non-default current value, so the test can show that it stays put while the maximum is
    // still unknown.
    t->dzoom_current = 150;
    SendCapture capture;
    pocket_cmd_set_digital_zoom(250);
    // With dzoom_max unset after the reset, the call only logs a refusal; no packet and no store.
    EXPECT_EQ(t->dzoom_current, 150) << "nothing stored before the maximum is known";
    t->dzoom_max = 200;
    // 250 is above the maximum of 200, so 200 is sent and stored.
    pocket_cmd_set_digital_zoom(250);
    EXPECT_EQ(t->dzoom_current, 200);
    // -5 is below the floor, so 100 is sent and stored. Two packets in total are expected, one for
    // each call that was sent.
    pocket_cmd_set_digital_zoom(-5);
    EXPECT_EQ(t->dzoom_current, 100);
    EXPECT_EQ(capture.finish(),
              (std::vector<std::string>{"Digital zoom 250 not sent: camera maximum not known yet",
                                        "Set digital zoom 200", "Set digital zoom 100"}));
    expect_packets(capture.packets(), {cam(0x34, "09 00 00 6400"), cam(0x34, "09 00 00 0000")},
                   capture.first_sequence());
}

// Each case makes one direct gimbal call and expects exactly one packet. The telemetry is not
// reset because these handlers do not read it.
TEST(PocketGimbal, SpeedsAndAngles)
{
    struct GimbalCase {
        DjiWifiModel model;
        void (*call)();
        ExpectedPacket sent;
    };
    const GimbalCase cases[] = {
        // pan, roll, tilt
        {P, [] { pocket_cmd_gimbal_speed(0.5, -0.25, 1.0); }, gim(0x0C, "F401 E803 06FF 90")},
        {P, [] { pocket_cmd_gimbal_speed(-0.0009, 0.0009, 0); }, gim(0x0C, "0000 0000 0000 90")},
        {P, [] { pocket_cmd_gimbal_speed(40.0, -40.0, 0); }, gim(0x0C, "FF7F 0000 0080 90")},
        {P2, [] { pocket_cmd_gimbal_speed_int(1, 1, 1); }, gim(0x0C, "0100 0100 0100 90")},
        {P, [] { pocket_cmd_gimbal_speed_int(70000, -70000, 0); }, gim(0x0C, "FF7F 0000 0080 90")},
        {P, [] { pocket_cmd_set_gimbal_abs_norm(0, 0, 1); }, gim(0x0A, "0000 3EFE 0000 6400E004")},
        {P2, [] { pocket_cmd_set_gimbal_abs_norm(0, 0, 1); }, gim(0x0A, "0000 C201 0000 6400E004")},
        {P, [] { pocket_cmd_set_gimbal_abs_norm(-1, -1, -1); }, gim(0x0A, "5802 C201 24FA 6400E004")},
        {P, [] { pocket_cmd_set_gimbal_abs_norm(1, 1, 0); }, gim(0x0A, "A0F6 0000 8403 6400E004")},
        {P, [] { pocket_cmd_set_gimbal_abs_norm(0, 0, 0); }, gim(0x0A, "0000 0000 0000 6400E004")},
        {P, [] { pocket_cmd_gimbal_next_position(); }, gim(0x4C, "FE 09")},
    };
    // The loop follows the same pattern as the stepper test: select the model, capture only the
    // call, and compare against the first sequence number.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        dji_wifi_select(cases[i].model);
        SendCapture capture;
        cases[i].call();
        capture.finish();
        expect_packets(capture.packets(), {cases[i].sent}, capture.first_sequence());
    }
}

// A 36-byte tracking report; bytes 16 and 17 both non-zero mean "tracking".
std::vector<uint8_t> tracking_report(bool active)
{
    // Built by hand with the same steps as dji_packet: a 36-byte buffer from the camera to the box
    // with type 0x00, set 0x02 and id 0xA6, sealed over sequence 7. The only bytes that differ
    // between the two reports are 16 and 17.
    std::vector<uint8_t> p(36, 0);
    dji_packet_set_header(p.data(), p.size());
    p[4] = 0x01;
    p[5] = 0x02;
    p[8] = 0x00;
    p[9] = 0x02;
    p[10] = 0xA6;
    // Both bytes are set together, so the active report has both non-zero and the idle one has
    // both zero.
    p[16] = p[17] = active ? 1 : 0;
    // Sealing comes last because it computes both CRCs over everything written before it.
    dji_packet_seal(p.data(), p.size(), 7);
    return p;
}

// Counts the log lines that begin with "Waiting restore tracking". rfind with start position 0 can
// match only at the beginning, and the bool adds 0 or 1 to the count.
size_t restore_lines(const std::vector<std::string> &log)
{
    size_t n = 0;
    for (const std::string &line : log)
        n += line.rfind("Waiting restore tracking", 0) == 0;
    return n;
}

// Two phases on the same decoder. In the first, tracking going from active to idle makes the
// decoder wait to restore it. In the second, an explicit stop between the two reports must cancel
// that wait.
TEST(PocketGimbal, StopTrackingForgetsTheRestore)
{
    dji_wifi_select(P);
    camera_telemetry_reset();
    std::vector<uint8_t> active = tracking_report(true), idle = tracking_report(false);

    // Without a stop the decoder waits to restore the lost box ...
    SendCapture lost;
    // The first argument is passed as nullptr; only the bytes and their length drive the decode.
    decode_camera_packet(nullptr, active.data(), active.size());
    decode_camera_packet(nullptr, idle.data(), idle.size());
    // Exactly one restore line is expected when tracking drops without a stop.
    EXPECT_EQ(restore_lines(lost.finish()), 1u);

    // ... after a stop on purpose it does not.
    SendCapture stopped;
    decode_camera_packet(nullptr, active.data(), active.size());
    // The command goes through the same text entry point the app uses: a leading "!" followed by
    // JSON.
    const char *stop = R"(!{"cmd":"tracking","param":"stop"})";
    dispatch_app_command((const uint8_t *)stop, strlen(stop));
    decode_camera_packet(nullptr, idle.data(), idle.size());
    // Idle is decoded twice to show that no restore line turns up later either, not just on the
    // first idle report.
    decode_camera_packet(nullptr, idle.data(), idle.size());
    EXPECT_EQ(restore_lines(stopped.finish()), 0u);
    // The only packet expected in this phase is the tracking stop command itself; the decoder
    // sends nothing toward a restore.
    expect_packets(stopped.packets(), {cam(0xA6, "0000000000 00000000 00000000 00000000 00000000")},
                   stopped.first_sequence());
}

} // namespace
