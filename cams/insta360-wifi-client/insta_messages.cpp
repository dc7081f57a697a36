/*
 * Builds the client's outgoing messages as byte vectors and sorts each received payload into one
 * InstaReceived kind. Each command starts as the 16-byte header from command(), gets its body
 * appended and then passes through finish, which writes the vector's final size into the first
 * four bytes. The connection request and the keep-alive carry their fixed total lengths. A format
 * name becomes the stream request's code through the formats table.
 */
#include "insta_messages.h"

#include <string.h>

namespace {

// Writes v least significant byte first, whatever the host's byte order.
void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 16-byte command header with the command's code and its two own bytes;
// the total length is written once the body is appended.
InstaMessage command(uint8_t code, uint8_t b10, uint8_t b11)
{
    return {0, 0, 0, 0, INSTA_TYPE_COMMAND, 0, 0, code, 0x00, 0x02, b10, b11, 0x00, 0x80, 0x00, 0x00};
}

InstaMessage finish(InstaMessage m)
{
    // The length counts the four length bytes too. insta_stream_request's 16-byte header plus its
    // 8-byte body gives 24, and insta_record_start, with no body, gives 16.
    put_u32(m.data(), static_cast<uint32_t>(m.size()));
    return m;
}

// Record stop and shot share one 83-byte body inside a length-delimited field:
// field 7 (a varint of the camera's), field 8 = -1, field 11 with three
// doubles (zero), field 13 with the "none" sub-message, an empty field 26.
InstaMessage capture_command(uint8_t code, uint8_t b10, uint8_t key, const uint8_t field7[6])
{
    InstaMessage m = command(code, b10, 0x01);
    // The key byte, then 83 as the body's length, then the first tag.
    m.insert(m.end(), {key, 83, 0x38});
    m.insert(m.end(), field7, field7 + 6);
    m.insert(m.end(), {0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    m.insert(m.end(), {0x5A, 0x18});
    m.insert(m.end(), 24, 0);
    m.insert(m.end(), {0x6A, 0x22, 0x12, 0x04, 'n', 'o', 'n', 'e', 0x1A, 0x18});
    m.insert(m.end(), 24, 0);
    m.insert(m.end(), {0x30, 0x01, 0xD2, 0x01, 0x00});
    return finish(m);
}

struct FormatCode {
    const char *text;
    uint8_t code;
};
const FormatCode formats[] = {
    {"3840x1920", 0}, {"2560x1280", 1}, {"1920x960", 2}, {"2176x1088", 16}, {"2880x2880 2x", 10},
};

} // namespace

InstaMessage insta_connection_request()
{
    // 0x11 is the whole message's length: four length bytes, the type, two zero bytes and the
    // 10-byte key make 17.
    InstaMessage m = {0x11, 0, 0, 0, INSTA_TYPE_CONNECTION, 0, 0};
    const char key[] = "riVwIyjXhm";
    m.insert(m.end(), key, key + 10);
    return m;
}

// 0x07 is the total length: four length bytes, the type and two zero bytes.
InstaMessage insta_keepalive() { return {0x07, 0, 0, 0, INSTA_TYPE_KEEPALIVE, 0, 0}; }

int insta_known_format_code(const char *format)
{
    for (const FormatCode &f : formats)
        if (strcmp(format, f.text) == 0)
            return f.code;
    return -1;
}

uint8_t insta_format_code(const char *format)
{
    int code = insta_known_format_code(format);
    // Any other text sends 2, the same code as "1920x960".
    return code < 0 ? 2 : static_cast<uint8_t>(code);
}

InstaMessage insta_stream_request(const char *format)
{
    InstaMessage m = command(0x01, 0x10, 0x00);
    m.insert(m.end(), {0x10, 0x01, 0x38, insta_format_code(format), 0x40, 0x01, 0x50, 0x12});
    return finish(m);
}

InstaMessage insta_record_start() { return finish(command(0x02, 0x08, 0x01)); }

InstaMessage insta_record_stop()
{
    static const uint8_t field7[6] = {0xFF, 0xEB, 0xAD, 0x83, 0xFD, 0x2D};
    return capture_command(0x05, 0x10, 0x0A, field7);
}

InstaMessage insta_shot()
{
    static const uint8_t field7[6] = {0xFE, 0x81, 0xAF, 0x83, 0xFD, 0x2D};
    return capture_command(0x03, 0x20, 0x12, field7);
}

InstaMessage insta_set_mode(bool video)
{
    InstaMessage m = video ? command(0x36, 0x1E, 0x00) : command(0x36, 0x1A, 0x00);
    m.insert(m.end(), {0x08, static_cast<uint8_t>(video ? 2 : 1)});
    return finish(m);
}

InstaReceived insta_classify(const uint8_t *payload, uint32_t length)
{
    if (length == 0)
        return InstaReceived::ignored;
    switch (payload[0]) {
    case INSTA_TYPE_VIDEO:
        // The sub-type sits at payload index 3, so fewer than 4 bytes cannot carry one.
        if (length <= INSTA_VIDEO_SUBTYPE_AT)
            return InstaReceived::ignored;
        switch (payload[INSTA_VIDEO_SUBTYPE_AT]) {
        case 0x20:
        case 0x21:
            // Data starts at index 13, so the payload needs at least 14 bytes to hold any.
            return length > INSTA_VIDEO_DATA_AT ? InstaReceived::video : InstaReceived::ignored;
        case 0x22:
            return InstaReceived::video_marker;
        default:
            return InstaReceived::ignored;
        }
    case INSTA_TYPE_COMMAND:
        return InstaReceived::request;
    case INSTA_TYPE_KEEPALIVE:
        return InstaReceived::keepalive;
    case INSTA_TYPE_CONNECTION:
        return InstaReceived::connection;
    default:
        return InstaReceived::other;
    }
}
