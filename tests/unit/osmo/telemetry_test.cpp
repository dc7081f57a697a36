// The Osmo telemetry decoder, its records and the status sender, from
// packets built with the codec.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "camera_telemetry.h"
#include "dji_packet.h"
#include "lock_probe.h"
#include "osmo_cmd.h"
#include "osmo_records.h"
#include "osmo_telemetry.h"
#include "sent_packets.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Patch = std::initializer_list<std::pair<size_t, uint8_t>>;

// A good packet of `len` bytes from the camera with type/set/id and the
// given bytes set.
Bytes packet(size_t len, uint8_t set, uint8_t id, Patch bytes = {})
{
    // The buffer starts zeroed, so every byte the caller does not patch reads 0; the header is
    // written before the patches, and the seal comes after them.
    Bytes p(len, 0);
    dji_packet_set_header(p.data(), len);
    p[DJI_OFF_SENDER] = 0x01;
    p[DJI_OFF_RECEIVER] = 0x02;
    p[DJI_OFF_TYPE] = 0x00;
    p[DJI_OFF_SET] = set;
    p[DJI_OFF_ID] = id;
    for (const auto &b : bytes)
        p[b.first] = b.second;
    // Sealing runs after patching so the checksums cover the patched bytes; a byte changed after
    // this call fails the check, as the "CRC16 wrong" case below shows.
    dji_packet_seal(p.data(), len, 0x1234);
    return p;
}

void decode(const Bytes &p)
{
    // The first argument is null; what the decoder reads lands in the shared record that the
    // fixture reaches through `t`.
    osmo::decode_camera_packet(nullptr, p.data(), p.size());
}

// Multi-byte fields are little-endian. Bytes 20..23 hold 0x0000FA00 = 64000, which the text shows
// as sd=64.0G. Bytes 28..29 hold 0x0E8D = 3725 s, shown as rec_time_left=01:02:05. Byte 40 = 61
// gives rec_time=00:01:01. Byte 44 = 1 gives the model and byte 15 = 1 gives video, as the
// expected text shows.
const Bytes status_packet = packet(49, 0x02, 0x80,
                                   {{11, 0x80}, {13, 0x08}, {15, 1},
                                    {20, 0x00}, {21, 0xFA}, {22, 0x00}, {23, 0x00},  // 64000
                                    {24, 120}, {28, 0x8D}, {29, 0x0E},               // 3725 s
                                    {40, 61}, {42, 0x01}, {44, 1}});
const Bytes battery_packet = packet(52, 0x0D, 0x02, {{11, 80}, {12, 0xE8}, {13, 0x1C}, {25, 0x0C}, {26, 0xFE}});
// Bytes 14..15 hold 0x0800 = 2048, which the text shows as ssd=2.0G.
const Bytes ssd_packet = packet(22, 0x02, 0xA2, {{14, 0x00}, {15, 0x08}});  // 2048
// Bytes 11..12 hold 0xFF9C = -100 (tilt), byte 13 = 5 (roll) and bytes 15..16 hold 0x0384 = 900
// (pan); these are the attitude values in the status record expected below.
const Bytes attitude_packet = packet(25, 0x04, 0x05, {{11, 0x9C}, {12, 0xFF}, {13, 5}, {15, 0x84}, {16, 0x03}});
Bytes settings_packet(size_t len)
{
    // Only a length past 100, such as 104, carries byte 100 (0x42) into settings_100. Bytes 54..55
    // hold 0x0190 = 400, the ISO. Byte 52's 0x80 bit selects the "1/" shutter form, so 0x0320 =
    // 800 gives 1/800. Bytes 13..15 give 2 and 5 tenths, which is shutter_set 2.5".
    return packet(len, 0x02, 0x81,
                  {{13, 0x02}, {14, 0x00}, {15, 0x05},  // set shutter 2.5"
                   {16, 5}, {17, 12}, {21, 1}, {23, 1}, {24, 10}, {25, 3}, {31, 4}, {34, 0}, {35, 55},
                   {42, 23}, {43, 1}, {49, 0x18}, {50, 0x01},  // f/2.8
                   {51, 0x20}, {52, 0x83}, {53, 0x00},          // 1/800
                   {54, 0x90}, {55, 0x01}, {66, 1}, {67, 1}, {69, 5}, {100, 0x42}});
}
Bytes focus_packet()
{
    // Bytes 12..13 hold 0x03E8 = 1000 (the range) and byte 14 = 0xFA = 250 (the position); they
    // appear as E803FA00 in the status record.
    Bytes p = packet(53, 0x02, 0x7F, {{11, 0x00}, {12, 0xE8}, {13, 0x03}, {14, 0xFA}, {32, 0x11}, {42, 0x03}});
    float x = 0.5f, y = 0.25f;
    // The floats 0.5 and 0.25 are copied in native byte order and come out as AF point 500, 250
    // (F401FA00) in the status record.
    memcpy(&p[24], &x, 4);
    memcpy(&p[28], &y, 4);
    // Resealed because packet() sealed before these copies; without it the decoder would reject
    // the packet on its checksum.
    dji_packet_seal(p.data(), p.size(), 0x1234);
    return p;
}

class OsmoTelemetry : public testing::Test {
protected:
    void SetUp() override
    {
        // The deliverable, the record and the focus limits are process-wide, so each test starts
        // from the wifi form, a reset record and zero limits, with commands routed to
        // record_bare_packet.
        osmo::select_deliverable(osmo::Deliverable::wifi);
        osmo::camera_telemetry_reset();
        osmo::set_focus_limits(0, 0);
        osmo::command_link_init(record_bare_packet);
    }
    // Tests switch to usb, and the choice would outlast the test without this.
    void TearDown() override { osmo::select_deliverable(osmo::Deliverable::wifi); }
    // The record is bound once per test; every decode and reset in the test acts on it.
    osmo::CameraTelemetry &t = *osmo::get_camera_telemetry();
};

TEST_F(OsmoTelemetry, RecordsFromAFullSetOfPackets)
{
    // The gimbal-fault packet in the list (set 0x04, id 0x27, byte 12 = 0x84) sends a restart. The
    // status packet's byte 42 = 0x01 keeps its card-busy bit from sending a stop, as
    // CameraReactions shows.
    SendCapture capture(CaptureLink::bare);
    for (const Bytes &p : {status_packet, battery_packet, ssd_packet, attitude_packet, settings_packet(104),
                           focus_packet(), packet(18, 0x04, 0x27, {{12, 0x84}}),
                           packet(15, 0x09, 0x52, {{8, 0x00}, {11, 1}})})
        decode(p);
    capture.finish();

    // The text begins with the 0x07 type byte; ticks() uses that same byte to tell text records
    // from the others.
    char text[osmo::TELEMETRY_TEXT_SIZE];
    size_t n = osmo::build_telemetry_text(t, text);
    EXPECT_EQ(std::string(text, n),
              "\x07"
              "camera_detected=1,camera_model=DJI Osmo Pro (X5),camera_mode=video,sd=64.0G,ssd=2.0G,"
              "shots_left=120,rec_time_left=01:02:05,rec_time=00:01:01,voltage=7400,current=-500,"
              "battery_level=80,shot_mode=JPG,resolution=1920x1080,framerate=30,format=1920x1080@30,"
              "ae=1,aperture=2.8,shutter=1/800,shutter_set=2.5\",iso=400,iso_set=400,ev=-1.3,"
              "image_mode=manual,color_mode=d-log,wb=auto,wb_temp=5500,ratio=16:9,video_std=NTSC,"
              "antiflicker=50 Hz,");

    uint8_t status[osmo::STATUS_RECORD_SIZE];
    // The 37 bytes are the 06 00 header and then the fields in the order given below, each
    // multi-byte field little-endian.
    ASSERT_EQ(osmo::build_status_record(t, status), 37u);
    EXPECT_EQ(packet_to_hex(status, sizeof status),
              "0600"
              "01" "8403" "9CFF" "0500"  // lock, pan 900, tilt -100, roll 5
              "800108"                   // status A, B, C
              "010000"                   // focus data, MF, not infinity
              "E803FA00" "F401FA00"      // range 1000, position 250, AF point 500, 250
              "1103" "05" "01" "01" "42" // F1, assist flags, E, gimbal error, standby, byte 100
              "C0FE4001" "84FF1E00");    // limits 2, 1, 4, 3

    // The wired deliverable adds its focus limits at the end of the text.
    osmo::select_deliverable(osmo::Deliverable::usb);
    // The limits are set after the switch; only the usb form appends mf_min and mf_max after
    // antiflicker.
    osmo::set_focus_limits(20, 80);
    n = osmo::build_telemetry_text(t, text);
    std::string usb_text(text, n);
    const std::string tail = "antiflicker=50 Hz,mf_min=20,mf_max=80,";
    ASSERT_GE(usb_text.size(), tail.size());
    EXPECT_EQ(usb_text.substr(usb_text.size() - tail.size()), tail);
    // Every field, including the last, keeps its trailing comma.
    EXPECT_EQ(text[n - 1], ',');
}

TEST_F(OsmoTelemetry, PacketKindsAndTheirTests)
{
    // An attitude packet of another command set changes nothing.
    decode(packet(25, 0x05, 0x05, {{11, 9}}));
    EXPECT_EQ(t.gimbal_tilt, 0);
    EXPECT_EQ(t.gimbal_limit1, 0);
    decode(attitude_packet);
    EXPECT_EQ(t.gimbal_limit1, 320);
    EXPECT_EQ(t.orientation_lock, 1);
    // Byte 17 decides the lock: at 0, as in attitude_packet, the lock is 1, and at 2 it is 0.
    decode(packet(25, 0x04, 0x05, {{17, 2}}));
    EXPECT_EQ(t.orientation_lock, 0);

    // Any 52-byte packet is read as the battery.
    decode(packet(52, 0x02, 0x99, {{11, 0xFF}, {12, 0x10}}));
    EXPECT_EQ(t.battery_level, -1);
    EXPECT_EQ(t.voltage, 0x10);

    // Model and mode texts.
    decode(packet(50, 0x02, 0x80, {{44, 3}, {15, 2}}));
    EXPECT_STREQ(t.camera_model, "Unknown camera");
    EXPECT_STREQ(t.camera_mode, "photo");
    EXPECT_STREQ(t.sd, "");
    decode(packet(50, 0x02, 0x80, {{44, 11}}));
    EXPECT_STREQ(t.camera_model, "DJI Osmo+ (Z3)");

    // Standby needs its command bytes.
    decode(packet(15, 0x09, 0x53, {{11, 1}}));
    EXPECT_EQ(t.standby, 0);

    // Wrong checksums and unknown lengths change nothing.
    Bytes bad = battery_packet;
    // The byte is changed after sealing, so the CRC16 no longer matches and the decoder logs it.
    bad[11] = 7;
    testing::internal::CaptureStderr();
    decode(bad);
    Bytes bad8 = battery_packet;
    // The log expects this packet to fail the CRC8 check even after resealing.
    bad8[3] ^= 1;
    dji_packet_seal(bad8.data(), bad8.size(), 0x1234);
    decode(bad8);
    // A 60-byte packet and a 9-byte fragment log nothing; only the two CRC lines are expected.
    decode(packet(60, 0x02, 0x80, {{11, 3}}));
    Bytes short_len = battery_packet;
    decode(Bytes(short_len.begin(), short_len.begin() + 9));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CRC16 wrong\nCRC8 wrong\n");
    // The value is still the -1 from the 52-byte packet above, so none of these four packets
    // touched the record.
    EXPECT_EQ(t.battery_level, -1);
}

TEST_F(OsmoTelemetry, SettingsTexts)
{
    // Each row holds the bytes to patch, an accessor for the field under test, and the expected
    // text for each deliverable.
    struct Row {
        std::vector<std::pair<size_t, uint8_t>> bytes;
        char *(*field)(osmo::CameraTelemetry &);
        const char *wifi;
        const char *usb;
    };
    auto ev = [](osmo::CameraTelemetry &r) { return r.ev; };
    auto res = [](osmo::CameraTelemetry &r) { return r.resolution; };
    auto color = [](osmo::CameraTelemetry &r) { return r.color_mode; };
    auto aperture = [](osmo::CameraTelemetry &r) { return r.aperture; };
    auto shutter = [](osmo::CameraTelemetry &r) { return r.shutter; };
    auto iso = [](osmo::CameraTelemetry &r) { return r.iso_set; };
    auto wb = [](osmo::CameraTelemetry &r) { return r.wb; };
    auto flicker = [](osmo::CameraTelemetry &r) { return r.antiflicker; };
    auto mode = [](osmo::CameraTelemetry &r) { return r.image_mode; };
    auto shot = [](osmo::CameraTelemetry &r) { return r.shot_mode; };
    // Only resolution (2704X1520) and color mode (d-clike) differ on usb. Codes out of range give
    // a fallback: ev 26 gives "0", and resolution 31 and shot mode 5 give "". The ev scale runs
    // from 16 for 0, through 12 for -1.3, to 25 for +3.0.
    const std::vector<Row> rows = {
        {{{17, 16}}, ev, "0", "0"},
        {{{17, 12}}, ev, "-1.3", "-1.3"},
        {{{17, 25}}, ev, "+3.0", "+3.0"},
        {{{17, 26}}, ev, "0", "0"},
        {{{24, 24}}, res, "2704x1520", "2704X1520"},
        {{{24, 31}}, res, "", ""},
        {{{42, 52}}, color, "none", "d-clike"},
        {{{42, 23}}, color, "d-log", "d-log"},
        {{{49, 0x18}, {50, 0x01}}, aperture, "2.8", "2.8"},
        {{{49, 0x90}, {50, 0x01}}, aperture, "4", "4"},
        {{{49, 0xAA}, {50, 0x00}}, aperture, "1.7", "1.7"},
        {{{51, 0x20}, {52, 0x83}}, shutter, "1/800", "1/800"},
        {{{51, 0x0A}, {52, 0x80}, {53, 5}}, shutter, "1/10.5", "1/10.5"},
        {{{51, 8}}, shutter, "8\"", "8\""},
        {{{16, 9}}, iso, "6400", "6400"},
        {{{16, 2}}, iso, "auto", "auto"},
        {{{34, 3}}, wb, "custom", "custom"},
        {{{34, 5}}, wb, "neon", "neon"},
        {{{43, 2}}, flicker, "60 Hz", "60 Hz"},
        {{{43, 0}}, flicker, "auto", "auto"},
        {{{31, 3}}, mode, "aperture", "aperture"},
        {{{31, 1}}, mode, "auto", "auto"},
        {{{23, 2}}, shot, "JPG+RAW", "JPG+RAW"},
        {{{23, 5}}, shot, "", ""},
    };
    for (osmo::Deliverable d : {osmo::Deliverable::wifi, osmo::Deliverable::usb}) {
        osmo::select_deliverable(d);
        for (const Row &r : rows) {
            // Built with no sender, type, set or id and sealed with 1 rather than 0x1234; the test
            // expects it to be read as settings from its 85-byte length alone.
            Bytes p(85, 0);
            dji_packet_set_header(p.data(), 85);
            for (const auto &b : r.bytes)
                p[b.first] = b.second;
            dji_packet_seal(p.data(), 85, 1);
            // Reset for each row, so a field left by an earlier row cannot make a row pass whose
            // patch was ignored.
            osmo::camera_telemetry_reset();
            decode(p);
            // The trace names the first patched byte and its value, which identifies the row.
            SCOPED_TRACE(std::to_string(r.bytes.front().first) + "=" + std::to_string(r.bytes.front().second));
            EXPECT_STREQ(r.field(t), d == osmo::Deliverable::wifi ? r.wifi : r.usb);
        }
    }
    // An unknown shutter form keeps the text; an 85-byte packet leaves byte 100.
    osmo::camera_telemetry_reset();
    decode(settings_packet(104));
    EXPECT_EQ(t.settings_100, 0x42);
    // Byte 52 = 0x40 is a shutter form with no text, so the 1/800 from the 104-byte packet stays.
    // The 85-byte length ends before byte 100, so settings_100 keeps 0x42.
    decode(packet(85, 0x02, 0x81, {{51, 1}, {52, 0x40}}));
    EXPECT_STREQ(t.shutter, "1/800");
    EXPECT_EQ(t.settings_100, 0x42);
}

TEST_F(OsmoTelemetry, CameraReactions)
{
    // A gimbal fault restarts the camera once, not on every packet that
    // repeats it; after a clear state the next fault restarts again.
    const Bytes fault = packet(18, 0x04, 0x27, {{12, 0x84}});
    const Bytes odd = packet(18, 0x04, 0x27, {{12, 0x03}});
    const Bytes clear = packet(18, 0x04, 0x27, {{12, 0x80}});
    const ExpectedPacket restart = {0x02, 0x09, 0x40, 0x09, 0x51, "03"};
    SendCapture capture(CaptureLink::bare);
    decode(fault);
    decode(odd);
    // Each of the four state packets logs "gimbal error", including the 0x80 clear one, but the
    // clear state re-arms the restart.
    decode(clear);
    // After the clear state, 0x03 counts as a fault and sends the second restart; the first 0x03
    // sent nothing because the fault was already handled.
    decode(odd);
    decode(packet(18, 0x04, 0x27, {{8, 1}, {12, 0x80}}));  // byte 8 not 0: no state
    // finish() returns the captured log lines.
    EXPECT_EQ(capture.finish(),
              (std::vector<std::string>{"gimbal error", "gimbal error", "gimbal error", "gimbal error"}));
    expect_packets(capture.packets(), {restart, restart}, capture.first_sequence());
    EXPECT_EQ(t.gimbal_error, 1);

    // Card busy (C bit 3) without B bit 0 or A bit 5: stop shooting.
    const ExpectedPacket stop_gimbal = {0x09, 0x04, 0x40, 0x01, 0x01, "00000000 00910000 0091"};
    const ExpectedPacket stop_camera = {0x09, 0x01, 0x40, 0x01, 0x01, "00000000 00910000 0091"};
    SendCapture stop(CaptureLink::bare);
    // Status A is byte 11, B is byte 42 and C is byte 13. Only this first packet, with C = 0x08
    // alone, sends the stop pair and logs once.
    decode(packet(49, 0x02, 0x80, {{13, 0x08}}));
    decode(packet(49, 0x02, 0x80, {{13, 0x08}, {42, 0x01}}));
    decode(packet(49, 0x02, 0x80, {{13, 0x08}, {11, 0x20}}));
    EXPECT_EQ(stop.finish(), std::vector<std::string>{"Camera shoting stop"});
    expect_packets(stop.packets(), {stop_gimbal, stop_camera}, stop.first_sequence());
}

// The restart and the stop-shooting commands go out once the decoder has let
// go of the record's lock: a send may block on the camera link.
TEST_F(OsmoTelemetry, CameraReactionsSentWithoutTheRecordLock)
{
    // Static so that the captureless lambda below can reach it.
    static std::vector<bool> lock_free_at_send;
    lock_free_at_send.clear();
    // This replaces the SetUp link; each send records whether the record's lock is free of any
    // other holder at that moment.
    osmo::command_link_init([](const uint8_t *, size_t length) {
        lock_free_at_send.push_back(lock_free_elsewhere(osmo::camera_telemetry_lock()));
        // Returning the full length counts as a complete send.
        return (int)length;
    });
    // Stderr is captured only to keep the decoder's log lines out of the output.
    testing::internal::CaptureStderr();
    decode(packet(18, 0x04, 0x27, {{12, 0x84}}));
    decode(packet(49, 0x02, 0x80, {{13, 0x08}}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(lock_free_at_send, std::vector<bool>(3, true));  // restart, stop to gimbal and camera
}

TEST_F(OsmoTelemetry, ScannerKeepsPartialPackets)
{
    // A 0x55 start byte followed by bytes that form no packet; the scanner has to pass over them.
    Bytes stream = {0x55, 0x00, 0x11};  // garbage with a start byte
    stream.insert(stream.end(), battery_packet.begin(), battery_packet.end());
    stream.insert(stream.end(), attitude_packet.begin(), attitude_packet.end());
    // The cut falls 5 bytes before the end of the attitude packet, so the scanner sees that packet
    // incomplete.
    size_t cut = stream.size() - 5;
    size_t used = osmo::scan_dji_stream(nullptr, stream.data(), cut);
    EXPECT_EQ(t.battery_level, 80);
    EXPECT_EQ(t.gimbal_pan, 0);
    // The count covers the 3 skipped bytes and the battery packet, and stops where the incomplete
    // packet starts.
    EXPECT_EQ(used, 3 + battery_packet.size());
    // The caller feeds the unused tail again, now complete; the scanner then consumes all of it
    // and reads the attitude.
    Bytes rest(stream.begin() + used, stream.end());
    EXPECT_EQ(osmo::scan_dji_stream(nullptr, rest.data(), rest.size()), rest.size());
    EXPECT_EQ(t.gimbal_pan, 900);
}

// What the status sender sends, tick by tick.
std::vector<Bytes> sent_records;
int active;
// Keeps a copy of each record and reports the whole length as sent.
int record_send(const void *bytes, size_t length)
{
    sent_records.emplace_back((const uint8_t *)bytes, (const uint8_t *)bytes + length);
    return (int)length;
}

// The kinds sent by ticks from..to: 'T' text, 'S' status, 'H' histogram.
std::string ticks(uint32_t from, uint32_t to)
{
    std::string kinds;
    for (uint32_t n = from; n <= to; n++) {
        sent_records.clear();
        osmo::status_tick(n);
        for (const Bytes &r : sent_records)
            kinds += r[0] == 0x07 ? 'T' : r[1] == 0x00 ? 'S' : 'H';
        kinds += '|';
    }
    return kinds;
}

TEST_F(OsmoTelemetry, StatusSenderRhythm)
{
    osmo::status_link_set({[] { return active; }, record_send, nullptr});
    active = 0;
    // A 77-byte histogram packet (set 0x02, id 0x61); byte 11 = 1 and byte 74 = 64 reappear at
    // offsets 2 and 65 of the histogram record.
    decode(packet(77, 0x02, 0x61, {{11, 1}, {74, 64}}));
    // While the link reports inactive, no tick sends anything, so only the separators appear.
    EXPECT_EQ(ticks(0, 10), std::string(11, '|'));

    active = 1;
    // Tick 10 sends text, status and histogram, tick 12 sends status and histogram, and ticks 9
    // and 11 send nothing.
    EXPECT_EQ(ticks(9, 12), "|TSH||SH|");
    sent_records.clear();
    osmo::status_tick(2);
    ASSERT_EQ(sent_records.size(), 2u);
    EXPECT_EQ(sent_records[0].size(), osmo::STATUS_RECORD_SIZE);
    ASSERT_EQ(sent_records[1].size(), osmo::HISTOGRAM_RECORD_SIZE);
    EXPECT_EQ(sent_records[1][0], 0x06);
    EXPECT_EQ(sent_records[1][1], 0x01);
    EXPECT_EQ(sent_records[1][2], 1);
    EXPECT_EQ(sent_records[1][65], 64);

    // A histogram older than 3 s is no longer sent.
    t.histogram_time = telemetry_clock_ms() - 3001;
    EXPECT_EQ(ticks(20, 21), "TS||");
    // A stale histogram is dropped by clearing histogram_time to 0.
    EXPECT_EQ(t.histogram_time, 0u);
}

} // namespace
