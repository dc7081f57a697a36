// osmo-usb-client's deframer: byte streams in reads -> video pieces stored,
// DJI payloads scanned, bytes left in the buffer, log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "usb_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The sinks are plain functions, so they append to these globals, which each case clears.
std::vector<Bytes> stored;
std::vector<Bytes> scanned;

void keep_piece(const void *piece, uint32_t len)
{
    auto *p = static_cast<const uint8_t *>(piece);
    stored.emplace_back(p, p + len);
}

void keep_dji(const uint8_t *payload, uint32_t len)
{
    scanned.emplace_back(payload, payload + len);
}

// A frame is 0x55 0xCC, a type ('J' for video, 'I' for DJI), 0x57, a 16-bit little-endian payload
// length, bytes b6 and b7, then the payload. A video frame with b7 = 1 is logged as strange.
Bytes frame(uint8_t type, const Bytes &payload, uint8_t b6 = 0, uint8_t b7 = 0)
{
    Bytes f = {0x55, 0xCC, type, 0x57, (uint8_t)payload.size(), (uint8_t)(payload.size() >> 8), b6, b7};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes slice(const Bytes &b, size_t from, size_t to)
{
    // The end is clamped to the size, so slice(video_a, 10, 99) takes the rest of the frame.
    return Bytes(b.begin() + from, b.begin() + std::min(to, b.size()));
}

const Bytes piece_a = {0, 0, 0, 1, 0x65, 1, 2, 3};
const Bytes piece_b = {0, 0, 0, 1, 0x41, 9, 8};
const Bytes dji = {0x55, 0x0D, 0x04, 0x33, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0};
const Bytes announce = {0, 0, 1, 0xFF, 0x10, 0x27, 0, 0, 0, 0, 0, 0};  // payload 12
// A frame is taken only once at least one more byte follows it, so most cases end with this byte
// and expect 1 byte left.
const Bytes one = {0x00};
const Bytes video_a = frame('J', piece_a), video_b = frame('J', piece_b), dji_frame = frame('I', dji);

struct DeframeCase {
    std::string name;
    std::vector<Bytes> reads;
    std::vector<Bytes> stored;
    std::vector<Bytes> scanned;
    size_t left;
    std::vector<std::string> log;
};

TEST(OsmoUsbDeframer, Streams)
{
    Bytes big_header = frame('J', {});
    // A payload length of 0xFFFF = 65535 is more than the 50100-byte buffer can hold.
    big_header[4] = 0xFF, big_header[5] = 0xFF;  // a header whose frame cannot fit the buffer
    const std::vector<DeframeCase> cases = {
        {"a whole frame waits for one more byte", {video_a}, {}, {}, video_a.size(), {}},
        {"then it is taken", {video_a, one}, {piece_a}, {}, 1, {}},
        {"two frames in one read, in order", {cat({video_a, dji_frame, video_b, one})}, {piece_a, piece_b},
         {dji}, 1, {}},
        {"a frame over three reads", {slice(video_a, 0, 3), slice(video_a, 3, 10), slice(video_a, 10, 99), one},
         {piece_a}, {}, 1, {}},
        {"bytes before the first header are dropped silently", {cat({{1, 2, 3, 0x55, 0xCC}, video_a, one})},
         {piece_a}, {}, 1, {}},
        {"no header: a pseudo-frame that ends inside the buffer is dropped",
         {{1, 2, 3, 4, 2, 0, 0, 0, 7, 7, 5}, cat({video_a, one})}, {piece_a}, {}, 1, {"Wrong packet 01 02 03 04"}},
        {"a header whose length cannot fit is passed over", {cat({big_header, video_b, one})}, {piece_b}, {}, 1, {}},
        {"no header, a pseudo-frame still incomplete: it waits", {{1, 2, 3, 4, 0x40, 0, 0, 0, 9}}, {}, {}, 9, {}},
        {"a strange video frame is dropped, the next is not", {cat({frame('J', piece_a, 0, 1), video_b, one})},
         {piece_b}, {}, 1, {"Strange video packet 00 01"}},
        {"the unit announcement stores nothing", {cat({frame('J', announce), one})}, {}, {}, 1, {}},
        {"a 12-byte video piece that is no announcement is stored",
         {cat({frame('J', {0, 0, 0, 1, 0x65, 0, 0, 0, 0, 0, 0, 0}), one})}, {{0, 0, 0, 1, 0x65, 0, 0, 0, 0, 0, 0, 0}},
         {}, 1, {}},
        {"DJI frames are scanned whatever they hold", {cat({dji_frame, frame('I', {}), frame('I', cat({dji, dji})), one})},
         {}, {dji, {}, cat({dji, dji})}, 1, {}},
        {"four bytes or fewer wait", {{0x55, 0xCC, 0x49, 0x57}}, {}, {}, 4, {}},
    };
    usb_stream_set_unit_sink(keep_piece);
    usb_stream_set_dji_sink(keep_dji);
    for (const DeframeCase &c : cases) {
        SCOPED_TRACE(c.name);
        stored.clear();
        scanned.clear();
        // `fill` counts the bytes held. Each read is copied in at `fill`, so parse must leave
        // unparsed bytes at the front of the buffer and set `fill` to their count.
        std::vector<uint8_t> buffer(50100);
        uint32_t fill = 0;
        testing::internal::CaptureStderr();
        for (const Bytes &r : c.reads) {
            std::copy(r.begin(), r.end(), buffer.begin() + fill);
            fill += (uint32_t)r.size();
            // Every case expects parse to return 0, including those that drop bytes.
            EXPECT_EQ(usb_stream_parse(UsbVideoForm::osmo, buffer.data(), &fill), 0);
        }
        std::string err = testing::internal::GetCapturedStderr();
        std::vector<std::string> log;
        // Splits stderr into lines; a final piece without a newline is not kept.
        for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
            log.push_back(err.substr(at, nl - at));
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(scanned, c.scanned);
        EXPECT_EQ(fill, c.left);
    }
    usb_stream_set_unit_sink(nullptr);
    usb_stream_set_dji_sink(nullptr);
}

} // namespace
