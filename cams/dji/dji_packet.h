// DJI packet codec shared by every DJI client: layout, the two checksums,
// the process's sequence counter and the stream scanner.
//
// Packet (little-endian), L = whole length, 13 + payload:
//   0 0x55 | 1 L bits 0-7 | 2 L bits 8-9, version 1 in bits 2-7 | 3 CRC-8 of 0-2
//   4 sender | 5 receiver | 6-7 sequence | 8 type | 9 set | 10 id
//   11..L-3 payload | L-2..L-1 CRC-16 of 0..L-3
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint8_t DJI_START = 0x55;
constexpr size_t DJI_HEADER_SIZE = 11;
constexpr size_t DJI_MIN_PACKET = 13;
constexpr size_t DJI_MAX_PACKET = 1023;  // ten length bits

constexpr uint8_t DJI_DEV_CAMERA = 0x01;
constexpr uint8_t DJI_DEV_SYSTEM = 0x02;
constexpr uint8_t DJI_DEV_GIMBAL = 0x04;
constexpr uint8_t DJI_DEV_WIFI = 0x07;
constexpr uint8_t DJI_DEV_HANDLE = 0x09;

// Byte offsets inside a packet.
enum {
    DJI_OFF_LENGTH = 1,
    DJI_OFF_VERSION = 2,
    DJI_OFF_CRC8 = 3,
    DJI_OFF_SENDER = 4,
    DJI_OFF_RECEIVER = 5,
    DJI_OFF_SEQUENCE = 6,
    DJI_OFF_TYPE = 8,
    DJI_OFF_SET = 9,
    DJI_OFF_ID = 10,
    DJI_OFF_PAYLOAD = 11,
};

// CRC-8/MAXIM with initial value 0x77 (the header check over bytes 0-2).
uint8_t dji_crc8(const uint8_t *data, size_t len);
// CRC-16/KERMIT with initial value 0x3692 (the packet check over bytes 0..L-3).
uint16_t dji_crc16(const uint8_t *data, size_t len);

// Writes bytes 0-3 (start, length, version 1, CRC-8) for a packet of `len`
// bytes; for packets whose length differs from every stored template.
void dji_packet_set_header(uint8_t *packet, size_t len);

// Writes `sequence` into bytes 6-7 and the CRC-16 into the last two bytes.
// `len` must be at least DJI_MIN_PACKET.
void dji_packet_seal(uint8_t *packet, size_t len, uint16_t sequence);

// True when packet[0..len) is a whole good packet: start byte, length byte
// equal to len (low eight bits), CRC-8 and CRC-16.
bool dji_packet_valid(const uint8_t *packet, size_t len);

// Runs `send(sequence, ctx)` under the process's send lock with the current
// sequence number, then advances the counter (also when the send failed), so
// that taking the number, writing the CRC and sending are one step for every
// thread that sends to the camera. Returns what `send` returns.
int dji_sequence_send(int (*send)(uint16_t sequence, void *ctx), void *ctx);
// dji_sequence_send for `count` datagrams sent by one call: `send` gets the
// first of their sequence numbers, and the counter moves on by `count`.
int dji_sequence_send_many(int (*send)(uint16_t first, void *ctx), void *ctx, uint16_t count);
// Runs `send(ctx)` under the same lock without taking a sequence number: for
// bytes that must not interleave with the commands on a stream link (the
// phone app's own packets passed through to the camera).
int dji_send_locked(int (*send)(void *ctx), void *ctx);
// The number the next send will take (for tests and logs).
uint16_t dji_sequence_peek();

typedef void (*dji_packet_fn)(void *ctx, const uint8_t *packet, size_t len);

// Scans buf[0..len) for good packets and calls on_packet for each. A candidate
// needs at least 13 bytes and must lie wholly inside the buffer before any
// checksum is computed; a bad one is skipped one byte at a time, a good one is
// jumped over whole. Returns the number of bytes the caller may drop: all of
// them, or the offset of the first packet start after the last good packet
// whose bytes run past the end; the caller keeps those bytes in front of the
// next data, which completes the packet.
size_t dji_scan(const uint8_t *buf, size_t len, dji_packet_fn on_packet, void *ctx);

// How a scanner reads a candidate's length.
enum class DjiLengthForm {
    low8,        // byte 1 alone
    ten_bit,     // byte 1 and the low two bits of byte 2 (the USB Pocket 2)
    low8_1016,   // byte 1, where 0xF8 stands for a 1016-byte packet (the Phantom)
};

// dji_scan with the given length form.
size_t dji_scan_form(const uint8_t *buf, size_t len, DjiLengthForm form, dji_packet_fn on_packet,
                     void *ctx);

// dji_scan that also calls on_bad for every candidate lying wholly inside the
// buffer whose checksums do not match (its length byte included), before
// it is skipped.
size_t dji_scan_reporting(const uint8_t *buf, size_t len, dji_packet_fn on_packet,
                          dji_packet_fn on_bad, void *ctx);
