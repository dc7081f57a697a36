/*
 * Tests the packet helpers: obsbot_crc16, obsbot_set_crc, and the handshake and status-poll
 * sequences. Packets are written as spaced hex strings. A well-formed packet starts with 0xAA, has
 * byte 2 equal to its length, and stores big-endian at bytes 6-7 the CRC computed with those two
 * bytes zeroed. without_crc zeroes them so expectations can compare the other bytes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "obsbot_packet.h"

namespace {

// Reads two hex digits every three characters, so the text must be pairs separated by single
// spaces. The loop stops before a lone trailing character.
ObsbotPacket hex(const std::string &text)
{
    ObsbotPacket out;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(ObsbotCrc, KnownVectors)
{
    const char check[] = "123456789";
    EXPECT_EQ(obsbot_crc16(reinterpret_cast<const uint8_t *>(check), 9), 0xB4C8);
    ObsbotPacket p = hex("AA 00 0C 12 00 92 77 77 00 51 60 22");
    // The packet arrives with 77 77 in bytes 6-7 and leaves with BA 5E. BA 5E is also what the
    // poll's first packet stores, and that packet passes expect_well_formed, so the old bytes do
    // not affect the result.
    obsbot_set_crc(p.data(), p.size());
    EXPECT_EQ(p, hex("AA 00 0C 12 00 92 BA 5E 00 51 60 22"));
}

TEST(ObsbotCrc, ShortPacketIsLeftAlone)
{
    // A 7-byte packet is too short to hold the checksum, so it stays byte for byte the same.
    ObsbotPacket p = hex("AA 00 07 12 00 92 01");
    ObsbotPacket before = p;
    obsbot_set_crc(p.data(), p.size());
    EXPECT_EQ(p, before);
}

uint16_t stored_crc(const ObsbotPacket &p) { return static_cast<uint16_t>(p[6] << 8 | p[7]); }

// Every packet: its length byte, its CRC over the packet with bytes 6-7 zeroed.
void expect_well_formed(const std::vector<ObsbotPacket> &packets)
{
    for (const ObsbotPacket &p : packets) {
        // A failed ASSERT returns from this helper, so the remaining packets go unchecked.
        ASSERT_GE(p.size(), 12u);
        EXPECT_EQ(p[0], 0xAA);
        EXPECT_EQ(p[2], p.size());
        ObsbotPacket zeroed = p;
        zeroed[6] = zeroed[7] = 0;
        EXPECT_EQ(stored_crc(p), obsbot_crc16(zeroed.data(), zeroed.size()));
    }
}

ObsbotPacket without_crc(ObsbotPacket p)
{
    p[6] = p[7] = 0;
    return p;
}

TEST(ObsbotHandshake, CarriesTheInterfaceAddressAndLocalPort)
{
    in_addr a{};
    inet_pton(AF_INET, "10.1.2.3", &a);
    auto packets = obsbot_handshake_packets(a.s_addr, 0x1234);
    ASSERT_EQ(packets.size(), 13u);
    expect_well_formed(packets);
    EXPECT_EQ(without_crc(packets[0]), hex("AA 00 12 12 00 01 00 00 01 51 00 20 03 02 01 0A 34 12"));
    EXPECT_EQ(without_crc(packets[3]), hex("AA 00 17 11 00 3B 00 00 00 15 14 21 00 00 07 01 00 01 02 03 04 05 06"));
    EXPECT_EQ(without_crc(packets[12]), hex("AA 00 0E 11 00 AC 00 00 00 15 10 72 00 02"));
    // Packets 6/7 and 8/9 go twice, 11 repeats 8.
    EXPECT_EQ(packets[5], packets[6]);
    EXPECT_EQ(packets[7], packets[8]);
    EXPECT_EQ(packets[7], packets[10]);
}

TEST(ObsbotPoll, NinePacketsEndingWithTheStatusRequest)
{
    auto packets = obsbot_status_poll_packets();
    ASSERT_EQ(packets.size(), 9u);
    expect_well_formed(packets);
    // The first poll packet is the same vector as in KnownVectors, CRC included.
    EXPECT_EQ(packets[0], hex("AA 00 0C 12 00 92 BA 5E 00 51 60 22"));
    EXPECT_EQ(without_crc(packets[7]), hex("AA 00 0C 12 00 1F 00 00 00 51 14 20"));
    const ObsbotPacket &request = packets[8];
    // 141 is 0x8D, the value in the request's length byte. After its 12-byte header every byte
    // must be zero.
    ASSERT_EQ(request.size(), 141u);
    EXPECT_EQ(without_crc(ObsbotPacket(request.begin(), request.begin() + 12)),
              hex("AA 00 8D 11 00 04 00 00 00 85 80 02"));
    for (size_t i = 12; i < request.size(); i++)
        EXPECT_EQ(request[i], 0) << i;
}

} // namespace
