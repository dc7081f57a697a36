// The USB clients' decoders and records: Phantom fixtures to the record,
// the 28-byte StatusRecord and the TelemetryText; what the USB Pocket 2
// decodes differently; the status thread's plan.
#include "usb_capture.h"

#include "camera_telemetry.h"
#include "client_link.h"
#include "dji_packet.h"
#include "dji_records.h"
#include "udp_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Passes the whole buffer to the scanner in one call, so several concatenated packets are split
// apart by scan_dji_stream itself. The first argument is null in every call in these tests.
void feed(const Bytes &p)
{
    scan_dji_stream(nullptr, p.data(), p.size());
}

// Writes v low byte first into two consecutive offsets of the sparse offset-to-byte map that
// dji_packet takes. A later write to the same offset replaces the earlier one.
void put16(std::map<size_t, uint8_t> &m, size_t off, uint16_t v)
{
    m[off] = (uint8_t)v;
    m[off + 1] = (uint8_t)(v >> 8);
}

// Same as put16 for four bytes, lowest byte first; for example, 15000 (0x3A98) lands as 0x98,
// 0x3A, 0, 0.
void put32(std::map<size_t, uint8_t> &m, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        m[off + i] = (uint8_t)(v >> (8 * i));
}

void putf(std::map<size_t, uint8_t> &m, size_t off, float f)
{
    // memcpy copies the float's bit pattern into an integer without type punning, so put32 stores
    // its four bytes low byte first.
    uint32_t u;
    memcpy(&u, &f, 4);
    put32(m, off, u);
}

// Builds a 53-byte set-2 packet whose values can be traced in the expectations. 3725 s at offset
// 28 reads back as 01:02:05 and 61 at offset 40 as 00:01:01. model_id at offset 44 picks the model
// name.
Bytes phantom_status(uint8_t model_id)
{
    std::map<size_t, uint8_t> b = {{11, 0x80}, {13, 0x13}, {15, 1}, {42, 0x42}, {44, model_id}};
    put32(b, 20, 15000);
    put32(b, 24, 321);
    put32(b, 28, 3725);
    put16(b, 40, 61);
    return dji_packet(53, 0, 2, 0x80, b);
}

// Builds a 107-byte set-2 packet in which only the EV byte (offset 17) and the frame-rate byte
// (offset 25) vary. The two 16-bit values go to offsets 49 and 54.
Bytes phantom_settings(uint8_t ev, uint8_t fps)
{
    std::map<size_t, uint8_t> b = {{13, 0x32}, {14, 0x80}, {15, 0x00}, {16, 5},  {17, ev},
                                   {21, 1},    {23, 2},    {24, 22},   {25, fps}, {31, 4},
                                   {34, 2},    {35, 56},   {42, 43},   {43, 1},   {51, 0x3C},
                                   {52, 0x80}, {53, 0x00}, {66, 1},    {67, 1}};
    put16(b, 49, 280);
    put16(b, 54, 400);
    return dji_packet(107, 0, 2, 0x81, b);
}

// The mode byte goes to offset 11 and the two floats to offsets 24 and 28. The tests expect
// focus_percent 25 from 0.25.
Bytes phantom_focus(uint8_t mode)
{
    std::map<size_t, uint8_t> b = {{11, mode}, {32, 0x21}, {42, 0x2A}};
    put16(b, 12, 1000);
    put16(b, 14, 250);
    putf(b, 24, 0.25f);
    putf(b, 28, 0.75f);
    return dji_packet(58, 0, 2, 0x0F, b);
}

// The parameters come as pan, tilt, roll, but the bytes are laid out tilt at 11, roll at 13, pan
// at 15. Each int16 is cast to uint16, so negatives go as two's complement: -900 becomes 0xFC7C.
Bytes phantom_attitude(int16_t pan, int16_t tilt, int16_t roll)
{
    std::map<size_t, uint8_t> b;
    put16(b, 11, (uint16_t)tilt);
    put16(b, 13, (uint16_t)roll);
    put16(b, 15, (uint16_t)pan);
    return dji_packet(31, 0, 4, 5, b);
}

TEST(PhantomDecoder, FixturesToTheRecord)
{
    // select_client picks the decoder. The pointer is to the one record that every later feed
    // updates in place.
    select_client(UsbModel::phantom);
    CameraTelemetry *t = get_camera_telemetry();
    feed(concat({phantom_attitude(-900, 300, 45), phantom_status(6), phantom_settings(16, 11),
                 phantom_focus(0xA5)}));
    EXPECT_EQ(t->gimbal_pan, -900);
    EXPECT_EQ(t->gimbal_tilt, 300);
    // The fixture's roll of 45 is expected back as -45, with the sign flipped, while pan and tilt
    // come through unchanged.
    EXPECT_EQ(t->gimbal_roll, -45);
    EXPECT_STREQ(t->camera_model, "Phantom 4");
    EXPECT_STREQ(t->camera_mode, "video");
    EXPECT_STREQ(t->sd, "15.0G");
    EXPECT_STREQ(t->rec_time_text, "00:01:01");
    EXPECT_STREQ(t->rec_time_left_text, "01:02:05");
    EXPECT_STREQ(t->ev, "0");
    EXPECT_EQ(t->ev_value, 0.0f);
    EXPECT_STREQ(t->framerate, "96");
    EXPECT_STREQ(t->resolution, "4096x2160");
    EXPECT_STREQ(t->shutter_set, "1/50");
    EXPECT_STREQ(t->shutter, "1/60");
    EXPECT_STREQ(t->color_mode, "truecolor");
    EXPECT_STREQ(t->wb, "cloudy");
    EXPECT_EQ(t->wb_temp, 5600.0f);
    EXPECT_STREQ(t->aperture, "2.8");
    EXPECT_STREQ(t->iso_set, "400");
    EXPECT_STREQ(t->focus_mode, "AFS");
    EXPECT_EQ(t->focus_percent, 25.0f);

    // Unknown codes and ids.
    feed(concat({phantom_status(7), phantom_settings(12, 8), phantom_focus(0x99)}));
    // Unknown model ids are formatted with their number. Unknown rate and focus codes overwrite
    // the earlier "96" and "AFS" with empty strings rather than keeping them.
    EXPECT_STREQ(t->camera_model, "Unknown device id 7");
    EXPECT_STREQ(t->ev, "-1.3");
    EXPECT_STREQ(t->framerate, "");
    EXPECT_STREQ(t->focus_mode, "");
    feed(phantom_status(255));
    EXPECT_STREQ(t->camera_model, "Unknown device id 255");
}

TEST(PhantomDecoder, BatteryForms)
{
    select_client(UsbModel::phantom);
    CameraTelemetry *t = get_camera_telemetry();
    std::map<size_t, uint8_t> b48 = {{11, 77}};
    put16(b48, 12, 15200);
    std::map<size_t, uint8_t> b44 = {{31, 64}};
    put16(b44, 28, 251);
    // The 48-byte form, with set 0 and id 0, carries the level at offset 11 and the voltage at
    // offsets 12–13.
    feed(dji_packet(48, 0, 0, 0, b48));
    EXPECT_EQ(t->voltage, 15200);
    EXPECT_EQ(t->battery_level, 77);
    // The 44-byte set-0x0D form sets voltage to 0 and brings the level and temperature. Whichever
    // form arrived last decides the voltage.
    feed(dji_packet(44, 0, 0x0D, 0x02, b44));
    EXPECT_EQ(t->voltage, 0);
    EXPECT_EQ(t->battery_level, 64);
    EXPECT_EQ(t->battery_temp, 251);
    feed(dji_packet(48, 0, 0, 0, b48));
    EXPECT_EQ(t->voltage, 15200);
    // A length-44 packet of another set changes nothing.
    feed(dji_packet(44, 0, 0x0C, 0x02, b44));
    EXPECT_EQ(t->voltage, 15200);
}

TEST(PhantomRecords, StatusRecordAndTelemetryText)
{
    select_client(UsbModel::phantom);
    CameraTelemetry *t = get_camera_telemetry();
    std::map<size_t, uint8_t> b44 = {{31, 64}};
    put16(b44, 28, 251);
    feed(concat({phantom_attitude(-900, 300, 45), phantom_status(6), phantom_settings(16, 11),
                 phantom_focus(0x86), dji_packet(44, 0, 0x0D, 0x02, b44)}));
    // Set directly on the record before building, since no fixture carries it.
    t->orientation_lock = 1;
    uint8_t status[STATUS_RECORD_SIZE];
    // Filling with 0xEE shows any byte the builder leaves unwritten; the expected record keeps
    // 0xEE at index 21.
    memset(status, 0xEE, sizeof status);
    ASSERT_EQ(build_status_record(*t, RecordForm::phantom, status), 28u);
    const uint8_t want[28] = {0x06, 0x00, 0x01, 0x7C, 0xFC, 0x2C, 0x01, 0xD3, 0xFF, 0x80,
                              0x13, 0x42, 0x01, 0x86, 0x00, 0xE8, 0x03, 0xFA, 0x00, 0xFA,
                              0x00, 0xEE, 0x02, 0x21, 0x2A, 0x00, 0x00, 0x00};
    // Comparing hex strings prints both records readably on a mismatch.
    EXPECT_EQ(packet_to_hex(status, 28), packet_to_hex(want, 28));

    char text[TELEMETRY_TEXT_SIZE];
    size_t len = build_telemetry_text(*t, RecordForm::phantom, text);
    // The text has a one-byte prefix and a comma after every field, including the last.
    // battery_temp 251 prints as 25.1, and voltage is 0 because the 44-byte packet was fed last.
    EXPECT_EQ(std::string(text, len),
              "\x07" "camera_detected=1,camera_model=Phantom 4,camera_mode=video,sd=15.0G,shots_left=321,"
              "rec_time_left=01:02:05,rec_time=00:01:01,voltage=0,battery_level=64,battery_temp=25.1,"
              "shot_mode=JPG+RAW,resolution=4096x2160,framerate=96,format=4096x2160@96,ae=1,aperture=2.8,"
              "shutter=1/60,shutter_set=1/50,iso=400,iso_set=400,ev=0,image_mode=manual,"
              "color_mode=truecolor,wb=cloudy,wb_temp=5600,ratio=16:9,sensor=0,video_std=NTSC,"
              "antiflicker=50 Hz,histogram=0,pl_state=,pl_id=0,pl_dur=,pl_time=,");
}

TEST(UsbPocket2Decoder, DiffersFromTheWifiTwin)
{
    select_client(UsbModel::pocket2);
    CameraTelemetry *t = get_camera_telemetry();
    // Attitude (58 bytes, set 4): unlocked only when byte 17 is 2.
    feed(dji_packet(58, 0, 4, 5, {{17, 2}}));
    EXPECT_EQ(t->gimbal_free, 1);
    // Any other value in byte 17, here 1, clears gimbal_free again.
    feed(dji_packet(58, 0, 4, 5, {{17, 0x01}}));
    EXPECT_EQ(t->gimbal_free, 0);
    // Frame rates up to 240 and 200; 100 is not the Pocket 2's.
    const std::pair<uint8_t, const char *> rates[] = {{8, "240"}, {19, "200"}, {10, ""}, {7, "120"}};
    for (auto [code, text] : rates) {
        // Only offset 25 is set; every other settings byte is zero.
        feed(dji_packet(107, 0, 2, 0x81, {{25, code}}));
        EXPECT_STREQ(t->framerate, text) << (int)code;
    }
    // Playback without the hex dump.
    UsbCapture capture;
    // finish() returning empty shows that decoding this playback packet added nothing to the
    // capture, while playback_state still updates.
    feed(dji_packet(54, 0, 2, 0x90, {{11, 2}}));
    EXPECT_TRUE(capture.finish().empty());
    EXPECT_STREQ(t->playback_state, "playing");
}

// The status thread's plan: nothing but the peer-lost test while the link is
// down; text, records and the recording word on the first tick once it is up.
TEST(UsbStatus, SendsOnlyWhileTheLinkIsUp)
{
    select_client(UsbModel::phantom);
    // The receiver binds loopback port 0 so the kernel chooses a free port. getsockname reads the
    // port back, and daemon_target_set points the link at it.
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, (sockaddr *)&a, sizeof a), 0);
    socklen_t al = sizeof a;
    getsockname(rx, (sockaddr *)&a, &al);
    // With a 300 ms receive timeout, received() drains datagrams until none arrives for 300 ms and
    // returns only their sizes.
    timeval tv{0, 300 * 1000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Static storage keeps the buffer handed to the UDP link valid beyond this function's frame.
    static uint8_t buf[100];
    udp_link_set_buffer(buf, sizeof buf);
    ASSERT_EQ(udp_link_open(0, 1000, 1), 0);
    daemon_target_set(udp_link_endpoint(), "127.0.0.1", ntohs(a.sin_port));

    auto received = [&]() {
        std::vector<size_t> sizes;
        uint8_t d[2000];
        ssize_t n;
        while ((n = recv(rx, d, sizeof d, 0)) > 0)
            sizes.push_back((size_t)n);
        return sizes;
    };
    usb_link_set_up(false);
    for (uint32_t n = 0; n < 10; n++)
        usb_status_tick(n);
    EXPECT_TRUE(received().empty());

    usb_link_set_up(true);
    // Stamping the histogram with the current time makes it fresh for the first tick.
    get_camera_telemetry()->histogram_time = telemetry_clock_ms();
    usb_status_tick(0);
    std::vector<size_t> got = received();
    ASSERT_EQ(got.size(), 3u);  // text, 28-byte status, histogram; no tracking record
    EXPECT_EQ(got[1], 28u);
    EXPECT_EQ(got[2], HISTOGRAM_RECORD_SIZE);
    usb_status_tick(1);
    EXPECT_TRUE(received().empty());

    // A histogram 2.5 s old still goes out; one older than 3 s is dropped on
    // the next tick, and the text reports it gone.
    get_camera_telemetry()->histogram_time = telemetry_clock_ms() - 2500;
    // Tick 2 sends only the status record and the histogram, without text.
    usb_status_tick(2);
    EXPECT_EQ(received(), (std::vector<size_t>{28u, HISTOGRAM_RECORD_SIZE}));
    // At 3001 ms old the histogram is past the 3 s limit. Tick 10 clears histogram_time to 0 and
    // sends text and status but no histogram.
    get_camera_telemetry()->histogram_time = telemetry_clock_ms() - 3001;
    usb_status_tick(10);
    EXPECT_EQ(get_camera_telemetry()->histogram_time, 0u);
    char text[2000];
    // The first datagram is read directly because received() keeps only sizes and its contents are
    // needed.
    ssize_t n = recv(rx, text, sizeof text, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(text, (size_t)n).find(",histogram=0,"), std::string::npos);
    EXPECT_EQ(received(), std::vector<size_t>{28u});
    usb_link_set_up(false);
    close(rx);
}

} // namespace
