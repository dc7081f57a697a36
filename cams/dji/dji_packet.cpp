/*
 * Computes and checks the two packet checksums, writes packet headers and trailers, and scans byte
 * streams for whole packets. Both checksum tables are built at compile time and used byte by byte.
 * One mutex and one 16-bit counter are shared by every send function here, so each sequence number
 * is taken and the packet sent as one step. A packet is built in a fixed order: header and payload
 * first, then dji_packet_seal inside the send callback, because the CRC-16 covers the sequence
 * bytes.
 */
#include "dji_packet.h"

#include <array>
#include <mutex>

namespace {

// Each entry is the register after shifting byte i out LSB-first through eight rounds, XORing the
// reflected polynomial whenever a 1 drops off the bottom.
constexpr std::array<uint8_t, 256> make_crc8_table()
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        uint8_t c = (uint8_t)i;
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (uint8_t)((c >> 1) ^ 0x8C) : (uint8_t)(c >> 1);
        t[i] = c;
    }
    return t;
}

// The same LSB-first construction as the CRC-8 table, with 16-bit entries, for the reflected
// CRC-16.
constexpr std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        uint16_t c = (uint16_t)i;
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (uint16_t)((c >> 1) ^ 0x8408) : (uint16_t)(c >> 1);
        t[i] = c;
    }
    return t;
}

// constexpr, so the tables exist before any code runs and need no initialisation order.
constexpr auto crc8_table = make_crc8_table();
constexpr auto crc16_table = make_crc16_table();

// Guards sequence_counter and serialises every send made through the functions below; the counter
// starts at 0 as a namespace-scope static and wraps from 65535 to 0.
std::mutex send_lock;
uint16_t sequence_counter;

} // namespace

uint8_t dji_crc8(const uint8_t *data, size_t len)
{
    uint8_t crc = 0x77;
    for (size_t i = 0; i < len; i++)
        crc = crc8_table[crc ^ data[i]];
    return crc;
}

uint16_t dji_crc16(const uint8_t *data, size_t len)
{
    uint16_t crc = 0x3692;
    for (size_t i = 0; i < len; i++)
        crc = (uint16_t)(crc16_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

void dji_packet_set_header(uint8_t *packet, size_t len)
{
    packet[0] = DJI_START;
    packet[1] = (uint8_t)(len & 0xFF);
    // Bits 8-9 of the length go into the low two bits, and 0x04 sets bit 2 (version 1 in bits
    // 2-7); for len 300 (0x12C), byte 1 is 0x2C and byte 2 is 0x05.
    packet[2] = (uint8_t)(((len >> 8) & 0x03) | 0x04);
    // Must come after bytes 0-2 are written, since it checksums them.
    packet[3] = dji_crc8(packet, 3);
}

void dji_packet_seal(uint8_t *packet, size_t len, uint16_t sequence)
{
    packet[DJI_OFF_SEQUENCE] = (uint8_t)(sequence & 0xFF);
    packet[DJI_OFF_SEQUENCE + 1] = (uint8_t)(sequence >> 8);
    // The sequence is stored first because the CRC covers bytes 6-7; resealing with a new number
    // rewrites both.
    uint16_t crc = dji_crc16(packet, len - 2);
    packet[len - 2] = (uint8_t)(crc & 0xFF);
    packet[len - 1] = (uint8_t)(crc >> 8);
}

bool dji_packet_valid(const uint8_t *packet, size_t len)
{
    // Only the low eight length bits are compared and byte 2 is not checked, so a 300-byte packet
    // passes with byte 1 equal to 0x2C.
    if (len < DJI_MIN_PACKET || packet[0] != DJI_START || packet[1] != (uint8_t)(len & 0xFF))
        return false;
    if (dji_crc8(packet, 3) != packet[DJI_OFF_CRC8])
        return false;
    uint16_t stored = (uint16_t)(packet[len - 2] | (packet[len - 1] << 8));
    return dji_crc16(packet, len - 2) == stored;
}

int dji_sequence_send(int (*send)(uint16_t sequence, void *ctx), void *ctx)
{
    std::lock_guard<std::mutex> guard(send_lock);
    int r = send(sequence_counter, ctx);
    // Advances even when send fails, so a failed number is never reused.
    sequence_counter++;
    return r;
}

int dji_sequence_send_many(int (*send)(uint16_t first, void *ctx), void *ctx, uint16_t count)
{
    std::lock_guard<std::mutex> guard(send_lock);
    int r = send(sequence_counter, ctx);
    // With the counter at 100 and count 3, send gets 100, the datagrams use 100-102, and the next
    // send gets 103.
    sequence_counter = uint16_t(sequence_counter + count);
    return r;
}

int dji_send_locked(int (*send)(void *ctx), void *ctx)
{
    std::lock_guard<std::mutex> guard(send_lock);
    return send(ctx);
}

uint16_t dji_sequence_peek()
{
    std::lock_guard<std::mutex> guard(send_lock);
    // The value can be outdated as soon as the lock is released.
    return sequence_counter;
}

namespace {

// A length that no packet can have makes the candidate fail.
size_t candidate_length(const uint8_t *buf, size_t avail, DjiLengthForm form)
{
    // If the length bytes are not in the buffer yet, the result exceeds any remaining span, so
    // scan keeps the start as a partial packet instead of dropping it.
    if (avail < 2 || (form == DjiLengthForm::ten_bit && avail < 3))
        return DJI_MAX_PACKET + 1;
    switch (form) {
    case DjiLengthForm::ten_bit:
        return (size_t)buf[1] | ((size_t)(buf[2] & 0x03) << 8);
    case DjiLengthForm::low8_1016:
        return buf[1] == 0xF8 ? 1016 : buf[1];
    default:
        return buf[1];
    }
}

bool candidate_valid(const uint8_t *p, size_t plen)
{
    // The length byte matches by construction; check both CRCs.
    if (dji_crc8(p, 3) != p[DJI_OFF_CRC8])
        return false;
    uint16_t stored = (uint16_t)(p[plen - 2] | (p[plen - 1] << 8));
    return dji_crc16(p, plen - 2) == stored;
}

size_t scan(const uint8_t *buf, size_t len, DjiLengthForm form, dji_packet_fn on_packet,
            dji_packet_fn on_bad, void *ctx)
{
    // `keep`: the first packet start after the last good packet whose bytes
    // run past the end; a good packet found later proves it was none.
    size_t keep = len;
    size_t i = 0;
    while (i < len) {
        if (buf[i] != DJI_START) {
            i++;
            continue;
        }
        size_t plen = candidate_length(buf + i, len - i, form);
        // Only the low8 and ten_bit forms can give this, for example byte 1 equal to 5; it is
        // reported only when that many bytes are present.
        if (plen < DJI_MIN_PACKET) {
            // Too short to be a packet: its checksums cannot match.
            if (on_bad && plen >= 2 && plen <= len - i)
                on_bad(ctx, buf + i, plen);
            i++;
            continue;
        }
        // This candidate may still be a false start, so scanning goes on one byte later; a good
        // packet found afterwards resets keep to len.
        if (plen > len - i) {
            if (keep == len)
                keep = i;
            i++;
            continue;
        }
        if (candidate_valid(buf + i, plen)) {
            on_packet(ctx, buf + i, plen);
            // The whole good packet is jumped over, so start bytes inside its payload are never
            // taken as candidates.
            i += plen;
            keep = len;
        } else {
            if (on_bad)
                on_bad(ctx, buf + i, plen);
            // A bad candidate moves the scan on by one byte only, so a real packet starting inside
            // its claimed span is still found.
            i++;
        }
    }
    return keep;
}

} // namespace

size_t dji_scan(const uint8_t *buf, size_t len, dji_packet_fn on_packet, void *ctx)
{
    return scan(buf, len, DjiLengthForm::low8, on_packet, nullptr, ctx);
}

size_t dji_scan_form(const uint8_t *buf, size_t len, DjiLengthForm form, dji_packet_fn on_packet,
                     void *ctx)
{
    return scan(buf, len, form, on_packet, nullptr, ctx);
}

size_t dji_scan_reporting(const uint8_t *buf, size_t len, dji_packet_fn on_packet,
                          dji_packet_fn on_bad, void *ctx)
{
    return scan(buf, len, DjiLengthForm::low8, on_packet, on_bad, ctx);
}
