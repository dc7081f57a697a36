// The USB stream parsers of the three clients and the scanners behind them:
// byte streams in, units stored, packets found, bytes left over.
#include "usb_capture.h"

#include "camera_telemetry.h"
#include "dji_packet.h"
#include "usb_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Collects what the parser hands to keep_unit; it is a namespace vector because the sink takes no
// context pointer.
std::vector<Bytes> units;

// Copies each unit, so later comparisons do not rely on memory the parser may reuse.
void keep_unit(const void *unit, uint32_t len)
{
    auto *p = static_cast<const uint8_t *>(unit);
    units.emplace_back(p, p + len);
}

// A video unit of `size` bytes that begins with `start`.
Bytes unit_of(size_t size, Bytes start = {0, 0, 0, 1, 0x65})
{
    // 0xAB fills the rest, and a start longer than size is cut off, so unit_of(3) is just 0 0 0.
    Bytes u(size, 0xAB);
    for (size_t i = 0; i < start.size() && i < size; i++)
        u[i] = start[i];
    return u;
}

Bytes header(UsbModel model, uint32_t size)
{
    // Unit header payload: 0x01 0xFF at bytes 2 and 3, the size low byte first at bytes 4 and 5,
    // 0x77 at byte 6 and the size's third byte at byte 7. For example, 300000 (0x0493E0) gives E0
    // 93 and then 04. The Pocket 2 adds eight bytes for 16 in all, and the other clients pad with
    // zeros to 12.
    Bytes p = {0, 0, 0x01, 0xFF, (uint8_t)size, (uint8_t)(size >> 8), 0x77, (uint8_t)(size >> 16)};
    if (model == UsbModel::pocket2) {
        Bytes tail = {0x90, 0x11, 0, 0, 0, 0, 0, 0};
        p.insert(p.end(), tail.begin(), tail.end());
    } else {
        p.resize(12);
    }
    return usb_frame('J', p);
}

Bytes video(const Bytes &piece)
{
    return usb_frame('J', piece);
}

// Copies indices from up to, but not including, to.
Bytes slice(const Bytes &b, size_t from, size_t to)
{
    return Bytes(b.begin() + from, b.begin() + to);
}

// The parser needs a byte behind a frame before it releases that frame, so nearly every case ends
// with this byte and expects it left over.
const Bytes one_byte = {0x00};

struct StreamCase {
    std::string name;
    UsbModel model;
    std::vector<Bytes> reads;  // appended and parsed one after the other
    std::vector<Bytes> stored;
    size_t left;               // fill after the last parse
    std::vector<std::string> log;
};

class UsbStream : public testing::Test {
protected:
    // The sink is installed for each test and removed afterwards, so other suites do not add to
    // units.
    void SetUp() override { units.clear(); usb_stream_set_unit_sink(keep_unit); }
    void TearDown() override { usb_stream_set_unit_sink(nullptr); }

    // Runs the reads through the model's parser; the buffer is as large as
    // the biggest case needs.
    std::vector<std::string> run(const StreamCase &c, size_t *left)
    {
        select_client(c.model);
        std::vector<uint8_t> buffer(400000);
        uint32_t fill = 0;
        UsbCapture capture;
        for (const Bytes &r : c.reads) {
            std::copy(r.begin(), r.end(), buffer.begin() + fill);
            // The parser consumes frames and lowers fill to the bytes left at the start of the
            // buffer, so the next read is appended after them.
            fill += (uint32_t)r.size();
            EXPECT_EQ(usb_stream_parse(usb_client_variant().video, buffer.data(), &fill), 0);
        }
        *left = fill;
        return capture.finish();
    }
};

TEST_F(UsbStream, FramesUnitsAndLogLines)
{
    const UsbModel P2 = UsbModel::pocket2, P = UsbModel::pocket, PH = UsbModel::phantom;
    const Bytes u10 = unit_of(10), u600 = unit_of(600), u500 = unit_of(500);
    const Bytes five = {0, 0, 0, 1, 0x09};
    const Bytes three_byte = unit_of(10, {0, 0, 1, 0x65});
    const Bytes five_byte_start = unit_of(10, {0, 0, 0, 0, 1});
    Bytes strange = video(slice(u600, 0, 100));
    // Byte 6 of the frame head, zero from usb_frame, becomes 1. The Pocket logs bytes 6 and 7 as
    // "01 00" and drops this frame without breaking the unit around it.
    strange[6] = 0x01;
    const Bytes whole = concat({header(P2, 10), video(u10)});
    // In "one complete frame waits", 18 bytes stay held, which is the video frame's 8-byte head
    // plus the 10-byte unit; the header frame in front of it is consumed. Type 'X' is 0x58, and
    // the Pocket 2 and the Phantom also record empty stderr lines around their message.
    const std::vector<StreamCase> cases = {
        {"pocket2 unit in one read", P2, {concat({header(P2, 10), video(u10), one_byte})}, {u10}, 1, {}},
        {"one complete frame waits for a byte behind it", P2, {whole}, {}, video(u10).size(), {}},
        {"the next read releases it", P2, {whole, one_byte}, {u10}, 1, {}},
        {"frame split over three reads", P2,
         {slice(whole, 0, 5), slice(whole, 5, 30), concat({slice(whole, 30, whole.size()), one_byte})},
         {u10}, 1, {}},
        {"garbage in front is dropped with the frame", P2,
         {concat({{1, 2, 3, 0x55, 0xCC}, header(P2, 10), video(u10), one_byte})}, {u10}, 1, {}},
        {"pocket2 drops a unit that outgrows its size", P2,
         {concat({header(P2, 1000), video(u600), video(u500), header(P2, 10), video(u10), one_byte})},
         {u10}, 1, {}},
        {"pocket keeps collecting it", P,
         {concat({header(P, 1000), video(u600), video(u500), header(P, 10), video(u10), one_byte})},
         {u10}, 1, {"previous unit corrupted"}},
        {"pocket2 logs an announced unit cut short", P2,
         {concat({header(P2, 1000), video(u600), header(P2, 10), video(u10), one_byte})},
         {u10}, 1, {"previous unit corrupted"}},
        {"pocket2 logs a header without pieces", P2,
         {concat({header(P2, 1000), header(P2, 10), video(u10), one_byte})}, {u10}, 1,
         {"previous unit corrupted"}},
        {"pocket is silent on a header without pieces", P,
         {concat({header(P, 1000), header(P, 10), video(u10), one_byte})}, {u10}, 1, {}},
        {"pocket2 drops a five-byte unit", P2, {concat({header(P2, 5), video(five), one_byte})}, {}, 1, {}},
        {"pocket stores it", P, {concat({header(P, 5), video(five), one_byte})}, {five}, 1, {}},
        {"three-byte start code dropped by pocket2", P2,
         {concat({header(P2, 10), video(three_byte), one_byte})}, {}, 1, {}},
        {"three-byte start code dropped by pocket", P,
         {concat({header(P, 10), video(three_byte), one_byte})}, {}, 1, {}},
        {"five-byte start code stored", P2,
         {concat({header(P2, 10), video(five_byte_start), one_byte})}, {five_byte_start}, 1, {}},
        {"phantom stores every video payload", PH,
         {concat({video(three_byte), video(u10), one_byte})}, {three_byte, u10}, 1, {}},
        {"pieces without a header are dropped", P2, {concat({video(u10), one_byte})}, {}, 1, {}},
        {"pocket: strange video packet dropped mid-unit", P,
         {concat({header(P, 600), video(slice(u600, 0, 300)), strange, video(slice(u600, 300, 600)), one_byte})},
         {u600}, 1, {"Strange video packet 01 00"}},
        {"unknown type at the front", P2, {{0x55, 0xCC, 'X', 0x57, 0, 0, 0, 0, 9}}, {}, 1,
         {"", "", "Unknown type 0x58", ""}},
        {"pocket: unknown type at the front", P, {{0x55, 0xCC, 'X', 0x57, 0, 0, 0, 0, 9}}, {}, 1,
         {"Unknown packet type 58"}},
        {"no frame at all", PH, {{1, 2, 3, 4, 0, 0, 0, 0, 9}}, {}, 1,
         {"", "", "SOMETHING WRONG: 8 bytes: 0x01,0x02,0x03,0x04,0x00,0x00,0x00,0x00,", "", ""}},
        {"pocket: no frame at all", P, {{1, 2, 3, 4, 0, 0, 0, 0, 9}}, {}, 1, {"Wrong packet 01 02 03 04"}},
        {"short buffer waits", P2, {{0x55, 0xCC, 'J', 0x57, 0x10}}, {}, 5, {}},
    };
    // units is cleared for each case because SetUp runs only once for the whole table.
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        units.clear();
        size_t left = 0;
        std::vector<std::string> log = run(c, &left);
        EXPECT_EQ(units, c.stored);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(log, c.log);
    }
}

// Both clients store a 299999-byte unit whole and drop a 300000-byte unit with "unit buffer
// overflow".
TEST_F(UsbStream, UnitBufferLimit)
{
    for (UsbModel model : {UsbModel::pocket2, UsbModel::pocket}) {
        for (uint32_t size : {299999u, 300000u}) {
            SCOPED_TRACE(std::to_string((int)model) + " size " + std::to_string(size));
            Bytes u = unit_of(size);
            Bytes stream = header(model, size);
            // Pieces are at most 40000 bytes, so 300000 takes eight frames with the last one 20000
            // long, while 299999 ends with 19999.
            for (size_t at = 0; at < size; at += 40000)
                stream = concat({stream, video(slice(u, at, std::min<size_t>(at + 40000, size)))});
            units.clear();
            size_t left = 0;
            // run reads only the model and the reads, so the expectation fields stay empty.
            auto log = run({"", model, {concat({stream, one_byte})}, {}, 0, {}}, &left);
            EXPECT_EQ(left, 1u);
            if (size == 299999u) {
                ASSERT_EQ(units.size(), 1u);
                EXPECT_EQ(units[0], u);
                EXPECT_TRUE(log.empty());
            } else {
                EXPECT_TRUE(units.empty());
                EXPECT_EQ(log, std::vector<std::string>{"unit buffer overflow"});
            }
        }
    }
}

// A 'J' frame shorter than a unit header, with the one byte behind it that
// lets the parser take it, at the end of a heap block of exactly that size:
// the header test must not read past it (ASan catches a read beyond the
// block).
TEST_F(UsbStream, FrameShorterThanAUnitHeader)
{
    for (UsbModel model : {UsbModel::pocket2, UsbModel::pocket}) {
        // Payloads of 0 and 3 bytes are both shorter than the 12- or 16-byte unit header. Each
        // frame must still be consumed, leaving only the trailing byte, with nothing stored or
        // logged.
        for (size_t payload : {0u, 3u}) {
            SCOPED_TRACE(std::to_string((int)model) + " payload " + std::to_string(payload));
            select_client(model);
            Bytes stream = concat({video(Bytes(payload, 0)), one_byte});
            std::unique_ptr<uint8_t[]> exact(new uint8_t[stream.size()]);
            std::copy(stream.begin(), stream.end(), exact.get());
            uint32_t fill = (uint32_t)stream.size();
            UsbCapture capture;
            EXPECT_EQ(usb_stream_parse(usb_client_variant().video, exact.get(), &fill), 0);
            EXPECT_EQ(fill, 1u);
            EXPECT_TRUE(units.empty());
            EXPECT_TRUE(capture.finish().empty());
        }
    }
}

TEST_F(UsbStream, DjiFramesReachTheDecoder)
{
    // A Pocket 2 camera status packet (81 bytes) and a Phantom one (53).
    struct Case {
        UsbModel model;
        Bytes packet;
        const char *model_name;
    };
    const Case cases[] = {
        {UsbModel::pocket2, dji_packet(81, 0, 2, 0x80, {{44, 47}}), "DJI Pocket 2"},
        {UsbModel::pocket, dji_packet(62, 0, 2, 0x80, {{44, 24}}), "DJI Pocket Osmo"},
        {UsbModel::phantom, dji_packet(53, 0, 2, 0x80, {{44, 6}}), "Phantom 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model_name);
        size_t left = 0;
        run({"", c.model, {concat({usb_frame('I', concat({{0x12, 0x55}, c.packet, {0x55}})), one_byte})},
             {}, 0, {}},
            &left);
        EXPECT_EQ(left, 1u);
        EXPECT_STREQ(get_camera_telemetry()->camera_model, c.model_name);
        EXPECT_EQ(get_camera_telemetry()->camera_detected, 1);
    }
}

std::vector<size_t> scan_lengths(DjiLengthForm form, const Bytes &b)
{
    std::vector<size_t> found;
    // A captureless lambda converts to the plain callback, and the vector travels through the
    // context pointer.
    dji_scan_form(b.data(), b.size(), form,
                  [](void *ctx, const uint8_t *, size_t len) {
                      static_cast<std::vector<size_t> *>(ctx)->push_back(len);
                  },
                  &found);
    return found;
}

TEST(UsbScanner, LengthForms)
{
    const auto low8 = DjiLengthForm::low8, ten = DjiLengthForm::ten_bit, f1016 = DjiLengthForm::low8_1016;
    const Bytes p20 = dji_packet(20, 0, 4, 5);
    const Bytes p260 = dji_packet(0x104, 0, 2, 1);
    const Bytes p1016 = dji_packet(1016, 0, 2, 1);
    // Flipping byte 15 breaks the packet's CRC-16 without touching its head.
    Bytes bad_crc = p20;
    bad_crc[15] ^= 0xFF;
    Bytes p248 = p20;  // a length byte of 248 on a short packet
    // Sets the length byte to 0xF8 and recomputes the head check byte over bytes 0 to 2, so only
    // the check over the whole packet can reject it.
    p248[1] = 0xF8;
    p248[3] = dji_crc8(p248.data(), 3);
    // The cases below name this a zero-length head, which each form must step past rather than
    // stall on.
    const Bytes hang = {0x92, 0x36, 0x55, 0x00, 0x04, 0xBA};
    struct Case {
        const char *name;
        DjiLengthForm form;
        Bytes stream;
        std::vector<size_t> found;
    };
    // 0x104 is 260: the ten-bit form finds it and the 8-bit form does not. In the last case, the
    // 15-byte tail of an incomplete packet is not reported.
    const std::vector<Case> cases = {
        {"zero length never stalls (8-bit)", low8, hang, {}},
        {"zero length never stalls (10-bit)", ten, hang, {}},
        {"zero length never stalls (1016)", f1016, hang, {}},
        {"zero length, then a packet", ten, concat({hang, p20}), {20}},
        {"garbage around packets", low8, concat({{0x55, 0x55, 1}, p20, {0x55}, p20}), {20, 20}},
        {"bad CRC-16 skipped", f1016, concat({bad_crc, p20}), {20}},
        {"10-bit length found by the Pocket 2's form", ten, concat({p260, p20}), {0x104, 20}},
        {"and not by the 8-bit form", low8, concat({p260, p20}), {20}},
        {"1016-byte packet consumed whole", f1016, concat({p1016, p20}), {1016, 20}},
        {"248 on a short packet fails the CRC", f1016, concat({p248, p20}), {20}},
        {"a packet cut at the end", ten, concat({p20, slice(p20, 0, 15)}), {20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan_lengths(c.form, c.stream), c.found);
    }
}

TEST(UsbScanner, PhantomIgnoresThe1016BytePacket)
{
    select_client(UsbModel::phantom);
    CameraTelemetry before = *get_camera_telemetry();
    Bytes p1016 = dji_packet(1016, 0, 2, 0x80);
    // Bytes 11 to 1013 get varied content so the packet body is not all zeros.
    for (size_t i = 11; i < 1014; i++)
        p1016[i] = (uint8_t)i;
    // Resealed after the change, so the packet's checks match its new content.
    dji_packet_seal(p1016.data(), p1016.size(), 3);
    scan_dji_stream(nullptr, p1016.data(), p1016.size());
    // The whole telemetry must stay byte-for-byte unchanged.
    EXPECT_EQ(memcmp(&before, get_camera_telemetry(), sizeof before), 0);
}

} // namespace
