/*
 * Tests the DJI Wi-Fi camera decoder. Each test builds sealed packets with dji_packet, picks a
 * model variant with dji_wifi_select and runs decode_camera_packet, then checks the
 * CameraTelemetry fields, the stderr log, the shared cam-state segment and the hooks. The Decoder
 * fixture zeroes its own record before each test and sets the variant back to the Pocket
 * afterwards, because the selection is process-wide. Other tests cover the duration formatter, the
 * byte layouts of the status and tracking records, and the shared record's lock, which the decoder
 * holds while writing and has let go of by the time the hooks run.
 */
#include "camera_telemetry.h"
#include "camstate.h"
#include "dji_packet.h"
#include "dji_records.h"
#include "dji_wifi_variant.h"
#include "good_packet.h"
#include "lock_probe.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Stores the float's four bytes in host byte order at off to off+3 of a packet's byte map,
// overwriting any earlier values there.
void put_float(std::map<size_t, uint8_t> &m, size_t off, float f)
{
    uint8_t b[4];
    memcpy(b, &f, 4);
    for (int i = 0; i < 4; i++)
        m[off + i] = b[i];
}

class Decoder : public testing::Test {
protected:
    // Each test decodes into this zeroed record, so no field carries over from an earlier test.
    void SetUp() override { memset(&t, 0, sizeof t); }
    // The variant selection is process-wide, so resetting it here keeps later tests that never
    // select one on the Pocket tables.
    void TearDown() override { dji_wifi_select(DjiWifiModel::pocket); }
    // Selects the variant before every decode because the decoder's code tables and accepted
    // lengths depend on it.
    void feed(DjiWifiModel model, const Bytes &p)
    {
        dji_wifi_select(model);
        decode_camera_packet(&t, p.data(), p.size());
    }
    CameraTelemetry t;
};

} // namespace

TEST_F(Decoder, SettingsCodesAndShutterTexts)
{
    // Paired bytes are little-endian: 13-15 give 0x0002 plus a tenths byte of 5 for the set
    // shutter 2.5 seconds, and 51-52 give 0x8320, whose low 15 bits are 800, for the live shutter
    // "1/800".
    feed(DjiWifiModel::pocket, dji_packet(107, 0, 2, 0, {{24, 10}, {25, 3}, {17, 19}, {51, 0x20}, {52, 0x83},
                                                    {13, 0x02}, {14, 0x00}, {15, 0x05}, {49, 0xF4}, {50, 0x01}}));
    EXPECT_STREQ(t.resolution, "1920x1080");
    EXPECT_STREQ(t.framerate, "30");
    EXPECT_STREQ(t.ev, "+1.0");
    EXPECT_FLOAT_EQ(t.ev_value, 1.0f);
    EXPECT_STREQ(t.shutter, "1/800");
    EXPECT_STREQ(t.shutter_set, "2.5\"");
    EXPECT_STREQ(t.aperture, "5");  // 500 / 100, whole
    // Fallback texts for unknown codes (all zero bytes otherwise).
    EXPECT_STREQ(t.iso_set, "auto");
    EXPECT_STREQ(t.color_mode, "none");
    EXPECT_STREQ(t.wb, "auto");
    EXPECT_STREQ(t.image_mode, "auto");
    EXPECT_STREQ(t.shot_mode, "RAW");
    EXPECT_STREQ(t.ratio, "4:3");
    EXPECT_STREQ(t.video_std, "PAL");
    EXPECT_STREQ(t.antiflicker, "auto");
}

TEST_F(Decoder, CodeTablesPerVariant)
{
    // Each row sets one byte at off to code in a packet of len bytes and reads one text field back
    // through a plain function pointer.
    struct Row { DjiWifiModel model; size_t len; size_t off; uint8_t code; char *(*field)(CameraTelemetry &); const char *want; };
    auto res = [](CameraTelemetry &c) { return c.resolution; };
    auto fps = [](CameraTelemetry &c) { return c.framerate; };
    auto ev = [](CameraTelemetry &c) { return c.ev; };
    auto aperture = [](CameraTelemetry &c) { return c.aperture; };
    auto wb = [](CameraTelemetry &c) { return c.wb; };
    auto flicker = [](CameraTelemetry &c) { return c.antiflicker; };
    // A code taken from another variant's table yields an empty text, so each variant knows only
    // its own codes; EV codes 16 and 26 both read "0".
    const Row rows[] = {
        {DjiWifiModel::pocket, 107, 24, 24, res, "2704x1520"},
        {DjiWifiModel::pocket, 107, 24, 31, res, ""},           // a Pocket 2 code
        {DjiWifiModel::pocket2, 116, 24, 31, res, "2720x1530"},
        {DjiWifiModel::pocket2, 107, 24, 52, res, "2720x2040"},
        {DjiWifiModel::action, 115, 24, 48, res, "4000x3000"},
        {DjiWifiModel::pocket, 107, 25, 7, fps, "120"},
        {DjiWifiModel::pocket2, 107, 25, 19, fps, ""},          // an Action code
        {DjiWifiModel::action, 115, 25, 19, fps, "200"},
        {DjiWifiModel::action, 115, 25, 8, fps, "240"},
        {DjiWifiModel::pocket, 107, 17, 7, ev, "-3.0"},
        {DjiWifiModel::pocket, 107, 17, 16, ev, "0"},
        {DjiWifiModel::pocket, 107, 17, 26, ev, "0"},
        {DjiWifiModel::pocket, 107, 34, 5, wb, "neon"},
        {DjiWifiModel::pocket, 107, 34, 3, wb, "custom"},
        {DjiWifiModel::pocket, 107, 43, 2, flicker, "60 Hz"},
        {DjiWifiModel::pocket, 107, 49, 0x18, aperture, "2.8"},  // with byte 50 = 1: 280
    };
    for (const auto &r : rows) {
        // Cleared per row so a field left by the previous row cannot make a check pass.
        memset(&t, 0, sizeof t);
        std::map<size_t, uint8_t> b{{r.off, r.code}};
        // Unary plus turns the captureless lambda into the same function pointer stored in the
        // row, which singles out the aperture row; byte 50 = 1 makes the little-endian value
        // 0x0118 = 280, shown as "2.8".
        if (r.field == +aperture)
            b[50] = 0x01;
        feed(r.model, dji_packet(r.len, 0, 2, 0, b));
        EXPECT_STREQ(r.field(t), r.want) << "offset " << r.off << " code " << int(r.code);
    }
    // Whole seconds, fraction with a tenth, and a form left as it was.
    const std::pair<std::array<uint8_t, 3>, const char *> shutters[] = {
        {{0x08, 0x00, 0x00}, "8\""}, {{0xF4, 0x81, 0x05}, "1/500.5"}, {{0x01, 0x02, 0x00}, "kept"}};
    for (auto &[b, want] : shutters) {
        memset(&t, 0, sizeof t);
        // Seeded so the third form, which the decoder leaves alone, can be told apart from one
        // that it overwrote.
        strcpy(t.shutter, "kept");
        // 0xF4 0x81 is 0x81F4, whose low 15 bits are 500, and byte 53 = 5 adds the tenth in
        // "1/500.5"; 0x08 0x00 gives 8 whole seconds.
        feed(DjiWifiModel::pocket, dji_packet(107, 0, 2, 0, {{51, b[0]}, {52, b[1]}, {53, b[2]}}));
        EXPECT_STREQ(t.shutter, want);
    }
}

TEST_F(Decoder, AttitudePublishesPoseForEachVariant)
{
    // Tilt bytes 0x38 0xFF are -200.
    feed(DjiWifiModel::pocket, dji_packet(57, 0, 0x04, 0, {{11, 0x38}, {12, 0xFF}, {13, 0x0A}, {19, 0x84}, {20, 0x03}}));
    // On the Pocket the tilt's sign flips (-200 shows as 200) and so does the roll (byte 13 = 10
    // shows as -10); bytes 19-20 give 0x0384 = 900 for the pan. The limits read 52 and -98 with no
    // byte set for them.
    EXPECT_EQ(t.gimbal_tilt, 200);
    EXPECT_EQ(t.gimbal_roll, -10);
    EXPECT_EQ(t.gimbal_pan, 900);
    EXPECT_EQ(t.gimbal_limit1, 52);
    EXPECT_EQ(t.gimbal_limit4, -98);
    // The decoder publishes the pose to the shared cam-state segment; read as int16 values it
    // holds pan, tilt and roll in that order.
    int fd = shm_open(CAMSTATE_NAME, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    auto *seg = static_cast<int16_t *>(mmap(nullptr, 6, PROT_READ, MAP_SHARED, fd, 0));
    EXPECT_EQ(seg[0], 900);
    EXPECT_EQ(seg[1], 200);
    EXPECT_EQ(seg[2], -10);

    // Pocket 2: the same bytes in a 58-byte packet; bit 7 of byte 17 clear = free.
    feed(DjiWifiModel::pocket2, dji_packet(58, 0, 0x04, 0, {{11, 0x38}, {12, 0xFF}, {19, 0x01}}));
    // The same raw -200 that the Pocket showed as 200 comes out as -1600 here, and the segment,
    // still mapped, changes along with it.
    EXPECT_EQ(t.gimbal_tilt, -1600);
    EXPECT_EQ(seg[1], -1600);
    EXPECT_EQ(t.gimbal_free, 1);
    // The Pocket 2 reports its own limit value, 73 against the Pocket's 52.
    EXPECT_EQ(t.gimbal_limit1, 73);
    feed(DjiWifiModel::pocket2, dji_packet(58, 0, 0x04, 0, {{11, 0xC8}, {12, 0x00}, {17, 0x80}}));
    EXPECT_EQ(t.gimbal_tilt, 1600);  // 1800 - 200
    EXPECT_EQ(t.gimbal_free, 0);
    EXPECT_EQ(t.focus_data, 0);  // set 0x04: no focus fields

    // A 57-byte set-0x04 packet is no attitude on the Pocket 2 and the Action.
    CameraTelemetry before = t;
    // The byte-for-byte copy taken above lets the compare below prove that neither variant changed
    // any field.
    feed(DjiWifiModel::pocket2, dji_packet(57, 0, 0x04, 0, {{11, 0x01}}));
    feed(DjiWifiModel::action, dji_packet(57, 0, 0x04, 0, {{11, 0x01}}));
    EXPECT_EQ(memcmp(&before, &t, sizeof t), 0);
    munmap(seg, 6);
    close(fd);
}

TEST_F(Decoder, FocusPacketAndZeroRange)
{
    // Byte 12 is the range and byte 14 the position, so 50 of 200 gives 25 percent; the floats at
    // 24 and 28 are the AF point.
    std::map<size_t, uint8_t> b{{11, 0x85}, {12, 200}, {14, 50}, {32, 9}, {42, 4}};
    put_float(b, 24, 0.25f);
    put_float(b, 28, 0.75f);
    feed(DjiWifiModel::pocket2, dji_packet(58, 0x00, 0x02, 0, b));
    EXPECT_EQ(t.focus_data, 1);
    EXPECT_STREQ(t.focus_mode, "AFS");
    EXPECT_FLOAT_EQ(t.focus_percent, 25.0f);
    EXPECT_FLOAT_EQ(t.af_point_x, 0.25f);
    EXPECT_EQ(t.focus_f1, 9);
    EXPECT_EQ(t.focus_f2, 4);
    b[12] = 0;
    // A zero range gives 0 percent, and the Pocket accepts the same 58-byte focus packet.
    feed(DjiWifiModel::pocket, dji_packet(58, 0x00, 0x02, 0, b));
    EXPECT_EQ(t.focus_percent, 0.0f);
    // Command type 0x40 is no focus report.
    memset(&t, 0, sizeof t);
    // Because the record was zeroed first, focus_data can only be 1 if this packet set it.
    feed(DjiWifiModel::pocket, dji_packet(58, 0x40, 0x02, 0, b));
    EXPECT_EQ(t.focus_data, 0);
}

TEST_F(Decoder, StatusPacketModelsAndModes)
{
    struct Row { DjiWifiModel model; size_t len; uint8_t type, set, id; uint8_t model_id, mode; const char *name, *mode_text; };
    // The same model code names different cameras per variant: 47 is unknown on the Pocket and the
    // Action but is the Pocket 2 on the Pocket 2. Only the Pocket 2 appends the code to an unknown
    // name. Mode 7 is photo on the Pocket but playback on the Pocket 2.
    const Row rows[] = {
        {DjiWifiModel::pocket, 62, 0, 0, 0, 24, 1, "DJI Pocket Osmo", "video"},
        {DjiWifiModel::pocket, 62, 0, 0, 0, 47, 7, "Unknown camera", "photo"},
        {DjiWifiModel::pocket2, 81, 0, 0, 0, 47, 7, "DJI Pocket 2", "playback"},
        {DjiWifiModel::pocket2, 81, 0, 0, 0, 99, 3, "Unknown camera (99)", "unknown"},
        {DjiWifiModel::action, 80, 0, 2, 0x80, 33, 0, "DJI Osmo Action", "photo"},
        {DjiWifiModel::action, 80, 0, 2, 0x80, 47, 1, "Unknown camera", "video"},
    };
    for (const auto &r : rows) {
        memset(&t, 0, sizeof t);
        // Little-endian fields: 20-21 = 0x3039 = 12345 shows as "12.3G", 28-29 = 0x0E8D = 3725 s
        // as "01:02:05", and byte 40 = 59 as "00:00:59". Bytes 11, 42 and 13 are copied raw into
        // the status bytes.
        feed(r.model, dji_packet(r.len, r.type, r.set, r.id,
                             {{44, r.model_id}, {15, r.mode}, {20, 0x39}, {21, 0x30}, {28, 0x8D}, {29, 0x0E},
                              {40, 0x3B}, {11, 0x80}, {42, 0x11}, {13, 0x05}}));
        EXPECT_EQ(t.camera_detected, 1);
        EXPECT_STREQ(t.camera_model, r.name);
        EXPECT_STREQ(t.camera_mode, r.mode_text);
        EXPECT_STREQ(t.sd, "12.3G");
        EXPECT_STREQ(t.rec_time_left_text, "01:02:05");
        EXPECT_STREQ(t.rec_time_text, "00:00:59");
        EXPECT_EQ(t.status_a, 0x80);
        EXPECT_EQ(t.status_b, 0x11);
        EXPECT_EQ(t.status_c, 0x05);
    }
    // Length 62 is not decoded by the Pocket 2; an Action status needs its id.
    memset(&t, 0, sizeof t);
    feed(DjiWifiModel::pocket2, dji_packet(62, 0, 0, 0, {{44, 24}}));
    feed(DjiWifiModel::action, dji_packet(80, 0, 2, 0x81, {{44, 33}}));
    EXPECT_EQ(t.camera_detected, 0);
}

TEST_F(Decoder, Pocket2SensorZoomAndPlayback)
{
    // The mode code is set by hand, as the status packet would set it; the sensor and zoom results
    // are checked first under mode 1, then under mode 0 with a 107-byte packet.
    t.camera_mode_code = 1;
    feed(DjiWifiModel::pocket2, dji_packet(116, 0, 2, 0, {{20, 5}, {24, 31}, {100, 0x96}}));
    EXPECT_STREQ(t.sensor, "64 Mpix");
    EXPECT_EQ(t.dzoom_current, 150);
    EXPECT_EQ(t.dzoom_max, 300);
    t.camera_mode_code = 0;
    feed(DjiWifiModel::pocket2, dji_packet(107, 0, 2, 0, {{20, 4}}));
    EXPECT_EQ(t.sensor_code, 16);
    EXPECT_EQ(t.dzoom_max, 400);

    // The 54-byte playback packet is also dumped to stderr as one hex line; its second byte 0x36
    // is the length 54.
    CaptureStderr();
    feed(DjiWifiModel::pocket2, dji_packet(54, 0, 2, 0, {{11, 3}, {15, 7}, {20, 0x88}, {21, 0x13}, {24, 0xE8}, {25, 0x03}}));
    std::string log = GetCapturedStderr();
    EXPECT_EQ(log.rfind("54 bytes: 0x55,0x36,0x04,", 0), 0u) << log;
    EXPECT_EQ(log.back(), '\n');
    // State 3 reads "paused", and the little-endian 0x1388 = 5000 and 0x03E8 = 1000 show as
    // 00:00:05 and 00:00:01.
    EXPECT_STREQ(t.playback_state, "paused");
    EXPECT_EQ(t.playback_id, 7);
    EXPECT_STREQ(t.playback_duration_text, "00:00:05");
    EXPECT_STREQ(t.playback_position_text, "00:00:01");
}

TEST_F(Decoder, BadChecksumsLoggedAndIgnored)
{
    Bytes p = dji_packet(62, 0, 0, 0, {{44, 24}});
    // Flipping a payload byte breaks only the CRC-16.
    p[30] ^= 1;
    CaptureStderr();
    feed(DjiWifiModel::pocket, p);
    Bytes q = dji_packet(62, 0, 0, 0, {{44, 24}});
    q[3] ^= 1;
    dji_packet_seal(q.data(), q.size(), 0);  // CRC-16 right over the wrong CRC-8
    feed(DjiWifiModel::pocket, q);
    // Each rejected packet logs one line, in order, and neither decode reaches the record.
    EXPECT_EQ(GetCapturedStderr(), "CRC16 wrong\nCRC8 wrong\n");
    EXPECT_EQ(t.camera_detected, 0);
}

TEST_F(Decoder, TrackingRestoredOnceAndNotAfterAStop)
{
    std::map<size_t, uint8_t> on{{16, 1}, {17, 1}};
    put_float(on, 18, 0.4f);
    put_float(on, 22, 0.6f);
    // An active tracking box at 0.4, 0.6, followed by a packet with tracking off, which starts the
    // wait before a restore.
    Bytes active = dji_packet(36, 0, 2, 0, on);
    Bytes lost = dji_packet(36, 0, 2, 0, {});

    CaptureStderr();
    feed(DjiWifiModel::pocket, active);
    feed(DjiWifiModel::pocket, lost);
    // Sleeps past the restore delay, so the next lost packet makes the single restore attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    feed(DjiWifiModel::pocket, lost);
    feed(DjiWifiModel::pocket, lost);  // after one attempt: nothing more
    std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("Waiting restore tracking "), 0u) << log;
    size_t restore = log.find("Restore tracking...\n");
    ASSERT_NE(restore, std::string::npos) << log;
    EXPECT_EQ(log.find("Restore tracking", restore + 1), std::string::npos) << log;
    // Two waits and the restore, then the tracking start's own two lines.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
    // The restore stops tracking and then restarts it at the saved x and y.
    EXPECT_NE(log.find("Restore tracking...\nStop tracking\nStart tracking 0.4 0.6 0.1 0.2\n"),
              std::string::npos)
        << log;
    EXPECT_NE(t.tracking_time, 0u);
    EXPECT_EQ(t.tracking_active, 0);

    // Cancelling after a fresh active packet leaves the following loss with no wait and no
    // restore.
    CaptureStderr();
    feed(DjiWifiModel::pocket, active);
    telemetry_tracking_restore_cancel();
    feed(DjiWifiModel::pocket, lost);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(DurationText, HoursTakeTheDigitsTheyNeed)
{
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "00:00:00"}, {3725, "01:02:05"}, {36000, "10:00:00"}, {360000, "100:00:00"}};
    for (auto [s, want] : cases) {
        char out[16];
        // 3725 s is 1 h 2 min 5 s; 360000 s is 100 h, so the hours widen past two digits.
        format_duration(s, out, sizeof out);
        EXPECT_STREQ(out, want);
    }
}

TEST(Records, FloatsClampedAndNanIsZero)
{
    CameraTelemetry t{};
    // NaN becomes 0, and 70 x 1000 = 70000 clamps to 65535, in the little-endian words at 19 and
    // 21.
    t.af_point_x = NAN;
    t.af_point_y = 70.0f;  // x 1000 beyond u16
    t.tracking_x = -0.5f;
    t.tracking_y = 0.5f;
    t.tracking_w = 2.0f;
    t.tracking_h = INFINITY;
    t.tracking_active = 1;
    uint8_t status[STATUS_RECORD_SIZE];
    // The Pocket's status record is 39 bytes.
    ASSERT_EQ(build_status_record(t, DjiWifiModel::pocket, status), 39u);
    EXPECT_EQ(status[19] | status[20] << 8, 0);
    EXPECT_EQ(status[21] | status[22] << 8, 65535);
    uint8_t track[TRACKING_RECORD_SIZE];
    ASSERT_EQ(build_tracking_record(t, track), 11u);
    // After three leading bytes, x = -0.5 clamps to 0, y = 0.5 gives 0x7FFF, and w = 2.0 and the
    // infinite h clamp to 0xFFFF, each as a little-endian u16.
    const uint8_t want[] = {0x06, 0x02, 0x01, 0x00, 0x00, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(track, track + 11), Bytes(want, want + 11));
}

TEST(Records, StatusRecordLayoutPerVariant)
{
    CameraTelemetry t{};
    t.orientation_lock = 0;
    t.gimbal_free = 1;
    t.gimbal_pan = -2;
    t.status_a = 0x80;
    t.exposure_e = 0x33;
    t.gimbal_limit1 = 1;
    t.gimbal_limit2 = 2;
    t.gimbal_limit3 = 3;
    t.gimbal_limit4 = 4;
    t.dzoom_current = 0x0102;
    t.gimbal_flag_a = 1;
    t.gimbal_flag_c = 1;
    uint8_t r[STATUS_RECORD_SIZE];
    // Pan -2 is stored little-endian as 0xFE 0xFF at 3-4. The four limits follow from 26 as u16
    // values in the order 2, 1, 4, 3, and byte 38 reads 5 with flags a and c set.
    build_status_record(t, DjiWifiModel::pocket, r);
    EXPECT_EQ(r[2], 0);  // the free flag counts only on the Pocket 2
    EXPECT_EQ(r[3], 0xFE);
    EXPECT_EQ(r[4], 0xFF);
    EXPECT_EQ(r[25], 0x33);
    EXPECT_EQ(Bytes(r + 26, r + 34), (Bytes{2, 0, 1, 0, 4, 0, 3, 0}));
    EXPECT_EQ(r[34], 0);  // zoom only on the Pocket 2
    EXPECT_EQ(r[38], 5);
    build_status_record(t, DjiWifiModel::pocket2, r);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(r[34], 0x02);
    EXPECT_EQ(r[35], 0x01);
    // The Action record is 28 bytes and leaves exposure_e out, so bytes 25-27 stay zero.
    ASSERT_EQ(build_status_record(t, DjiWifiModel::action, r), 28u);
    EXPECT_EQ(Bytes(r + 25, r + 28), (Bytes{0, 0, 0}));
    EXPECT_STREQ(recording_word(t), "rec_active");
    // Among these values only 0x80 counts as recording; 0xC0, which also has bit 7 set, does not.
    for (uint8_t a : {0x40, 0xC0, 0x00}) {
        t.status_a = a;
        EXPECT_STREQ(recording_word(t), "rec_inactive");
    }
}

// Packets of 10 to 12 bytes pass both CRCs but carry no id byte; each variant
// ignores them without reading past their end (the buffer is exactly `len`).
TEST_F(Decoder, ShortSealedPacketsReadNothingPastTheirEnd)
{
    // A recorded short packet, then sealed packets of 10 to 12 bytes, each copied into a heap
    // buffer of exactly that size so a memory checker would flag any read past the end.
    const Bytes reproducer = {0x55, 0x0a, 0x04, 0x5d, 0x3a, 0x33, 0x61, 0x00, 0x6c, 0xc9};
    CaptureStderr();
    for (DjiWifiModel model : {DjiWifiModel::pocket, DjiWifiModel::pocket2, DjiWifiModel::action}) {
        feed(model, reproducer);
        for (size_t len = 10; len <= 12; len++) {
            Bytes p(len, 0x19);
            dji_packet_set_header(p.data(), len);
            dji_packet_seal(p.data(), len, 7);
            std::unique_ptr<uint8_t[]> exact(new uint8_t[len]);
            memcpy(exact.get(), p.data(), len);
            dji_wifi_select(model);
            decode_camera_packet(&t, exact.get(), len);
        }
    }
    EXPECT_EQ(GetCapturedStderr().find("CRC"), std::string::npos);  // both CRCs held, so the decoders ran
    // The fixture zeroed t, so equality with a zeroed record shows that no packet wrote any field.
    CameraTelemetry untouched;
    memset(&untouched, 0, sizeof untouched);
    EXPECT_EQ(memcmp(&t, &untouched, sizeof t), 0);
}

namespace {

// One entry per hook run: whether the record lock was free as seen from another thread, and the
// values the hook received.
struct HookCall {
    bool lock_free;
    int16_t pan;
    float x, y;
};
// Global because the hooks are captureless lambdas turned into function pointers and cannot
// capture.
std::vector<HookCall> hook_calls;

} // namespace

// The attitude hook and the tracking restore send commands: they run once the
// decoder has let go of the record's lock, the attitude hook on a copy of the
// record as the packet left it.
TEST_F(Decoder, HooksRunWithoutTheRecordLock)
{
    hook_calls.clear();
    camera_telemetry_on_attitude([](const CameraTelemetry *c) {
        hook_calls.push_back({lock_free_elsewhere(camera_telemetry_lock()), c->gimbal_pan, 0, 0});
    });
    camera_telemetry_on_tracking_restore([](float x, float y, float, float) {
        hook_calls.push_back({lock_free_elsewhere(camera_telemetry_lock()), 0, x, y});
    });
    std::map<size_t, uint8_t> on{{16, 1}, {17, 1}};
    put_float(on, 18, 0.4f);
    put_float(on, 22, 0.6f);

    CaptureStderr();
    // A 57-byte attitude packet with pan 900 fires the attitude hook once; the three tracking
    // packets and the wait fire the restore hook once.
    feed(DjiWifiModel::pocket, dji_packet(57, 0, 0x04, 0, {{19, 0x84}, {20, 0x03}}));
    feed(DjiWifiModel::pocket, dji_packet(36, 0, 2, 0, on));
    feed(DjiWifiModel::pocket, dji_packet(36, 0, 2, 0, {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    feed(DjiWifiModel::pocket, dji_packet(36, 0, 2, 0, {}));
    GetCapturedStderr();
    // The hooks are process-wide, so they are cleared before any assertion can end the test.
    camera_telemetry_on_attitude(nullptr);
    camera_telemetry_on_tracking_restore(nullptr);

    ASSERT_EQ(hook_calls.size(), 2u);
    EXPECT_TRUE(hook_calls[0].lock_free);
    EXPECT_EQ(hook_calls[0].pan, 900);
    EXPECT_TRUE(hook_calls[1].lock_free);
    EXPECT_FLOAT_EQ(hook_calls[1].x, 0.4f);
    EXPECT_FLOAT_EQ(hook_calls[1].y, 0.6f);
}

// While the status, RC and command threads hold the record's lock the
// decoder waits, and a copy taken under it never mixes two packets: here the
// resolution (the settings packet's first field) and the live shutter (its
// last) always come from the same packet.
TEST_F(Decoder, SnapshotsNeverMixTwoPackets)
{
    // Decodes with a null record go into the shared record, which is reset here and at the end so
    // other tests find it empty.
    dji_wifi_select(DjiWifiModel::pocket);
    camera_telemetry_reset();
    const Bytes a = dji_packet(107, 0, 2, 0, {{24, 10}, {51, 0x20}, {52, 0x83}});  // 1080p, 1/800
    const Bytes b = dji_packet(107, 0, 2, 0, {{24, 4}, {51, 0x10}, {52, 0x81}});   // 720p, 1/272

    // While this thread holds the lock the decoder must block, so after 50 ms the shared
    // resolution code is still 0.
    std::unique_lock<std::mutex> hold(camera_telemetry_lock());
    std::thread first([&] { decode_camera_packet(nullptr, a.data(), a.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(get_camera_telemetry()->resolution_code, 0);
    hold.unlock();
    first.join();
    EXPECT_EQ(get_camera_telemetry()->resolution_code, 10);

    std::atomic<bool> done{false};
    std::thread decoder([&] {
        for (int i = 0; i < 20000; i++) {
            // Alternates two packets whose first and last fields both differ, so a torn copy would
            // pair one packet's resolution with the other's shutter.
            const Bytes &p = i % 2 ? b : a;
            decode_camera_packet(nullptr, p.data(), p.size());
        }
        done = true;
    });
    int mixed = 0, copies = 0;
    while (!done) {
        // The snapshot copies under the lock, so each copy should come from one whole packet.
        const CameraTelemetry c = camera_telemetry_snapshot();
        const bool from_a = c.resolution_code == 10 && strcmp(c.resolution, "1920x1080") == 0;
        const bool from_b = c.resolution_code == 4 && strcmp(c.resolution, "1280x720") == 0;
        if (!(from_a && strcmp(c.shutter, "1/800") == 0) && !(from_b && strcmp(c.shutter, "1/272") == 0))
            mixed++;
        copies++;
    }
    decoder.join();
    EXPECT_EQ(mixed, 0) << "of " << copies << " copies";
    camera_telemetry_reset();
}
