/*
 * Checks that for_each_piece cuts a unit into consecutive block-size pieces with a shorter last
 * one. It also checks that restream_block_size clamps a configured size to at most 65507 and gives
 * 0 for zero or negative values.
 */
#include "video_relay.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<size_t> piece_sizes(size_t length, size_t size)
{
    std::vector<size_t> sizes;
    size_t next = 0;
    // Each piece's offset must equal the sum of the sizes before it, so any gap or overlap fails.
    for_each_piece(length, size, [&](size_t offset, size_t n) {
        EXPECT_EQ(offset, next);
        next += n;
        sizes.push_back(n);
    });
    return sizes;
}

} // namespace

TEST(RelaySplit, PiecesCoverTheUnitInOrder)
{
    struct Case {
        size_t length, size;
        std::vector<size_t> sizes;
    } cases[] = {
        {2600, 1300, {1300, 1300}},
        {2601, 1300, {1300, 1300, 1}},
        {1300, 1300, {1300}},
        {1, 1300, {1}},
        {0, 1300, {}},
        {5000, 1316, {1316, 1316, 1316, 1052}},
        {3, 1, {1, 1, 1}},
        {300000, 65507, {65507, 65507, 65507, 65507, 37972}},
    };
    // For example, 5000 in blocks of 1316 gives three full pieces and a last one of 5000 - 3948 =
    // 1052.
    for (const Case &c : cases)
        EXPECT_EQ(piece_sizes(c.length, c.size), c.sizes) << c.length << " in " << c.size;
}

TEST(RelaySplit, BlockSizeKeptClampedOrRefused)
{
    struct Case {
        int32_t configured;
        size_t used;
    } cases[] = {
        {1316, 1316}, {1, 1}, {65507, 65507}, {65508, 65507}, {INT32_MAX, 65507}, {0, 0}, {-1, 0}, {INT32_MIN, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(restream_block_size(c.configured), c.used) << c.configured;
}
