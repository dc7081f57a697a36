#include "nal_scan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<size_t> sps;     // header byte offsets of every SPS
    std::vector<size_t> starts;  // header byte offsets of every NAL unit that no picture continues past
    std::vector<size_t> cuts;    // where each of those begins (its start code)
    std::vector<size_t> units;   // where each access unit begins (its first start code)
    std::vector<size_t> nals;    // where each NAL unit begins (its start code)
};

// Appends one NAL unit: start code, header, then `body` filler bytes that hold
// no zero (so no start code can appear inside).
void nal(Stream &s, int code_len, uint8_t header, std::vector<uint8_t> first, size_t body, bool begins)
{
    s.nals.push_back(s.bytes.size());
    if (begins)
        s.units.push_back(s.bytes.size());
    for (int i = 0; i < code_len - 1; i++)
        s.bytes.push_back(0);
    s.bytes.push_back(1);
    const size_t at = s.bytes.size();
    s.bytes.push_back(header);
    if ((header & 0x1F) == 7)
        s.sps.push_back(at);
    const int type = header & 0x1F;
    if ((type >= 6 && type <= 9) || ((type == 1 || type == 5) && (first.at(0) & 0x80))) {
        s.starts.push_back(at);
        s.cuts.push_back(s.nals.back());
    }
    s.bytes.insert(s.bytes.end(), first.begin(), first.end());
    for (size_t i = 0; i < body; i++)
        s.bytes.push_back(uint8_t(0x11 + (s.bytes.size() * 7) % 0xE0));
}

// Two groups of pictures: an optional AUD and an SEI before the SPS, key
// frames of two slices, P pictures of one or two slices.
Stream make_stream(int code_len, bool aud, bool sei)
{
    Stream s;
    for (int gop = 0; gop < 2; gop++) {
        bool first = true;
        if (aud) {
            nal(s, code_len, 0x09, {0xF0}, 0, true);
            first = false;
        }
        if (sei) {
            nal(s, code_len, 0x06, {0x05}, 20, first);
            first = false;
        }
        nal(s, code_len, gop == 0 ? 0x67 : 0x27, {0x42, 0xC0, 0x1E}, 9, first);
        nal(s, code_len, 0x68, {0xCE}, 3, false);
        nal(s, code_len, 0x65, {0x88}, 700, false);  // first_mb_in_slice 0
        nal(s, code_len, 0x65, {0x40}, 500, false);  // first_mb_in_slice 1
        for (int p = 0; p < 5; p++) {
            if (aud)
                nal(s, code_len, 0x09, {0x30}, 0, true);
            nal(s, code_len, 0x41, {0x9A}, 300 + 50 * p, !aud);
            if (p % 2)
                nal(s, code_len, 0x41, {0x50}, 200, false);  // a second slice
        }
    }
    return s;
}

// The stream cut into pieces of the given sizes, repeated (0 cuts whole
// access units, -1 whole NAL units).
std::vector<std::pair<size_t, size_t>> cut(const Stream &s, int size)
{
    std::vector<size_t> at;
    if (size <= 0) {
        at = size == 0 ? s.units : s.nals;
    } else {
        for (size_t i = 0; i < s.bytes.size(); i += size_t(size))
            at.push_back(i);
    }
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t i = 0; i < at.size(); i++)
        pieces.push_back({at[i], (i + 1 < at.size() ? at[i + 1] : s.bytes.size()) - at[i]});
    return pieces;
}

struct Shape {
    const char *name;
    int code_len;
    bool aud;
    bool sei;
    int piece;
};

const Shape kShapes[] = {
    {"whole access units", 4, false, false, 0},
    {"whole access units behind an AUD", 4, true, false, 0},
    {"whole access units, SEI first", 4, false, true, 0},
    {"NAL units", 4, false, false, -1},
    {"NAL units, 3-byte start codes", 3, false, false, -1},
    {"1200-byte pieces", 4, false, false, 1200},
    {"1200-byte pieces, 3-byte start codes, AUD", 3, true, false, 1200},
    {"1300-byte pieces, SEI", 4, false, true, 1300},
    {"1-byte pieces", 4, true, true, 1},
    {"2-byte pieces", 3, false, false, 2},
    {"3-byte pieces", 4, false, false, 3},
    {"5-byte pieces", 3, true, false, 5},
    {"7-byte pieces", 4, false, true, 7},
};

// Every piece of every shape: the marks are the first SPS whose header byte
// lies in the piece, and the first access unit beginning whose start code and
// header byte do (a slice's only when the byte after its header does too).
TEST(NalScan, FindsKeyFramesAndUnitBeginningsInEveryPieceShape)
{
    for (const Shape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const Stream s = make_stream(shape.code_len, shape.aud, shape.sei);
        NalScan scan;
        size_t found_sps = 0;
        for (auto [start, len] : cut(s, shape.piece)) {
            const NalMarks m = nal_scan_piece(scan, s.bytes.data() + start, uint32_t(len));
            int32_t want_sps = -1;
            for (size_t h : s.sps)
                if (h >= start && h < start + len && want_sps < 0)
                    want_sps = int32_t(h - start);
            int32_t want_unit = -1;
            for (size_t h : s.starts) {
                const bool slice = (s.bytes[h] & 0x1F) == 1 || (s.bytes[h] & 0x1F) == 5;
                if (h >= start + 3 && h + (slice ? 1 : 0) < start + len && want_unit < 0)
                    want_unit = int32_t(h - start);
            }
            ASSERT_EQ(m.sps, want_sps) << "piece at " << start;
            ASSERT_EQ(m.unit, want_unit) << "piece at " << start;
            found_sps += m.sps >= 0 ? 1 : 0;
        }
        EXPECT_EQ(found_sps, 2u);
    }
}

// What a reader that starts at a key frame sends is the stream from the SPS's
// start code on, even when that start code was split from its SPS.
TEST(NalScan, StreamFromTheKeyFrameIsTheStreamFromItsStartCode)
{
    const Stream s = make_stream(4, true, false);
    const size_t second_sps = s.sps[1];
    std::vector<uint8_t> want(s.bytes.begin() + long(second_sps) - 1, s.bytes.end());
    want.insert(want.begin(), {0, 0, 0});
    for (int size : {1, 2, 3, 4, 5, 1200}) {
        SCOPED_TRACE(size);
        NalScan scan;
        std::vector<uint8_t> got;
        bool passed_first = false;
        bool live = false;
        for (auto [start, len] : cut(s, size)) {
            const uint8_t *p = s.bytes.data() + start;
            const NalMarks m = nal_scan_piece(scan, p, uint32_t(len));
            if (live) {
                got.insert(got.end(), p, p + len);
            } else if (m.sps >= 0 && passed_first) {
                got.assign(kStartCode, kStartCode + 4);
                got.insert(got.end(), p + m.sps, p + len);
                live = true;
            } else if (m.sps >= 0) {
                passed_first = true;
            }
        }
        EXPECT_EQ(got, want);
    }
}

// A stream cut at any mark keeps only whole pictures: the bytes before the
// marked unit's start code, and at most one zero of it.
TEST(NalScan, BytesBeforeAMarkEndWholePictures)
{
    for (int code_len : {3, 4}) {
        const Stream s = make_stream(code_len, false, true);
        for (int size : {0, -1, 4, 5, 7, 1200}) {
            SCOPED_TRACE(testing::Message() << code_len << "-byte start codes, pieces " << size);
            NalScan scan;
            int marks = 0;
            for (auto [start, len] : cut(s, size)) {
                const NalMarks m = nal_scan_piece(scan, s.bytes.data() + start, uint32_t(len));
                if (m.unit < 0)
                    continue;
                marks++;
                const size_t end = start + nal_bytes_before(m.unit);
                bool at_cut = false;
                for (size_t c : s.cuts)
                    at_cut = at_cut || end == c || end == c + size_t(code_len - 3);
                EXPECT_TRUE(at_cut) << "cut at " << end;
            }
            EXPECT_GT(marks, 0);
        }
    }
}

TEST(NalScan, ResetForgetsAStartCodeBegunInTheLastPiece)
{
    const uint8_t tail[] = {0x11, 0, 0, 1};
    const uint8_t sps[] = {0x67, 0x42};
    NalScan scan;
    nal_scan_piece(scan, tail, sizeof tail);
    EXPECT_EQ(nal_scan_piece(scan, sps, sizeof sps).sps, 0);
    nal_scan_piece(scan, tail, sizeof tail);
    nal_scan_reset(scan);
    EXPECT_EQ(nal_scan_piece(scan, sps, sizeof sps).sps, -1);
}

}  // namespace
