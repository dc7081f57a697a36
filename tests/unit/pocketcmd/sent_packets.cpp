/*
 * Records sent packets in one shared list. The Wi-Fi path strips the link header, and the bare
 * path keeps the bytes as given. A SendCapture clears the list, notes the next sequence number,
 * hooks the camera link for Wi-Fi, and captures stderr. finish ends the capture and splits it into
 * lines.
 */
#include "sent_packets.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>

#include "dji_packet.h"
#include "wifi_link.h"

namespace {

std::vector<std::vector<uint8_t>> recorded;

// Stands in for the camera link: keeps the DjiPacket behind the link header.
int record_datagram(const uint8_t *buf, size_t len)
{
    EXPECT_GT(len, WIFI_LINK_HEADER_SIZE);
    if (len <= WIFI_LINK_HEADER_SIZE)
        return -1;
    // Byte 32 of the link header holds the inner packet's length.
    EXPECT_EQ(buf[32], len - WIFI_LINK_HEADER_SIZE) << "link header: packet length";
    recorded.emplace_back(buf + WIFI_LINK_HEADER_SIZE, buf + len);
    return (int)len;
}

} // namespace

int record_bare_packet(const uint8_t *buf, size_t len)
{
    recorded.emplace_back(buf, buf + len);
    return (int)len;
}

SendCapture::SendCapture(CaptureLink link) : first_sequence_(dji_sequence_peek()), capturing_(true)
{
    recorded.clear();
    if (link == CaptureLink::wifi) {
        wifi_link_use_for_commands();
        camera_link_set_command_send(record_datagram);
    }
    testing::internal::CaptureStderr();
}

SendCapture::~SendCapture()
{
    // Ends the stderr capture if finish didn't, so the next SendCapture can start one.
    if (capturing_)
        testing::internal::GetCapturedStderr();
}

std::vector<std::string> SendCapture::finish()
{
    capturing_ = false;
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

const std::vector<std::vector<uint8_t>> &SendCapture::packets() const
{
    return recorded;
}

