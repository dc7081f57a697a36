/*
 * Tests two startup helpers of the Wi-Fi client: reading the access-point interface name from a
 * file into an 11-byte buffer, and opening and writing the shared cam-state segment.
 */
#include "camstate.h"
#include "dji_wifi_main.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(ApIface, AtMostTenBytesWithLineEndsMadeBlanks)
{
    const char *path = "/tmp/ap.iface";
    struct Case { const char *content; const char *want; };
    const Case cases[] = {
        {"wlan1\n", "wlan1 "},
        {"uap0\r\n", "uap0  "},
        {"abcdefghijklmno", "abcdefghij"},
        {"wlan0", "wlan0"},
        {"", ""},
    };
    for (const auto &c : cases) {
        FILE *f = fopen(path, "w");
        ASSERT_NE(f, nullptr);
        fputs(c.content, f);
        fclose(f);
        // Filled with 'x' so that a missing terminator or an overlong copy shows up in the
        // compare.
        char out[11];
        memset(out, 'x', sizeof out);
        read_ap_iface(path, out);
        EXPECT_STREQ(out, c.want) << c.content;
    }
    // With the file removed, the name comes back empty.
    unlink(path);
    char out[11];
    memset(out, 'x', sizeof out);
    read_ap_iface(path, out);
    EXPECT_STREQ(out, "");
}

// A second client finds the segment that the first one created.
TEST(CamState, SecondOpenFindsTheExistingSegment)
{
    CaptureStderr();
    ASSERT_NE(camstate_open(), nullptr);
    std::string first = GetCapturedStderr();
    // The first open may either create the segment or find it, depending on whether an earlier
    // test in this process made it.
    EXPECT_TRUE(first == "Creating new shared cam state\n" || first == "Shared cam state mem opened\n") << first;
    CaptureStderr();
    uint8_t *seg = camstate_open();
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(GetCapturedStderr(), "Shared cam state mem opened\n");
    camstate_write(-2, 300, 7);
    // Each value is a little-endian int16: -2 is 0xFFFE and 300 is 0x012C.
    const uint8_t want[6] = {0xFE, 0xFF, 0x2C, 0x01, 0x07, 0x00};
    EXPECT_EQ(memcmp(seg, want, 6), 0);
}
