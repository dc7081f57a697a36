/*
 * Tests NalCutter, which takes a byte stream in reads of a chosen size and cuts it at four-byte
 * start codes. A unit goes to the sink callback when the next start code arrives. An SPS is held
 * until it can be joined with the first PPS behind it, and units shorter than 7 bytes are dropped.
 * Without a sink, units go to the frame ring that a FrameReader drains, and an SPS publishes the
 * video size to files. The tests also cover flush, reset, reading from a pipe, the buffer size
 * limits and gst_quoted.
 */
#include "frame_buffer.h"
#include "pipe_video.h"
#include "sps_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Shared by collect and the tests; each test clears it before it feeds a cutter.
std::vector<Bytes> stored;

// Copies each unit into stored so the whole sequence can be compared after feeding.
void collect(const void *unit, uint32_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(unit);
    stored.emplace_back(p, p + length);
}

// A NAL unit with a four-byte start code, header byte `type_byte` and `body` bytes of filler.
Bytes nal(uint8_t type_byte, size_t body, uint8_t fill = 0x5A)
{
    Bytes b = {0, 0, 0, 1, type_byte};
    b.insert(b.end(), body, fill);
    return b;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A fresh cutter with no flush, so the last unit is only stored when another start code follows
// it; the closer unit serves that purpose.
std::vector<Bytes> cut_all(const Bytes &stream, size_t read_size)
{
    stored.clear();
    NalCutter c;
    c.sink = collect;
    nal_cutter_feed(c, stream.data(), stream.size(), read_size);
    return stored;
}

const Bytes sps = nal(0x67, 10);
const Bytes pps = nal(0x68, 4);
const Bytes idr = nal(0x65, 3000);
const Bytes slice = nal(0x41, 800);
const Bytes closer = nal(0x09, 2); // the start code that ends the unit before it

} // namespace

TEST(NalCutter, UnitsAreStoredWhenTheNextStartCodeArrives)
{
    struct Case {
        const char *name;
        Bytes stream;
        std::vector<Bytes> expected;
    } cases[] = {
        {"SPS held for its PPS, IDR when the slice begins", join({sps, pps, idr, slice}),
         {join({sps, pps}), idr}},
        {"last unit waits for a start code", join({slice, idr}), {slice}},
        {"SPS without a PPS behind it stands alone", join({sps, idr, closer}), {sps, idr}},
        {"only the first PPS joins the SPS", join({sps, pps, pps, idr, closer}), {join({sps, pps}), pps, idr}},
        {"a unit of 6 bytes is dropped", join({nal(0x06, 1), slice, closer}), {slice}},
        {"a unit of 7 bytes is kept", join({nal(0x06, 2), slice, closer}), {nal(0x06, 2), slice}},
        {"bytes before the first start code are dropped", join({Bytes{1, 2, 3, 0, 0, 1, 9, 9}, slice, closer}),
         {slice}},
        {"three-byte start codes do not cut", join({Bytes{0, 0, 0, 1, 0x41, 7, 0, 0, 1, 0x41, 8, 8}, closer}),
         {Bytes{0, 0, 0, 1, 0x41, 7, 0, 0, 1, 0x41, 8, 8}}},
    };
    // Unit sizes count the start code and header: nal(0x06, 1) is 4 + 1 + 1 = 6 bytes and is
    // dropped, while nal(0x06, 2) is 7 bytes and is kept.
    for (const Case &c : cases) {
        // Reads of 1 and 3 bytes split start codes across reads. Reads of 10000 take each stream
        // in a single call.
        for (size_t read_size : {size_t(1), size_t(3), size_t(4096), size_t(10000)})
            EXPECT_EQ(cut_all(c.stream, read_size), c.expected) << c.name << ", reads of " << read_size;
    }
}

TEST(NalCutter, FlushStoresTheLastUnitAtTheEndOfTheStream)
{
    const Bytes start_code = {0, 0, 0, 1};
    struct Case {
        const char *name;
        Bytes stream;
        std::vector<Bytes> expected;
    } cases[] = {
        {"the last slice", join({sps, pps, idr, slice}), {join({sps, pps}), idr, slice}},
        {"an SPS still held for its PPS", join({slice, sps, pps}), {slice, join({sps, pps})}},
        {"a start code without its type byte is no part of the unit", join({idr, slice, start_code}), {idr, slice}},
        {"no start code at all", Bytes(100, 0x33), {}},
    };
    for (const Case &c : cases) {
        for (size_t read_size : {size_t(1), size_t(4096)}) {
            stored.clear();
            NalCutter cutter;
            cutter.sink = collect;
            nal_cutter_feed(cutter, c.stream.data(), c.stream.size(), read_size);
            // Flush stores the unit still pending, or the SPS still waiting for its PPS. A
            // trailing start code with no type byte adds nothing.
            nal_cutter_flush(cutter);
            EXPECT_EQ(stored, c.expected) << c.name << ", reads of " << read_size;
            // The cutter starts afresh: nothing of the last stream comes again.
            stored.clear();
            nal_cutter_feed(cutter, slice.data(), slice.size(), read_size);
            nal_cutter_flush(cutter);
            EXPECT_EQ(stored, std::vector<Bytes>{slice}) << c.name;
        }
    }
}

TEST(NalCutter, BufferWithoutStartCodeIsDroppedAndReadingGoesOn)
{
    // The noise is 5000 bytes longer than NAL_CUT_BUFFER and holds no start code; it is thrown
    // away, and the units after it still arrive.
    Bytes noise(NAL_CUT_BUFFER + 5000, 0x33);
    std::vector<Bytes> got = cut_all(join({noise, slice, idr, closer}), 4096);
    EXPECT_EQ(got, (std::vector<Bytes>{slice, idr}));
}

TEST(NalCutter, UnitLargerThanASlotIsStoredWhole)
{
    // 700005 bytes are more than one slot holds, yet the sink receives them as one unit.
    Bytes big = nal(0x65, 700000, 0x11);
    std::vector<Bytes> got = cut_all(join({slice, big, slice, closer}), 4096);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], big);
    EXPECT_EQ(got[2], slice);
}

TEST(NalCutter, UnitBeyondTheGrowthLimitIsDroppedAndTheNextOnesArrive)
{
    // This unit exceeds NAL_CUT_BUFFER_MAX; it is dropped without ending the stream.
    Bytes huge = nal(0x65, NAL_CUT_BUFFER_MAX + 100000, 0x11);
    std::vector<Bytes> got = cut_all(join({huge, slice, idr, closer}), 4096);
    EXPECT_EQ(got, (std::vector<Bytes>{slice, idr}));
}

TEST(NalCutter, ResetForgetsTheUnfinishedUnit)
{
    stored.clear();
    NalCutter c;
    c.sink = collect;
    Bytes first = join({slice, idr});
    // Dropping the last 100 bytes leaves the IDR unfinished. The slice was already stored when the
    // IDR's start code arrived.
    nal_cutter_feed(c, first.data(), first.size() - 100, 4096); // the IDR is cut short
    nal_cutter_reset(c);
    Bytes second = join({pps, closer});
    nal_cutter_feed(c, second.data(), second.size(), 4096);
    // The IDR never appears: the reset discarded it, and the PPS is stored when the closer's start
    // code arrives.
    EXPECT_EQ(stored, (std::vector<Bytes>{slice, pps}));
}

TEST(NalCutter, ReadsFromADescriptorUntilItsEnd)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Bytes stream = join({slice, idr, closer});
    ASSERT_EQ(write(fds[1], stream.data(), stream.size()), ssize_t(stream.size()));
    close(fds[1]);
    stored.clear();
    NalCutter c;
    c.sink = collect;
    ssize_t n;
    size_t total = 0;
    // nal_cutter_read returns the number of bytes it read, and 0 at the end once the write side is
    // closed. The closer is still held at that point.
    while ((n = nal_cutter_read(c, fds[0], 1000)) > 0)
        total += size_t(n);
    close(fds[0]);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(total, stream.size());
    EXPECT_EQ(stored, (std::vector<Bytes>{slice, idr}));
}

TEST(NalCutter, WithoutASinkUnitsGoToTheRingAndTheSpsPublishesTheSize)
{
    mkdir("/run/orvanta", 0755);
    ASSERT_EQ(init_frame_buffers(), 0);
    SpsFields f;
    f.width_mbs_minus1 = 39;
    // 40 by 30 macroblocks: 640x480.
    f.height_map_units_minus1 = 29;
    Bytes sps640 = sps_nal(f);
    Bytes big = nal(0x65, 400000, 0x22);
    Bytes stream = join({sps640, pps, big, closer});

    NalCutter c;
    // The captured stderr is thrown away; it only keeps the test output quiet.
    testing::internal::CaptureStderr();
    nal_cutter_feed(c, stream.data(), stream.size(), 10000);
    testing::internal::GetCapturedStderr();

    std::vector<std::pair<Bytes, int>> slots;
    FrameReader r;
    r.id = 4;
    r.consume = [&](const FrameSlot &s) { slots.emplace_back(Bytes(s.payload, s.payload + s.length), s.chunk); };
    while (frame_reader_step(r) == FrameStep::consumed) {
    }
    // The SPS and PPS share one slot. The 400005-byte IDR fills one slot of FRAME_PAYLOAD_MAIN
    // bytes and carries on in a second slot marked chunk 1.
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].first, join({sps640, pps}));
    EXPECT_EQ(join({slots[1].first, slots[2].first}), big);
    EXPECT_EQ(slots[1].first.size(), FRAME_PAYLOAD_MAIN);
    EXPECT_EQ(slots[2].second, 1);

    std::ifstream w(VIDEO_WIDTH_FILE), h(VIDEO_HEIGHT_FILE);
    std::stringstream ws, hs;
    ws << w.rdbuf();
    hs << h.rdbuf();
    // The size files hold bare numbers with no newline.
    EXPECT_EQ(ws.str(), "640");
    EXPECT_EQ(hs.str(), "480");
}

TEST(GstQuoted, QuotesAndBackslashesAreEscapedInsideDoubleQuotes)
{
    EXPECT_EQ(gst_quoted(""), "\"\"");
    EXPECT_EQ(gst_quoted("rtsp://cam/x"), "\"rtsp://cam/x\"");
    // Only the double quote and the backslash are escaped; semicolons and $( ) stay as they are.
    EXPECT_EQ(gst_quoted("a\"b\\c ; $(id)"), "\"a\\\"b\\\\c ; $(id)\"");
    EXPECT_TRUE(gst_quotable(""));
    EXPECT_TRUE(gst_quotable("a\\b"));
    // A single trailing backslash makes a string unquotable, while an inner one is accepted.
    EXPECT_FALSE(gst_quotable("ends\\"));
}
