/*
 * Tests the SPS parser against SPS bodies from build_sps that cover High and 4:4:4 profiles,
 * scaling lists, picture order count types, field coding and cropping, against truncated copies of
 * them, and against the first SPS of encoder clips. It also tests read_ue on Exp-Golomb codes and
 * parse_sps_frame_rate on VUI timing info. The parser keeps its bit position in m_nCurrentBit and
 * the input length in m_nLength, which the tests read after a call. The read_ue test also sets the
 * position directly, after a parse_sps call has pointed the parser at its buffer.
 */
#include "h264parse.h"
#include "sps_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

struct SpsCase {
    const char *name;
    SpsFields fields;
    int width;
    int height;
};

// Takes the size in 16-pixel macroblocks and stores the minus-one forms the SPS carries, so
// baseline(80, 45) gives 79 and 44, which is 1280x720 with no cropping.
static SpsFields baseline(unsigned w_mbs, unsigned h_mbs)
{
    SpsFields f;
    f.width_mbs_minus1 = w_mbs - 1;
    f.height_map_units_minus1 = h_mbs - 1;
    return f;
}

static std::vector<SpsCase> sps_cases()
{
    std::vector<SpsCase> cases;
    cases.push_back({"baseline_1280x720", baseline(80, 45), 1280, 720});

    // 120 by 68 macroblocks code 1920x1088; four bottom crop units of two lines each remove 8
    // lines, which leaves 1080.
    SpsFields high = baseline(120, 68);
    high.profile_idc = 100;
    high.crop = true;
    high.crop_bottom = 4;
    cases.push_back({"high_no_scaling_1920x1080", high, 1920, 1080});

    // List 0 ends after two deltas (8 + 4 = 12, then 12 - 12 = 0); list 6 runs
    // its full 64 entries; a parser that reads on after the early end, or
    // stops list 6 too soon, lands on the wrong size fields.
    SpsFields scaled = baseline(40, 23);
    scaled.profile_idc = 100;
    scaled.scaling_matrix = true;
    scaled.scaling = {{0, {4, -12}}, {6, std::vector<int>(64, 1)}};
    scaled.scaling[1].deltas[63] = -3;
    scaled.crop = true;
    scaled.crop_bottom = 4;
    // 40 by 23 macroblocks code 640x368; four crop units of two lines leave 360.
    cases.push_back({"high_scaling_list_ends_early_640x360", scaled, 640, 360});

    SpsFields chroma444 = baseline(80, 45);
    chroma444.profile_idc = 244;
    chroma444.chroma_format_idc = 3;
    // With chroma_format_idc 3 the SPS carries one more flag before the size fields, so a parser
    // that skips it reads the wrong width and height.
    cases.push_back({"high444_separate_plane_flag_1280x720", chroma444, 1280, 720});

    SpsFields poc1 = baseline(20, 15);
    poc1.poc_type = 1;
    poc1.poc_cycle = {-3, 5, 100};
    // 20 by 15 macroblocks give 320x240. POC type 1 adds signed fields and a cycle of offsets,
    // three of them here, all of which the parser must skip.
    cases.push_back({"poc_type1_three_offsets_320x240", poc1, 320, 240});

    SpsFields poc2 = baseline(20, 15);
    poc2.poc_type = 2;
    cases.push_back({"poc_type2_320x240", poc2, 320, 240});

    // 1080i: 34 field map units, frame height 1088, 2 units of 4 lines cropped.
    SpsFields field = baseline(120, 34);
    field.frame_mbs_only = false;
    field.crop = true;
    field.crop_bottom = 2;
    cases.push_back({"field_coded_1920x1080", field, 1920, 1080});

    SpsFields lr = baseline(80, 45);
    lr.crop = true;
    lr.crop_left = 4;
    lr.crop_right = 6;
    // Crop units are two pixels wide here, so 4 + 6 units remove 20 columns: 1280 - 20 = 1260.
    cases.push_back({"crop_left_right_1260x720", lr, 1260, 720});

    SpsFields tb = baseline(80, 45);
    tb.crop = true;
    tb.crop_top = 2;
    tb.crop_bottom = 3;
    // 2 + 3 units of two lines remove 10 lines: 720 - 10 = 710.
    cases.push_back({"crop_top_bottom_1280x710", tb, 1280, 710});
    return cases;
}

TEST(ParseSps, HandBuiltTable)
{
    for (const SpsCase &c : sps_cases()) {
        SCOPED_TRACE(c.name);
        unsigned needed_bits = 0;
        std::vector<uint8_t> sps = build_sps(c.fields, &needed_bits);
        int width = 0, height = 0;
        ASSERT_TRUE(parse_sps(sps.data(), unsigned(sps.size()), &width, &height));
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        // The parser must stop exactly at the last bit build_sps reports as needed, which shows it
        // took every field before the size in step with the builder.
        EXPECT_EQ(m_nCurrentBit, needed_bits);
        EXPECT_EQ(m_nLength, sps.size());
    }
}

// Every cut of every table SPS that ends before the last size bit fails
// without reading past the copy (ASan watches the exact-sized buffer) and
// leaves the outputs alone; the first length that holds all bits succeeds.
TEST(ParseSps, CutInputsFailAndStayInBounds)
{
    for (const SpsCase &c : sps_cases()) {
        SCOPED_TRACE(c.name);
        unsigned needed_bits = 0;
        std::vector<uint8_t> sps = build_sps(c.fields, &needed_bits);
        // Every length from 0 up to the whole body is tried. Length 0 passes nullptr, so an empty
        // input must be refused without being dereferenced.
        for (unsigned len = 0; len <= sps.size(); len++) {
            std::vector<uint8_t> cut(sps.begin(), sps.begin() + len);
            // -7 cannot be a parsed size, so any write to the outputs on a failed parse shows up.
            int width = -7, height = -7;
            bool ok = parse_sps(cut.empty() ? nullptr : cut.data(), len, &width, &height);
            // Checked on success and on failure alike: the cursor may never pass the bits that
            // were supplied.
            EXPECT_LE(m_nCurrentBit, len * 8);
            if (len * 8 < needed_bits) {
                EXPECT_FALSE(ok) << "length " << len;
                EXPECT_EQ(width, -7);
                EXPECT_EQ(height, -7);
            } else {
                EXPECT_TRUE(ok) << "length " << len;
                EXPECT_EQ(width, c.width);
            }
        }
    }
}

TEST(ParseSps, TwoBytesFail)
{
    const uint8_t two[] = {66, 0};
    int width = 0, height = 0;
    // Two bytes cannot hold the fields in front of the size, so the parse fails and the zeros
    // stay.
    EXPECT_FALSE(parse_sps(two, 2, &width, &height));
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
}

TEST(ReadUe, DecodesCodesAndStopsAtTheEnd)
{
    BitWriter w;
    // The values run from the one-bit code for 0 up to codes with long zero prefixes.
    const uint32_t values[] = {0, 1, 2, 3, 7, 254, 65535, 0x7FFFFFFEu};
    for (uint32_t v : values)
        w.ue(v);
    int width, height;
    // Point the parser at the bits through a parse that fails at once, then read.
    std::vector<uint8_t> buf = w.bytes;
    parse_sps(buf.data(), unsigned(buf.size()), &width, &height);
    // The failed parse moved the cursor, so it goes back to the first bit before the codes are
    // read.
    m_nCurrentBit = 0;
    for (uint32_t v : values)
        EXPECT_EQ(read_ue(), v);
    unsigned end = unsigned(buf.size()) * 8;
    while (m_nCurrentBit < end)
        ReadBit();
    // Once the cursor is at the end, ReadBit yields 0 and the cursor stays put.
    EXPECT_EQ(ReadBit(), 0u);
    EXPECT_EQ(m_nCurrentBit, end);
}

// Finds the first 00 00 01 whose next byte has type 7 in its low five bits. A four-byte code
// matches one byte later. It returns the bytes after that header byte up to the next 00 00 00 or
// 00 00 01, or an empty vector when the file holds no SPS.
static std::vector<uint8_t> first_sps_of(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> clip((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i + 5 < clip.size(); i++) {
        if (clip[i] == 0 && clip[i + 1] == 0 && clip[i + 2] == 1 && (clip[i + 3] & 0x1F) == 7) {
            size_t end = i + 4;
            while (end + 3 <= clip.size() && !(clip[end] == 0 && clip[end + 1] == 0 && clip[end + 2] <= 1))
                end++;
            return std::vector<uint8_t>(clip.begin() + long(i) + 4, clip.begin() + long(end));
        }
    }
    return {};
}

TEST(ParseSps, EncoderOutputAtSeveralSizes)
{
    const char *dir = getenv("ORV_FIXTURES");
    // ORV_FIXTURES must name the directory that holds the encoder clips.
    ASSERT_NE(dir, nullptr);
    struct { const char *clip; int width, height; } clips[] = {
        {"clip320x240.h264", 320, 240},
        {"clip640x360.h264", 640, 360},
        {"clip1280x720.h264", 1280, 720},
        {"clip1280x720_high.h264", 1280, 720},
        {"clip1920x1080.h264", 1920, 1080},
    };
    for (const auto &c : clips) {
        SCOPED_TRACE(c.clip);
        std::vector<uint8_t> sps = first_sps_of(std::string(dir) + "/" + c.clip);
        // More than three bytes shows that the clip was read and that an SPS was found.
        ASSERT_GT(sps.size(), 3u);
        int width = 0, height = 0;
        ASSERT_TRUE(parse_sps(sps.data(), unsigned(sps.size()), &width, &height));
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

// The rate is time_scale / (2 * num_units_in_tick): 60000 / 2002 = 30000/1001, about 29.97, and 50
// / 2 = 25. A zero tick gives no rate.
TEST(ParseSpsFrameRate, TimingInfoBehindTheOtherVuiFields)
{
    struct Case {
        const char *name;
        SpsFields fields;
        bool found;
        double fps;
    };
    SpsFields plain = baseline(20, 15);
    SpsFields no_timing = plain;
    no_timing.vui = true;
    no_timing.aspect_extended = true;
    SpsFields ntsc = no_timing;  // every optional field before the timing info
    ntsc.colour_description = true;
    ntsc.chroma_loc = true;
    ntsc.timing = true;
    ntsc.num_units_in_tick = 1001;
    ntsc.time_scale = 60000;
    SpsFields pal = plain;  // 00 00 00 01 and 00 00 00 32: emulation-prevention bytes in both fields
    pal.vui = true;
    pal.timing = true;
    pal.num_units_in_tick = 1;
    pal.time_scale = 50;
    SpsFields zero_tick = pal;
    zero_tick.num_units_in_tick = 0;
    const Case cases[] = {
        {"no VUI", plain, false, 0},
        {"VUI without timing", no_timing, false, 0},
        {"29.97", ntsc, true, 30000.0 / 1001},
        {"25", pal, true, 25},
        {"zero tick", zero_tick, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emulation-prevention bytes are inserted, so the parser must remove them before it reads
        // the timing fields.
        std::vector<uint8_t> sps = with_emulation_prevention(build_sps(c.fields));
        double fps = -1;
        EXPECT_EQ(parse_sps_frame_rate(sps.data(), unsigned(sps.size()), &fps), c.found);
        EXPECT_DOUBLE_EQ(fps, c.found ? c.fps : -1);
        // Cut before the end of the time scale: no rate.
        if (c.found) {
            fps = -1;
            EXPECT_FALSE(parse_sps_frame_rate(sps.data(), unsigned(sps.size()) - 2, &fps));
            EXPECT_EQ(fps, -1);
        }
    }
}

TEST(ParseSpsFrameRate, EncoderOutput)
{
    const char *dir = getenv("ORV_FIXTURES");
    ASSERT_NE(dir, nullptr);
    std::vector<uint8_t> sps = first_sps_of(std::string(dir) + "/clip320x240.h264");
    double fps = 0;
    ASSERT_TRUE(parse_sps_frame_rate(sps.data(), unsigned(sps.size()), &fps));
    // The 320x240 fixture clip must report 30 frames per second.
    EXPECT_DOUBLE_EQ(fps, 30);
}
