#include "wifi_intake.h"

#include "camera_telemetry.h"
#include "dji_wifi_variant.h"
#include "frame_buffer.h"
#include "mimo_bridge.h"
#include "wifi_link.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr size_t UNIT_HEADER_END = 32;  // unit-start datagram: unit data from here

// Camera data waiting for the scanner; a packet cut at the end of one scan
// stays at the front and is completed by the next datagram.
uint8_t data_buffer[CAMERA_DATA_BUFFER];
size_t data_fill;

// The access unit being joined, straight in the ring's slots reserved for
// its announced length (frame_unit_*), so each video byte is copied once;
// `overflow` marks a unit whose pieces ran past its announced length. A unit
// is stored as soon as its announced length is complete, not only when the
// next unit begins, so that it reaches the ring a frame interval earlier;
// the acknowledgements still follow the next start.
uint32_t have;
uint32_t expected;
bool overflow;

void camera_data(const uint8_t *dgram, size_t len)
{
    camera_data_seen();
    size_t piece = len > WIFI_IN_HEADER_SIZE ? len - WIFI_IN_HEADER_SIZE : 0;
    if (data_fill + piece > CAMERA_DATA_BUFFER - 1) {
        fprintf(stderr, "data buffer overflow\n");
        data_fill = 0;
    }
    if (piece) {
        memcpy(data_buffer + data_fill, dgram + WIFI_IN_HEADER_SIZE, piece);
        data_fill += piece;
    }
    if (data_fill <= CAMERA_DATA_SCAN_AT)
        return;
    size_t used = scan_dji_stream(nullptr, data_buffer, data_fill);
    memmove(data_buffer, data_buffer + used, data_fill - used);
    data_fill -= used;
}

bool is_unit_start(const uint8_t *d, size_t len, const DjiWifiVariant &v)
{
    if (len < UNIT_HEADER_END || d[20] != 0x00 || d[21] != 0x00 || d[22] != 0x01 || d[23] != 0xFF)
        return false;
    return !v.strict_unit_start || (d[26] == 0xFF && d[27] == 0x00 && d[28] == 0x4C);
}

bool has_start_code(const uint8_t *u, uint32_t n, bool five_byte)
{
    static const uint8_t four[] = {0, 0, 0, 1};
    static const uint8_t five[] = {0, 0, 0, 0, 1};
    return (n >= 4 && memcmp(u, four, 4) == 0) || (five_byte && n >= 5 && memcmp(u, five, 5) == 0);
}

void append(const uint8_t *piece, size_t n, const DjiWifiVariant &v)
{
    if (overflow)
        return;
    if (n > expected - have) {
        fprintf(stderr, "video buffer overflow\n");
        overflow = true;
        frame_unit_abandon();
        return;
    }
    frame_unit_append(piece, (uint32_t)n);
    have += (uint32_t)n;
    if (n == 0 || have != expected)
        return;
    uint32_t head_length;
    const uint8_t *head = frame_unit_data(&head_length);
    if (head && has_start_code(head, head_length, v.accept_five_byte_start))
        frame_unit_publish();
    else
        frame_unit_abandon();
}

void close_unit(const DjiWifiVariant &v)
{
    if (have == 0 && !overflow)
        return;
    if (overflow || have != expected) {
        fprintf(stderr, "corrupted unit\n");
        frame_unit_abandon();
    } else {
        unsigned acks = 0;
        for (int i = 0; i < v.acks_per_unit; i++)
            if (!mimo_is_connected())
                acks++;
        send_video_acks(acks);
    }
    have = 0;
    expected = 0;
    overflow = false;
}

void open_unit(const uint8_t *d, size_t len, const DjiWifiVariant &v)
{
    uint32_t announced = d[24] | (d[25] << 8);
    if (!v.strict_unit_start)
        announced |= (uint32_t)d[27] << 16;
    if (announced > VIDEO_UNIT_MAX) {
        fprintf(stderr, "video buffer overflow\n");
        return;  // stays idle: the unit's pieces are dropped
    }
    expected = announced;
    have = 0;
    frame_unit_begin(announced);  // false for 0, or without a ring: nothing is stored then
    if (announced == 0)
        overflow = len > UNIT_HEADER_END;  // pieces of a unit announced empty
    else
        append(d + UNIT_HEADER_END, len - UNIT_HEADER_END, v);
}

void reassemble(const uint8_t *d, size_t len, const DjiWifiVariant &v)
{
    if (is_unit_start(d, len, v)) {
        close_unit(v);
        open_unit(d, len, v);
        return;
    }
    if (expected == 0 || len <= WIFI_IN_HEADER_SIZE)
        return;
    append(d + WIFI_IN_HEADER_SIZE, len - WIFI_IN_HEADER_SIZE, v);
}

void store_piece(const uint8_t *d, size_t len, const DjiWifiVariant &v)
{
    size_t from = is_unit_start(d, len, v) ? UNIT_HEADER_END : WIFI_IN_HEADER_SIZE;
    if (len >= from)
        frame_queue_put_chunks(d + from, (uint32_t)(len - from));
    if (!mimo_is_connected())
        send_video_ack();
}

} // namespace

int handle_camera_datagram(const uint8_t *dgram, size_t len)
{
    if (len >= 12)
        camera_echo_store((uint16_t)(dgram[10] | (dgram[11] << 8)));
    if (len < 7)
        return 0;
    const DjiWifiVariant &v = dji_wifi_variant();
    if (dgram[6] == 1) {
        camera_data(dgram, len);
    } else if (dgram[6] == 2) {
        if (v.reassemble)
            reassemble(dgram, len, v);
        else
            store_piece(dgram, len, v);
    }
    return 0;
}
