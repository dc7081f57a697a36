/*
 * Converts hex text to bytes and back, and checks each captured DjiPacket byte by byte against an
 * ExpectedPacket. It checks the 0x55 start byte, a length byte equal to the packet size, 0x04, and
 * a CRC-8 over the first three bytes. Then come sender, receiver, a little-endian sequence number,
 * type, set, id and payload, and finally a little-endian CRC-16. Payloads are compared as hex
 * strings, so a mismatch prints readable digits.
 */
#include "sent_packets.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "dji_packet.h"

std::vector<uint8_t> packet_from_hex(const char *hex)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (const char *p = hex; *p; p++)
        if (*p != ' ')
            digits += *p;
    // Digits are read in pairs and an odd last digit is dropped, so "090" gives the single byte
    // 0x09.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::string packet_to_hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

void expect_packets(const std::vector<std::vector<uint8_t>> &got,
                    const std::vector<ExpectedPacket> &want, uint16_t first_sequence)
{
    // ASSERT returns on a count mismatch, so the loop never indexes want out of range.
    ASSERT_EQ(got.size(), want.size()) << "number of packets sent";
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const std::vector<uint8_t> &p = got[i];
        std::vector<uint8_t> payload = packet_from_hex(want[i].payload);
        // There are 13 framing bytes, 11 of header before the payload and 2 of CRC-16 after it;
        // asserting the size first keeps every indexed read below inside the packet.
        ASSERT_EQ(p.size(), 13 + payload.size());
        EXPECT_EQ(p[0], 0x55);
        EXPECT_EQ(p[1], p.size());
        EXPECT_EQ(p[2], 0x04);
        EXPECT_EQ(p[3], dji_crc8(p.data(), 3));
        EXPECT_EQ(p[4], want[i].sender);
        EXPECT_EQ(p[5], want[i].receiver);
        // The uint16_t cast lets the expected sequence wrap, so 0xFFFF is followed by 0x0000.
        EXPECT_EQ(p[6] | (p[7] << 8), (uint16_t)(first_sequence + i));
        EXPECT_EQ(p[8], want[i].type);
        EXPECT_EQ(p[9], want[i].set);
        EXPECT_EQ(p[10], want[i].id);
        EXPECT_EQ(packet_to_hex(p.data() + 11, p.size() - 13), packet_to_hex(payload.data(), payload.size()));
        EXPECT_EQ(p[p.size() - 2] | (p[p.size() - 1] << 8), dji_crc16(p.data(), p.size() - 2));
    }
}
