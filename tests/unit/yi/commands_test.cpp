// App commands of the Yi -> log lines and bare DjiPackets: the client's own
// handler variants, the Osmo and Pocket rows it borrows, and the gimbal
// speeds from BinaryControlRecords.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "mono_clock.h"
#include "osmo_telemetry.h"
#include "sent_packets.h"
#include "yi_commands.h"

namespace {

// A marker for the expected log: run turns it into the echo line "JSON commands from app: "
// followed by the datagram without its first byte, so each Case need not spell out its own JSON
// text twice.
constexpr const char *JSON = "JSON";  // the "JSON commands from app: <text>" line

// One app datagram with the log lines and packets it must produce, in order; empty vectors mean
// nothing may be logged or sent.
struct Case {
    std::string datagram;
    std::vector<std::string> log;
    std::vector<ExpectedPacket> sent;
};

// Every gimbal button packet expected here shares these five leading fields, so a case gives only
// the hex payload.
ExpectedPacket button(const char *payload)
{
    return {0x02, 0x09, 0x40, 0x01, 0x01, payload};
}

// The length is narrowed to uint16_t, so test datagrams must stay under 65536 bytes; the address
// and port are fixed because no case depends on them.
void dispatch(const std::string &datagram)
{
    yi::dispatch_app_command((const uint8_t *)datagram.data(), (uint16_t)datagram.size(), "127.0.0.1",
                             5252);
}

class YiCommands : public testing::Test {
protected:
    // Telemetry is reset so OwnVariants' final check sees a fresh value, and the bare sender is
    // installed before any dispatch so its packets reach the capture.
    void SetUp() override
    {
        osmo::camera_telemetry_reset();
        yi_commands_init(record_bare_packet);
    }

    // Each case gets its own capture, so lines or packets of one case cannot count towards the
    // next; SCOPED_TRACE names the failing datagram.
    void run(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.datagram);
            std::vector<std::string> want;
            for (const std::string &line : c.log)
                want.push_back(line == JSON ? "JSON commands from app: " + c.datagram.substr(1) : line);
            // The capture must exist before dispatch; its first_sequence anchors the sequence
            // numbers the expected packets are checked against.
            SendCapture capture(CaptureLink::bare);
            dispatch(c.datagram);
            EXPECT_EQ(capture.finish(), want);
            expect_packets(capture.packets(), c.sent, capture.first_sequence());
        }
    }
};

TEST_F(YiCommands, OwnVariants)
{
    // A param the handler does not know, such as toggle or daylight, or a missing param, gives the
    // echo and nothing more; 1900 K logs both lines but, unlike 5600 K, sends no packet.
    run({
        // One lock press; one press and one release to unlock.
        {R"(!{"cmd":"orientation","param":"lock"})", {JSON, "Gimbal orientation lock"},
         {button("00000000 02910000 0093")}},
        {R"(!{"cmd":"orientation","param":"unlock"})", {JSON, "Gimbal orientation unlock"},
         {button("00000000 0A000000 0000"), button("00000000 00000000 0000")}},
        {R"(!{"cmd":"orientation","param":"toggle"})", {JSON}, {}},
        {R"(!{"cmd":"shutter","param":"30s"})", {JSON, "Camera set shutter 30s"}, {cam(0x28, "01 1E00 00")}},
        {R"(!{"cmd":"shutter","param":"3.2s"})", {JSON, "Camera set shutter 3.2s"}, {cam(0x28, "01 0300 02")}},
        {R"(!{"cmd":"shutter","param":"1.25"})", {JSON, "Camera set shutter 1.25"}, {cam(0x28, "01 0180 19")}},
        {R"(!{"cmd":"shutter","param":"12.5"})", {JSON, "Camera set shutter 12.5"}, {cam(0x28, "01 0C80 05")}},
        {R"(!{"cmd":"shutter","param":"500"})", {JSON, "Camera set shutter 500"}, {cam(0x28, "01 F481 00")}},
        {R"(!{"cmd":"shutter","param":"8000"})", {JSON, "Camera set shutter 8000"}, {cam(0x28, "01 409F 00")}},
        // The other clients' texts are not the Yi's: value 0.
        {R"(!{"cmd":"shutter","param":"1/500"})", {JSON, "Camera set shutter 1/500"}, {cam(0x28, "01 0000 00")}},
        {R"(!{"cmd":"shutter","param":"8\""})", {JSON, "Camera set shutter 8\""}, {cam(0x28, "01 0000 00")}},
        {R"(!{"cmd":"shutter"})", {JSON}, {}},
        {R"(!{"cmd":"wb","param":"auto"})", {JSON, "Camera set WB auto"}, {cam(0x2C, "00 44")}},
        // 5600 K: (5600 - 2000) / 100 + 20 = 56 = 0x38.
        {R"(!{"cmd":"wb","param":"custom","value":"5600"})",
         {JSON, "Camera set WB custom", "Camera set WB temperature 5600"}, {cam(0x2C, "06 38")}},
        {R"(!{"cmd":"wb","param":"custom","value":"1900"})",
         {JSON, "Camera set WB custom", "Camera set WB temperature 1900"}, {}},
        {R"(!{"cmd":"wb","param":"daylight"})", {JSON, "Camera set WB daylight"}, {}},
    });
    // The Yi reports no settings: a custom temperature is kept nowhere.
    EXPECT_EQ(osmo::get_camera_telemetry()->wb_custom_temp, 0.0f);
}

TEST_F(YiCommands, BorrowedRows)
{
    // The last two cases: broken JSON still logs the echo, while a datagram whose first byte is
    // not '!' logs nothing and sends nothing.
    run({
        {R"(!{"cmd":"record","param":"start"})", {JSON, "Record start"}, {cam(0x02, "01")}},
        {R"(!{"cmd":"shot"})", {JSON, "Camera shot"}, {cam(0x01, "01")}},
        // Only the asked position: no toggle first.
        {R"(!{"cmd":"position","param":"normal"})", {JSON, "Gimbal set center position"},
         {button("00000000 01910000 0090")}},
        {R"(!{"cmd":"position","param":"selfie"})", {JSON, "Gimbal set selfie position"},
         {button("00000000 10910000 0081")}},
        {R"(!{"cmd":"position","param":"abs","value":"1","value2":"2","value3":"3"})", {JSON}, {}},
        {R"(!{"cmd":"pitch","param":"lock"})", {JSON, "Gimbal pitch lock"}, {gim(0x35, "FFFFFFFF 01 FFFFFF")}},
        {R"(!{"cmd":"aperture","param":"2.8"})", {JSON, "Camera set aperture 2.80"}, {cam(0x26, "1801")}},
        {R"(!{"cmd":"iso","param":"400"})", {JSON, "Camera set iso 400"}, {cam(0x2A, "05")}},
        {R"(!{"cmd":"ev","param":"-1.3"})", {JSON, "Camera set EV -1.3"}, {cam(0x2E, "0C")}},
        {R"(!{"cmd":"video_resolution","param":"1920x1080@120"})",
         {JSON, "Camera set video resolution 1920x1080@120"},
         {cam(0x18, "0A 07000000"), cam(0xAF, "0A 07")}},
        {R"(!{"cmd":"video_resolution","param":"3840x2160@60"})", {JSON}, {}},
        {R"(!{"cmd":"wifi","param":"mode","value":"5.8"})", {JSON, "Set Osmo Wi-Fi mode to 5.8"},
         {{0x02, 0x07, 0x40, 0x07, 0x10, "01"}, {0x02, 0x07, 0x40, 0x07, 0x15, ""}}},
        {R"(!{"cmd":"power","param":"restart"})", {JSON}, {{0x02, 0x09, 0x40, 0x09, 0x51, "03"}}},
        // Rows of the Osmo clients the Yi does not have.
        {R"(!{"cmd":"format","param":"sd"})", {JSON}, {}},
        {R"(!{"cmd":"dzoom","param":"set","value":"150"})", {JSON}, {}},
        {R"(!{"cmd":"set","name":"movement","value":"abs"})", {JSON}, {}},
        // Text that does not parse: the log line only.
        {R"(!{"cmd":"shot")", {JSON}, {}},
        {"x{\"cmd\":\"shot\"}", {}, {}},
    });
}

// Builds a control record: byte 5, the sub-type, then pan, tilt and roll as little-endian int16;
// record(1, -3277, 0, 0) gives 05 01 33 F3 00 00 00 00.
std::string record(uint8_t sub, int16_t pan, int16_t tilt, int16_t roll)
{
    std::string r = {5, (char)sub};
    for (int16_t v : {pan, tilt, roll}) {
        r += (char)(v & 0xFF);
        // The cast before the shift keeps a negative value's high byte exact: -32768 becomes
        // 0x8000, so 0x80 is stored.
        r += (char)((uint16_t)v >> 8);
    }
    return r;
}

// No speed thread runs here, yet a zero record still sends one stop packet and logs one line
// straight away.
TEST_F(YiCommands, ZeroRecordSendsOneStopPacketAtOnce)
{
    SendCapture capture(CaptureLink::bare);
    dispatch(record(1, 0, 0, 0));
    EXPECT_EQ(capture.finish(), (std::vector<std::string>{"pan 0.0 tilt 0.0 dutch 0.0"}));
    expect_packets(capture.packets(), {gim(0x0C, "0000 0000 0000 90")}, capture.first_sequence());
}

// Waits until the capture holds at least n packets (or a generous time passed).
void wait_packets(const SendCapture &capture, size_t n)
{
    // At most 500 waits of 10 ms, about five seconds; it returns either way and the callers assert
    // the count afterwards.
    for (int i = 0; i < 500 && capture.packets().size() < n; i++)
        sleep_ms(10);
}

TEST_F(YiCommands, GimbalThreadStreamsUntilAZeroRecord)
{
    gimbal_speed_thread_start();
    SendCapture capture(CaptureLink::bare);
    // Any sub-type moves the gimbal: the daemon keeps sub-type 0 for itself
    // and forwards the others unchanged.
    dispatch(record(2, 32767, -32768, 16384));
    // At least three streamed packets before the stop, so the moving payload is seen repeatedly.
    wait_packets(capture, 3);
    dispatch(record(1, 0, 0, 0));
    // Counted right after the zero record; the 100 ms sleep then gives a late packet time to
    // appear, which the size check below would catch.
    size_t stopped = capture.packets().size();
    sleep_ms(100);
    std::vector<std::string> lines = capture.finish();
    gimbal_speed_thread_stop();

    const auto &packets = capture.packets();
    ASSERT_GE(stopped, 3u);
    EXPECT_EQ(packets.size(), stopped) << "a packet after the stop";
    // The full int16 range maps to ±1000: 32767 gives 1000, -32768 gives -1000, 16384 gives 500;
    // the packet puts roll before tilt, unlike the record.
    std::vector<ExpectedPacket> want(stopped - 1, gim(0x0C, "E803 F401 18FC 90"));  // pan 1000, roll 500, tilt -1000
    want.push_back(gim(0x0C, "0000 0000 0000 90"));
    expect_packets(packets, want, capture.first_sequence());
    // One log line per packet; the line prints the speeds divided by 1000 with one decimal.
    ASSERT_EQ(lines.size(), stopped);
    EXPECT_EQ(lines.front(), "pan 1.0 tilt -1.0 dutch 0.5");
    EXPECT_EQ(lines.back(), "pan 0.0 tilt 0.0 dutch 0.0");
}

TEST_F(YiCommands, ShortRecordReadsZerosAndGimbalThreadRestarts)
{
    gimbal_speed_thread_start();
    // The second start must not launch a second streamer.
    gimbal_speed_thread_start();  // once only
    SendCapture capture(CaptureLink::bare);
    // Only pan (0x7FFF) is present; tilt and roll must read as zero, giving E803 0000 0000 in the
    // first packet.
    dispatch(std::string("\x05\x01\xFF\x7F", 4));  // pan only, tilt and roll missing
    wait_packets(capture, 2);
    gimbal_speed_thread_stop();
    // After the thread is stopped a zero record still sends its stop packet at once, which is why
    // at least three packets are required.
    dispatch(record(1, 0, 0, 0));
    capture.finish();
    ASSERT_GE(capture.packets().size(), 3u);
    EXPECT_EQ(packet_to_hex(capture.packets().front().data() + 11, 7), "E8030000000090");

    // Stopped, then started again: it streams again.
    SendCapture again(CaptureLink::bare);
    gimbal_speed_thread_start();
    // -3277 × 1000 / 32767 is about -100, sent as 9CFF.
    dispatch(record(1, -3277, 0, 0));
    wait_packets(again, 2);
    dispatch(record(1, 0, 0, 0));
    gimbal_speed_thread_stop();
    again.finish();
    ASSERT_GE(again.packets().size(), 2u);
    EXPECT_EQ(packet_to_hex(again.packets().front().data() + 11, 7), "9CFF0000000090");  // -100
}

} // namespace
