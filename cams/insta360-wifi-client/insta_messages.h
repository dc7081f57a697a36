// InstaMessages: the Insta360 EVO's length-framed messages on TCP 6666.
// A message is a u32 little-endian total length (these four bytes included),
// a type byte, 00 00 and the type's bytes. The client's commands (type 4)
// start with a 16-byte command header and carry a protobuf body.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum : uint8_t {
    INSTA_TYPE_VIDEO = 1,
    INSTA_TYPE_COMMAND = 4,
    INSTA_TYPE_KEEPALIVE = 5,
    INSTA_TYPE_CONNECTION = 6,
};

// Received payloads (the message after its length) are at most this long;
// a longer one is read and dropped.
constexpr uint32_t INSTA_PAYLOAD_MAX = 2500000;
// Video starts at message byte 17, i.e. payload byte 13; byte 7 (payload
// byte 3) is the video sub-type.
constexpr uint32_t INSTA_VIDEO_SUBTYPE_AT = 3;
constexpr uint32_t INSTA_VIDEO_DATA_AT = 13;

using InstaMessage = std::vector<uint8_t>;

InstaMessage insta_connection_request();
InstaMessage insta_keepalive();

// The five stream formats the camera knows; -1 for any other text.
int insta_known_format_code(const char *format);
// The code the stream request carries: a known format's, else 2.
uint8_t insta_format_code(const char *format);
InstaMessage insta_stream_request(const char *format);

InstaMessage insta_record_start();
InstaMessage insta_record_stop();
InstaMessage insta_shot();
InstaMessage insta_set_mode(bool video);

// What the receive thread does with one payload (type byte first).
enum class InstaReceived {
    ignored,         // too short for its type, or a type-1 sub-type without video
    video,           // sub-type 0x20/0x21: bytes from INSTA_VIDEO_DATA_AT are a frame
    video_marker,    // sub-type 0x22: the stream exists, nothing to store
    request,         // type 4
    keepalive,       // type 5
    connection,      // type 6
    other,           // any other type: dumped to the log
};
InstaReceived insta_classify(const uint8_t *payload, uint32_t length);
