/*
 * Tests parse_obsbot_status, which fills an ObsbotCameraState from camera replies, and
 * obsbot_status_record, which packs that state into a fixed-size byte record. Replies of different
 * lengths (44, 56, 98, 100 bytes here) carry different fields at their own offsets. Each reply is
 * built zeroed, with only its header and the tested fields set, using little-endian writers. Every
 * reply marks the camera detected, even one too short to parse.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "obsbot_state.h"

namespace {

// A reply of `length` bytes with its length byte set; the rest zero.
std::vector<uint8_t> reply(uint8_t length)
{
    // length must be at least 4, since bytes 0-3 are written.
    std::vector<uint8_t> p(length, 0);
    p[0] = 0xAA;
    p[2] = length;
    p[3] = 0x11;
    return p;
}

// Writes the least significant byte first.
void put_u32(std::vector<uint8_t> &p, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// memcpy copies the float's bit pattern, including NaN, without breaking aliasing rules.
void put_f32(std::vector<uint8_t> &p, size_t at, float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    put_u32(p, at, bits);
}

// Record time in milliseconds becomes whole seconds and "HH:MM:SS": 3725000 ms is 3725 s, or
// "01:02:05". Free percent is free over used plus free: 300000 of 400000 gives "75". Both zero
// gives "0". Byte 29 equal to 1 gives "video", while 0 and 7 give "photo". The description depends
// on both bytes, since s=0 yields "Normal record" with g=1 but "Idle" with g=7.
TEST(ObsbotStatus, StorageRecordTimeAndMode)
{
    struct Case {
        uint32_t record_ms, used, free_;
        uint8_t g, s;
        const char *time, *total, *used_text, *free_text, *mode, *description;
    };
    const Case cases[] = {
        {3725000, 0, 0, 1, 0, "01:02:05", "0.0", "0.0", "0", "video", "Normal record"},
        {36000000, 100000, 300000, 0, 1, "10:00:00", "26.2", "6.6", "75", "photo", "Continue shot"},
        {59000, 1, 0, 1, 2, "00:00:59", "0.0", "0.0", "0", "video", "Recycle record"},
        {0, 0, 1, 7, 0, "00:00:00", "0.0", "0.0", "100", "photo", "Idle"},
    };
    for (const Case &c : cases) {
        ObsbotCameraState st{};
        auto p = reply(100);
        put_u32(p, 24, c.record_ms);
        put_u32(p, 70, c.used);
        put_u32(p, 62, c.free_);
        p[29] = c.g;
        p[30] = c.s;
        parse_obsbot_status(&st, p.data(), p.size());
        EXPECT_EQ(st.detected, 1);
        EXPECT_STREQ(st.record_time_text, c.time);
        // The division truncates, so 59000 ms gives 59.
        EXPECT_EQ(st.record_time, c.record_ms / 1000);
        EXPECT_STREQ(st.storage_total_text, c.total) << c.used << " " << c.free_;
        EXPECT_STREQ(st.storage_used_text, c.used_text);
        EXPECT_STREQ(st.storage_free_text, c.free_text);
        EXPECT_STREQ(st.mode_name, c.mode);
        EXPECT_STREQ(st.mode_description, c.description);
    }
}

TEST(ObsbotStatus, ZoomPictureAndAnglesReachTheRecord)
{
    ObsbotCameraState st{};
    auto zoom = reply(44);
    zoom[14] = 1;
    zoom[22] = 255;
    zoom[16] = 30;
    zoom[18] = 0x80, zoom[19] = 0x07;  // 1920
    zoom[20] = 0x38, zoom[21] = 0x04;  // 1080
    // Width and height come from bytes 18-19 and 20-21 (1920 and 1080), and the frame rate from
    // byte 16.
    parse_obsbot_status(&st, zoom.data(), zoom.size());
    EXPECT_EQ(st.zoom_percent, 100);
    EXPECT_STREQ(st.resolution_text, "1920x1080");
    EXPECT_STREQ(st.frame_rate_text, "30");

    auto angles = reply(56);
    put_f32(angles, 20, 12.345f);
    put_f32(angles, 16, -1.5f);
    put_f32(angles, 12, 0.0f);
    angles[45] = 0xFE;
    angles[48] = 3;
    // The float at offset 20 becomes record bytes 3-4: 12.345 is stored as 1234 (D2 04). The float
    // at 16 gives -150 (6A FF). The float at 12 gives zero.
    parse_obsbot_status(&st, angles.data(), angles.size());
    // This is set after parsing because the record reads the state, not the reply.
    st.orientation_lock = 1;

    uint8_t record[OBSBOT_STATUS_RECORD_SIZE];
    obsbot_status_record(st, record);
    const uint8_t expected[OBSBOT_STATUS_RECORD_SIZE] = {
        0x06, 0x00, 1, 0xD2, 0x04, 0x6A, 0xFF, 0x00, 0x00, 1, 0, 3, 50, 100, 0xFE};
    EXPECT_EQ(0, memcmp(record, expected, sizeof expected));
}

// A camera may send any bits: angles and zoom beyond the record's fields (or
// NaN) saturate instead of converting out of range. The fuzzer's finding.
TEST(ObsbotStatus, ValuesBeyondTheRecordFieldsSaturate)
{
    struct Case {
        float angle;
        int16_t x100;
    };
    // NaN becomes 0 and values beyond int16 clamp to the limit. 400 times 100 exceeds 32767, and
    // -327.68 lands exactly on -32768.
    const Case cases[] = {{NAN, 0}, {1e30f, 32767}, {-1e30f, -32768}, {400.0f, 32767}, {-327.68f, -32768}, {-1.5f, -150}};
    for (const Case &c : cases) {
        ObsbotCameraState st{};
        auto angles = reply(56);
        put_f32(angles, 20, c.angle);
        parse_obsbot_status(&st, angles.data(), angles.size());
        EXPECT_EQ(st.angle_x100[0], c.x100) << c.angle;
    }

    ObsbotCameraState st{};
    auto zoom = reply(44);
    // Both zoom bytes at FF give zoom_percent 255, which fills record bytes 12 and 13.
    zoom[22] = 0xFF, zoom[23] = 0xFF;
    parse_obsbot_status(&st, zoom.data(), zoom.size());
    EXPECT_EQ(st.zoom_percent, 255);
    uint8_t record[OBSBOT_STATUS_RECORD_SIZE];
    obsbot_status_record(st, record);
    EXPECT_EQ(record[12], 255);
    EXPECT_EQ(record[13], 255);
}

TEST(ObsbotStatus, ShortReplyOnlyMarksTheCameraDetected)
{
    ObsbotCameraState st{};
    auto p = reply(100);
    put_u32(p, 24, 3725000);
    // A 30-byte reply holds the record time at bytes 24-27, yet the time text stays empty, so
    // parsing those fields needs a longer reply.
    parse_obsbot_status(&st, p.data(), 30);  // cut after byte 29
    EXPECT_EQ(st.detected, 1);
    EXPECT_STREQ(st.record_time_text, "");
    uint8_t tiny[2] = {0xAA, 0};
    // A 2-byte reply parses nothing, and detected stays set.
    parse_obsbot_status(&st, tiny, sizeof tiny);
    EXPECT_EQ(st.detected, 1);
}

TEST(ObsbotStatus, GimbalSettingsWithTheirNames)
{
    ObsbotCameraState st{};
    auto p = reply(98);
    // The lock bytes read inverted: 0 at byte 38 gives pan_lock 1, and 1 at byte 39 gives
    // pitch_lock 0. This matches the pan_lock command, which sends 00 to lock. A target type of 9
    // gives no name.
    p[33] = 1, p[21] = 4, p[35] = 9, p[38] = 0, p[39] = 1, p[34] = 1;
    parse_obsbot_status(&st, p.data(), p.size());
    EXPECT_STREQ(st.default_orientation_text, "portrait");
    EXPECT_STREQ(st.tracking_speed_text, "crazy");
    EXPECT_STREQ(st.target_type_text, "");
    EXPECT_EQ(st.pan_lock, 1);
    EXPECT_EQ(st.pitch_lock, 0);
    EXPECT_EQ(st.auto_zoom, 1);
}

} // namespace
