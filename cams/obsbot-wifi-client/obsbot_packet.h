// ObsbotPacket: the OBSBOT Tail's datagram on UDP 9999. Bytes 0-1 AA 00, byte
// 2 the total length, byte 3 0x12 (0x11 in some handshake packets and in the
// camera's replies), bytes 4-5 as the template holds them, bytes 6-7 the
// CRC-16 (high byte first), the body from byte 8.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

constexpr size_t OBSBOT_CRC_AT = 6;
constexpr size_t OBSBOT_HEADER_SIZE = 8;
constexpr uint8_t OBSBOT_KIND_COMMAND = 0x12;
constexpr size_t OBSBOT_STATUS_REQUEST_SIZE = 141;

using ObsbotPacket = std::vector<uint8_t>;

// Header AA 00 <length> <kind> <b4> <b5>, CRC bytes 0, then the body. The
// length byte is the packet's real size (bodies stay below 248 bytes).
ObsbotPacket obsbot_make_packet(uint8_t kind, uint8_t b4, uint8_t b5, const uint8_t *body, size_t body_length);

// The camera's CRC-16: reflected, register from 0, no final XOR, over a table
// that is CRC-16/ARC's with every entry XORed with 0xBF40.
uint16_t obsbot_crc16(const uint8_t *bytes, size_t length);

// Zeroes bytes 6-7, computes the CRC over the whole packet and stores it there.
// Packets shorter than 8 bytes are left as they are.
void obsbot_set_crc(uint8_t *packet, size_t length);

// The thirteen handshake packets of one discovery pass, CRCs set: packet 1
// carries the interface's IPv4 address (network byte order, as in in_addr)
// and the camera endpoint's local UDP port.
std::vector<ObsbotPacket> obsbot_handshake_packets(uint32_t iface_address, uint16_t local_port);

// The nine packets of one status poll, CRCs set.
std::vector<ObsbotPacket> obsbot_status_poll_packets();
