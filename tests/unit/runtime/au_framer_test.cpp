#include "au_framer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mono_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum Lead { plain, aud, sei };

struct StreamShape {
    Lead lead = plain;
    bool three_byte = false;  // 00 00 01 start codes
    int slices = 1;           // per picture
    size_t slice_bytes = 400;
    size_t small_slices = 0;  // other than 0: the slice size of pictures that are not key frames
};

Bytes nal(const StreamShape &s, uint8_t header, size_t body, uint8_t first)
{
    Bytes b = s.three_byte ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
    b.push_back(header);
    b.push_back(first);
    for (size_t k = 1; k < body; k++)
        b.push_back(uint8_t(0x11 + (k * 7 + header) % 200));
    return b;
}

// Access units of a stream with a key frame every `gop` pictures; every
// unit's bytes differ from the others'.
std::vector<Bytes> access_units(const StreamShape &s, int count, int gop = 5)
{
    std::vector<Bytes> units;
    for (int i = 0; i < count; i++) {
        const bool key = i % gop == 0;
        Bytes u;
        auto add = [&u](const Bytes &n) { u.insert(u.end(), n.begin(), n.end()); };
        if (s.lead == aud)
            add(nal(s, 0x09, 1, 0xF0));
        if (key) {
            add(nal(s, 0x67, 12, 0x42));
            add(nal(s, 0x68, 4, 0xCE));
        }
        if (s.lead == sei || key)
            add(nal(s, 0x06, 9, 0x05));
        for (int k = 0; k < s.slices; k++) {
            // first_mb_in_slice: ue(v) 0 is a single 1 bit; others begin with 0.
            const size_t size = key || s.small_slices == 0 ? s.slice_bytes : s.small_slices;
            Bytes n = nal(s, key ? 0x65 : 0x41, size + size_t(i % 7) * 13, k == 0 ? 0x88 : 0x2C);
            n.back() = uint8_t(i + 1);
            add(n);
        }
        units.push_back(u);
    }
    return units;
}

Bytes joined(const std::vector<Bytes> &parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<Bytes> nal_units_of(const std::vector<Bytes> &units, bool three_byte)
{
    std::vector<Bytes> nals;
    for (const Bytes &u : units) {
        size_t begin = 0;
        for (size_t k = 1; k + 3 < u.size(); k++) {
            const bool code = u[k] == 0 && u[k + 1] == 0 && (three_byte ? u[k + 2] == 1 : u[k + 2] == 0 && u[k + 3] == 1);
            if (code) {
                nals.emplace_back(u.begin() + long(begin), u.begin() + long(k));
                begin = k;
                k += 2;
            }
        }
        nals.emplace_back(u.begin() + long(begin), u.end());
    }
    return nals;
}

std::vector<Bytes> cut(const Bytes &all, size_t n)
{
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < all.size(); at += n)
        pieces.emplace_back(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + n)));
    return pieces;
}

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
    void unit(const Bytes &u, uint32_t limit = FRAME_PAYLOAD_MAIN, bool after_gap = false)
    {
        uint8_t chunk = 0;
        size_t at = 0;
        do {
            const auto n = uint32_t(std::min<size_t>(limit, u.size() - at));
            const FrameSlot s{u.data() + at, n, frame, chunk, n < limit, after_gap && chunk == 0, FrameRing::main};
            au_framer_push(f, s, sink);
            at += n;
            chunk++;
        } while (at < u.size());
        frame++;
    }
    void pause() { au_framer_idle(f, monotonic_ms() + kAuPauseMs, sink); }
};

}  // namespace

// Whatever the stored units' cut, the framer hands on exactly the stream's
// access units, each whole and each once, from the first key frame on.
TEST(AuFramer, EveryPieceShapeGivesTheStreamsAccessUnits)
{
    struct Case {
        const char *name;
        StreamShape shape;
        std::function<std::vector<Bytes>(const std::vector<Bytes> &)> store;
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
    const Case cases[] = {
        {"whole access units", {}, whole, FRAME_PAYLOAD_MAIN},
        {"AUD-led", {aud}, whole, FRAME_PAYLOAD_MAIN},
        {"SEI-led", {sei}, whole, FRAME_PAYLOAD_MAIN},
        {"3-byte start codes", {plain, true}, whole, FRAME_PAYLOAD_MAIN},
        {"NAL units", {plain, false, 3}, nals, FRAME_PAYLOAD_MAIN},
        {"NAL units, 3-byte, AUD-led", {aud, true, 2}, [](const std::vector<Bytes> &u) { return nal_units_of(u, true); },
         FRAME_PAYLOAD_MAIN},
        {"1,200-byte pieces", {aud}, cut_at(1200), FRAME_PAYLOAD_MAIN},
        {"1,300-byte pieces, 3-byte", {plain, true}, cut_at(1300), FRAME_PAYLOAD_MAIN},
        {"7-byte pieces", {sei}, cut_at(7), FRAME_PAYLOAD_MAIN},
        {"small pictures of 5 slices in 1,300-byte pieces", {plain, false, 5, 40}, cut_at(1300), FRAME_PAYLOAD_MAIN},
        {"units of several slots", {aud, false, 4}, whole, 700},
        {"units of several slots, SEI-led", {sei}, whole, 150},
        {"receives by picture after a start-up key frame", {aud, false, 5, 400, 150}, receives_by_picture,
         FRAME_PAYLOAD_MAIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> units = access_units(c.shape, 23);
        Feed feed;
        const std::vector<Bytes> stored = c.store(units);
        bool cut_anywhere = false;
        for (const Bytes &u : stored) {
            cut_anywhere = cut_anywhere || u.size() < 3 || u[0] != 0 || u[1] != 0 || (u[2] != 1 && u[3] != 1);
            feed.unit(u, c.limit);
        }
        feed.pause();
        // In pieces cut anywhere the last one waits for a next one to begin.
        ASSERT_EQ(feed.got.size(), units.size() - (cut_anywhere ? 1 : 0));
        for (size_t i = 0; i < feed.got.size(); i++) {
            EXPECT_EQ(feed.got[i], units[i]) << i;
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
    }
}

// Units that each hold one access unit go on as they are stored, once the
// stream has shown it with a key frame that is not its first unit; a split
// stream holds one back until the next begins, and hands on the last one
// when the stream pauses.
TEST(AuFramer, HandsOnWithoutDelayWhereUnitsAreAccessUnits)
{
    const std::vector<Bytes> units = access_units({aud}, 12);
    Feed whole;
    for (size_t i = 0; i < units.size(); i++) {
        whole.unit(units[i]);
        // The key frame in unit 5 is whole once unit 6 begins the next.
        EXPECT_EQ(whole.got.size(), i >= 6 ? i + 1 : i) << i;
    }
    EXPECT_FALSE(au_framer_holding(whole.f));

    Feed nals;
    const std::vector<Bytes> pieces = nal_units_of(units, false);
    for (const Bytes &p : pieces)
        nals.unit(p);
    EXPECT_EQ(nals.got.size(), units.size() - 1);
    EXPECT_TRUE(au_framer_holding(nals.f));
    // Not before the pause is long enough.
    au_framer_idle(nals.f, monotonic_ms(), nals.sink);
    EXPECT_EQ(nals.got.size(), units.size() - 1);
    nals.pause();
    ASSERT_EQ(nals.got.size(), units.size());
    EXPECT_EQ(nals.got.back(), units.back());
}

// A unit whose last slot has not come yet is never handed on at a pause:
// the rest of it is on its way.
TEST(AuFramer, PauseInsideAUnitOfSeveralSlotsHandsOnNothing)
{
    const std::vector<Bytes> units = access_units({aud, false, 6}, 4);
    Feed feed;
    for (int i = 0; i < 3; i++)
        feed.unit(units[size_t(i)], 500);
    const Bytes &last = units[3];
    ASSERT_GT(last.size(), 1000u);
    const FrameSlot first{last.data(), 500, feed.frame, 0, false, false, FrameRing::main};
    au_framer_push(feed.f, first, feed.sink);
    const size_t before = feed.got.size();
    feed.pause();
    EXPECT_EQ(feed.got.size(), before);
    for (uint8_t chunk = 1; size_t(chunk) * 500 < last.size(); chunk++) {
        const size_t at = size_t(chunk) * 500;
        const auto n = uint32_t(std::min<size_t>(500, last.size() - at));
        const FrameSlot s{last.data() + at, n, feed.frame, chunk, n < 500, false, FrameRing::main};
        au_framer_push(feed.f, s, feed.sink);
    }
    feed.pause();
    ASSERT_EQ(feed.got.size(), before + 1);
    EXPECT_EQ(feed.got.back(), last);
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
        Feed feed;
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
        feed.pause();
        // Split, unit 6 was still held when the gap came: whether the gap
        // cut it cannot be known, so it goes too.
        const long before_gap = split ? 6 : 7;
        std::vector<Bytes> want(units.begin(), units.begin() + before_gap);
        want.insert(want.end(), units.begin() + 10, units.end());
        ASSERT_EQ(feed.got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(feed.got[i], want[i]) << i;
            EXPECT_EQ(feed.info[i].after_gap, i == 0 || long(i) == before_gap) << i;
        }
    }
}

// A stream that looked like one access unit per unit and then stores one
// cut (a new shape): the unit handed on at its end was cut, so the framer
// drops up to the next key frame and then follows the stream's boundaries.
TEST(AuFramer, UnitsThatStopEndingAtAccessUnitsCostOnlyUpToTheNextKeyFrame)
{
    const std::vector<Bytes> units = access_units({aud}, 20);
    Feed feed;
    for (size_t i = 0; i < 8; i++)
        feed.unit(units[i]);
    ASSERT_EQ(feed.got.size(), 8u);
    // Unit 8 in two pieces, cut inside its slice.
    const Bytes &u = units[8];
    feed.unit(Bytes(u.begin(), u.begin() + long(u.size() / 2)));
    feed.unit(Bytes(u.begin() + long(u.size() / 2), u.end()));
    for (size_t i = 9; i < units.size(); i++)
        feed.unit(units[i]);
    feed.pause();
    ASSERT_GE(feed.got.size(), 10u);
    EXPECT_EQ(feed.got[9], units[10]);  // the next key frame, after the cut one
    EXPECT_TRUE(feed.info[9].after_gap);
    // From there on all but the last: a stream that has been cut inside a NAL
    // unit keeps the last one at a pause.
    EXPECT_EQ(std::vector<Bytes>(feed.got.begin() + 9, feed.got.end()),
              std::vector<Bytes>(units.begin() + 10, units.end() - 1));
}
