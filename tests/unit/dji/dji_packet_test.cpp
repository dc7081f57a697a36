/*
 * Tests the DJI packet layer: the CRC-8 over the header, the CRC-16 over the rest, the length bits
 * in the header, sealing with sequence numbers, the stream scanners that pull valid packets out of
 * a byte buffer and report bad candidates, and the shared sequence counter. The local build helper
 * writes sender, receiver, type, set, id and payload at fixed offsets and then seals, so each test
 * packet passes both checksums until a byte is changed afterwards.
 */
#include "dji_packet.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// The link ping as the camera sees it: sequence 0x2718.
const Bytes kPing = {0x55, 0x0D, 0x04, 0x33, 0x02, 0x01, 0x18, 0x27, 0x00, 0x00, 0x00, 0x60, 0xC1};

Bytes build(uint8_t sender, uint8_t receiver, uint8_t type, uint8_t set, uint8_t id,
            const Bytes &payload, uint16_t seq)
{
    // DJI_MIN_PACKET framing bytes plus the payload; the header takes the total length first, so
    // its CRC-8 covers it.
    Bytes p(DJI_MIN_PACKET + payload.size());
    dji_packet_set_header(p.data(), p.size());
    p[4] = sender;
    p[5] = receiver;
    p[8] = type;
    p[9] = set;
    p[10] = id;
    std::copy(payload.begin(), payload.end(), p.begin() + DJI_OFF_PAYLOAD);
    // Sealing writes the sequence little-endian at bytes 6-7 and the CRC-16 in the last two bytes.
    dji_packet_seal(p.data(), p.size(), seq);
    return p;
}

std::vector<Bytes> scan(const Bytes &buf, size_t *consumed = nullptr)
{
    std::vector<Bytes> found;
    // The lambda is captureless, so it converts to the plain callback, and the vector travels
    // through ctx; the return value is how many bytes the scan has finished with.
    size_t n = dji_scan(buf.data(), buf.size(), [](void *ctx, const uint8_t *p, size_t len) {
        static_cast<std::vector<Bytes> *>(ctx)->emplace_back(p, p + len);
    }, &found);
    if (consumed)
        *consumed = n;
    return found;
}

// A good packet and two copies with a wrong CRC-8 and a wrong CRC-16.
struct Corrupted {
    Bytes good, bad8, bad16;
};

Corrupted corrupted_packets()
{
    Corrupted c;
    c.good = build(0x01, 0x02, 0x00, 0x02, 0x01, {9, 9}, 3);
    c.bad8 = c.good;
    // Byte 3 is the header CRC-8.
    c.bad8[3] ^= 1;
    c.bad16 = c.good;
    c.bad16[c.bad16.size() - 1] ^= 1;
    return c;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(DjiCrc, KnownValues)
{
    const uint8_t pocket_header[] = {0x55, 0x0D, 0x04};
    const uint8_t action_header[] = {0x55, 0x0F, 0x04};
    // 0x33 matches the fourth byte of kPing.
    EXPECT_EQ(dji_crc8(pocket_header, 3), 0x33);
    EXPECT_EQ(dji_crc8(action_header, 3), 0xA2);
    EXPECT_EQ(dji_crc16(kPing.data(), 11), 0xC160);
    EXPECT_EQ(dji_crc16(nullptr, 0), 0x3692);  // nothing read: the initial value
}

TEST(DjiPacket, SealedPingMatchesTheWireBytes)
{
    Bytes p = build(0x02, 0x01, 0x00, 0x00, 0x00, {}, 0x2718);
    EXPECT_EQ(p, kPing);
    EXPECT_TRUE(dji_packet_valid(p.data(), p.size()));
}

TEST(DjiPacket, HeaderCarriesTenLengthBitsAndVersion)
{
    uint8_t p[4];
    // For 0x2F3, the low 8 bits 0xF3 go into byte 1, and bits 8-9 (value 2) go into the low bits
    // of byte 2, with version 1 above them, giving 0x06.
    dji_packet_set_header(p, 0x2F3);
    EXPECT_EQ(p[1], 0xF3);
    EXPECT_EQ(p[2], 0x06);  // L bits 8-9 = 2, version 1
    EXPECT_EQ(p[3], dji_crc8(p, 3));
}

// Packets built from a table are valid and every single changed byte is caught.
TEST(DjiPacket, TableOfPacketsValidAndEveryByteChecked)
{
    struct Case { uint8_t sender, receiver, type, set, id; Bytes payload; uint16_t seq; };
    const Case cases[] = {
        {0x02, 0x01, 0x40, 0x02, 0x01, {}, 0},
        {0x02, 0x01, 0x40, 0x02, 0x14, {0x01}, 1},
        {0x02, 0x04, 0x40, 0x04, 0x0A, {0x10, 0x27, 0xF0, 0xD8, 0x00, 0x00, 0x55, 0x0D}, 0xFFFF},
        {0x09, 0x04, 0x20, 0x04, 0x01, Bytes(27, 0x55), 0x1234},
    };
    for (const auto &c : cases) {
        Bytes p = build(c.sender, c.receiver, c.type, c.set, c.id, c.payload, c.seq);
        // An empty payload still leaves 13 bytes of framing.
        ASSERT_EQ(p.size(), 13 + c.payload.size());
        ASSERT_TRUE(dji_packet_valid(p.data(), p.size()));
        EXPECT_EQ(p[6] | (p[7] << 8), c.seq);
        for (size_t i = 0; i < p.size(); i++) {
            Bytes bad = p;
            // Flipping one bit in any byte, whether header, sequence, payload or CRC, must fail
            // validation.
            bad[i] ^= 0x10;
            EXPECT_FALSE(dji_packet_valid(bad.data(), bad.size())) << "byte " << i;
        }
    }
}

TEST(DjiScan, GoodPacketsAmongGarbage)
{
    Bytes a = build(0x01, 0x02, 0x00, 0x02, 0x80, {1, 2, 3}, 7);
    Bytes b = build(0x04, 0x02, 0x00, 0x04, 0x05, Bytes(40, 0xA5), 8);
    size_t consumed = 0;
    // The garbage holds lone 0x55 bytes that fail as packet starts; the trailing 0x12 0x34 contain
    // no start byte, so everything is consumed.
    auto found = scan(cat({{0x00, 0x55, 0x13, 0x55}, a, {0xFF, 0x55}, b, {0x12, 0x34}}), &consumed);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], a);
    EXPECT_EQ(found[1], b);
    EXPECT_EQ(consumed, 4 + a.size() + 2 + b.size() + 2);
}

TEST(DjiScan, BadChecksumsAreSkippedAndTheScanGoesOn)
{
    auto [good, bad8, bad16] = corrupted_packets();
    auto found = scan(cat({bad8, bad16, good}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], good);
}

// The reporting scan names each complete candidate that fails, at its offset,
// and nothing else: not the good packets, not a candidate cut by the end.
TEST(DjiScan, ReportingScanNamesEveryCompleteBadCandidate)
{
    auto [good, bad8, bad16] = corrupted_packets();
    Bytes short_one = {0x55, 0x05, 0x04, 0x00, 0x00};
    struct Case { const char *name; Bytes buf; std::vector<size_t> bad_at; size_t found; };
    // Offsets are where each bad candidate begins. A length of 5 is below any packet's size, and a
    // packet missing its last byte is not reported because it may still be completed.
    const Case cases[] = {
        {"bad CRC-8", cat({bad8, good}), {0}, 1},
        {"bad CRC-16", cat({{0x00}, bad16, good}), {1}, 1},
        {"too short", cat({short_one, good}), {0}, 1},
        {"good only", cat({good, good}), {}, 2},
        {"cut at the end", cat({good, Bytes(good.begin(), good.end() - 1)}), {}, 1},
    };
    for (const Case &c : cases) {
        struct Seen {
            const uint8_t *start;
            std::vector<size_t> bad_at;
            size_t found = 0;
        } seen{c.buf.data(), {}};
        dji_scan_reporting(c.buf.data(), c.buf.size(),
            [](void *ctx, const uint8_t *, size_t) { static_cast<Seen *>(ctx)->found++; },
            [](void *ctx, const uint8_t *p, size_t) {
                auto *s = static_cast<Seen *>(ctx);
                s->bad_at.push_back(size_t(p - s->start));
            }, &seen);
        EXPECT_EQ(seen.bad_at, c.bad_at) << c.name;
        EXPECT_EQ(seen.found, c.found) << c.name;
    }
}

TEST(DjiScan, StartByteInsidePayloadIsNotAPacketStart)
{
    // The payload holds a whole valid packet; only the outer one is decoded.
    Bytes inner = build(0x01, 0x02, 0x00, 0x02, 0x01, {}, 1);
    // The inner packet's 0x55 lies inside the outer payload; once the outer packet is accepted,
    // the scan resumes after it.
    Bytes outer = build(0x01, 0x02, 0x00, 0x02, 0x02, inner, 2);
    auto found = scan(outer);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], outer);
}

TEST(DjiScan, CutPacketIsLeftForTheNextData)
{
    Bytes a = build(0x01, 0x02, 0x00, 0x02, 0x01, {1}, 1);
    Bytes b = build(0x01, 0x02, 0x00, 0x02, 0x02, Bytes(30, 7), 2);
    // For every cut the scan consumes a and the garbage byte but keeps b's partial bytes from its
    // start byte on, so appending the rest of b yields it whole.
    for (size_t cut = 1; cut < b.size(); cut++) {
        Bytes buf = cat({a, {0x00}});
        buf.insert(buf.end(), b.begin(), b.begin() + cut);
        size_t consumed = 0;
        auto found = scan(buf, &consumed);
        ASSERT_EQ(found.size(), 1u) << cut;
        ASSERT_EQ(consumed, a.size() + 1) << cut;
        // Kept bytes plus the rest complete the packet.
        Bytes next(buf.begin() + consumed, buf.end());
        next.insert(next.end(), b.begin() + cut, b.end());
        found = scan(next, &consumed);
        ASSERT_EQ(found.size(), 1u) << cut;
        EXPECT_EQ(found[0], b);
        EXPECT_EQ(consumed, next.size());
    }
}

TEST(DjiScan, ShortBuffersAndShortLengthsNeverDecode)
{
    // A 12-byte "packet" with right checksums is below the shortest packet.
    Bytes tiny = {0x55, 0x0C, 0x04, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0};
    // Checksums are set by hand: CRC-8 over bytes 0-2, and CRC-16 over bytes 0-9 stored
    // little-endian in the last two bytes.
    tiny[3] = dji_crc8(tiny.data(), 3);
    uint16_t crc = dji_crc16(tiny.data(), 10);
    tiny[10] = crc & 0xFF;
    tiny[11] = crc >> 8;
    size_t consumed = 0;
    EXPECT_TRUE(scan(tiny, &consumed).empty());
    // A complete candidate that is too short to be a packet is dropped rather than kept for more
    // data.
    EXPECT_EQ(consumed, tiny.size());
    // Header-only buffers that claim lengths 0 to 12 never produce a packet.
    for (uint8_t l = 0; l < 13; l++) {
        Bytes p = {0x55, l, 0x04, 0x00};
        EXPECT_TRUE(scan(p).empty()) << int(l);
    }
    // Every prefix of a good packet, lengths 0 to 12: nothing decoded, all kept.
    for (size_t len = 0; len < kPing.size(); len++) {
        Bytes p(kPing.begin(), kPing.begin() + len);
        EXPECT_TRUE(scan(p, &consumed).empty()) << len;
        // Any prefix could still grow into the ping, so none of it is consumed.
        EXPECT_EQ(consumed, 0u) << len;
    }
}

TEST(DjiSequence, EverySendTakesTheNextNumberAcrossThreads)
{
    uint16_t first = dji_sequence_peek();
    // Records each number the send is handed.
    auto send = [](uint16_t seq, void *ctx) {
        static_cast<std::vector<uint16_t> *>(ctx)->push_back(seq);
        return 13;
    };
    std::vector<uint16_t> seen[4];
    std::vector<std::thread> threads;
    for (auto &s : seen)
        threads.emplace_back([&s, send] {
            for (int i = 0; i < 1000; i++)
                dji_sequence_send(send, &s);
        });
    for (auto &t : threads)
        t.join();
    std::vector<bool> used(4000);
    for (auto &s : seen)
        for (uint16_t v : s) {
            // Taken as an offset from the starting value modulo 2^16, so a wrap during the run
            // still maps into 0 to 3999.
            uint16_t k = (uint16_t)(v - first);
            ASSERT_LT(k, 4000);
            EXPECT_FALSE(used[k]) << "number used twice: " << v;
            used[k] = true;
        }
    // Exactly 4000 numbers were taken, with none skipped.
    EXPECT_EQ(dji_sequence_peek(), (uint16_t)(first + 4000));
}

// A batch of datagrams sent by one call takes as many numbers as it sends,
// none shared with the single sends around it, also where the counter wraps.
TEST(DjiSequence, BatchTakesOneNumberPerDatagram)
{
    auto one = [](uint16_t seq, void *ctx) {
        static_cast<std::vector<uint16_t> *>(ctx)->push_back(seq);
        return 0;
    };
    auto batch_of_3 = [](uint16_t first, void *ctx) {
        for (uint16_t i = 0; i < 3; i++)
            static_cast<std::vector<uint16_t> *>(ctx)->push_back(uint16_t(first + i));
        return 0;
    };
    std::vector<uint16_t> seen;
    // Sends singly and discards the record until the next number is 0xFFFE, so the sends below
    // straddle the wrap.
    while (dji_sequence_peek() != 0xFFFE) {
        dji_sequence_send(one, &seen);
        seen.clear();
    }
    dji_sequence_send(one, &seen);
    dji_sequence_send_many(batch_of_3, &seen, 3);
    dji_sequence_send(one, &seen);
    // The batch took 0xFFFF, 0 and 1, and the next single send got 2.
    EXPECT_EQ(seen, (std::vector<uint16_t>{0xFFFE, 0xFFFF, 0, 1, 2}));
}
