/*
 * Tests the stub readers: stub_open and stub_read_block return a file in STUB_BLOCK_SIZE blocks
 * and wrap to the start at the end. stub_load reads a whole H.264 stream into a StubClip whose
 * bytes unit_ends cuts into access units, with frame_us as the frame period. Inputs are built from
 * NAL units with a chosen header byte and first payload byte, written to temporary files and
 * loaded back. The cut units are then compared with the expected grouping of NAL units into
 * pictures.
 */
#include "stub_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit with a four-byte start code (three with `short_code`), its
// header byte and `body` bytes, the first of them `first`.
Bytes nal(uint8_t header, uint8_t first, size_t body, bool short_code = false)
{
    Bytes b = short_code ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
    b.push_back(header);
    // For slices, the top bits of this byte start first_mb_in_slice. 0x88 and 0x9A begin with bit
    // 1, which is 0 and a new picture; 0x40 begins 010, which is 1 and a later slice of the same
    // picture.
    b.push_back(first);
    // The filler 0x5A has no zero bytes, so the body can never hold a stray start code.
    b.insert(b.end(), body, 0x5A);
    return b;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string write_temp(const Bytes &content)
{
    char path[] = "/tmp/stubXXXXXX";
    int w = mkstemp(path);
    EXPECT_GE(w, 0);
    EXPECT_EQ(write(w, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(w);
    return path;
}

std::vector<Bytes> units_of(const StubClip &clip)
{
    std::vector<Bytes> units;
    size_t begin = 0;
    for (size_t end : clip.unit_ends) {
        units.emplace_back(clip.bytes.begin() + long(begin), clip.bytes.begin() + long(end));
        begin = end;
    }
    return units;
}

TEST(StubFile, BlocksWrapAroundAtTheEndOfTheFile)
{
    char path[] = "/tmp/stubXXXXXX";
    int w = mkstemp(path);
    ASSERT_GE(w, 0);
    // One block plus 100 bytes of repeating letters, so the letters show where each read came
    // from.
    std::string content(STUB_BLOCK_SIZE + 100, 'a');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(w, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(w);

    int fd = stub_open(path);
    ASSERT_GE(fd, 0);
    unsigned char block[STUB_BLOCK_SIZE];
    std::string seen;
    // Three reads: the full block, the short 100-byte tail, then the first block again.
    for (int i = 0; i < 3; i++) {
        size_t n = stub_read_block(fd, block);
        ASSERT_GT(n, 0u);
        seen.append(reinterpret_cast<char *>(block), n);
    }
    // Full block, the 100-byte tail, then the start again.
    EXPECT_EQ(seen, content + content.substr(0, STUB_BLOCK_SIZE));
    close(fd);
    unlink(path);
}

TEST(StubFile, EmptyOrMissingFileYieldsNothing)
{
    EXPECT_LT(stub_open("/tmp/no-such-stub.h264"), 0);
    char path[] = "/tmp/stubXXXXXX";
    int w = mkstemp(path);
    ASSERT_GE(w, 0);
    close(w);
    // An empty file opens, but the first read returns 0 rather than an endless wrap.
    int fd = stub_open(path);
    unsigned char block[STUB_BLOCK_SIZE];
    EXPECT_EQ(stub_read_block(fd, block), 0u);
    close(fd);
    unlink(path);
}

// Slice headers: first_mb_in_slice 0 is the single bit 1 (0x80...), 1 is 010.
const Bytes sps = nal(0x67, 0x42, 8);
const Bytes pps = nal(0x68, 0xCE, 3);
const Bytes sei = nal(0x06, 0x05, 20, true);
const Bytes idr_top = nal(0x65, 0x88, 300, true);
const Bytes idr_bottom = nal(0x65, 0x40, 300, true);
const Bytes p_top = nal(0x41, 0x9A, 200);
const Bytes p_bottom = nal(0x41, 0x40, 200, true);
const Bytes p_bottom_long = nal(0x41, 0x40, 200);
const Bytes aud = nal(0x09, 0xF0, 2);

TEST(StubClip, CutIntoAccessUnits)
{
    struct Case {
        const char *name;
        Bytes file;
        std::vector<Bytes> units;
    } cases[] = {
        {"parameter sets, SEI and a two-slice IDR, then two-slice pictures",
         join({sps, pps, sei, idr_top, idr_bottom, p_top, p_bottom, p_top, p_bottom}),
         {join({sps, pps, sei, idr_top, idr_bottom}), join({p_top, p_bottom}), join({p_top, p_bottom})}},
        {"a later slice with a four-byte start code stays in its picture",
         join({sps, pps, idr_top, p_top, p_bottom_long, p_top}),
         {join({sps, pps, idr_top}), join({p_top, p_bottom_long}), p_top}},
        {"an AUD opens the next unit", join({aud, sps, pps, idr_top, aud, p_top}),
         {join({aud, sps, pps, idr_top}), join({aud, p_top})}},
        {"a tail without a picture is left out", join({sps, pps, idr_top, p_top, sps, pps}),
         {join({sps, pps, idr_top}), p_top}},
        {"bytes before the first start code are dropped", join({Bytes{1, 2, 3}, sps, pps, idr_top}),
         {join({sps, pps, idr_top})}},
    };
    for (const Case &c : cases) {
        std::string path = write_temp(c.file);
        StubClip clip;
        EXPECT_TRUE(stub_load(&clip, path.c_str())) << c.name;
        EXPECT_EQ(units_of(clip), c.units) << c.name;
        // No timing info in these parameter sets.
        EXPECT_EQ(clip.frame_us, 33333) << c.name;
        unlink(path.c_str());
    }
}

TEST(StubClip, NothingToPlay)
{
    StubClip clip;
    EXPECT_FALSE(stub_load(&clip, "/tmp/no-such-stub.h264"));
    // An empty file, parameter sets with no picture, and 5000 bytes with no start code: none can
    // be played, and unit_ends is empty after each load even though the clip is reused.
    for (const Bytes &file : {Bytes{}, join({sps, pps, sei}), Bytes(5000, 0x33)}) {
        std::string path = write_temp(file);
        EXPECT_FALSE(stub_load(&clip, path.c_str())) << file.size();
        EXPECT_TRUE(clip.unit_ends.empty());
        unlink(path.c_str());
    }
}

// Encoder output: three slices a picture (the later two behind three-byte
// start codes), an SPS with timing info for 30 fps.
TEST(StubClip, EncoderOutput)
{
    // The fixture directory comes from ORV_FIXTURES and must be set for this test.
    const char *dir = getenv("ORV_FIXTURES");
    ASSERT_NE(dir, nullptr);
    for (const char *name : {"clip320x240.h264", "stub320x240.h264"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(dir) + "/" + name;
        std::ifstream f(path, std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        StubClip clip;
        ASSERT_TRUE(stub_load(&clip, path.c_str()));
        EXPECT_EQ(clip.bytes, file);
        EXPECT_EQ(clip.unit_ends.size(), 48u);
        EXPECT_EQ(clip.frame_us, 33333);
        size_t pictures = 0;
        for (const Bytes &unit : units_of(clip)) {
            // Each unit: one picture, its first slice's first_mb_in_slice 0.
            size_t first_slices = 0;
            // Counts three-byte start codes followed by a type 1 or 5 slice whose next byte has
            // its top bit set (first_mb_in_slice 0). Four-byte codes match too, since 00 00 00 01
            // ends in 00 00 01.
            for (size_t i = 0; i + 4 < unit.size(); i++)
                if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && ((unit[i + 3] & 0x1F) == 1 || (unit[i + 3] & 0x1F) == 5) &&
                    (unit[i + 4] & 0x80))
                    first_slices++;
            EXPECT_EQ(first_slices, 1u) << "unit " << pictures;
            pictures++;
        }
        // The first unit begins with a four-byte start code and an SPS, so byte 4 is the SPS
        // header.
        EXPECT_EQ(units_of(clip)[0][4] & 0x1F, 7);
    }
}

}  // namespace
