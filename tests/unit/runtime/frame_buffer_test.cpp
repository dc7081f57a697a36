#include "au_framer.h"
#include "frame_buffer.h"
#include "sps_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

uint8_t *seg_base(FrameRing ring) { return frame_segment(ring).base; }

uint8_t *slot(FrameRing ring, unsigned i)
{
    return seg_base(ring) + FRAME_HEADER_SIZE + i * frame_segment(ring).stride;
}

uint16_t hdr16(FrameRing ring, size_t off)
{
    uint16_t v;
    memcpy(&v, seg_base(ring) + off, 2);
    return v;
}

uint32_t slot_length(FrameRing ring, unsigned i)
{
    uint32_t v;
    memcpy(&v, slot(ring, i), 4);
    return v;
}

uint16_t slot_frame(FrameRing ring, unsigned i)
{
    uint16_t v;
    memcpy(&v, slot(ring, i) + FRAME_SLOT_FRAME, 2);
    return v;
}

std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return v;
}

bool file_exists(const char *p)
{
    struct stat st;
    return stat(p, &st) == 0;
}

std::string slurp(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A reader whose consumed payloads pile up in `got`; `gaps` counts the slots
// handed on after a gap, the first slot of all excepted.
struct Collector {
    FrameReader r;
    std::vector<std::vector<uint8_t>> got;
    size_t consumed = 0;
    unsigned gaps = 0;
    explicit Collector(int id, FrameRing ring = FrameRing::main)
    {
        r.id = id;
        r.choose_ring = [ring] { return std::optional<FrameRing>(ring); };
        r.consume = [this](const FrameSlot &s) {
            got.emplace_back(s.payload, s.payload + s.length);
            gaps += s.after_gap && consumed > 0;
            consumed++;
        };
    }
    FrameStep step() { return frame_reader_step(r); }
    // The first four bytes of each payload: the number of a unit that
    // frame_queue_put(&n, 4) stored (a payload of another length counts as -1).
    std::vector<uint32_t> numbers() const
    {
        std::vector<uint32_t> v;
        for (const auto &g : got) {
            uint32_t x = UINT32_MAX;
            if (g.size() == 4)
                memcpy(&x, g.data(), 4);
            v.push_back(x);
        }
        return v;
    }
};

class Ring : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir("/run/orvanta", 0755);
        ASSERT_EQ(init_frame_buffers(), 0);
    }
};

}  // namespace

TEST_F(Ring, SlotLayoutAfterStores)
{
    const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};
    const std::vector<uint8_t> second = pattern(1000, 1);
    testing::internal::CaptureStderr();
    frame_queue_put(aud.data(), uint32_t(aud.size()));
    frame_queue_put(second.data(), uint32_t(second.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Clear frame shared memory\n");

    const uint8_t header[] = {0, 0, 1, 0, 2, 0};  // clear 0, last frame 1, write index 2
    EXPECT_EQ(0, memcmp(seg_base(FrameRing::main), header, sizeof header));
    const uint8_t slot0[] = {6, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0x09, 0xF0};
    EXPECT_EQ(0, memcmp(slot(FrameRing::main, 0), slot0, sizeof slot0));
    const uint8_t slot1[] = {0xE8, 0x03, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(0, memcmp(slot(FrameRing::main, 1), slot1, sizeof slot1));
    EXPECT_EQ(0, memcmp(slot(FrameRing::main, 1) + FRAME_SLOT_PAYLOAD, second.data(), second.size()));
    EXPECT_EQ(slot_length(FrameRing::main, 2), 0u);
}

TEST_F(Ring, NullOrEmptyPieceStoresNothing)
{
    const uint8_t byte = 0x42;
    struct { const void *data; uint32_t len; const char *log; } cases[] = {
        {nullptr, 5, "Queue part buf is zero\n"},
        {&byte, 0, "Queue part len is zero\n"},
    };
    for (auto put : {frame_queue_put, frame_queue_put_chunks}) {
        for (const auto &c : cases) {
            testing::internal::CaptureStderr();
            put(c.data, c.len);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
            EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_CLEAR), 1);  // not even the wipe ran
            EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), 0);
        }
    }
}

// Both forms split a piece over the slot size instead of writing past the slot,
// wrapping from slot 199 to 0 in the middle of the unit; a reader sees the
// chunks in ring order with one frame number.
TEST_F(Ring, LongUnitAtIndex198SpansSlots198_199_0)
{
    for (auto put : {frame_queue_put, frame_queue_put_chunks}) {
        ASSERT_EQ(init_frame_buffers(), 0);
        Collector reader(2);
        const uint8_t small = 0x55;
        for (int k = 0; k < 198; k++)
            put(&small, 1);
        while (reader.step() == FrameStep::consumed) {
        }
        ASSERT_EQ(reader.got.size(), 198u);
        ASSERT_EQ(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), 198);

        std::vector<uint8_t> unit = pattern(700000, 3);
        put(unit.data(), uint32_t(unit.size()));
        struct { unsigned slot; uint32_t len; uint8_t chunk; } expect[] = {
            {198, 300000, 0}, {199, 300000, 1}, {0, 100000, 2}};
        for (const auto &e : expect) {
            SCOPED_TRACE(e.slot);
            EXPECT_EQ(slot_length(FrameRing::main, e.slot), e.len);
            EXPECT_EQ(slot_frame(FrameRing::main, e.slot), 198);
            EXPECT_EQ(slot(FrameRing::main, e.slot)[FRAME_SLOT_CHUNK], e.chunk);
        }
        EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), 1);
        EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_LAST_FRAME), 198);

        reader.got.clear();
        while (reader.step() == FrameStep::consumed) {
        }
        ASSERT_EQ(reader.got.size(), 3u);
        std::vector<uint8_t> joined;
        for (auto &g : reader.got)
            joined.insert(joined.end(), g.begin(), g.end());
        EXPECT_EQ(joined, unit);

        put(&small, 1);
        EXPECT_EQ(slot_frame(FrameRing::main, 1), 199);
    }
}

TEST_F(Ring, UnitOfExactlyThePayloadLimitTakesOneSlot)
{
    std::vector<uint8_t> unit = pattern(FRAME_PAYLOAD_MAIN, 4);
    for (auto put : {frame_queue_put, frame_queue_put_chunks}) {
        ASSERT_EQ(init_frame_buffers(), 0);
        put(unit.data(), uint32_t(unit.size()));
        EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), 1);
        EXPECT_EQ(slot_length(FrameRing::main, 0), FRAME_PAYLOAD_MAIN);
    }
}

namespace {

// An access unit of exactly `size` bytes: an AUD, for a key frame an SPS and
// a PPS, and one slice whose bytes hold no start code.
std::vector<uint8_t> sized_access_unit(size_t size, bool key, uint8_t seed)
{
    std::vector<uint8_t> u = {0, 0, 0, 1, 0x09, 0xF0};
    if (key)
        u.insert(u.end(), {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
    u.insert(u.end(), {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41), 0x88});
    while (u.size() < size)
        u.push_back(uint8_t(0x11 + (u.size() * 7 + seed) % 200));
    return u;
}

// A reader that cuts what it consumes into access units, as the streamers
// do for a writer of whole access units.
struct FramingReader {
    FrameReader r;
    AuFramer f;
    std::vector<std::vector<uint8_t>> got;
    AuSink sink = [this](const AccessUnit &au) { got.emplace_back(au.data, au.data + au.length); };
    explicit FramingReader(int id)
    {
        f.whole_units = true;
        r.id = id;
        r.consume = [this](const FrameSlot &s) { au_framer_push(f, s, sink); };
        r.unit_ended = [this](FrameRing) { au_framer_unit_end(f, sink); };
    }
    void drain()
    {
        while (frame_reader_step(r) != FrameStep::nothing) {
        }
    }
};

// Stores one slot of the main ring as the writer does, up to its write
// index; the header's last frame number is left to the caller.
void store_slot(unsigned index, const uint8_t *data, uint32_t n, uint16_t frame, uint8_t chunk)
{
    uint8_t *s = slot(FrameRing::main, index);
    memcpy(s + FRAME_SLOT_PAYLOAD, data, n);
    memcpy(s + FRAME_SLOT_LENGTH, &n, 4);
    memcpy(s + FRAME_SLOT_FRAME, &frame, 2);
    s[FRAME_SLOT_CHUNK] = chunk;
    s[FRAME_SLOT_ZERO] = 0;
    for (int k = 0; k < FRAME_READER_FLAGS; k++)
        __atomic_store_n(s + FRAME_SLOT_FLAGS + k, uint8_t(1), __ATOMIC_RELEASE);
    __atomic_store_n(reinterpret_cast<uint16_t *>(seg_base(FrameRing::main) + FRAME_HDR_WRITE_INDEX),
                     uint16_t((index + 1) % FRAME_SLOTS), __ATOMIC_RELEASE);
}

void store_last_frame(uint16_t frame)
{
    __atomic_store_n(reinterpret_cast<uint16_t *>(seg_base(FrameRing::main) + FRAME_HDR_LAST_FRAME), frame,
                     __ATOMIC_RELEASE);
}

}  // namespace

// A writer of whole access units whose last units fill their slots to the
// payload limit (one slot, two slots; stored whole or in pieces) and then
// stops: each goes on without a next unit, from what the ring holds.
TEST_F(Ring, LastUnitOfExactlyThePayloadLimitGoesOnWithoutANextUnit)
{
    FramingReader reader(2);
    ASSERT_EQ(attach_frame_buffers(), 0);
    const std::vector<uint8_t> key = sized_access_unit(5000, true, 1);
    frame_queue_put_chunks(key.data(), uint32_t(key.size()));
    reader.drain();
    ASSERT_EQ(reader.got, std::vector<std::vector<uint8_t>>{key});
    uint8_t seed = 2;
    for (uint32_t size : {FRAME_PAYLOAD_MAIN, 2 * FRAME_PAYLOAD_MAIN}) {
        for (bool pieces : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (pieces ? " in pieces" : " whole"));
            const std::vector<uint8_t> u = sized_access_unit(size, false, seed++);
            if (pieces) {
                ASSERT_TRUE(frame_unit_begin(size));
                for (uint32_t at = 0; at < size; at += 1400)
                    ASSERT_TRUE(frame_unit_append(u.data() + at, std::min<uint32_t>(1400, size - at)));
                frame_unit_publish();
            } else {
                frame_queue_put_chunks(u.data(), size);
            }
            reader.drain();
            ASSERT_FALSE(reader.got.empty());
            EXPECT_EQ(reader.got.back(), u);
        }
    }
    EXPECT_EQ(reader.got.size(), 5u);
}

// The reader takes a unit's last slot, full to the limit, before the writer
// has named the unit in the header: the unit goes on once the header names
// it, without a next unit. Before that, and for a two-slot unit whose first
// slot is all that is stored, nothing goes on; nor for a writer's first unit
// after a wipe, whose frame number 0 the wiped header shows from the start.
TEST_F(Ring, UnitEndIsLearntFromTheHeaderAfterItsLastSlotWasTaken)
{
    FramingReader reader(2);
    const std::vector<uint8_t> first = sized_access_unit(2 * FRAME_PAYLOAD_MAIN, true, 1);
    // The writer's first unit after its wipe: frame 0 in slots 0 and 1.
    store_slot(0, first.data(), FRAME_PAYLOAD_MAIN, 0, 0);
    reader.drain();
    EXPECT_TRUE(reader.got.empty());
    store_slot(1, first.data() + FRAME_PAYLOAD_MAIN, FRAME_PAYLOAD_MAIN, 0, 1);
    store_last_frame(0);
    reader.drain();
    EXPECT_TRUE(reader.got.empty());  // the header showed 0 from the wipe on: no end told
    uint16_t frame = 1;
    unsigned index = 2;
    for (unsigned slots : {1u, 2u, 1u}) {
        SCOPED_TRACE(slots);
        const std::vector<uint8_t> u = sized_access_unit(slots * FRAME_PAYLOAD_MAIN, frame == 1, uint8_t(frame));
        for (unsigned k = 0; k < slots; k++) {
            store_slot(index++, u.data() + k * FRAME_PAYLOAD_MAIN, FRAME_PAYLOAD_MAIN, frame, uint8_t(k));
            const size_t before = reader.got.size();
            reader.drain();
            reader.drain();
            if (frame == 1 && k == 0)
                ASSERT_EQ(reader.got.size(), 1u);  // the next unit ended the first
            else
                ASSERT_EQ(reader.got.size(), before);
        }
        store_last_frame(frame);
        reader.drain();
        ASSERT_FALSE(reader.got.empty());
        EXPECT_EQ(reader.got.back(), u);
        frame++;
    }
    EXPECT_EQ(reader.got.size(), 4u);
    EXPECT_EQ(reader.got[0], first);
}

TEST_F(Ring, DuplicatePairIsTakenButNotConsumed)
{
    Collector reader(4);
    const uint8_t a = 'a', b = 'b', c = 'c';
    frame_queue_put(&a, 1);
    frame_queue_put(&b, 1);
    frame_queue_put(&c, 1);
    // Slot 1 now carries slot 0's pair, as a unit stored twice under one number would.
    uint16_t zero = 0;
    memcpy(slot(FrameRing::main, 1) + FRAME_SLOT_FRAME, &zero, 2);

    EXPECT_EQ(reader.step(), FrameStep::consumed);
    EXPECT_EQ(reader.step(), FrameStep::duplicate);
    EXPECT_EQ(hdr16(FrameRing::main, frame_hdr_read_index(4)), 2);
    EXPECT_EQ(slot(FrameRing::main, 1)[FRAME_SLOT_FLAGS + 4], 0);
    EXPECT_EQ(reader.step(), FrameStep::consumed);
    ASSERT_EQ(reader.got.size(), 2u);
    EXPECT_EQ(reader.got[0][0], 'a');
    EXPECT_EQ(reader.got[1][0], 'c');
}

TEST_F(Ring, FrameNumber65535IsFollowedByZeroAndBothAreConsumed)
{
    Collector reader(5);
    for (uint32_t n = 0; n < 65538; n++) {
        frame_queue_put(&n, 4);
        ASSERT_EQ(reader.step(), FrameStep::consumed) << n;
        uint32_t got;
        memcpy(&got, reader.got.back().data(), 4);
        ASSERT_EQ(got, n);
        ASSERT_EQ(hdr16(FrameRing::main, FRAME_HDR_LAST_FRAME), uint16_t(n));
        reader.got.clear();
    }
    EXPECT_EQ(slot_frame(FrameRing::main, (65535) % 200), 65535);
    EXPECT_EQ(slot_frame(FrameRing::main, 65536 % 200), 0);
}

// Slots the reader never got show as a gap in what it consumed; chunks of
// one unit, the next unit, a caught-up reader across a wipe and the frame
// number's wrap do not.
TEST_F(Ring, SlotsLostBetweenTwoConsumedSlotsCountAsAGap)
{
    const std::vector<uint8_t> big = pattern(FRAME_PAYLOAD_MAIN * 2 + 5, 3);  // three chunks
    const uint8_t small = 's';
    struct Case {
        const char *name;
        std::function<void()> between;  // after the reader consumed three units
        bool lost;
    };
    const Case cases[] = {
        {"next units and chunks", [&] {
             frame_queue_put_chunks(big.data(), uint32_t(big.size()));
             frame_queue_put(&small, 1);
         }, false},
        {"caught up across a wipe", [&] {
             attach_frame_buffers();
             frame_queue_put(&small, 1);
         }, false},
        {"behind at a wipe", [&] {
             frame_queue_put(&small, 1);
             attach_frame_buffers();
             frame_queue_put(&small, 1);
         }, true},
        {"lapped by the writer", [&] {
             for (int i = 0; i < FRAME_SLOTS + 20; i++)
                 frame_queue_put(&small, 1);
         }, true},
        {"a new writer", [&] {
             ASSERT_EQ(init_frame_buffers(), 0);
             frame_queue_put(&small, 1);
         }, true},
    };
    testing::internal::CaptureStderr();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(init_frame_buffers(), 0);
        Collector reader(2);
        for (int i = 0; i < 3; i++) {
            frame_queue_put(&small, 1);
            ASSERT_EQ(reader.step(), FrameStep::consumed);
        }
        k.between();
        while (reader.step() != FrameStep::nothing) {
        }
        EXPECT_EQ(reader.gaps > 0, k.lost) << reader.gaps;
    }
    testing::internal::GetCapturedStderr();

    // The frame number's wrap: no gap.
    ASSERT_EQ(init_frame_buffers(), 0);
    Collector reader(3);
    for (uint32_t n = 0; n < 65540; n++) {
        frame_queue_put(&small, 1);
        ASSERT_EQ(reader.step(), FrameStep::consumed);
    }
    EXPECT_EQ(reader.gaps, 0u);
}

// A copy made while the writer rewrote the slot, or while it came to the
// slot, is not intact and is dropped; a copy of a slot left alone is kept.
TEST_F(Ring, CopyOfASlotRewrittenDuringIsNotIntact)
{
    const uint8_t small = 's';
    struct Case {
        const char *name;
        std::function<void()> during;  // inside consume, before the check
        bool intact;
    };
    const Case cases[] = {
        {"left alone", [] {}, true},
        {"the next units stored", [&] { frame_queue_put(&small, 1); frame_queue_put(&small, 1); }, true},
        {"rewritten by a lap", [&] { for (int i = 0; i < FRAME_SLOTS; i++) frame_queue_put(&small, 1); }, false},
        {"wiped", [&] { attach_frame_buffers(); frame_queue_put(&small, 1); }, false},
        {"the writer storing there", [&] {
             for (int i = 0; i < FRAME_SLOTS - 5; i++)  // the write index comes round to slot 0
                 frame_queue_put(&small, 1);
         }, false},
        // Same fields in the slot, the write index past where the look saw it.
        {"wiped by a new writer that stores the same units past it", [&] {
             ASSERT_EQ(init_frame_buffers(), 0);
             for (int i = 0; i < 6; i++)
                 frame_queue_put(&small, 1);
         }, false},
    };
    testing::internal::CaptureStderr();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(init_frame_buffers(), 0);
        for (int i = 0; i < 5; i++)
            frame_queue_put(&small, 1);
        FrameReader r;
        r.id = 2;
        FrameLook look;
        ASSERT_TRUE(frame_reader_look(r, FrameRing::main, &look));
        ASSERT_TRUE(frame_reader_take(r, FrameRing::main, look));
        k.during();
        EXPECT_EQ(frame_reader_copy(r, FrameRing::main, look), k.intact);
    }
    testing::internal::GetCapturedStderr();
}

// An attach while video flows sets the clear request; the writer's next store
// wipes the whole segment once (every read index back to 0) and lands in slot 0.
TEST_F(Ring, ClearRequestWipesOnceAndRestartsEveryReaderAtSlot0)
{
    Collector r2(2), r9(9);
    const uint8_t x = 'x';
    for (int k = 0; k < 5; k++)
        frame_queue_put(&x, 1);
    for (int k = 0; k < 5; k++)
        ASSERT_EQ(r2.step(), FrameStep::consumed);
    ASSERT_EQ(r9.step(), FrameStep::consumed);

    testing::internal::CaptureStderr();
    ASSERT_EQ(attach_frame_buffers(), 0);
    EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_CLEAR), 1);
    EXPECT_EQ(hdr16(FrameRing::transcoding, FRAME_HDR_CLEAR), 1);
    EXPECT_EQ(hdr16(FrameRing::main, frame_hdr_read_index(2)), 5);  // attach leaves indexes alone
    const uint8_t y = 'y';
    frame_queue_put(&y, 1);
    frame_queue_put(&y, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Init frame buffer 60003624 bytes\n"
              "Init frame buffer for transcoding 13003624 bytes\n"
              "Clear frame shared memory\n");

    EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_CLEAR), 0);
    EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), 2);
    for (int id : {2, 9})
        EXPECT_EQ(hdr16(FrameRing::main, frame_hdr_read_index(id)), 0);
    for (unsigned s = 2; s < 5; s++)
        EXPECT_EQ(slot_length(FrameRing::main, s), 0u);
    for (Collector *r : {&r2, &r9}) {
        r->got.clear();
        EXPECT_EQ(r->step(), FrameStep::consumed);
        EXPECT_EQ(r->step(), FrameStep::consumed);
        EXPECT_EQ(r->step(), FrameStep::nothing);
        ASSERT_EQ(r->got.size(), 2u);
        EXPECT_EQ(r->got[0][0], 'y');
    }
}

// The writer wipes the ring (a clear request) or laps the reader at each
// stage of a reader's step. Whatever the stage, the reader goes on with the
// units stored after the wipe, in order, none lost and none twice, instead
// of waiting far ahead of the writer; a lapped reader reads what the slot
// holds now and what the writer stored after it. Between take and copy the
// wipe and the new stores come after the read index moved and before the
// own flag is cleared: the new store's flag must not stay cleared.
TEST_F(Ring, WipeOrLapDuringAStepLosesNothingStoredSince)
{
    enum Event { wipe, wipe_one_store, wipe_stores_past_the_slot, lap };
    const char *event_names[] = {"wipe", "wipe, one store", "wipe, stores past the slot", "lap"};
    const char *gap_names[] = {"between look and take", "between take and copy"};
    for (unsigned at : {0u, 5u, unsigned(FRAME_SLOTS - 1)}) {
        for (int gap = 0; gap < 2; gap++) {
            for (Event event : {wipe, wipe_one_store, wipe_stores_past_the_slot, lap}) {
                SCOPED_TRACE(testing::Message() << "reader at slot " << at << ", " << gap_names[gap] << ": "
                                                << event_names[event]);
                ASSERT_EQ(init_frame_buffers(), 0);
                uint32_t n = 0;
                auto put = [&n] {
                    frame_queue_put(&n, 4);
                    return n++;
                };
                Collector reader(3);
                for (unsigned k = 0; k <= at; k++) {
                    put();
                    if (k < at) {
                        ASSERT_EQ(reader.step(), FrameStep::consumed);
                    }
                }
                reader.got.clear();

                FrameLook look;
                ASSERT_TRUE(frame_reader_look(reader.r, FrameRing::main, &look));
                ASSERT_EQ(look.index, at);
                std::vector<uint32_t> want;
                auto writer = [&] {
                    if (event == lap) {
                        for (int k = 0; k < FRAME_SLOTS; k++)
                            put();
                        return;
                    }
                    memset(seg_base(FrameRing::main), 0, frame_segment(FrameRing::main).size);
                    const unsigned stores = event == wipe ? 0 : event == wipe_one_store ? 1 : std::min(at + 2, 195u);
                    for (unsigned k = 0; k < stores; k++)
                        want.push_back(put());
                };
                if (gap == 0)
                    writer();
                const bool taken = frame_reader_take(reader.r, FrameRing::main, look);
                if (gap == 1)
                    writer();
                EXPECT_FALSE(taken && frame_reader_copy(reader.r, FrameRing::main, look));

                uint32_t lapped_slot;
                memcpy(&lapped_slot, slot(FrameRing::main, at) + FRAME_SLOT_PAYLOAD, 4);
                for (int k = 0; k < 3; k++)
                    want.push_back(put());
                for (int k = 0; k < 2 * FRAME_SLOTS && reader.step() != FrameStep::nothing; k++) {
                }
                std::vector<uint32_t> got = reader.numbers();
                if (event == lap) {
                    // From what the slot holds now (at slot 199 the index has
                    // wrapped to 0, as after a wipe: from the next one), the
                    // units stored since in order; none of the previous lap's.
                    std::vector<uint32_t> since;
                    for (uint32_t v = at == FRAME_SLOTS - 1 ? lapped_slot + 1 : lapped_slot; v < n; v++)
                        since.push_back(v);
                    EXPECT_EQ(got, since);
                } else {
                    EXPECT_EQ(got, want);
                }
            }
        }
    }
}

// A unit's slots after its first are filled while the write index still
// points at its first slot. A reader a lap behind, at such a slot, neither
// takes nor keeps a copy of it while it is filled, nor of what an abandoned
// unit left there; it gets what the writer publishes there next.
TEST_F(Ring, SlotFilledAheadOfTheWriteIndexIsNeverCopied)
{
    const std::vector<uint8_t> big = pattern(2 * FRAME_PAYLOAD_MAIN + 100000, 9);
    struct Case {
        const char *name;
        bool during_copy;  // else before the look
        bool abandon;
    };
    const Case cases[] = {
        {"filled during the copy", true, false},
        {"filled before the look", false, false},
        {"abandoned during the copy", true, true},
        {"abandoned before the look", false, true},
    };
    testing::internal::CaptureStderr();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(init_frame_buffers(), 0);
        uint32_t n = 0;
        auto put = [&n] { frame_queue_put(&n, 4); n++; };
        Collector reader(2);
        for (int i = 0; i < FRAME_SLOTS + 5; i++) {
            put();
            if (i < 6) {
                ASSERT_EQ(reader.step(), FrameStep::consumed);
            }
        }
        // The writer at slot 5, the reader at 6 with 199 slots to read.
        ASSERT_EQ(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), 5);
        reader.got.clear();
        // Slot 5 whole and the first 60,000 bytes of slot 6, in DJI-sized appends.
        const uint32_t piece = 60000, filled = FRAME_PAYLOAD_MAIN + piece;
        auto fill = [&] {
            ASSERT_TRUE(frame_unit_begin(uint32_t(big.size())));
            for (uint32_t at = 0; at < filled; at += piece)
                ASSERT_TRUE(frame_unit_append(big.data() + at, piece));
            if (k.abandon)
                frame_unit_abandon();
        };
        FrameLook look;
        if (k.during_copy) {
            ASSERT_TRUE(frame_reader_look(reader.r, FrameRing::main, &look));
            ASSERT_EQ(look.index, 6u);
            ASSERT_TRUE(frame_reader_take(reader.r, FrameRing::main, look));
            fill();
            EXPECT_FALSE(frame_reader_copy(reader.r, FrameRing::main, look));
        } else {
            fill();
        }
        // Nothing to take there until the writer stores into it.
        EXPECT_FALSE(frame_reader_look(reader.r, FrameRing::main, &look));
        EXPECT_EQ(hdr16(FrameRing::main, frame_hdr_read_index(2)), 6);

        std::vector<uint32_t> want;
        if (!k.abandon) {
            ASSERT_TRUE(frame_unit_append(big.data() + filled, uint32_t(big.size()) - filled));
            frame_unit_publish();  // slots 5, 6, 7: the reader lost chunk 0, so takes 1 and 2 but hands on neither
        } else {
            put();  // slot 5
        }
        for (int i = 0; i < 3; i++) {
            want.push_back(n);
            put();
        }
        for (int i = 0; i < 10 && reader.step() != FrameStep::nothing; i++) {
        }
        EXPECT_EQ(reader.numbers(), want);
    }
    testing::internal::GetCapturedStderr();
}

// A reader the writer lapped (held up for longer than the ring lasts) or is
// about to lap goes on with what the writer stores next: it never hands on a
// unit older than one it has handed on (the previous lap's slots it never
// read are still flagged for it) and does not stay at the edge of the lap,
// where it would lose slots again at every hitch. A wipe or a new writer
// while it waits for the writer does not strand it.
TEST_F(Ring, LappedReaderGoesOnWithTheWritersNextUnitsNeverBack)
{
    struct Case {
        const char *name;
        int behind;           // units stored after the reader's last, before it steps again
        std::function<void()> then;  // while it waits for the writer
        size_t newest;        // units it gets from before `then`: the last ones stored
    };
    const Case cases[] = {
        {"lapped while held up", FRAME_SLOTS + 20, [] {}, 20},
        {"lapped by several laps", 3 * FRAME_SLOTS + 7, [] {}, 7},
        {"not lapped: a ring behind but one slot", FRAME_SLOTS - 1, [] {}, FRAME_SLOTS - 1},
        // At the writer's index, which the writer stores into next: it waits.
        {"a whole ring behind", FRAME_SLOTS, [] {}, 0},
        {"a wipe", FRAME_SLOTS + 20, [] { attach_frame_buffers(); }, 20},
        {"a new writer", FRAME_SLOTS + 20, [] { ASSERT_EQ(init_frame_buffers(), 0); }, 20},
        // Its index already at 0, the wipe does not show: the new writer's
        // units, numbered before the last one it took, are handed on at once.
        {"a new writer while it waits at slot 0", FRAME_SLOTS - 3, [] { ASSERT_EQ(init_frame_buffers(), 0); },
         FRAME_SLOTS - 3},
    };
    testing::internal::CaptureStderr();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(init_frame_buffers(), 0);
        uint32_t n = 0;
        auto put = [&n] { frame_queue_put(&n, 4); n++; };
        Collector reader(6);
        for (int i = 0; i < 3; i++) {
            put();
            ASSERT_EQ(reader.step(), FrameStep::consumed);
        }
        for (int i = 0; i < k.behind; i++)
            put();
        reader.got.clear();
        for (int i = 0; i < 2 * FRAME_SLOTS && reader.step() != FrameStep::nothing; i++) {
        }
        // Waiting for the writer: nothing more to take, whatever the slots ahead hold.
        FrameLook look;
        EXPECT_FALSE(frame_reader_look(reader.r, FrameRing::main, &look));
        EXPECT_EQ(reader.step(), FrameStep::nothing);
        std::vector<uint32_t> got = reader.numbers();
        std::vector<uint32_t> want;
        for (size_t i = k.newest; i > 0; i--)
            want.push_back(n - uint32_t(i));
        EXPECT_EQ(got, want);
        EXPECT_EQ(reader.gaps, k.newest > 0 && k.newest < size_t(k.behind) ? 1u : 0u);

        k.then();
        reader.got.clear();
        want.clear();
        for (int i = 0; i < 3; i++) {
            want.push_back(n);
            put();
        }
        while (reader.step() != FrameStep::nothing) {
        }
        got = reader.numbers();
        EXPECT_EQ(got, want);
    }
    testing::internal::GetCapturedStderr();
}

// A writer that stores into the transcoding ring the way an outside one
// written from the layout does, one step per call: payload (in two halves,
// so that a copy can catch it half done), fields, flags, write index, and
// after a unit's last slot the last frame number. It honours the clear
// request, and can start again as a new writer (numbering from 0). Each
// payload is made from (generation, frame, chunk, length), so a copy that
// mixes two stores shows.
struct SteppingWriter {
    std::mt19937 rng{11};
    uint8_t generation = 1;
    uint16_t frame = 0;
    unsigned chunks = 0, chunk = 0, stage = 0;
    uint32_t last_length = 0;
    bool restart = false;

    static uint8_t byte_of(uint8_t gen, uint16_t frame, uint8_t chunk)
    {
        return uint8_t(gen * 131u + frame * 31u + chunk * 7u + 1);
    }
    // Header and slot fields to zero: what a reader sees of a wipe.
    void wipe()
    {
        memset(base(), 0, FRAME_HEADER_SIZE);
        for (unsigned i = 0; i < FRAME_SLOTS; i++)
            memset(slot(FrameRing::transcoding, i), 0, FRAME_SLOT_PAYLOAD);
    }
    uint8_t *base() { return seg_base(FrameRing::transcoding); }
    unsigned write_index() { return hdr16(FrameRing::transcoding, FRAME_HDR_WRITE_INDEX); }
    uint32_t length() { return chunk + 1 < chunks ? FRAME_PAYLOAD_TRANSCODING : last_length; }

    void step()
    {
        if (chunks == 0) {  // a new unit
            if (restart) {
                wipe();
                generation++;
                frame = 0;
                restart = false;
            } else if (hdr16(FrameRing::transcoding, FRAME_HDR_CLEAR) != 0) {
                wipe();
            }
            chunks = 1 + rng() % 3;
            last_length = 1 + rng() % 3000;
            chunk = stage = 0;
        }
        uint8_t *s = slot(FrameRing::transcoding, write_index());
        const uint32_t n = length();
        switch (stage++) {
        case 0:
        case 1:
            if (stage == 1)
                memset(s + FRAME_SLOT_PAYLOAD, byte_of(generation, frame, uint8_t(chunk)), n / 2);
            else
                memset(s + FRAME_SLOT_PAYLOAD + n / 2, byte_of(generation, frame, uint8_t(chunk)), n - n / 2);
            break;
        case 2:
            memcpy(s + FRAME_SLOT_LENGTH, &n, 4);
            memcpy(s + FRAME_SLOT_FRAME, &frame, 2);
            s[FRAME_SLOT_CHUNK] = uint8_t(chunk);
            s[FRAME_SLOT_ZERO] = 0;
            break;
        case 3:
            for (int k = 0; k < FRAME_READER_FLAGS; k++)
                __atomic_store_n(s + FRAME_SLOT_FLAGS + k, uint8_t(1), __ATOMIC_RELEASE);
            break;
        case 4: {
            const auto next = uint16_t((write_index() + 1) % FRAME_SLOTS);
            __atomic_store_n(reinterpret_cast<uint16_t *>(base() + FRAME_HDR_WRITE_INDEX), next, __ATOMIC_RELEASE);
            stage = 0;
            if (++chunk == chunks) {
                __atomic_store_n(reinterpret_cast<uint16_t *>(base() + FRAME_HDR_LAST_FRAME), frame, __ATOMIC_RELEASE);
                frame++;
                chunks = 0;
            }
            break;
        }
        }
    }
};

// The reader's stages run between the stepping writer's steps in a random
// order, with hold-ups that get it lapped, wipes and new writers. Whatever
// the interleaving, what it hands on is what the writer stored under that
// slot's (frame, chunk), in the writer's order, each unit from its first
// slot on, and it keeps getting units after every hold-up.
TEST_F(Ring, ReaderHandsOnWhatTheWriterStoredInItsOrderWhateverTheInterleaving)
{
    ASSERT_EQ(attach_frame_buffers(), 0);
    memset(seg_base(FrameRing::transcoding), 0, FRAME_BUFFER_TRANSCODING_SIZE);
    SteppingWriter w;
    FrameReader r;
    r.id = 7;
    r.choose_ring = [] { return std::optional<FrameRing>(FrameRing::transcoding); };
    struct Got { uint8_t gen; uint16_t frame; uint8_t chunk; bool after_gap; };
    std::vector<Got> got;
    size_t torn = 0;
    r.consume = [&](const FrameSlot &s) {
        // Stored by this writer or the one before it, whole.
        const uint8_t gen = s.payload[0] == SteppingWriter::byte_of(w.generation, s.frame, s.chunk)
                                ? w.generation : uint8_t(w.generation - 1);
        const std::vector<uint8_t> stored(s.length, SteppingWriter::byte_of(gen, s.frame, s.chunk));
        if (memcmp(s.payload, stored.data(), s.length) != 0)
            torn++;
        got.push_back({gen, s.frame, s.chunk, s.after_gap});
    };
    std::mt19937 rng(5);
    int stage = 0;  // the reader's next stage: 0 look, 1 take, 2 copy, 3 hand
    FrameLook look{};
    int holds = 0;
    for (int round = 0; round < 120000; round++) {
        // In every other stretch the reader is slower than the writer, which
        // then keeps lapping it: it reads at the edge of the lap.
        const bool slow = (round / 5000) % 2 == 1;
        const unsigned pick = rng() % 1000;
        if (pick < 2) {
            // Held up for up to about two laps of the writer.
            const unsigned steps = rng() % 2500;
            for (unsigned k = 0; k < steps; k++)
                w.step();
            holds++;
        } else if (pick < 3) {
            __atomic_store_n(seg_base(FrameRing::transcoding) + FRAME_HDR_CLEAR, uint8_t(1), __ATOMIC_RELEASE);
        } else if (pick < 4) {
            w.restart = true;
        } else if (pick < (slow ? 900u : 500u)) {
            w.step();
        } else {
            switch (stage) {
            case 0:
                stage = frame_reader_look(r, FrameRing::transcoding, &look) ? 1 : 0;
                break;
            case 1:
                stage = frame_reader_take(r, FrameRing::transcoding, look) ? 2 : 0;
                break;
            case 2:
                stage = frame_reader_copy(r, FrameRing::transcoding, look) ? 3 : 0;
                break;
            default:
                frame_reader_hand(r, FrameRing::transcoding, look);
                stage = 0;
            }
        }
    }
    // However it was left, the reader gets the writer's next units.
    if (stage == 3)
        frame_reader_hand(r, FrameRing::transcoding, look);
    const size_t before_end = got.size();
    do
        w.step();
    while (w.chunks != 0);
    for (int k = 0; k < 5 * 5; k++)
        w.step();
    while (frame_reader_step(r) != FrameStep::nothing) {
    }
    ASSERT_GT(got.size(), before_end);
    EXPECT_EQ(got.back().gen, w.generation);
    EXPECT_EQ(got.back().frame, uint16_t(w.frame - 1));
    ASSERT_GT(holds, 100);
    ASSERT_GT(got.size(), 5000u);
    EXPECT_EQ(torn, 0u);
    size_t out_of_order = 0, cut_units = 0;
    for (size_t i = 1; i < got.size(); i++) {
        const Got &a = got[i - 1], &b = got[i];
        const bool newer = b.gen > a.gen || (b.gen == a.gen && (b.frame > a.frame || (b.frame == a.frame && b.chunk > a.chunk)));
        out_of_order += newer ? 0 : 1;
        // A later slot of a unit comes right after the one before it.
        if (b.chunk > 0 && (b.after_gap || b.gen != a.gen || b.frame != a.frame || b.chunk != a.chunk + 1))
            cut_units++;
    }
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(cut_units, 0u);
}

// After a full pass the reader's index is back at slot 0, whose own flag it
// cleared one pass ago: it waits there even when a later slot looks new to it.
TEST_F(Ring, CaughtUpReaderWaitsOnItsOwnFlag)
{
    Collector reader(2);
    uint32_t n = 0;
    for (; n < FRAME_SLOTS; n++) {
        frame_queue_put(&n, 4);
        ASSERT_EQ(reader.step(), FrameStep::consumed);
    }
    EXPECT_EQ(hdr16(FrameRing::main, frame_hdr_read_index(2)), 0);
    slot(FrameRing::main, 1)[FRAME_SLOT_FLAGS + 2] = 1;
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(reader.step(), FrameStep::nothing);
    EXPECT_EQ(hdr16(FrameRing::main, frame_hdr_read_index(2)), 0);
    // Other readers' flags are untouched by this reader's takes.
    EXPECT_EQ(slot(FrameRing::main, 0)[FRAME_SLOT_FLAGS + 3], 1);

    frame_queue_put(&n, 4);
    reader.got.clear();
    ASSERT_EQ(reader.step(), FrameStep::consumed);
    uint32_t got;
    memcpy(&got, reader.got[0].data(), 4);
    EXPECT_EQ(got, FRAME_SLOTS);
}

// The ring is chosen again at every step; with no ring the step examines nothing.
TEST_F(Ring, RingChoiceIsMadeAtEveryStep)
{
    ASSERT_EQ(attach_frame_buffers(), 0);
    const uint8_t m = 'm';
    frame_queue_put(&m, 1);
    // A unit in the transcoding ring, stored the way its outside writer does.
    uint8_t *t = slot(FrameRing::transcoding, 0);
    const uint32_t len = 1;
    memcpy(t, &len, 4);
    t[FRAME_SLOT_PAYLOAD] = 't';
    memset(t + FRAME_SLOT_FLAGS, 1, FRAME_READER_FLAGS);
    const uint16_t one = 1;
    memcpy(seg_base(FrameRing::transcoding) + FRAME_HDR_WRITE_INDEX, &one, 2);

    std::optional<FrameRing> choice;
    Collector reader(1);
    reader.r.choose_ring = [&choice] { return choice; };
    EXPECT_EQ(reader.step(), FrameStep::idle);
    EXPECT_EQ(slot(FrameRing::main, 0)[FRAME_SLOT_FLAGS + 1], 1);
    choice = FrameRing::transcoding;
    EXPECT_EQ(reader.step(), FrameStep::consumed);
    // Each ring's units are told apart by its own pairs: the main ring's
    // frame 0 is new, after a gap (another stream).
    choice = FrameRing::main;
    EXPECT_EQ(reader.step(), FrameStep::consumed);
    ASSERT_EQ(reader.got.size(), 2u);
    EXPECT_EQ(reader.got[0][0], 't');
    EXPECT_EQ(reader.got[1][0], 'm');
    EXPECT_EQ(reader.gaps, 1u);
}

// Indexes and lengths an outside writer left in the transcoding ring are
// checked: nothing is read outside a slot, and the reader goes on.
TEST_F(Ring, CorruptTranscodingSlotsDoNotDerailAReader)
{
    ASSERT_EQ(attach_frame_buffers(), 0);
    struct { const char *name; uint16_t read_index; uint32_t length; FrameStep step; } cases[] = {
        {"read index past the ring", 65535, 0, FrameStep::nothing},
        {"read index 200", 200, 0, FrameStep::nothing},
        {"length over the payload limit in the last slot", 199, 70000, FrameStep::rejected},
        {"length 0xFFFFFFFF", 199, 0xFFFFFFFFu, FrameStep::rejected},
        {"length one over the limit", 199, FRAME_PAYLOAD_TRANSCODING + 1, FrameStep::rejected},
        {"length exactly the limit", 199, FRAME_PAYLOAD_TRANSCODING, FrameStep::consumed},
    };
    uint16_t frame = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Collector reader(7, FrameRing::transcoding);
        size_t sum = 0;
        reader.r.consume = [&sum](const FrameSlot &s) {
            for (uint32_t i = 0; i < s.length; i++)
                sum += s.payload[i];
        };
        uint8_t *base = seg_base(FrameRing::transcoding);
        memset(base + FRAME_HDR_WRITE_INDEX, 0, 2);
        memcpy(base + frame_hdr_read_index(7), &c.read_index, 2);
        uint8_t *s = slot(FrameRing::transcoding, 199);
        memcpy(s, &c.length, 4);
        frame++;
        memcpy(s + FRAME_SLOT_FRAME, &frame, 2);
        memset(s + FRAME_SLOT_FLAGS, 1, FRAME_READER_FLAGS);  // all ten, as the layout has it
        EXPECT_EQ(reader.step(), c.step);
        uint16_t index;
        memcpy(&index, base + frame_hdr_read_index(7), 2);
        EXPECT_LT(index, FRAME_SLOTS);
        if (c.read_index == 199) {
            EXPECT_EQ(index, 0);  // taken and wrapped
        }
    }
}

TEST_F(Ring, ReaderLoopRunsUntilStopped)
{
    Collector reader(9);
    reader.r.poll_ms = 1;
    std::atomic<size_t> count{0};
    std::vector<uint8_t> seen;
    reader.r.consume = [&](const FrameSlot &s) {
        seen.insert(seen.end(), s.payload, s.payload + s.length);
        count++;
    };
    std::thread t([&] { frame_reader_run(reader.r); });
    std::vector<uint8_t> sent;
    for (uint8_t k = 0; k < 50; k++) {
        frame_queue_put(&k, 1);
        sent.push_back(k);
        usleep(200);
    }
    for (int i = 0; i < 2000 && count < 50; i++)
        usleep(1000);
    reader.r.stop = true;
    t.join();
    EXPECT_EQ(seen, sent);
}

// Header, and every slot's fields and payload up to its length, of the main
// ring: what readers can see.
std::string ring_picture()
{
    std::string out(reinterpret_cast<const char *>(seg_base(FrameRing::main)), FRAME_HEADER_SIZE);
    for (unsigned i = 0; i < FRAME_SLOTS; i++) {
        uint32_t n = std::min<uint32_t>(slot_length(FrameRing::main, i), FRAME_PAYLOAD_MAIN);
        out.append(reinterpret_cast<const char *>(slot(FrameRing::main, i)), FRAME_SLOT_PAYLOAD + n);
    }
    return out;
}

// A unit appended in pieces straight into the ring ends up exactly as the
// whole unit stored by frame_queue_put_chunks: pieces that cross slot
// boundaries, a unit that wraps from slot 199 to 0, an SPS at its front.
TEST_F(Ring, UnitInPiecesIsStoredLikeTheWholeUnit)
{
    SpsFields hd = {};
    std::vector<uint8_t> sps_unit = sps_nal(hd);
    const std::vector<uint8_t> tail = pattern(5000, 9);
    sps_unit.insert(sps_unit.end(), tail.begin(), tail.end());
    struct Case {
        const char *name;
        std::vector<uint8_t> unit;
        uint32_t piece;
        uint16_t write_index;
    } cases[] = {
        {"small, odd pieces", pattern(1000, 1), 7, 5},
        {"one piece", pattern(33333, 2), 33333, 0},
        {"three slots, pieces across their borders", pattern(700000, 3), 1400, 198},
        {"exactly one slot", pattern(FRAME_PAYLOAD_MAIN, 4), 65536, 199},
        {"SPS in front", sps_unit, 1300, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto store = [&](bool in_pieces) {
            init_frame_buffers();
            frame_queue_put("x", 1);  // the clear request of init is honoured
            memcpy(seg_base(FrameRing::main) + FRAME_HDR_WRITE_INDEX, &c.write_index, 2);
            unlink(VIDEO_WIDTH_FILE);
            if (!in_pieces) {
                frame_queue_put_chunks(c.unit.data(), uint32_t(c.unit.size()));
            } else {
                ASSERT_TRUE(frame_unit_begin(uint32_t(c.unit.size())));
                for (size_t at = 0; at < c.unit.size(); at += c.piece) {
                    uint32_t n = uint32_t(std::min<size_t>(c.piece, c.unit.size() - at));
                    ASSERT_TRUE(frame_unit_append(c.unit.data() + at, n));
                }
                uint32_t available = 0;
                const uint8_t *head = frame_unit_data(&available);
                ASSERT_NE(head, nullptr);
                EXPECT_EQ(available, std::min<uint32_t>(uint32_t(c.unit.size()), FRAME_PAYLOAD_MAIN));
                EXPECT_EQ(0, memcmp(head, c.unit.data(), available));
                frame_unit_publish();
            }
        };
        testing::internal::CaptureStderr();
        store(false);
        std::string whole = ring_picture();
        std::string whole_width = slurp(VIDEO_WIDTH_FILE);
        store(true);
        std::string pieces = ring_picture();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(whole == pieces);
        EXPECT_EQ(slurp(VIDEO_WIDTH_FILE), whole_width);
    }
    EXPECT_TRUE(file_exists(VIDEO_WIDTH_FILE));  // the SPS case published its size
}

// A piece past the announced length is refused and nothing reaches the
// readers; an abandoned unit leaves the write index, the flags and the frame
// number as they were; a clear request is honoured when the unit begins.
TEST_F(Ring, UnitInPiecesRefusalsAndAbandon)
{
    const std::vector<uint8_t> unit = pattern(3000, 5);
    Collector reader(2);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(frame_unit_begin(3000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Clear frame shared memory\n");
    EXPECT_TRUE(frame_unit_append(unit.data(), 2000));
    EXPECT_FALSE(frame_unit_append(unit.data() + 2000, 1001));
    EXPECT_EQ(reader.step(), FrameStep::nothing);
    frame_unit_abandon();
    EXPECT_FALSE(frame_unit_append(unit.data(), 1));
    uint32_t available = 1;
    EXPECT_EQ(frame_unit_data(&available), nullptr);
    EXPECT_EQ(available, 0u);
    frame_unit_publish();  // nothing open: nothing stored
    EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), 0);
    EXPECT_EQ(reader.step(), FrameStep::nothing);

    EXPECT_FALSE(frame_unit_begin(0));
    EXPECT_FALSE(frame_unit_begin(FRAME_SLOTS * FRAME_PAYLOAD_MAIN + 1));

    // The next unit takes slot 0 with frame number 0: the abandoned one left no trace.
    ASSERT_TRUE(frame_unit_begin(3000));
    ASSERT_TRUE(frame_unit_append(unit.data(), 3000));
    frame_unit_publish();
    ASSERT_EQ(reader.step(), FrameStep::consumed);
    ASSERT_EQ(reader.got.size(), 1u);
    EXPECT_EQ(reader.got[0], unit);
    EXPECT_EQ(slot_frame(FrameRing::main, 0), 0);
    EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), 1);

    // A whole unit stored while one is open drops the open one.
    ASSERT_TRUE(frame_unit_begin(3000));
    ASSERT_TRUE(frame_unit_append(unit.data(), 100));
    frame_queue_put(unit.data(), 10);
    EXPECT_FALSE(frame_unit_append(unit.data(), 1));
    EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), 2);
}

// Bytes of memory the segment holds (tmpfs counts allocated pages only).
long long segment_bytes_held(const char *name)
{
    struct stat st;
    std::string path = std::string("/dev/shm/") + name;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_blocks * 512 : -1;
}

// The wipe frees the segment's pages instead of writing zeros over them:
// after init, and after a clear request and the next unit, the ring holds
// only what was stored since, and every mapping reads zeros elsewhere.
TEST_F(Ring, WipeFreesTheSegmentsMemory)
{
    EXPECT_LT(segment_bytes_held(FRAME_BUFFER_NAME), 64 * 1024);
    EXPECT_LT(segment_bytes_held(FRAME_BUFFER_TRANSCODING_NAME), 64 * 1024);
    const std::vector<uint8_t> unit = pattern(200000, 3);
    for (int i = 0; i < 40; i++)
        frame_queue_put(unit.data(), uint32_t(unit.size()));
    EXPECT_GT(segment_bytes_held(FRAME_BUFFER_NAME), 40 * 200000LL);

    // A second mapping, as another process has it, sees the wipe too.
    uint8_t *other = open_shared_frame_buffer(FRAME_BUFFER_NAME, FRAME_BUFFER_SIZE);
    ASSERT_NE(other, nullptr);
    const uint16_t read_index = 17;
    memcpy(other + frame_hdr_read_index(3), &read_index, 2);
    other[FRAME_HDR_CLEAR] = 1;
    frame_queue_put(unit.data(), 1000);
    EXPECT_LT(segment_bytes_held(FRAME_BUFFER_NAME), 64 * 1024);
    uint16_t index;
    memcpy(&index, other + frame_hdr_read_index(3), 2);
    EXPECT_EQ(index, 0);
    uint32_t length;
    memcpy(&length, other + FRAME_HEADER_SIZE, 4);
    EXPECT_EQ(length, 1000u);
    memcpy(&length, other + FRAME_HEADER_SIZE + FRAME_STRIDE_MAIN, 4);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(0, memcmp(other + FRAME_HEADER_SIZE + FRAME_SLOT_PAYLOAD, unit.data(), 1000));
    munmap(other, FRAME_BUFFER_SIZE);
}

// Waits up to 20 s for `done`; the waits under test are a minute long, so
// only a wake-up can make these tests pass.
// frame_reader_run on a thread of its own. The stop flag is not the word the
// reader waits on, and a store or wake that comes before the reader counts
// itself as waiting wakes nobody: stop wakes the ring until the reader ends.
struct ReaderThread {
    FrameReader &r;
    std::atomic<bool> done{false};
    std::thread t;
    explicit ReaderThread(FrameReader &reader) : r(reader), t([this] { run(); }) {}
    void run()
    {
        frame_reader_run(r);
        done = true;
    }
    void stop(FrameRing ring)
    {
        r.stop = true;
        while (!done) {
            frame_ring_wake(ring);
            usleep(1000);
        }
        t.join();
    }
};

template <typename Pred> bool eventually(Pred done)
{
    for (int i = 0; i < 20000 && !done(); i++)
        usleep(1000);
    return done();
}

// A reader with nothing new waits on the ring instead of polling: a store
// by this tree's writer ends the wait, and so does frame_reader_wake for a
// reader that had nobody to serve.
TEST_F(Ring, ReaderWakesOnStoreAndOnWake)
{
    for (bool starts_idle : {false, true}) {
        SCOPED_TRACE(starts_idle ? "idle first" : "waiting on the ring");
        ASSERT_EQ(init_frame_buffers(), 0);
        Collector reader(9);
        reader.r.poll_ms = 60000;
        reader.r.wake_wait_ms = 60000;
        reader.r.idle_ms = 60000;
        std::atomic<bool> serving{!starts_idle};
        reader.r.choose_ring = [&] { return serving ? std::optional<FrameRing>(FrameRing::main) : std::nullopt; };
        std::atomic<size_t> count{0};
        reader.r.consume = [&](const FrameSlot &) { count++; };
        ReaderThread t(reader.r);
        usleep(20000);
        if (starts_idle) {
            serving = true;
            frame_reader_wake(reader.r);
        }
        // Two units: the second changes the header word even if the reader
        // looked at it between the first unit's wipe and its store.
        for (uint8_t k = 0; k < 2; k++)
            frame_queue_put(&k, 1);
        EXPECT_TRUE(eventually([&] { return count == 2; }));
        t.stop(FrameRing::main);
    }
}

// The waiters' count of this process's mapping of the side segment.
uint32_t waiting_on_main()
{
    int fd = shm_open(FRAME_WAITERS_NAME, O_RDONLY, 0);
    if (fd < 0)
        return ~0u;
    uint32_t n = ~0u;
    ssize_t got = pread(fd, &n, sizeof n, 0);
    close(fd);
    return got == sizeof n ? n : ~0u;
}

// The writer wakes only while a reader counts itself as waiting: a reader
// that starts to wait just as a unit is stored must never sleep through it.
// Every unit here lands while the reader waits or is about to, and the
// reader's waits are a minute long, so a lost wake-up fails the test.
TEST_F(Ring, NoStoreIsSleptThroughWhenWakeUpsAreCounted)
{
    frame_queue_put("x", 1);  // honours the clear request left by init
    Collector reader(9);
    reader.r.poll_ms = 60000;
    reader.r.wake_wait_ms = 60000;
    std::atomic<size_t> count{0};
    reader.r.consume = [&](const FrameSlot &) { count++; };
    ReaderThread t(reader.r);
    ASSERT_TRUE(eventually([&] { return count == 1; }));
    EXPECT_TRUE(eventually([&] { return waiting_on_main() == 1; }));
    std::mt19937 rng(5);
    for (size_t k = 1; k <= 400; k++) {
        usleep(rng() % 60);  // sometimes before the reader's wait, sometimes in it
        uint8_t b = uint8_t(k);
        frame_queue_put(&b, 1);
        ASSERT_TRUE(eventually([&] { return count == k + 1; })) << "unit " << k;
    }
    t.stop(FrameRing::main);
    EXPECT_EQ(waiting_on_main(), 0u) << "a reader that stopped waiting is no longer counted";
}

// A change of settings that picks the other ring reattaches: the reader
// waiting on the ring it read before looks again at once and chooses again.
// That wake-up brings no unit, so it vouches for no writer.
TEST_F(Ring, AttachWakesWaitingReadersToChooseAgain)
{
    ASSERT_EQ(init_frame_buffers(), 0);
    frame_queue_put("x", 1);  // honours the clear request left by init
    Collector reader(9);
    reader.r.poll_ms = 60000;
    reader.r.wake_wait_ms = 60000;
    reader.r.writer_wakes[0] = false;
    std::atomic<bool> transcoding{false};
    std::atomic<int> choices[2] = {{0}, {0}};
    reader.r.choose_ring = [&] {
        FrameRing ring = transcoding ? FrameRing::transcoding : FrameRing::main;
        choices[ring == FrameRing::main ? 0 : 1]++;
        return std::optional<FrameRing>(ring);
    };
    std::atomic<size_t> count{0};
    reader.r.consume = [&](const FrameSlot &) { count++; };
    ReaderThread t(reader.r);
    ASSERT_TRUE(eventually([&] { return count == 1; }));
    usleep(20000);  // waiting on the main ring

    transcoding = true;
    testing::internal::CaptureStderr();
    ASSERT_EQ(attach_frame_buffers(), 0);
    EXPECT_TRUE(eventually([&] { return choices[1] > 0; }));
    int before = choices[1];
    usleep(20000);  // waiting on the transcoding ring
    ASSERT_EQ(attach_frame_buffers(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(eventually([&] { return choices[1] > before; }));

    t.stop(FrameRing::transcoding);
    EXPECT_FALSE(reader.r.writer_wakes[0]);
    EXPECT_FALSE(reader.r.writer_wakes[1]);
}

// Stores one unit the way a writer that knows nothing of the futex does:
// slot, flags, write index and last frame number, and no wake-up.
void store_without_wake(uint16_t frame)
{
    const auto byte = uint8_t(frame);
    store_slot(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), &byte, 1, frame, 0);
    store_last_frame(frame);
}

// A writer that does not wake its readers still reaches them: a unit found
// after a long wait ran out makes the reader poll that ring at its poll
// interval; a writer that wakes makes it wait long again.
TEST_F(Ring, WriterThatDoesNotWakeTurnsTheReaderToPolling)
{
    frame_queue_put("x", 1);  // honours the clear request left by init
    Collector reader(9);
    reader.r.poll_ms = 1;
    reader.r.wake_wait_ms = 200;
    std::vector<bool> trusted_at_consume;  // reader thread only until join
    std::atomic<size_t> count{0};
    reader.r.consume = [&](const FrameSlot &) {
        trusted_at_consume.push_back(reader.r.writer_wakes[0]);
        count++;
    };
    ReaderThread t(reader.r);
    ASSERT_TRUE(eventually([&] { return count == 1; }));

    // Each foreign unit lands while the reader sits in a wait.
    for (uint16_t f = 1; f <= 4; f++) {
        usleep(30000);
        store_without_wake(f);
        ASSERT_TRUE(eventually([&] { return count == size_t(f) + 1; }));
    }
    // Waking stores, spaced so that the reader is waiting for some of them.
    for (uint8_t k = 0; k < 20; k++) {
        usleep(5000);
        frame_queue_put(&k, 1);
        ASSERT_TRUE(eventually([&] { return count == size_t(k) + 6; }));
    }
    t.stop(FrameRing::main);

    ASSERT_EQ(trusted_at_consume.size(), 25u);
    EXPECT_TRUE(trusted_at_consume[0]);
    // Turned to polling by the first foreign unit, seen at the next consumes.
    for (size_t i = 2; i <= 4; i++)
        EXPECT_FALSE(trusted_at_consume[i]) << i;
    EXPECT_TRUE(trusted_at_consume.back());
    EXPECT_TRUE(reader.r.writer_wakes[0]);
}

// The size found in an SPS at the front of a piece goes to the state files;
// the same size is not written again, a cut SPS or an SPS behind another NAL
// unit changes nothing, and 1912/1088 are published as 1920/1080.
TEST_F(Ring, SpsSizeIsPublished)
{
    SpsFields coded1088 = {};
    coded1088.width_mbs_minus1 = 119;
    coded1088.height_map_units_minus1 = 67;
    coded1088.crop = true;
    coded1088.crop_right = 4;  // 1920 - 8 = 1912
    SpsFields hd = {};  // 1280 x 720
    SpsFields small = {};
    small.width_mbs_minus1 = 19;
    small.height_map_units_minus1 = 14;

    std::vector<uint8_t> behind_aud = {0, 0, 0, 1, 0x09, 0xF0};
    auto sps_small = sps_nal(small);
    behind_aud.insert(behind_aud.end(), sps_small.begin(), sps_small.end());

    struct Step {
        const char *name;
        std::vector<uint8_t> piece;
        const char *log;      // nullptr: no size line
        const char *width;    // expected file contents, nullptr: absent
        const char *height;
        bool remove_files_first;
    } steps[] = {
        {"1912x1088 coded", sps_nal(coded1088), "Live stream video resolution changed to 1920x1080\n", "1920", "1080", false},
        {"same size again", sps_nal(coded1088), nullptr, nullptr, nullptr, true},
        {"cut before the size", sps_nal(hd, 5), nullptr, nullptr, nullptr, false},
        {"two bytes of SPS", {0, 0, 0, 1, 0x67, 66, 0}, nullptr, nullptr, nullptr, false},
        {"new size", sps_nal(hd), "Live stream video resolution changed to 1280x720\n", "1280", "720", false},
        {"SPS behind an AUD", behind_aud, nullptr, "1280", "720", false},
        {"PPS", {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80}, nullptr, "1280", "720", false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.remove_files_first) {
            unlink(VIDEO_WIDTH_FILE);
            unlink(VIDEO_HEIGHT_FILE);
        }
        uint16_t write_index = hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX);
        testing::internal::CaptureStderr();
        frame_queue_put_chunks(s.piece.data(), uint32_t(s.piece.size()));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("resolution") != std::string::npos, s.log != nullptr) << log;
        if (s.log) {
            EXPECT_NE(log.find(s.log), std::string::npos) << log;
        }
        if (s.width) {
            EXPECT_EQ(slurp(VIDEO_WIDTH_FILE), s.width);
            EXPECT_EQ(slurp(VIDEO_HEIGHT_FILE), s.height);
        } else {
            EXPECT_FALSE(file_exists(VIDEO_WIDTH_FILE));
            EXPECT_FALSE(file_exists(VIDEO_HEIGHT_FILE));
        }
        EXPECT_EQ(hdr16(FrameRing::main, FRAME_HDR_WRITE_INDEX), (write_index + 1) % FRAME_SLOTS);  // stored anyway
    }
    ASSERT_EQ(init_frame_buffers(), 0);
    EXPECT_FALSE(file_exists(VIDEO_WIDTH_FILE));
}

// A segment is created 0600 and zeroed, sized on every open, and keeps its
// contents for the next party that maps it.
TEST_F(Ring, PayloadCopyGivesTheSlotsBytesOfEitherRingAndOfPlainMemory)
{
    // Units of both rings, one spanning two slots at the end of the main
    // ring, read through the segments' descriptors as a forwarding reader does.
    const std::vector<uint8_t> small = pattern(5000, 1);
    const std::vector<uint8_t> large = pattern(FRAME_PAYLOAD_MAIN + 700, 2);
    frame_queue_put(small.data(), uint32_t(small.size()));
    frame_queue_put(large.data(), uint32_t(large.size()));
    memcpy(slot(FrameRing::transcoding, 0) + FRAME_SLOT_PAYLOAD, small.data(), 3000);
    const std::vector<uint8_t> zeros(FRAME_PAYLOAD_MAIN, 0);
    struct Case {
        const uint8_t *payload;
        size_t len;
        const uint8_t *expected;
    } cases[] = {
        {slot(FrameRing::main, 0) + FRAME_SLOT_PAYLOAD, small.size(), small.data()},
        {slot(FrameRing::main, 1) + FRAME_SLOT_PAYLOAD, FRAME_PAYLOAD_MAIN, large.data()},
        {slot(FrameRing::main, 2) + FRAME_SLOT_PAYLOAD, 700, large.data() + FRAME_PAYLOAD_MAIN},
        {slot(FrameRing::main, FRAME_SLOTS - 1) + FRAME_SLOT_PAYLOAD, FRAME_PAYLOAD_MAIN, zeros.data()},  // up to the end
        {slot(FrameRing::transcoding, 0) + FRAME_SLOT_PAYLOAD, 3000, small.data()},
        {small.data() + 10, 4000, small.data() + 10},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> got(c.len, 0xEE);
        frame_payload_copy(got.data(), c.payload, c.len);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), c.expected)) << "case at " << (&c - cases);
    }
}

TEST(OpenSharedFrameBuffer, CreatesOnceAndKeepsContents)
{
    shm_unlink("orvanta_open_test");
    uint8_t *first = open_shared_frame_buffer("orvanta_open_test", 8192);
    ASSERT_NE(first, nullptr);
    struct stat st;
    ASSERT_EQ(stat("/dev/shm/orvanta_open_test", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[8191], 0);
    first[100] = 0xAB;

    uint8_t *second = open_shared_frame_buffer("orvanta_open_test", 16384);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[100], 0xAB);
    ASSERT_EQ(stat("/dev/shm/orvanta_open_test", &st), 0);
    EXPECT_EQ(st.st_size, 16384);
    second[16383] = 1;  // the whole new size is mapped
    shm_unlink("orvanta_open_test");
}

TEST(OpenSharedFrameBuffer, FailureNamesTheSegmentAndTheError)
{
    mkdir("/dev/shm/orvanta_not_a_segment", 0700);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_shared_frame_buffer("orvanta_not_a_segment", 4096), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    const std::string prefix = "Frame buffer orvanta_not_a_segment: cannot open: ";
    ASSERT_EQ(log.compare(0, prefix.size(), prefix), 0) << log;
    EXPECT_GT(log.size(), prefix.size() + 1) << "no system error text: " << log;
    rmdir("/dev/shm/orvanta_not_a_segment");
}
