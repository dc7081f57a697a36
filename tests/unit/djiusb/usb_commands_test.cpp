// The USB clients' commands: CameraCommand text in, exact DjiPackets to the
// camera (bare, numbered, sealed) and log lines out; the gimbal hold; the
// Phantom's RC gimbal step.
#include "usb_capture.h"

#include "camera_telemetry.h"
#include "dji_commands.h"
#include "dji_packet.h"
#include "phantom_cmd.h"
#include "pocket_cmd.h"
#include "usbcam_cmd.h"

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// One command run on a freshly selected client, together with the stderr lines and packets it must
// produce, each checked in order.
struct CommandCase {
    UsbModel model;
    std::string json;  // the CameraCommand after '!'
    std::vector<std::string> log;
    std::vector<ExpectedPacket> sent;
    // Only the "normal" position rows set a pan other than 0; their second log line and their
    // packet depend on it.
    int16_t pan = 0;   // reported gimbal pan before the command
};

// Passes the bytes and their count, so no terminating zero reaches the client.
void dispatch(const std::string &json)
{
    std::string d = "!" + json;
    usb_client_variant().dispatch((const uint8_t *)d.data(), d.size());
}

// The Pocket clients log this line before acting on a JSON command; the Phantom rows expect no
// such line.
std::string logged(const std::string &json)
{
    return "JSON commands from app: " + json;
}

void run_cases(const std::vector<CommandCase> &cases)
{
    // Selecting clears what earlier cases left behind. The pan is set afterwards because selection
    // resets the telemetry, and the capture starts last so that setup sends nothing into it.
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.json);
        select_client(c.model);
        get_camera_telemetry()->gimbal_pan = c.pan;
        UsbCapture capture;
        dispatch(c.json);
        std::vector<std::string> log = capture.finish();
        EXPECT_EQ(log, c.log);
        // Sequence numbers are counted from the capture's first one, so a case does not depend on
        // how many packets earlier cases sent.
        expect_packets(capture.packets(), c.sent, capture.first_sequence());
    }
}

const UsbModel P2 = UsbModel::pocket2, P = UsbModel::pocket, PH = UsbModel::phantom;

TEST(UsbPocketCommands, GimbalRowsOfTheUsbClients)
{
    // Angle packets carry value, value3 and value2 in that order as little-endian int16: 100 is
    // 6400 and 200 is C800. The Pocket sends value3 negated (D4FE, which is -300), while the
    // Pocket 2 sends it as given (2C01).
    const std::string abs = R"({"cmd":"position","param":"abs","value":"100","value2":"200","value3":"300"})";
    // A normalised 1 for value3 becomes 450: C201 on the Pocket 2 and 3EFE (-450) on the Pocket.
    const std::string norm = R"({"cmd":"position","param":"abs_norm","value":"0","value2":"0","value3":"1"})";
    const std::string normal = R"({"cmd":"position","param":"normal"})";
    // A hold only logs at dispatch; its packets come from the hold thread, which is tested below.
    const std::string hold = R"({"cmd":"position","param":"hold","value":"100","value2":"-50","value3":"20"})";
    // Tracking coordinates go out as little-endian IEEE floats, 0.5 as 0000003F and 0.2 as
    // CDCC4C3E. The Pocket first sends a stop (an 0xA6 packet of 21 zero bytes), and its start
    // bytes before the floats differ from the Pocket 2's.
    const std::string track = R"({"cmd":"tracking","param":"start","value":"0.5","value2":"0.5","value3":"0.2","value4":"0.3"})";
    const std::string stop = R"({"cmd":"tracking","param":"stop"})";
    run_cases({
        {P, abs, {logged(abs)}, {gim(0x0A, "6400 D4FE C800 6400E004")}},
        {P2, abs, {logged(abs)}, {gim(0x0A, "6400 2C01 C800 6400E004")}},
        {P, norm, {logged(norm)}, {gim(0x0A, "0000 3EFE 0000 6400E004")}},
        {P2, norm, {logged(norm)}, {gim(0x0A, "0000 C201 0000 6400E004")}},
        // -180 lies outside the Pocket 2's window, which the Pocket Osmo takes over USB.
        {P, normal, {logged(normal), "Gimbal set center position", "Gimbal set center position"},
         {gim(0x4C, "FE 08")}, -180},
        {P2, normal, {logged(normal), "Gimbal set center position", "Gimbal set next position"},
         {gim(0x4C, "FE 09")}, -1800},
        {P2, hold, {logged(hold), "Gimbal set hold position 100 -50 20"}, {}},
        {P2, track, {logged(track), "Start tracking 0.5 0.5 0.2 0.3"},
         {cam(0xA6, "01 07 00 02 00 0000003F 0000003F CDCC4C3E 9A99993E"),
          {0x02, 0x01, 0x00, 0x00, 0x00, "01 00"}, {0x02, 0x01, 0x00, 0x00, 0x00, "01 00"},
          cam(0x8E, "00 01 24 00"), cam(0x33, "00")}},
        {P, track, {logged(track), "Stop tracking", "Start tracking 0.5 0.5 0.2 0.3"},
         {cam(0xA6, std::string(42, '0').c_str()),
          cam(0xA6, "01 00 00 0E 00 0000003F 0000003F CDCC4C3E 9A99993E")}},
        {P2, stop, {logged(stop), "Stop tracking"}, {cam(0xA6, std::string(42, '0').c_str())}},
    });
}

TEST(UsbPocketCommands, BinaryZoomRecordOnlyOnThePocket2)
{
    select_client(P);
    UsbCapture capture;
    // Raw bytes without a leading '!'. The Pocket 2 takes the third byte, 3, as its zoom rate, and
    // the Pocket ignores the bytes.
    const uint8_t zoom[] = {0x05, 0x01, 0x03, 0x00};
    // zoom_rate is cleared first so the Pocket check cannot pass on a leftover rate.
    zoom_rate = 0;
    usb_client_variant().dispatch(zoom, sizeof zoom);
    EXPECT_EQ(zoom_rate.load(), 0);
    select_client(P2);
    usb_client_variant().dispatch(zoom, sizeof zoom);
    EXPECT_EQ(zoom_rate.load(), 3);
    // One capture spans both clients, and neither of them logs or sends anything for the zoom
    // bytes.
    EXPECT_TRUE(capture.finish().empty());
    EXPECT_TRUE(capture.packets().empty());
    // zoom_rate is global, so it is put back for later tests.
    zoom_rate = 0;
}

TEST(UsbGimbalHold, Pocket2HoldThreadAndWhatEndsIt)
{
    select_client(P2);
    UsbCapture capture;
    // gimbal_hold_pass returns 500 while detached, 10 while a hold is active and 100 once
    // something has ended the hold. Only the two passes that return 10 send a packet, with the
    // held 100, -50, 20 encoded as 6400 1400 CEFF.
    usbcam_cmd_set_gimbal_hold(100, -50, 20);
    EXPECT_EQ(gimbal_hold_pass(false), 500u);  // detached: nothing sent, hold kept
    EXPECT_TRUE(gimbal_hold().active.load());
    EXPECT_EQ(gimbal_hold_pass(true), 10u);
    EXPECT_EQ(gimbal_hold_pass(true), 10u);
    // An absolute move sends its own packet and ends the hold, so the next pass sends nothing.
    usbcam_cmd_set_gimbal_abs(1, 2, 3);
    EXPECT_EQ(gimbal_hold_pass(true), 100u);
    usbcam_cmd_set_gimbal_hold(5, 6, 7);
    // A speed of 0.5 goes out as 500 (F401) and also ends the hold, as do the integer speed and
    // the normalised move below; none of them logs a line.
    usbcam_cmd_gimbal_speed(0.5, 0, 0);
    EXPECT_EQ(gimbal_hold_pass(true), 100u);
    usbcam_cmd_set_gimbal_hold(5, 6, 7);
    usbcam_cmd_gimbal_speed_int(1, 1, 1);
    EXPECT_FALSE(gimbal_hold().active.load());
    usbcam_cmd_set_gimbal_hold(5, 6, 7);
    usbcam_cmd_set_gimbal_abs_norm(0, 0, 0);
    EXPECT_FALSE(gimbal_hold().active.load());
    EXPECT_EQ(capture.finish(),
              (std::vector<std::string>{"Gimbal set hold position 100 -50 20", "Gimbal set hold position 5 6 7",
                                        "Gimbal set hold position 5 6 7", "Gimbal set hold position 5 6 7"}));
    expect_packets(capture.packets(),
                   {gim(0x0A, "6400 1400 CEFF 6400E004"), gim(0x0A, "6400 1400 CEFF 6400E004"),
                    gim(0x0A, "0100 0300 0200 6400E004"), gim(0x0C, "F401 0000 0000 90"),
                    gim(0x0C, "0100 0100 0100 90"), gim(0x0A, "0000 0000 0000 6400E004")},
                   capture.first_sequence());
}

// Writes the pan low byte first into bytes 19 and 20: 500 gives F4 01 and -2 gives FE FF.
std::map<size_t, uint8_t> pan_at_19(int16_t pan)
{
    return {{19, (uint8_t)pan}, {20, (uint8_t)((uint16_t)pan >> 8)}};
}

TEST(UsbGimbalHold, PocketDecoderRestoresAStrayPan)
{
    select_client(P);
    const std::string hold = R"({"cmd":"position","param":"hold","value":"500","value2":"200","value3":"300"})";
    UsbCapture capture;
    // Holds pan 500 on the Pocket, where the decoded status packets drive the restore rather than
    // a hold thread.
    dispatch(hold);
    // The reported pans stay within 2 of the held 500, and exactly two restore packets are
    // expected from these five.
    for (int16_t pan : {500, 501, 499, 502, 498}) {
        Bytes p = dji_packet(53, 0, 4, 5, pan_at_19(pan));
        scan_dji_stream(nullptr, p.data(), p.size());
    }
    // The held third value goes out as it is (not negated as by "abs").
    expect_packets(capture.packets(), {gim(0x0A, "F401 2C01 C800 6400E004"), gim(0x0A, "F401 2C01 C800 6400E004")},
                   capture.first_sequence());
    // Ends the stderr recording; its lines are not checked.
    capture.finish();
}

TEST(PhantomCommands, Table)
{
    // Builds the two expected packets of a resolution change from the resolution and rate bytes:
    // 10 and 11 give "0A 0B 000000" and "0A 0B".
    auto mode = [](uint8_t res, uint8_t rate) {
        static std::deque<std::string> keep;  // stable c_str() for the packets
        char a[32], b[32];
        snprintf(a, sizeof a, "%02X %02X 000000", res, rate);
        snprintf(b, sizeof b, "%02X %02X", res, rate);
        // std::deque keeps earlier strings in place on push_back, which std::vector does not
        // promise, so the pointers handed to earlier packets stay valid.
        keep.push_back(a);
        keep.push_back(b);
        return std::vector<ExpectedPacket>{cam(0x18, keep[keep.size() - 2].c_str()),
                                           cam(0xAF, keep.back().c_str())};
    };
    // The Phantom logs no JSON line and stays silent on tracking, abs, camera mode, movement and
    // non-JSON text. An unknown resolution neither logs nor sends. Custom WB 5600 goes out as 0x38
    // (56 hundreds), while 1900 is logged but not sent.
    run_cases({
        {PH, R"({"cmd":"video_resolution","param":"1920x1080@96"})", {"Camera set video resolution 1920x1080@96"},
         mode(10, 11)},
        {PH, R"({"cmd":"video_resolution","param":"4096x2160@60"})", {"Camera set video resolution 4096x2160@60"},
         mode(22, 6)},
        {PH, R"({"cmd":"video_resolution","param":"2720x1530@24"})", {"Camera set video resolution 2720x1530@24"},
         mode(31, 1)},
        {PH, R"({"cmd":"video_resolution","param":"4000x3000@30"})", {}, {}},
        {PH, R"({"cmd":"video_transmission","param":"HD"})", {"Set image transmission mode to HD"},
         {cam(0x4C, "01 07 00 00 00 00"), cam(0x4C, "04 00 00 02 00 00")}},
        {PH, R"({"cmd":"video_transmission","param":"Turbo"})", {"Set image transmission mode to Turbo"},
         {cam(0x4C, "01 00 00 00 00 00"), cam(0x4C, "04 00 00 00 00 00")}},
        {PH, R"({"cmd":"focus","param":"type","value":"afc"})", {"Camera set focus type afc"},
         {cam(0x24, "02"), cam(0x22, "03")}},
        {PH, R"({"cmd":"focus","param":"type","value":"mf"})", {"Camera set focus type mf"}, {cam(0x24, "00")}},
        {PH, R"({"cmd":"focus","param":"type","value":"xx"})", {"Camera set focus type xx"}, {}},
        {PH, R"({"cmd":"wb","param":"custom","value":"5600"})",
         {"Camera set WB custom", "Camera set WB temperature 5600"}, {cam(0x2C, "06 38")}},
        {PH, R"({"cmd":"wb","param":"custom","value":"1900"})",
         {"Camera set WB custom", "Camera set WB temperature 1900"}, {}},
        {PH, R"({"cmd":"wb","param":"neon"})", {"Camera set WB neon"}, {cam(0x2C, "05 19")}},
        {PH, R"({"cmd":"color","param":"film"})", {"Set color film"}, {cam(0x42, "0E")}},
        {PH, R"({"cmd":"color","param":"d-clike"})", {"Set color d-clike"}, {cam(0x42, "00")}},
        {PH, R"({"cmd":"video_mode","param":"manual"})", {"Camera set video mode manual"}, {cam(0x1E, "04 00")}},
        {PH, R"({"cmd":"record","param":"start"})", {"Record start"}, {cam(0x02, "01")}},
        {PH, R"({"cmd":"camera","param":"mode","value":"playback"})", {}, {}},
        {PH, R"({"cmd":"tracking","param":"start","value":"0.5","value2":"0.5","value3":"0.2","value4":"0.3"})", {}, {}},
        {PH, R"({"cmd":"position","param":"abs","value":"1","value2":"2","value3":"3"})", {}, {}},
        {PH, R"({"cmd":"position","param":"selfie"})", {"Gimbal set selfie position", "Gimbal set next position"},
         {gim(0x4C, "FE 09")}},
        {PH, R"({"cmd":"orientation","param":"lock"})", {"Gimbal orientation lock"}, {}},
        {PH, R"({"cmd":"set","name":"movement","value":"abs"})", {}, {}},
        {PH, R"(not json)", {}, {}},
    });
}

TEST(PhantomCommands, ManualFocusFromTheFocusRange)
{
    select_client(PH);
    // Manual focus sends the given percent of the focus range, and the log shows the same number:
    // 50% of 1000 is 500 (F401), and 50% of 0 is 0.
    const std::pair<uint16_t, const char *> cases[] = {{1000, "F401"}, {0, "0000"}};
    for (auto [range, payload] : cases) {
        // Set before dispatch because the packet value is computed from it.
        get_camera_telemetry()->focus_range = range;
        UsbCapture capture;
        dispatch(R"({"cmd":"focus","param":"manual","value":"50"})");
        char line[64];
        snprintf(line, sizeof line, "Set manual focus 50%% (%d)", range / 2);
        EXPECT_EQ(capture.finish(), std::vector<std::string>{line});
        expect_packets(capture.packets(), {cam(0x95, payload)}, capture.first_sequence());
    }
}

TEST(PhantomRc, SticksReleaseAndOrientationLock)
{
    select_client(PH);
    EXPECT_EQ(movement_mode.load(), 0);  // relative from the start
    UsbCapture capture;
    // The same flag is passed to every step, and the step may change it between calls.
    bool moving = false;
    phantom_rc_step(0.5, 0, 0, &moving);
    phantom_rc_step(0.5, 0, 0, &moving);
    phantom_rc_step(0, 0, 0, &moving);
    phantom_rc_step(0, 0, 0, &moving);
    get_camera_telemetry()->orientation_lock = 1;
    phantom_rc_step(0, 0, 0, &moving);
    movement_mode = 1;
    phantom_rc_step(0, 0, 1, &moving);
    phantom_rc_step(0, 0, 0, &moving);
    capture.finish();
    // In order, the expected packets are two speeds of 500, three zero speeds, and then, after
    // movement_mode becomes 1, a speed of 1 on each axis, an angle with 450 (C201) in its second
    // field and three zero angles.
    const ExpectedPacket speed500 = gim(0x0C, "F401 0000 0000 90"), zero = gim(0x0C, "0000 0000 0000 90");
    const ExpectedPacket angle0 = gim(0x0A, "0000 0000 0000 6400E004");
    expect_packets(capture.packets(),
                   {speed500, speed500, zero, zero, zero, gim(0x0C, "0100 0100 0100 90"),
                    gim(0x0A, "0000 C201 0000 6400E004"), angle0, angle0, angle0},
                   capture.first_sequence());
}

} // namespace
