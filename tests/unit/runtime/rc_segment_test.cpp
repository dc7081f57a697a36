/*
 * Checks that rc_segment_open creates the shared segment zero-filled, sized RC_SEGMENT_SIZE and
 * owner read/write only, and that a second open maps the same bytes at another address. Writes
 * made through the first mapping must show through the second as little-endian values at fixed
 * offsets, up to the last byte.
 */
#include "rc_segment.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <string.h>

TEST(RcSegment, CreatedZeroedThenReopenedSharingTheBytes)
{
    // Removes any leftover segment so the first open has to create it; a failing unlink when none
    // exists is ignored.
    shm_unlink(RC_SEGMENT_NAME);

    testing::internal::CaptureStderr();
    RcSegment *first = rc_segment_open();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Creating new shared raw RC\n");
    ASSERT_NE(first, nullptr);
    static const uint8_t zeros[RC_SEGMENT_SIZE] = {};
    EXPECT_EQ(memcmp(first, zeros, RC_SEGMENT_SIZE), 0);

    struct stat st;
    ASSERT_EQ(stat("/dev/shm/shared_rc_raw", &st), 0);
    EXPECT_EQ(st.st_size, (off_t)RC_SEGMENT_SIZE);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    first->last_update[1] = 0x01020304;
    first->channels[31].raw = 1500;
    first->outputs[RC_FN_RECORD_TOGGLE] = -1.0;
    first->reserved2[3] = 0xAB; // the last byte of the segment

    testing::internal::CaptureStderr();
    RcSegment *second = rc_segment_open();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Shared raw RC mem opened\n");
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, first);
    EXPECT_EQ(memcmp(first, second, RC_SEGMENT_SIZE), 0);
    // Little-endian fields at their offsets, as other programs read them.
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(second);
    EXPECT_EQ(raw[8], 0x04);
    EXPECT_EQ(raw[11], 0x01);
    // Channel 31's raw value sits at 16 plus 31 channels of 32 bytes, offset 1008; low byte then
    // high byte give 1500.
    EXPECT_EQ(raw[16 + 31 * 32] | raw[16 + 31 * 32 + 1] << 8, 1500);
    EXPECT_EQ(raw[RC_SEGMENT_SIZE - 1], 0xAB);
    munmap(first, RC_SEGMENT_SIZE);
    munmap(second, RC_SEGMENT_SIZE);
}
