#include "access_units.h"
#include "au_framer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace test_stream;

// Feeds stored units (each split in slots of at most `limit` bytes) and
// collects what the framer hands on.
struct Feed {
    AuFramer f;
    std::vector<Bytes> got;
    std::vector<AccessUnit> info;
    uint16_t frame = 0;
    AuSink sink = [this](const AccessUnit &au) {
        got.emplace_back(au.data, au.data + au.length);
        info.push_back(au);
    };
    explicit Feed(bool whole_units) { f.whole_units = whole_units; }
    void slot(const uint8_t *p, uint32_t n, uint8_t chunk, bool unit_end, bool after_gap = false)
    {
        const FrameSlot s{p, n, frame, chunk, unit_end, after_gap, FrameRing::main};
        au_framer_push(f, s, sink);
    }
    void unit(const Bytes &u, uint32_t limit = FRAME_PAYLOAD_MAIN, bool after_gap = false)
    {
        uint8_t chunk = 0;
        size_t at = 0;
        do {
            const auto n = uint32_t(std::min<size_t>(limit, u.size() - at));
            slot(u.data() + at, n, chunk, n < limit, after_gap && chunk == 0);
            at += n;
            chunk++;
        } while (at < u.size());
        frame++;
    }
};

// What was handed on is exactly the stream's access units from `first`
// on, each whole, in order.
void expect_units(const Feed &feed, const std::vector<Bytes> &units, size_t first, size_t count)
{
    ASSERT_EQ(feed.got.size(), count);
    for (size_t i = 0; i < count; i++)
        EXPECT_EQ(feed.got[i], units[first + i]) << i;
}

}  // namespace

// Whatever the stored units' cut, the framer hands on exactly the stream's
// access units, each whole and each once, from the first key frame on. From
// a writer of whole access units each goes on at its unit's end; from any
// other the last one waits for a next one to begin, which after a pause
// inside a picture never hands on part of one.
TEST(AuFramer, EveryPieceShapeGivesTheStreamsAccessUnits)
{
    struct Case {
        const char *name;
        StreamShape shape;
        std::function<std::vector<Bytes>(const std::vector<Bytes> &)> store;
        bool whole_units;
        uint32_t limit;
    };
    auto whole = [](const std::vector<Bytes> &u) { return u; };
    auto nals = [](const std::vector<Bytes> &u) { return nal_units_of(u, false); };
    auto cut_at = [](size_t n) { return [n](const std::vector<Bytes> &u) { return cut(joined(u), n); }; };
    // A client's own start-up key frame whole, then the camera's receives
    // of up to 1,200 bytes, each access unit from a new receive: the small
    // pictures fit in one, the key frames do not.
    auto receives_by_picture = [](const std::vector<Bytes> &u) {
        std::vector<Bytes> pieces{u[0]};
        for (size_t i = 1; i < u.size(); i++)
            for (const Bytes &p : cut(u[i], 1200))
                pieces.push_back(p);
        return pieces;
    };
    // Whole access units, but one picture stored in two pieces cut inside its slice.
    auto one_split = [](const std::vector<Bytes> &u) {
        std::vector<Bytes> pieces(u.begin(), u.begin() + 8);
        pieces.emplace_back(u[8].begin(), u[8].begin() + long(u[8].size() / 2));
        pieces.emplace_back(u[8].begin() + long(u[8].size() / 2), u[8].end());
        pieces.insert(pieces.end(), u.begin() + 9, u.end());
        return pieces;
    };
    // The Phantom's 'J' frames: each picture in payloads of at most what
    // the 49,486-byte read buffer holds with the frame's 8-byte header.
    auto phantom_frames = [](const std::vector<Bytes> &u) {
        std::vector<Bytes> pieces;
        for (const Bytes &picture : u)
            for (const Bytes &p : cut(picture, 49486 - 8))
                pieces.push_back(p);
        return pieces;
    };
    const StreamShape zero_led{plain, false, 1, 400, 0, true};
    const Case cases[] = {
        {"whole access units", {}, whole, true, FRAME_PAYLOAD_MAIN},
        {"AUD-led", {aud}, whole, true, FRAME_PAYLOAD_MAIN},
        {"SEI-led", {sei}, whole, true, FRAME_PAYLOAD_MAIN},
        {"3-byte start codes", {plain, true}, whole, true, FRAME_PAYLOAD_MAIN},
        {"units beginning 00 00 00 00 01", zero_led, whole, true, FRAME_PAYLOAD_MAIN},
        {"units of several slots", {aud, false, 4}, whole, true, 700},
        {"units of several slots, SEI-led", {sei}, whole, true, 150},
        {"whole access units, writer not known to store them", {aud}, whole, false, FRAME_PAYLOAD_MAIN},
        {"units beginning 00 00 00 00 01, writer not known", zero_led, whole, false, FRAME_PAYLOAD_MAIN},
        {"whole access units then one split, writer not known", {aud, false, 3}, one_split, false,
         FRAME_PAYLOAD_MAIN},
        {"NAL units", {plain, false, 3}, nals, false, FRAME_PAYLOAD_MAIN},
        {"NAL units, 3-byte, AUD-led", {aud, true, 2}, [](const std::vector<Bytes> &u) { return nal_units_of(u, true); },
         false, FRAME_PAYLOAD_MAIN},
        {"1,200-byte pieces", {aud}, cut_at(1200), false, FRAME_PAYLOAD_MAIN},
        {"1,300-byte pieces, 3-byte", {plain, true}, cut_at(1300), false, FRAME_PAYLOAD_MAIN},
        {"7-byte pieces", {sei}, cut_at(7), false, FRAME_PAYLOAD_MAIN},
        {"1-byte pieces, 00 00 00 00 01", zero_led, cut_at(1), false, FRAME_PAYLOAD_MAIN},
        {"small pictures of 5 slices in 1,300-byte pieces", {plain, false, 5, 40}, cut_at(1300), false,
         FRAME_PAYLOAD_MAIN},
        {"receives by picture after a start-up key frame", {aud, false, 5, 400, 150}, receives_by_picture, false,
         FRAME_PAYLOAD_MAIN},
        {"phantom-usb-client's 'J' payloads: key frames of 120,000 bytes, pictures of 36,000",
         {aud, false, 4, 30000, 9000}, phantom_frames, app_type_stores_access_units(8), FRAME_PAYLOAD_MAIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> units = access_units(c.shape, 23);
        Feed feed(c.whole_units);
        for (const Bytes &u : c.store(units)) {
            feed.unit(u, c.limit);
            // Never a part: what went on so far is the stream's first units.
            ASSERT_LE(feed.got.size(), units.size());
            ASSERT_EQ(feed.got.empty() ? Bytes() : feed.got.back(),
                      feed.got.empty() ? Bytes() : units[feed.got.size() - 1]);
        }
        expect_units(feed, units, 0, units.size() - (c.whole_units ? 0 : 1));
        for (size_t i = 0; i < feed.got.size(); i++) {
            EXPECT_EQ(feed.info[i].sps >= 0, i % 5 == 0) << i;
            EXPECT_EQ(feed.info[i].after_gap, i == 0) << i;
        }
        // The SPS offset points at its start code.
        const Bytes &key = feed.got[0];
        const auto sps = size_t(feed.info[0].sps);
        const size_t code = c.shape.three_byte ? 3 : 4;
        ASSERT_LT(sps + code, key.size());
        EXPECT_EQ(key[sps + code - 1], 1);
        EXPECT_EQ(key[sps + code] & 0x1F, 7);
        EXPECT_EQ(au_find_sps(key.data(), uint32_t(key.size())), feed.info[0].sps);
    }
}

// A camera that stops inside a picture of four slices (NAL units, or
// receives cut anywhere) and goes on after a while: until its next picture
// begins nothing of the one it stopped in goes on, and then all of it.
TEST(AuFramer, PauseInsideAPictureHandsOnNoPartOfIt)
{
    const std::vector<Bytes> units = access_units({aud, false, 4, 900}, 12);
    const std::vector<Bytes> before(units.begin(), units.begin() + 7);
    const Bytes &stopped = units[7];
    // Picture 7 up to the end of its second slice, then the rest.
    const std::vector<Bytes> nals = nal_units_of({stopped}, false);
    ASSERT_EQ(nals.size(), 5u);
    const Bytes head = joined({nals.begin(), nals.begin() + 3});
    const Bytes tail = joined({nals.begin() + 3, nals.end()});
    for (size_t piece : {size_t(0), size_t(1200)}) {
        SCOPED_TRACE(piece == 0 ? "NAL units" : "1,200-byte pieces");
        auto store = [piece](const std::vector<Bytes> &u) {
            return piece == 0 ? nal_units_of(u, false) : cut(joined(u), piece);
        };
        Feed feed(false);
        for (const Bytes &p : store(before))
            feed.unit(p);
        for (const Bytes &p : store({head}))
            feed.unit(p);
        expect_units(feed, units, 0, 7);
        for (const Bytes &p : store({tail}))
            feed.unit(p);
        for (const Bytes &p : store({units.begin() + 8, units.end()}))
            feed.unit(p);
        expect_units(feed, units, 0, units.size() - 1);
    }
}

// A writer of whole access units: each goes on at the end of its unit,
// before the next unit is stored, and the last before a pause too; a unit
// of exactly the ring's payload limit in the end ends where the next begins.
TEST(AuFramer, WholeUnitWriterHandsEachOnAtItsUnitsEnd)
{
    struct Case {
        const char *name;
        StreamShape shape;
        uint32_t limit;
    };
    const Case cases[] = {
        {"one slot each", {aud, false, 2}, FRAME_PAYLOAD_MAIN},
        {"beginning 00 00 00 00 01", {plain, false, 2, 400, 0, true}, FRAME_PAYLOAD_MAIN},
        {"several slots each", {sei, false, 3}, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> units = access_units(c.shape, 12);
        Feed feed(true);
        for (size_t i = 0; i < units.size(); i++) {
            feed.unit(units[i], c.limit);
            ASSERT_EQ(feed.got.size(), i + 1);
            EXPECT_EQ(feed.got[i], units[i]);
        }
    }
    // A unit of exactly the payload limit: its end is not known from its
    // slot. The next unit's first slot ends it, and so does the reader when
    // it learns the end from the ring.
    const std::vector<Bytes> units = access_units({aud}, 3);
    Feed feed(true);
    feed.unit(units[0], uint32_t(units[0].size()));
    EXPECT_TRUE(feed.got.empty());
    feed.unit(units[1]);
    expect_units(feed, units, 0, 2);
    feed.unit(units[2], uint32_t(units[2].size()));
    EXPECT_EQ(feed.got.size(), 2u);
    au_framer_unit_end(feed.f, feed.sink);
    expect_units(feed, units, 0, 3);
    au_framer_unit_end(feed.f, feed.sink);
    EXPECT_EQ(feed.got.size(), 3u);
    // Not from a writer of anything else: there the next unit's start ends it.
    Feed other(false);
    for (const Bytes &u : units)
        other.unit(u, uint32_t(u.size()));
    au_framer_unit_end(other.f, other.sink);
    expect_units(other, units, 0, 2);
}

// A writer of whole access units that stores a unit cut in two (a broken
// promise): the first piece went on as a unit, the decoder got a cut
// picture, so everything up to the next key frame is dropped.
TEST(AuFramer, WholeUnitWriterThatCutsOneCostsUpToTheNextKeyFrame)
{
    const std::vector<Bytes> units = access_units({aud}, 20);
    Feed feed(true);
    for (size_t i = 0; i < 8; i++)
        feed.unit(units[i]);
    const Bytes &u = units[8];
    feed.unit(Bytes(u.begin(), u.begin() + long(u.size() / 2)));
    feed.unit(Bytes(u.begin() + long(u.size() / 2), u.end()));
    ASSERT_EQ(feed.got.size(), 9u);
    for (size_t i = 9; i < units.size(); i++)
        feed.unit(units[i]);
    ASSERT_EQ(feed.got.size(), 9u + 10);
    EXPECT_EQ(std::vector<Bytes>(feed.got.begin(), feed.got.begin() + 8),
              std::vector<Bytes>(units.begin(), units.begin() + 8));
    EXPECT_EQ(std::vector<Bytes>(feed.got.begin() + 9, feed.got.end()),
              std::vector<Bytes>(units.begin() + 10, units.end()));
    EXPECT_TRUE(feed.info[9].after_gap);
}

// After lost video the framer drops what it held and everything up to the
// next key frame, which it hands on whole, from its first NAL unit (an AUD
// here), marked as the first after a gap. Units 7 to 9 are key-less: 10 is
// the next key frame.
TEST(AuFramer, AfterAGapGoesOnAtTheNextKeyFrame)
{
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "NAL units" : "whole access units");
        const std::vector<Bytes> units = access_units({aud, false, 2}, 16);
        Feed feed(!split);
        auto store = [&](size_t from, size_t to, bool gap) {
            for (size_t i = from; i < to; i++) {
                const std::vector<Bytes> pieces = split ? nal_units_of({units[i]}, false) : std::vector<Bytes>{units[i]};
                for (size_t k = 0; k < pieces.size(); k++)
                    feed.unit(pieces[k], FRAME_PAYLOAD_MAIN, gap && i == from && k == 0);
            }
        };
        store(0, 7, false);
        // Units 7 to 8 are lost; 9 comes after a gap, from its second NAL unit on when split.
        if (split) {
            const std::vector<Bytes> tail = nal_units_of({units[9]}, false);
            for (size_t k = 1; k < tail.size(); k++)
                feed.unit(tail[k], FRAME_PAYLOAD_MAIN, k == 1);
            store(10, 16, false);
        } else {
            store(9, 16, true);
        }
        // Split, unit 6 was still held when the gap came: whether the gap
        // cut it cannot be known, so it goes too; so does the last, which
        // no next one has ended.
        const long before_gap = split ? 6 : 7;
        std::vector<Bytes> want(units.begin(), units.begin() + before_gap);
        want.insert(want.end(), units.begin() + 10, units.end() - (split ? 1 : 0));
        ASSERT_EQ(feed.got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(feed.got[i], want[i]) << i;
            EXPECT_EQ(feed.info[i].after_gap, i == 0 || long(i) == before_gap) << i;
        }
    }
}

// A stream that shows no access unit's end (a key frame followed by slices
// that never begin a picture) is not held beyond kAuHeldLimit: the framer
// drops it and goes on at the next key frame, never handing on the
// oversized unit.
TEST(AuFramer, HoldsNoMoreThanTheLimitOfOneAccessUnit)
{
    const StreamShape shape{aud, false, 1, 400};
    const std::vector<Bytes> units = access_units(shape, 11);
    Feed feed(false);
    for (const Bytes &p : nal_units_of({units[0]}, false))
        feed.unit(p);
    const Bytes later = nal(shape, 0x65, 60000, kLaterSlice);
    for (size_t held = units[0].size(); held <= kAuHeldLimit; held += later.size()) {
        feed.unit(later);
        ASSERT_LE(feed.f.bytes.size(), kAuHeldLimit);
    }
    for (size_t i = 1; i < units.size(); i++)
        for (const Bytes &p : nal_units_of({units[i]}, false))
            feed.unit(p);
    ASSERT_FALSE(feed.got.empty());
    EXPECT_LT(feed.got[0].size(), kAuHeldLimit);
    expect_units(feed, units, 5, 5);
    EXPECT_TRUE(feed.info[0].after_gap);
}

// Which ring writers store whole access units comes from the application
// type, as the daemon's configuration copy names it (which types do is
// tested against the clients' own store paths, in the writers' tests).
TEST(AuFramer, MainRingWriterFromTheConfiguredApplicationType)
{
    struct Case {
        const char *text;
        bool whole;
    };
    const Case cases[] = {
        {"# Orvanta VX config file\r\n\r\n# Application type\r\napp_type=4\r\n\r\nrtsp_server_enabled=1\r\n", true},
        {"app_type=13\n", false},
        {"app_type=260\n", true},                // the low 8 bits: 4
        {"rtsp_server_enabled=1\n", false},      // no type: 0
        {"[other]\napp_type=10\n", false},       // inside a section
        {"app_type=9\napp_type=14\n", true},     // the last one
    };
    const std::string path = testing::TempDir() + "au_framer_config.conf";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        FILE *out = fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs(c.text, out);
        fclose(out);
        EXPECT_EQ(main_ring_stores_access_units(path.c_str()), c.whole);
    }
    unlink(path.c_str());
    EXPECT_FALSE(main_ring_stores_access_units(path.c_str()));
}
