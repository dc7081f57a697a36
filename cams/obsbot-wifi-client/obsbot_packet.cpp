/*
 * Builds and checksums the camera's datagrams: a header builder, a table-driven CRC-16 whose table
 * is computed at compile time, and the fixed packet lists for one handshake pass and one status
 * poll. Template packets are assembled with zero CRC bytes and pass through with_crcs before they
 * are returned, so callers get packets ready to send.
 */
#include "obsbot_packet.h"

#include <array>
#include <initializer_list>

namespace {

// Each entry takes its index through eight reflected shift steps with 0xA001 before the final XOR,
// all at compile time.
constexpr std::array<uint16_t, 256> make_table()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
        table[i] = static_cast<uint16_t>(c ^ 0xBF40);
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc_table = make_table();

ObsbotPacket packet(uint8_t kind, uint8_t b4, uint8_t b5, std::initializer_list<uint8_t> body)
{
    return obsbot_make_packet(kind, b4, b5, body.begin(), body.size());
}

// The 141-byte status request, built rather than stored.
ObsbotPacket status_request()
{
    // The packet is zero-filled, and 0x8D at byte 2 is 141, the packet's own length; the CRC bytes
    // stay zero until with_crcs fills them.
    ObsbotPacket p(OBSBOT_STATUS_REQUEST_SIZE, 0);
    p[0] = 0xAA;
    p[2] = 0x8D;
    p[3] = 0x11;
    p[5] = 0x04;
    p[9] = 0x85;
    p[10] = 0x80;
    p[11] = 0x02;
    return p;
}

std::vector<ObsbotPacket> with_crcs(std::vector<ObsbotPacket> packets)
{
    // The list is taken by value so the packets built from initializer lists can be finished in
    // place and moved out.
    for (ObsbotPacket &p : packets)
        obsbot_set_crc(p.data(), p.size());
    return packets;
}

} // namespace

ObsbotPacket obsbot_make_packet(uint8_t kind, uint8_t b4, uint8_t b5, const uint8_t *body, size_t body_length)
{
    // The length byte is cut to 8 bits; a 28-byte body gives 36.
    ObsbotPacket p = {0xAA, 0x00, static_cast<uint8_t>(OBSBOT_HEADER_SIZE + body_length), kind, b4, b5, 0, 0};
    p.insert(p.end(), body, body + body_length);
    return p;
}

uint16_t obsbot_crc16(const uint8_t *bytes, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; i++)
        crc = static_cast<uint16_t>(crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

void obsbot_set_crc(uint8_t *packet, size_t length)
{
    if (length < OBSBOT_CRC_AT + 2)
        return;
    // Zeroing first gives the same CRC whether or not the packet already held one, so
    // obsbot_send_packet can recompute it on packets from with_crcs.
    packet[OBSBOT_CRC_AT] = 0;
    packet[OBSBOT_CRC_AT + 1] = 0;
    uint16_t crc = obsbot_crc16(packet, length);
    // High byte first: a CRC of 0x1234 is stored as 12 then 34.
    packet[OBSBOT_CRC_AT] = static_cast<uint8_t>(crc >> 8);
    packet[OBSBOT_CRC_AT + 1] = static_cast<uint8_t>(crc);
}

std::vector<ObsbotPacket> obsbot_handshake_packets(uint32_t iface_address, uint16_t local_port)
{
    // in_addr holds a.b.c.d as bytes a b c d; the camera wants d c b a.
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&iface_address);
    // announce_b and settings are built once and copied into each of their places in the list.
    const ObsbotPacket announce_b = packet(0x12, 0x00, 0x8A, {0x00, 0x51, 0x13, 0xC0, 0xAF, 0x0C, 0x29, 0x5F, 0, 0, 0, 0, 0});
    const ObsbotPacket settings = packet(0x11, 0x00, 0x53, {0x00, 0x85, 0x80, 0x10, 0x00, 0x01, 0x01, 0x04, 0x07, 0x00, 0x00, 0x02, 0x07});
    // The port goes in low byte first, so port 0x1234 becomes 34 12. The list order is the send
    // order, and repeated entries go out as often as they are listed.
    return with_crcs({
        packet(0x12, 0x00, 0x01, {0x01, 0x51, 0x00, 0x20, a[3], a[2], a[1], a[0],
                                  static_cast<uint8_t>(local_port), static_cast<uint8_t>(local_port >> 8)}),
        packet(0x12, 0x00, 0x05, {0x00, 0x51, 0x13, 0xC0, 0xAD, 0x0C, 0x29, 0x5F, 0, 0, 0, 0, 0}),
        status_request(),
        packet(0x11, 0x00, 0x3B, {0x00, 0x15, 0x14, 0x21, 0x00, 0x00, 0x07, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}),
        packet(0x12, 0x00, 0x4D, {0x00, 0x51, 0x13, 0xC0, 0xAF, 0x0C, 0x29, 0x5F, 0, 0, 0, 0, 0}),
        settings,
        settings,
        announce_b,
        announce_b,
        packet(0x12, 0x00, 0xCB, {0x00, 0x51, 0x13, 0xC0, 0xB0, 0x0C, 0x29, 0x5F, 0, 0, 0, 0, 0}),
        announce_b,
        packet(0x11, 0x00, 0x93, {0x00, 0x15, 0x10, 0x41, 0x00, 0x00}),
        packet(0x11, 0x00, 0xAC, {0x00, 0x15, 0x10, 0x72, 0x00, 0x02}),
    });
}

std::vector<ObsbotPacket> obsbot_status_poll_packets()
{
    // Eight short queries come first, and the status request is last.
    return with_crcs({
        packet(0x12, 0x00, 0x92, {0x00, 0x51, 0x60, 0x22}),
        packet(0x12, 0x04, 0x3F, {0x00, 0x54, 0x40, 0x1A}),
        packet(0x12, 0x0D, 0xFC, {0x00, 0x54, 0x40, 0x1B}),
        packet(0x12, 0x00, 0x2F, {0x00, 0x51, 0x14, 0x60}),
        packet(0x12, 0x00, 0x29, {0x00, 0x51, 0x14, 0x6E}),
        packet(0x12, 0x00, 0x29, {0x00, 0x51, 0x14, 0x6C}),
        packet(0x12, 0x00, 0x29, {0x00, 0x51, 0x14, 0x6F}),
        packet(0x12, 0x00, 0x1F, {0x00, 0x51, 0x14, 0x20}),
        status_request(),
    });
}
