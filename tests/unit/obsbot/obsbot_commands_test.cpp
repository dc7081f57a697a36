/*
 * Unit tests for how parsed JSON commands, raw binary zoom records and stick input become camera
 * packets, and for the telemetry text built from a camera state. Output goes to capture, which
 * checks the fixed header bytes and adds one readable string per packet to the shared vector sent.
 * port pairs capture with a callback that counts video restarts. run clears both globals, parses
 * the JSON, dispatches it and returns every packet in order, so each expectation compares a whole
 * packet list. Tests that call the binary or gimbal functions directly must clear sent themselves.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "camera_command.h"
#include "obsbot_commands.h"
#include "obsbot_gimbal.h"
#include "obsbot_packet.h"

namespace {

// What went to the camera, each packet written as "<length> [b4 b5] body"
// with every byte in hexadecimal but the length, bytes 0-3 and the CRC
// checked on the way.
std::vector<std::string> sent;
// Counts calls of the port's second callback. run zeroes it before each command, so a test reads
// the restarts of exactly one command.
int restarts = 0;

// Acts as the port's packet writer and returns the full length, so every write looks complete.
// Byte 2 must equal the whole length. For example, "14 [00 27] 00 51 12 00 00 00" is a 14-byte
// packet whose six body bytes follow the header. Bytes 6-7 appear nowhere in the string, so
// expectations do not depend on them.
int capture(uint8_t *p, size_t length)
{
    EXPECT_GE(length, OBSBOT_HEADER_SIZE);
    EXPECT_EQ(p[0], 0xAA);
    EXPECT_EQ(p[1], 0x00);
    EXPECT_EQ(p[2], length);
    EXPECT_EQ(p[3], 0x12);
    // The length leads in decimal, so the "13", "14", "20" and "36" in expectations are byte
    // counts and not hex.
    std::string s = std::to_string(length);
    char hex[16];
    snprintf(hex, sizeof hex, " [%02X %02X]", p[4], p[5]);
    s += hex;
    for (size_t i = OBSBOT_HEADER_SIZE; i < length; i++) {
        snprintf(hex, sizeof hex, " %02X", p[i]);
        s += hex;
    }
    sent.push_back(s);
    return static_cast<int>(length);
}

// Both members reach only globals, so the lambda needs no capture and the port can be a
// namespace-scope constant.
const ObsbotCommandPort port = {capture, [] { restarts++; }};

// With no state given, a zeroed scratch state is used, so commands that read state start from zero
// on every call. Passing a state lets a test carry it across commands. A parse failure is only
// reported, and the command is still dispatched.
std::vector<std::string> run(const char *json, ObsbotCameraState *state = nullptr)
{
    ObsbotCameraState scratch{};
    sent.clear();
    restarts = 0;
    CameraCommand c;
    // Even JSON without "cmd" or "param" must parse. The last table cases show such commands parse
    // and then send nothing.
    EXPECT_TRUE(camera_command_parse(json, strlen(json), &c)) << json;
    obsbot_camera_command(c, state ? state : &scratch, port);
    return sent;
}

// Several commands send the same packet three times in a row, for example position, mirror,
// video_orientation and horizon rotation.
std::vector<std::string> times3(const std::string &p) { return {p, p, p}; }

// a is taken by value, so the joined list is a copy and the caller's vector is untouched.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An empty packet list means the command or its value is rejected without sending anything.
// Examples are timelapse mode, position up, shotmode raw, a focus point with one coordinate, and a
// tracking start with three of its four values.
TEST(ObsbotCommands, EachCommandSendsItsPackets)
{
    struct Case {
        const char *json;
        std::vector<std::string> packets;
    };
    // Some commands send two packets that end in the same value byte: ev writes it after 68 and
    // 6A, and shutter after 69 and 6E. riding_mode 1 adds a second packet that riding_mode 0 does
    // not send.
    const Case cases[] = {
        {R"({"cmd":"camera","param":"mode","value":"photo"})", {"14 [00 27] 00 51 12 00 00 00"}},
        {R"({"cmd":"camera","param":"mode","value":"video"})", {"14 [01 1D] 00 51 12 00 01 00"}},
        {R"({"cmd":"camera","param":"mode","value":"timelapse"})", {}},
        {R"({"cmd":"record","param":"start"})", {"13 [00 8D] 00 51 16 00 00"}},
        {R"({"cmd":"record","param":"stop"})", {"13 [00 9D] 00 51 16 00 01"}},
        {R"({"cmd":"shot"})", {"13 [00 1E] 00 51 16 00 00"}},
        {R"({"cmd":"video_resolution_slowmo","param":"720p@120"})", {"13 [07 32] 00 51 12 46 03"}},
        {R"({"cmd":"video_resolution_slowmo","param":"4k"})", {"13 [07 32] 00 51 12 46 00"}},
        {R"({"cmd":"video_resolution_livestream","param":"1080p"})", {"13 [0F 97] 00 51 12 41 01"}},
        {R"({"cmd":"position","param":"normal"})", times3("13 [03 D1] 00 53 30 21 03")},
        {R"({"cmd":"position","param":"up"})", {}},
        {R"({"cmd":"mirror","param":"1"})", times3("13 [07 0A] 00 53 30 44 01")},
        {R"({"cmd":"video_orientation","param":"portrait"})", times3("14 [01 13] 00 53 30 29 01 01")},
        {R"({"cmd":"video_orientation","param":"landscape"})", times3("14 [01 13] 00 53 30 29 01 00")},
        {R"({"cmd":"shotmode","param":"jpg+raw"})", {"13 [05 1B] 00 51 12 60 02"}},
        {R"({"cmd":"shotmode","param":"raw"})", {}},
        {R"({"cmd":"focus","param":"type","value":"afc"})", {"13 [0A E6] 00 51 12 77 02"}},
        {R"({"cmd":"focus","param":"type","value":"afs"})", {"13 [0A E6] 00 51 12 77 01"}},
        // 0.5 and 0.25 as little-endian floats.
        {R"({"cmd":"focus","param":"point","value":"0.5","value2":"0.25"})",
         {"20 [01 3E] 00 51 12 78 00 00 00 3F 00 00 80 3E"}},
        {R"({"cmd":"focus","param":"point","value":"0.5"})", {}},
        {R"({"cmd":"horizont","param":"end"})", {"14 [08 70] 00 53 30 29 02 79"}},
        {R"({"cmd":"horizont","param":"calibrate"})", {"13 [0D 2B] 00 53 30 21 01"}},
        {R"({"cmd":"video_aspect","param":"1:1"})", {"13 [0C E8] 00 51 12 10 02"}},
        {R"({"cmd":"video_aspect","param":"21:9"})", {}},
        {R"({"cmd":"video_encoding","param":"H265"})", {"13 [04 29] 00 51 12 80 01"}},
        {R"({"cmd":"resetcamera"})", {}},
        {R"({"cmd":"format","param":"sd"})", {"14 [02 33] 00 51 16 F2 00 00"}},
        {R"({"cmd":"beep","param":"1"})", {"13 [0D 97] 00 51 13 C9 01"}},
        {R"({"cmd":"default_orientation","param":"portrait"})", {"14 [0C F7] 00 53 30 51 08 01"}},
        {R"({"cmd":"gesture_control","param":"0"})", {"14 [0C 69] 00 53 30 51 05 00"}},
        {R"({"cmd":"usbflashdisk","param":"1"})", {"13 [0D F5] 00 51 12 F6 01"}},
        {R"({"cmd":"tracking_mode","param":"pet"})", {"14 [01 C9] 00 53 30 51 0A 01"}},
        {R"({"cmd":"riding_mode","param":"1"})", {"13 [08 64] 00 53 30 81 01", "13 [08 85] 00 51 12 40 00"}},
        {R"({"cmd":"riding_mode","param":"0"})", {"13 [08 64] 00 53 30 81 00"}},
        {R"({"cmd":"auto_zoom","param":"1"})", {"14 [09 8B] 00 53 30 51 09 01"}},
        {R"({"cmd":"pan_lock","param":"1"})", {"14 [0A 34] 00 53 30 71 00 05"}},
        {R"({"cmd":"pan_lock","param":"0"})", {"14 [0A 34] 00 53 30 71 01 05"}},
        {R"({"cmd":"pitch_lock","param":"1"})", {"14 [0A 34] 00 53 30 71 05 00"}},
        {R"({"cmd":"pitch_lock","param":"0"})", {"14 [0A 34] 00 53 30 71 05 01"}},
        {R"({"cmd":"gimbal_lock","param":"1"})", {"14 [0A 34] 00 53 30 51 07 01"}},
        {R"({"cmd":"smart_capture","param":"1"})", {"14 [0A C7] 00 53 30 51 01 01"}},
        {R"({"cmd":"tracking_speed","param":"crazy"})", {"13 [0E 44] 00 53 30 55 04"}},
        {R"({"cmd":"tracking_speed","param":"warp"})", {}},
        {R"({"cmd":"rec_slow_mo","param":"1"})", {"14 [0E F1] 00 51 12 00 01 01"}},
        {R"({"cmd":"o_log","param":"1"})", {"13 [0E 3B] 00 51 13 D1 01"}},
        {R"({"cmd":"smart_exposure","param":"0"})", {"13 [0D 9C] 00 51 12 82 00"}},
        {R"({"cmd":"antiflicker","param":"50"})", {"13 [0B 7A] 00 51 12 75 02"}},
        {R"({"cmd":"sharp_mode","param":"sharpest"})", {"13 [0C 35] 00 51 12 7D 04"}},
        {R"({"cmd":"wb","param":"cloudy"})", {"13 [05 BC] 00 51 12 65 04"}},
        {R"({"cmd":"iso","param":"125"})", {"13 [03 72] 00 51 12 72 00"}},
        {R"({"cmd":"iso","param":"6400"})", {"13 [03 72] 00 51 12 72 07"}},
        {R"({"cmd":"ev","param":"2.7"})", {"13 [09 F4] 00 51 12 68 11", "13 [09 F4] 00 51 12 6A 11"}},
        {R"({"cmd":"ev","param":"0.5"})", {"13 [09 F4] 00 51 12 68 00", "13 [09 F4] 00 51 12 6A 00"}},
        {R"({"cmd":"ev","param":"-0.3"})", {"13 [09 F4] 00 51 12 68 08", "13 [09 F4] 00 51 12 6A 08"}},
        {R"({"cmd":"video_mode","param":"manual"})", {"13 [0C 49] 00 51 12 67 02"}},
        {R"({"cmd":"shutter","param":"1/25"})", {"13 [02 AE] 00 51 12 69 19", "13 [02 AE] 00 51 12 6E 19"}},
        {R"({"cmd":"shutter","param":"auto"})", {"13 [02 AE] 00 51 12 69 00", "13 [02 AE] 00 51 12 6E 00"}},
        // x 0.5, y 0.25; w and h only logged.
        {R"({"cmd":"tracking","param":"start","value":"0.5","value2":"0.25","value3":"0.1","value4":"0.2"})",
         {"20 [09 03] 00 53 30 64 00 00 00 3F 00 00 80 3E"}},
        {R"({"cmd":"tracking","param":"start","value":"0.5","value2":"0.25","value3":"0.1"})", {}},
        {R"({"cmd":"tracking","param":"stop"})", {"20 [09 D9] 00 53 30 66 D6 E7 1E 3F 00 00 D0 3E"}},
        {R"({"cmd":"tracking","param":"quick"})", {"13 [0B 09] 00 53 30 61 01", "13 [0B 09] 00 53 30 67 00"}},
        {R"({"cmd":"tracking","param":"more"})", {"13 [0B 09] 00 53 30 61 01", "13 [0B 09] 00 53 30 67 01"}},
        // A command without the member it needs does nothing.
        {R"({"cmd":"beep"})", {}},
        {R"({"cmd":"record"})", {}},
        {R"({"param":"start"})", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.json), c.packets) << c.json;
}

// Any command with param "mode" must restart the video exactly once. This holds for timelapse,
// which sends no packet, and for a mode command with no value at all.
TEST(ObsbotCommands, CameraModeAlwaysRestartsTheVideo)
{
    for (const char *json : {R"({"cmd":"camera","param":"mode","value":"photo"})",
                             R"({"cmd":"camera","param":"mode","value":"timelapse"})",
                             R"({"cmd":"camera","param":"mode"})"}) {
        run(json);
        EXPECT_EQ(restarts, 1) << json;
    }
    // The same cmd with a different param gives no restart, so the restart depends on the param
    // being "mode".
    run(R"({"cmd":"camera","param":"zoom","value":"photo"})");
    EXPECT_EQ(restarts, 0);
}

// A matched resolution sends the standard packet three times, then the size packet three times. An
// unmatched one, 1280x720@30, sends neither.
TEST(ObsbotCommands, VideoResolutionPicksStandardThenSize)
{
    struct Case {
        const char *param;
        // These are the last bytes expected in the 63 and 40 packets. For example, "1920x1080@25"
        // gives standard 1 and size 5, and the two 3840x2160 rates differ only in size.
        uint8_t standard, size;
    };
    const Case cases[] = {
        {"3840x2160@48", 2, 0}, {"1920x1080@25", 1, 5}, {"2704x1520@60", 0, 2}, {"3840x2160@24", 2, 1},
    };
    for (const Case &c : cases) {
        std::string json = std::string(R"({"cmd":"video_resolution","param":")") + c.param + "\"}";
        char standard[40], size[40];
        snprintf(standard, sizeof standard, "13 [05 DE] 00 51 12 63 %02X", c.standard);
        snprintf(size, sizeof size, "13 [04 44] 00 51 12 40 %02X", c.size);
        EXPECT_EQ(run(json.c_str()), cat(times3(standard), times3(size))) << c.param;
    }
    EXPECT_TRUE(run(R"({"cmd":"video_resolution","param":"1280x720@30"})").empty());
}

// Orientation lock and unlock each send one packet and record the choice in st. Each horizon step
// moves roll_correction by one, and the new value is sent as the last byte of three packets.
TEST(ObsbotCommands, OrientationAndHorizonKeepTheirState)
{
    ObsbotCameraState st{};
    EXPECT_EQ(run(R"({"cmd":"orientation","param":"lock"})", &st),
              std::vector<std::string>{"14 [00 14] 00 53 30 51 07 01"});
    EXPECT_EQ(st.orientation_lock, 1);
    EXPECT_EQ(run(R"({"cmd":"orientation","param":"unlock"})", &st),
              std::vector<std::string>{"14 [00 67] 00 53 30 51 07 00"});
    EXPECT_EQ(st.orientation_lock, 0);

    // Starting at 127 tests the top of the range. ccw sends 7E (126) and the first cw returns to
    // 127. The second cw sends 80 and leaves the field at -128.
    st.roll_correction = 127;
    EXPECT_EQ(run(R"({"cmd":"horizont","param":"ccw"})", &st), times3("14 [0D 10] 00 53 30 29 02 7E"));
    // This step only brings the value back to 127, so its packets are not checked.
    run(R"({"cmd":"horizont","param":"cw"})", &st);
    EXPECT_EQ(run(R"({"cmd":"horizont","param":"cw"})", &st), times3("14 [0D 10] 00 53 30 29 02 80"));
    EXPECT_EQ(st.roll_correction, -128);
}

// run is not used here, so sent is cleared by hand. Only a full 8-byte record whose first two
// bytes are 05 05 sends a packet. Its third byte, 0x0A, is the 10 in the zoom formula.
TEST(ObsbotCommands, BinaryZoomRecord)
{
    sent.clear();
    const uint8_t zoom[] = {0x05, 0x05, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00};
    obsbot_binary_command(zoom, sizeof zoom, port);
    // 1 + 10 x 0.04 = 1.4f = 0x3FB33333.
    EXPECT_EQ(sent, std::vector<std::string>{"17 [00 66] 00 53 30 47 64 33 33 B3 3F"});

    sent.clear();
    // The first byte is the same but the second is 00, so nothing is sent.
    const uint8_t other[] = {0x05, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
    obsbot_binary_command(other, sizeof other, port);
    obsbot_binary_command(zoom, 7, port); // cut short: ignored
    EXPECT_TRUE(sent.empty());
}

// Both texts start with byte 0x07 and then list comma-terminated key=value pairs in a fixed order.
// Unset strings print empty and unset numbers print 0. format joins resolution and frame rate as
// "1920x1080@30".
TEST(ObsbotTelemetry, TextsCarryTheStateInOrder)
{
    ObsbotCameraState st{};
    st.detected = 1;
    snprintf(st.mode_name, sizeof st.mode_name, "video");
    snprintf(st.resolution_text, sizeof st.resolution_text, "1920x1080");
    snprintf(st.frame_rate_text, sizeof st.frame_rate_text, "30");
    // A negative value checks that voltage is printed signed.
    st.voltage = -2;
    st.battery_level = 80;
    snprintf(st.tracking_speed_text, sizeof st.tracking_speed_text, "fast");
    st.pan_lock = 1;
    EXPECT_EQ(obsbot_camera_text(st),
              "\x07" "camera_detected=1,camera_mode=video,camera_mode_descr=,sd_total=,sd_used=,sd_free_p=,"
              "mirror=0,rotation=0,rec_time=,voltage=-2,current=0,battery_level=80,battery_charging=0,"
              "shot_mode=,resolution=1920x1080,framerate=30,format=1920x1080@30,ae=0,aperture=,shutter=,"
              "shutter_set=,iso=0,iso_set=,ev=,image_mode=,color_mode=,wb=,wb_temp=0,ratio=,video_std=,"
              "antiflicker=,");
    // The gimbal text takes speed_mode from tracking_speed_text and lists the lock flags as 0 or
    // 1.
    EXPECT_EQ(obsbot_gimbal_text(st), "\x07" "def_orientation=,speed_mode=fast,target_type=,smart_capture=0,"
                                      "gimbal_lock=0,pan_lock=1,pitch_lock=0,auto_zoom=0,");
}

TEST(ObsbotGimbal, StickMovesStopsOnceThenHolds)
{
    // g remembers what earlier passes sent, so the order of calls decides which packets appear.
    ObsbotGimbal g;
    sent.clear();
    // The gimbal pass takes only a writer, so capture is passed without the port.
    obsbot_gimbal_pass(g, 0, 0, 0, false, capture); // at rest from the start: nothing
    EXPECT_TRUE(sent.empty());

    // Any nonzero axis sends a 36-byte move packet on every pass. Each axis goes out as a
    // little-endian float of -180 times the stick value, with roll, tilt and pan at bytes 12, 16
    // and 20.
    obsbot_gimbal_pass(g, 0.5, 0, 0, false, capture);
    obsbot_gimbal_pass(g, 0.5, 0, 0, false, capture);
    // pan 0.5 -> -90.0f = 0xC2B40000 at bytes 20-23 (a resting axis gives
    // 0 x -180 = -0.0f); 200 three times.
    const std::string pan = "36 [03 BB] 00 53 30 25 00 00 00 80 00 00 00 80 00 00 B4 C2 "
                            "C8 00 00 00 C8 00 00 00 C8 00 00 00";
    EXPECT_EQ(sent, std::vector<std::string>({pan, pan}));

    sent.clear();
    // The first held pass sends two extra packets before the hold packet. The next held pass sends
    // only the hold packet, whose angles are all zero.
    obsbot_gimbal_pass(g, 0, 0, 0, true, capture);
    obsbot_gimbal_pass(g, 0, 0, 0, true, capture);
    const std::string hold = "36 [0E 2B] 00 53 30 25 00 00 00 00 00 00 00 00 00 00 00 00 "
                             "00 00 00 00 78 00 00 00 78 00 00 00";
    EXPECT_EQ(sent, std::vector<std::string>(
                        {"12 [00 92] 00 51 60 22", "14 [00 93] 00 53 30 51 00 01", hold, hold}));

    sent.clear();
    // Moving again after holding sends just the move packet, with no extra packets.
    obsbot_gimbal_pass(g, 0, -1, 0.25, false, capture);
    // roll 0.25 -> -45 (0xC2340000), tilt -1 -> 180 (0x43340000).
    EXPECT_EQ(sent, std::vector<std::string>({"36 [03 BB] 00 53 30 25 00 00 34 C2 00 00 34 43 00 00 00 80 "
                                              "C8 00 00 00 C8 00 00 00 C8 00 00 00"}));
}

} // namespace
