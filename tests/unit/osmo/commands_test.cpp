// CameraCommand text -> log lines and bare DjiPackets of the Osmo command
// set, one table per handler family, for both deliverables.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "osmo_cmd.h"
#include "osmo_telemetry.h"
#include "sent_packets.h"

namespace {

// Placeholder for the echo line. run() swaps every expected log entry equal to this text for "JSON
// commands from app: " plus the datagram without its first byte, so rows need not repeat the JSON
// body.
constexpr const char *JSON = "JSON";  // the "JSON commands from app: <text>" line

using Setup = void (*)(osmo::CameraTelemetry &t);

// One table row: the bytes handed to dispatch_app_command, the log lines expected in order, the
// bare packets expected in order, and an optional telemetry setup.
struct Case {
    std::string datagram;
    std::vector<std::string> log;
    std::vector<ExpectedPacket> sent;
    // Left null by three-field rows, which then dispatch against freshly reset telemetry.
    Setup setup = nullptr;
};

// Expected packet for one press of the handle button. The five header fields are the same for
// every button row; only the payload text differs.
ExpectedPacket button(const char *payload)
{
    return {0x02, 0x09, 0x40, 0x01, 0x01, payload};
}

// Button payloads as hex text. unlock_press and release go out as pairs in the orientation unlock
// row; the others go out alone or repeated.
const char *const center = "00000000 01910000 0090";
const char *const selfie = "00000000 10910000 0081";
const char *const lock = "00000000 02910000 0093";
const char *const unlock_press = "00000000 0A000000 0000";
const char *const release = "00000000 00000000 0000";

// Puts telemetry into the state in which manual focus rows send: focus_mode 0 and a range of 1000,
// so a percentage p goes out as about 10 x p. For example, 50 % becomes 500, sent as "F401"
// little-endian. With focus_mode 1 the same row sends nothing.
void manual_focus_range(osmo::CameraTelemetry &t)
{
    t.focus_mode = 0;
    t.focus_range = 1000;
}

class OsmoCommands : public testing::Test {
protected:
    // Every test starts on the Wi-Fi deliverable with focus limits 0,0, which is the unlimited
    // mapping. Outgoing packets are routed to record_bare_packet, which is where SendCapture
    // collects them.
    void SetUp() override
    {
        osmo::select_deliverable(osmo::Deliverable::wifi);
        osmo::set_focus_limits(0, 0);
        osmo::command_link_init(record_bare_packet);
    }
    // Deliverable selection is global, so a test that switched to USB must not leave it set for
    // the next test.
    void TearDown() override { osmo::select_deliverable(osmo::Deliverable::wifi); }

    // Isolates each row only as far as telemetry goes: telemetry is reset and set up per row. The
    // deliverable, the focus limits and any state the handlers keep outside telemetry carry over
    // from row to row. WiredDeliverableDifferences relies on that for its limits row and its
    // repeated-position row.
    void run(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.datagram);
            osmo::camera_telemetry_reset();
            if (c.setup)
                c.setup(*osmo::get_camera_telemetry());
            std::vector<std::string> want;
            for (const std::string &line : c.log)
                want.push_back(line == JSON ? "JSON commands from app: " + c.datagram.substr(1) : line);
            // The capture opens only after the telemetry setup, so it holds exactly the lines and
            // packets produced by this one dispatch. Its first sequence number is passed on to
            // expect_packets.
            SendCapture capture(CaptureLink::bare);
            // Passing data() with size() keeps embedded zero bytes, which the binary rows in
            // EnvelopeAndBinaryRecords need: "\x05\x02\x00\x00" is four bytes, not two.
            osmo::dispatch_app_command((const uint8_t *)c.datagram.data(), c.datagram.size());
            EXPECT_EQ(capture.finish(), want);
            expect_packets(capture.packets(), c.sent, capture.first_sequence());
        }
    }
};

// Camera command rows. A row whose parameter or value is not recognised expects only the echo line
// and no packet: "record" without param, mode "playback", "afc" and "reboot" are examples. Some
// commands send two packets. Focus type af sends 0x24 then 0xFA. Exposure point and centre first
// unlock auto exposure with 0x68. A resolution sends 0x18 then 0xAF. An SSD format adds a packet
// with other header bytes, and Wi-Fi mode sends its value then an empty 0x15 packet.
TEST_F(OsmoCommands, CameraRows)
{
    // Focus point 0.5,0.25 goes out as two little-endian IEEE floats, 0x3F000000 and 0x3E800000.
    // Manual focus 250 and -5 are clamped to 100 % and 0 %. Exposure point 300 is logged as 0x12c,
    // but only its low byte 0x2C is sent. Digital zoom 50 and 300 are clamped to 100 and 200
    // (0x64, 0xC8). EV -1.3 is 0x0C, four thirds below the 0x10 that EV 0 maps to in the stepper
    // test. The afa and mfa rows each change one bit of focus_assist and keep the other: afa 1 on
    // 0x01 gives 0x03.
    run({
        {R"(!{"cmd":"record","param":"start"})", {JSON, "Record start"}, {cam(0x02, "01")}},
        {R"(!{"cmd":"record","param":"stop"})", {JSON, "Record stop"}, {cam(0x02, "00")}},
        {R"(!{"cmd":"record"})", {JSON}, {}},
        {R"(!{"cmd":"shot"})", {JSON, "Camera shot"}, {cam(0x01, "01")}},
        {R"(!{"cmd":"camera","param":"mode","value":"video"})", {JSON, "Camera set mode video"},
         {{0x09, 0x01, 0x40, 0x02, 0x10, "01"}}},
        {R"(!{"cmd":"camera","param":"mode","value":"playback"})", {JSON}, {}},
        {R"(!{"cmd":"camera","param":"other","value":"photo"})", {JSON}, {}},
        {R"(!{"cmd":"focus","param":"type","value":"mf"})", {JSON, "Camera set focus type mf"},
         {cam(0x24, "00")}},
        {R"(!{"cmd":"focus","param":"type","value":"af"})", {JSON, "Camera set focus type af"},
         {cam(0x24, "01"), cam(0xFA, "00")}},
        {R"(!{"cmd":"focus","param":"type","value":"afc"})", {JSON, "Camera set focus type afc"}, {}},
        {R"(!{"cmd":"focus","param":"point","value":"0.5","value2":"0.25"})",
         {JSON, "Camera set focus point 0.500000,0.250000"}, {cam(0x30, "0000003F 0000803E")}},
        {R"(!{"cmd":"focus","param":"manual","value":"50"})", {JSON, "Set manual focus 50% (500)"},
         {cam(0x95, "F401")}, manual_focus_range},
        // single precision: 1000 * 0.33f truncates to 329
        {R"(!{"cmd":"focus","param":"manual","value":"33"})", {JSON, "Set manual focus 33% (329)"},
         {cam(0x95, "4901")}, manual_focus_range},
        {R"(!{"cmd":"focus","param":"manual","value":"250"})", {JSON, "Set manual focus 100% (1000)"},
         {cam(0x95, "E803")}, manual_focus_range},
        {R"(!{"cmd":"focus","param":"manual","value":"-5"})", {JSON, "Set manual focus 0% (0)"},
         {cam(0x95, "0000")}, manual_focus_range},
        {R"(!{"cmd":"focus","param":"manual","value":"50"})", {JSON}, {},
         [](osmo::CameraTelemetry &t) { t.focus_mode = 1, t.focus_range = 1000; }},
        {R"(!{"cmd":"focus","param":"afa","value":"1"})", {JSON}, {cam(0x9A, "03")},
         [](osmo::CameraTelemetry &t) { t.focus_assist = 0x01; }},
        {R"(!{"cmd":"focus","param":"mfa","value":"0"})", {JSON}, {cam(0x9A, "02")},
         [](osmo::CameraTelemetry &t) { t.focus_assist = 0x03; }},
        // Numbers beyond a byte keep their low byte (no overflow on the way).
        {R"(!{"cmd":"focus","param":"afa","value":"-1"})", {JSON}, {cam(0x9A, "FE")},
         [](osmo::CameraTelemetry &t) { t.focus_assist = 0x00; }},
        {R"(!{"cmd":"focus","param":"afa","value":"2147483647"})", {JSON}, {cam(0x9A, "FF")},
         [](osmo::CameraTelemetry &t) { t.focus_assist = 0x01; }},
        {R"(!{"cmd":"focus","param":"mfa","value":"-2"})", {JSON}, {cam(0x9A, "FE")},
         [](osmo::CameraTelemetry &t) { t.focus_assist = 0x02; }},
        {R"(!{"cmd":"exposure","param":"point","value":"300"})",
         {JSON, "Set auto exposure unlocked", "Set exposure point 300 (0x12c)"},
         {cam(0x68, "00"), cam(0x32, "2C")}},
        {R"(!{"cmd":"exposure","param":"center"})",
         {JSON, "Set auto exposure unlocked", "Set exposure to center"},
         {cam(0x68, "00"), cam(0x22, "00")}},
        {R"(!{"cmd":"exposure","param":"auto","value":"lock"})", {JSON, "Set auto exposure locked"},
         {cam(0x68, "01")}},
        {R"(!{"cmd":"dzoom","param":"set","value":"50"})", {JSON, "Set digital zoom 100"},
         {cam(0x34, "090000 64 00")}},
        {R"(!{"cmd":"dzoom","param":"set","value":"300"})", {JSON, "Set digital zoom 200"},
         {cam(0x34, "090000 C8 00")}},
        {R"(!{"cmd":"dzoom","param":"get","value":"150"})", {JSON}, {}},
        {R"(!{"cmd":"video_mode","param":"shutter"})", {JSON, "Camera set video mode shutter"},
         {cam(0x1E, "0200")}},
        {R"(!{"cmd":"video_mode","param":"program"})", {JSON, "Camera set video mode program"}, {}},
        {R"(!{"cmd":"ev","param":"-1.3"})", {JSON, "Camera set EV -1.3"}, {cam(0x2E, "0C")}},
        {R"(!{"cmd":"ev","param":"0.5"})", {JSON, "Camera set EV 0.5"}, {}},
        {R"(!{"cmd":"color","param":"d-log"})", {JSON, "Set color d-log"}, {cam(0x42, "17")}},
        {R"(!{"cmd":"color","param":"d-clike"})", {JSON, "Set color d-clike"}, {cam(0x42, "34")}},
        {R"(!{"cmd":"color","param":"sepia"})", {JSON, "Set color sepia"}, {cam(0x42, "00")}},
        {R"(!{"cmd":"video_resolution","param":"2704x1520@30"})",
         {JSON, "Camera set video resolution 2704x1520@30"},
         {cam(0x18, "18 03000000"), cam(0xAF, "18 03")}},
        {R"(!{"cmd":"video_resolution","param":"1920x1080@120"})",
         {JSON, "Camera set video resolution 1920x1080@120"},
         {cam(0x18, "0A 07000000"), cam(0xAF, "0A 07")}},
        {R"(!{"cmd":"video_resolution","param":"3840x2160@60"})", {JSON}, {}},
        {R"(!{"cmd":"antiflicker","param":"60"})", {JSON, "Camera set anti-flicker 60"}, {cam(0x46, "02")}},
        {R"(!{"cmd":"antiflicker","param":"off"})", {JSON, "Camera set anti-flicker off"}, {cam(0x46, "00")}},
        {R"(!{"cmd":"video_std","param":"NTSC"})", {JSON, "Camera set video standard NTSC"},
         {cam(0x66, "01")}},
        {R"(!{"cmd":"video_std","param":"SECAM"})", {JSON, "Camera set video standard SECAM"}, {}},
        {R"(!{"cmd":"wifi","param":"mode","value":"5.8"})", {JSON, "Set Osmo Wi-Fi mode to 5.8"},
         {{0x02, 0x07, 0x40, 0x07, 0x10, "01"}, {0x02, 0x07, 0x40, 0x07, 0x15, ""}}},
        {R"(!{"cmd":"wifi","param":"mode","value":"2.4"})", {JSON, "Set Osmo Wi-Fi mode to 2.4"},
         {{0x02, 0x07, 0x40, 0x07, 0x10, "00"}, {0x02, 0x07, 0x40, 0x07, 0x15, ""}}},
        {R"(!{"cmd":"wifi","param":"band","value":"5.8"})", {JSON}, {}},
        {R"(!{"cmd":"resetcamera"})", {JSON}, {cam(0x78, "00")}},
        {R"(!{"cmd":"format","param":"sd"})", {JSON, "Format microSD card"}, {cam(0x72, "")}},
        {R"(!{"cmd":"format","param":"ssd"})", {JSON, "Format SSD"},
         {cam(0xA1, "00"), {0x02, 0x07, 0x80, 0x00, 0x0E, "00"}}},
        {R"(!{"cmd":"format","param":"usb"})", {JSON}, {}},
        {R"(!{"cmd":"histogram","param":"1"})", {JSON}, {cam(0x60, "01")}},
        {R"(!{"cmd":"power","param":"restart"})", {JSON}, {{0x02, 0x09, 0x40, 0x09, 0x51, "03"}}},
        {R"(!{"cmd":"power","param":"reboot"})", {JSON}, {}},
    });
}

// Aperture goes out as the f-number x 100, little-endian: 2.8 gives 280, sent as "1801". ISO 400
// is index 0x05, in the same numbering where the stepper test has 100 at 0x03 and 6400 at 0x09.
TEST_F(OsmoCommands, SharedPocketRows)
{
    run({
        {R"(!{"cmd":"shutter","param":"1/800"})", {JSON, "Camera set shutter 1/800"},
         {cam(0x28, "01 2083 00")}},
        {R"(!{"cmd":"aperture","param":"2.8"})", {JSON, "Camera set aperture 2.80"}, {cam(0x26, "1801")}},
        {R"(!{"cmd":"iso","param":"400"})", {JSON, "Camera set iso 400"}, {cam(0x2A, "05")}},
        {R"(!{"cmd":"wb","param":"cloudy"})", {JSON, "Camera set WB cloudy"}, {cam(0x2C, "02 40")}},
        {R"(!{"cmd":"video_aspect","param":"4:3"})", {JSON, "Camera set image aspect ratio 4:3"},
         {cam(0x12, "00 00")}},
        {R"(!{"cmd":"shotmode","param":"raw"})", {JSON, "Camera set shot mode raw"}, {cam(0x16, "00")}},
    });
    // The custom temperature lands in the Osmo record.
    osmo::camera_telemetry_reset();
    // Done outside run() because run() cannot inspect telemetry after the dispatch. The log is not
    // checked here, only the stored temperature and the packet. The packet's second byte is the
    // temperature in hundreds: 5600 gives 56, sent as 0x38.
    SendCapture capture(CaptureLink::bare);
    const char *wb = R"(!{"cmd":"wb","param":"custom","value":"5600"})";
    osmo::dispatch_app_command((const uint8_t *)wb, strlen(wb));
    capture.finish();
    // 5600 is exactly representable as a float, so the exact comparison holds.
    EXPECT_EQ(osmo::get_camera_telemetry()->wb_custom_temp, 5600.0f);
    expect_packets(capture.packets(), {cam(0x2C, "06 38")}, capture.first_sequence());
}

// Gimbal rows. On Wi-Fi, "normal" presses selfie first and then center, and "selfie" does the
// reverse. Abs position sends pan, dutch and tilt as little-endian int16 in that order, followed
// by a fixed "6400E004". So 100, 10, -50 is sent as "6400 0A00 CEFF". Out-of-range values are held
// at 32767 and -32768, a non-number reads 0, and a row missing value3 sends nothing.
TEST_F(OsmoCommands, GimbalRows)
{
    // Pitch, smoothtrack and real-time AF each fill their own byte of the 0x35 payload, and every
    // other byte goes out as 0xFF. Horizont cw and ccw send -3 (0xFD) and +3. Orientation lock on
    // Wi-Fi presses three times, unlock sends three press/release pairs, and calibrate sends three
    // packets.
    run({
        // The handle's button toggles: the other position goes first.
        {R"(!{"cmd":"position","param":"normal"})",
         {JSON, "Gimbal set selfie position", "Gimbal set center position"},
         {button(selfie), button(center)}},
        {R"(!{"cmd":"position","param":"selfie"})",
         {JSON, "Gimbal set center position", "Gimbal set selfie position"},
         {button(center), button(selfie)}},
        {R"(!{"cmd":"position","param":"abs","value":"100","value2":"-50","value3":"10"})",
         {JSON, "abs position pan 100 tilt -50 dutch 10"}, {gim(0x0A, "6400 0A00 CEFF 6400E004")}},
        // held at the int16 ends, never wrapped
        {R"(!{"cmd":"position","param":"abs","value":"40000","value2":"-99999","value3":"x"})",
         {JSON, "abs position pan 32767 tilt -32768 dutch 0"}, {gim(0x0A, "FF7F 0000 0080 6400E004")}},
        {R"(!{"cmd":"position","param":"abs","value":"1","value2":"2"})", {JSON}, {}},
        {R"(!{"cmd":"orientation","param":"lock"})", {JSON, "Gimbal orientation lock"},
         {button(lock), button(lock), button(lock)}},
        {R"(!{"cmd":"orientation","param":"unlock"})", {JSON, "Gimbal orientation unlock"},
         {button(unlock_press), button(release), button(unlock_press), button(release),
          button(unlock_press), button(release)}},
        {R"(!{"cmd":"orientation","param":"toggle"})", {JSON}, {}},
        {R"(!{"cmd":"pitch","param":"lock"})", {JSON, "Gimbal pitch lock"}, {gim(0x35, "FFFFFFFF 01 FFFFFF")}},
        {R"(!{"cmd":"pitch","param":"unlock"})", {JSON, "Gimbal pitch unlock"},
         {gim(0x35, "FFFFFFFF 00 FFFFFF")}},
        {R"(!{"cmd":"zoomadjustedsmoothtrack","value":"1"})", {JSON, "Set Zoom Adjusted Smoothtrack to 1"},
         {gim(0x35, "FFFFFFFF FF 01 FFFF")}},
        {R"(!{"cmd":"focus","param":"realtime","value":"1"})", {JSON, "Set Real-time AF to 1"},
         {gim(0x35, "FFFFFFFF FF FF 01 FF")}},
        {R"(!{"cmd":"horizont","param":"cw"})", {JSON, "Gimbal roll horizont clockwise"}, {gim(0x07, "FD")}},
        {R"(!{"cmd":"horizont","param":"ccw"})", {JSON, "Gimbal roll horizont contr-clockwise"},
         {gim(0x07, "03")}},
        {R"(!{"cmd":"horizont","param":"zero"})", {JSON, "Gimbal roll horizont to zero"}, {gim(0x07, "00")}},
        {R"(!{"cmd":"horizont","param":"calibrate"})", {JSON, "Gimbal full calibrate"},
         {gim(0x07, "00"), {0x09, 0x04, 0x20, 0x04, 0x01, "00040004 00048000"}, gim(0x08, "")}},
        {R"(!{"cmd":"horizont","param":"tilt"})", {JSON}, {}},
    });
}

// Rows with the "set" envelope log nothing, not even the echo line. movement_mode becomes 1 on
// "abs" and 0 on "rel". An unknown value ("fast") or another name ("speed") leaves it as it was.
TEST_F(OsmoCommands, EnvelopeAndBinaryRecords)
{
    // -1 is the unknown movement mode; starting there shows that the "abs" row is what sets 1.
    movement_mode = -1;
    run({
        {R"(!{"cmd":"set","name":"movement","value":"abs"})", {}, {}},
    });
    EXPECT_EQ(movement_mode.load(), 1);
    // Both rows must leave the 1 from the previous run untouched.
    run({
        {R"(!{"cmd":"set","name":"movement","value":"fast"})", {}, {}},
        {R"(!{"cmd":"set","name":"speed","value":"rel"})", {}, {}},
    });
    EXPECT_EQ(movement_mode.load(), 1);
    run({{R"(!{"cmd":"set","name":"movement","value":"rel"})", {}, {}}});
    EXPECT_EQ(movement_mode.load(), 0);

    // Text without the leading '!' and text that does not parse produce no output at all, while an
    // unknown command still logs its echo line. Bytes starting 0x05 are binary records read
    // without the marker. In 0x05 0x02 the next two bytes are a signed little-endian int16 for
    // optical zoom. Any positive value sends the same packet, "01480100", for both 5 and 32767. A
    // negative value sends "01480000", and 0 sends two packets. Sub-type 0x03 does nothing.
    run({
        {R"(!{"cmd":"record","param":)", {}, {}},  // does not parse: nothing logged
        {R"({"cmd":"record","param":"start"})", {}, {}},
        {R"(!{"cmd":"dance"})", {JSON}, {}},
        {std::string("\x05\x02\x00\x00", 4), {"Set optical zoom 0"},
         {cam(0xB8, "00480000"), cam(0xB8, "FF480000")}},
        {std::string("\x05\x02\x05\x00", 4), {"Set optical zoom 5"}, {cam(0xB8, "01480100")}},
        {std::string("\x05\x02\xFF\x7F", 4), {"Set optical zoom 32767"}, {cam(0xB8, "01480100")}},
        {std::string("\x05\x02\xFF\xFF", 4), {"Set optical zoom -1"}, {cam(0xB8, "01480000")}},
        {std::string("\x05\x03\x01\x00", 4), {}, {}},
    });
    // zoom_rate is global; zeroing it makes the next assertion depend only on this record.
    zoom_rate = 0;
    // A 0x05 0x01 record stores its int16 in zoom_rate with no log line or packet: FE FF is -2.
    run({{std::string("\x05\x01\xFE\xFF", 4), {}, {}}});
    EXPECT_EQ(zoom_rate.load(), -2);
    run({{std::string("\x05\x01\x07", 3), {}, {}}});  // the missing byte reads 0
    EXPECT_EQ(zoom_rate.load(), 7);
}

// Calls the handler directly, so there is no echo line. "inf" sends four packets: focus type af,
// the 0xFA flag at 1, focus type mf, then manual focus 0. It also sets infinity_focus. Telemetry
// is not reset between the two calls, so the following "af" shows that switching to autofocus
// clears the flag.
TEST_F(OsmoCommands, FocusInfinitySetsTheFlag)
{
    osmo::camera_telemetry_reset();
    SendCapture capture(CaptureLink::bare);
    osmo_cmd_set_focus_type("inf");
    EXPECT_EQ(capture.finish(), std::vector<std::string>{"Camera set focus type inf"});
    expect_packets(capture.packets(),
                   {cam(0x24, "01"), cam(0xFA, "01"), cam(0x24, "00"), cam(0x95, "0000")},
                   capture.first_sequence());
    EXPECT_EQ(osmo::get_camera_telemetry()->infinity_focus, 1);
    // A second capture for the follow-up call; its output is finished but not compared.
    SendCapture again(CaptureLink::bare);
    osmo_cmd_set_focus_type("af");
    again.finish();
    EXPECT_EQ(osmo::get_camera_telemetry()->infinity_focus, 0);
}

// Besides sending the packet, the handler writes the requested zoom back into telemetry, which is
// where the RC digital zoom steps start from.
TEST_F(OsmoCommands, DigitalZoomIsStored)
{
    osmo::camera_telemetry_reset();
    SendCapture capture(CaptureLink::bare);
    osmo_cmd_set_digital_zoom(150);
    capture.finish();
    EXPECT_EQ(osmo::get_camera_telemetry()->digital_zoom, 150);
}

// Normalised RC positions are scaled per axis. Pan scales by 1800 and roll by 450. Tilt is
// inverted, with a negative input scaled by 400 and a positive one by 1250, so -0.5 gives 200 and
// 0.5 gives -625. In the payload, -1800 is 0xF8F8, 450 is 0x01C2 ("C201") and -625 is 0xFD8F
// ("8FFD"). This test uses the Wi-Fi deliverable set in SetUp.
TEST_F(OsmoCommands, RcAbsolutePositionsAreScaled)
{
    SendCapture capture(CaptureLink::bare);
    osmo_cmd_set_gimbal_abs_norm(0.5, -0.5, 0.0);
    osmo_cmd_set_gimbal_abs_norm(-1.0, 0.5, 1.0);
    EXPECT_EQ(capture.finish(), (std::vector<std::string>{"abs position pan 900 tilt 200 dutch 0",
                                                          "abs position pan -1800 tilt -625 dutch 450"}));
    expect_packets(capture.packets(),
                   {gim(0x0A, "8403 0000 C800 6400E004"), gim(0x0A, "F8F8 C201 8FFD 6400E004")},
                   capture.first_sequence());
}

// On USB the position and orientation lock buttons send a single press. Focus limits 20 and 80 map
// the 0..100 request linearly onto 20..80 %. So 0 gives 200, 50 gives 20 + 0.5 x 60 = 50 % (500),
// and 100 gives 800 ("2003"). The limits row itself sends no packet. run() resets telemetry per
// row, so the suppressed repeat of 50 shows the last sent position is kept elsewhere.
TEST_F(OsmoCommands, WiredDeliverableDifferences)
{
    osmo::select_deliverable(osmo::Deliverable::usb);
    run({
        {R"(!{"cmd":"position","param":"normal"})", {JSON, "Gimbal set center position"}, {button(center)}},
        {R"(!{"cmd":"orientation","param":"lock"})", {JSON, "Gimbal orientation lock"}, {button(lock)}},
        // limits map 0..100 onto 20..80 % of the focus range
        {R"(!{"cmd":"updatecameraconfig","param":"focus_limits","value":"20","value2":"80"})",
         {JSON, "Set MF limits min 20 max 80"}, {}},
        {R"(!{"cmd":"focus","param":"manual","value":"50"})", {JSON, "Set manual focus 50% (500)"},
         {cam(0x95, "F401")}, manual_focus_range},
        // the same position again sends nothing
        {R"(!{"cmd":"focus","param":"manual","value":"50"})", {JSON}, {}, manual_focus_range},
        {R"(!{"cmd":"focus","param":"manual","value":"0"})", {JSON, "Set manual focus 20% (200)"},
         {cam(0x95, "C800")}, manual_focus_range},
        {R"(!{"cmd":"focus","param":"manual","value":"100"})", {JSON, "Set manual focus 80% (800)"},
         {cam(0x95, "2003")}, manual_focus_range},
    });
    // The limits set by the JSON row read back unchanged through focus_limits.
    int lo, hi;
    osmo::focus_limits(&lo, &hi);
    EXPECT_EQ(lo, 20);
    EXPECT_EQ(hi, 80);

    // Without limits: (range x 0.01) x p rounds 33 % of 1000 to 330.
    osmo::set_focus_limits(0, 0);
    // The same request gave 329 on Wi-Fi in CameraRows; here 330 goes out as 0x014A.
    run({{R"(!{"cmd":"focus","param":"manual","value":"33"})", {JSON, "Set manual focus 33% (330)"},
          {cam(0x95, "4A01")}, manual_focus_range}});

    // Wi-Fi does not know the limits row.
    osmo::select_deliverable(osmo::Deliverable::wifi);
    // On Wi-Fi the limits row is echoed and otherwise ignored.
    run({{R"(!{"cmd":"updatecameraconfig","param":"focus_limits","value":"1","value2":"2"})", {JSON}, {}}});
}

} // namespace
