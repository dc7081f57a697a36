// Test helpers: record the DjiPackets the command set sends, check them
// against the expected sender, receiver, type, set, id and payload, and
// check the sequence numbers and both CRCs as the codec computes them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct ExpectedPacket {
    uint8_t sender;
    uint8_t receiver;
    uint8_t type;
    uint8_t set;
    uint8_t id;
    const char *payload;  // hex digits, spaces ignored
};

inline ExpectedPacket cam(uint8_t id, const char *payload)
{
    return {0x02, 0x01, 0x40, 0x02, id, payload};
}

inline ExpectedPacket gim(uint8_t id, const char *payload)
{
    return {0x02, 0x04, 0x40, 0x04, id, payload};
}

// Where the captured packets come from: behind the Wi-Fi link header
// (dji_send_packet), or bare from a send step that calls record_bare_packet.
enum class CaptureLink { wifi, bare };

// The camera transport of a bare send step under test.
int record_bare_packet(const uint8_t *buf, size_t len);

// Captures stderr and the packets sent while it lives.
class SendCapture {
public:
    explicit SendCapture(CaptureLink link = CaptureLink::wifi);
    ~SendCapture();
    // Stops capturing; returns the stderr lines.
    std::vector<std::string> finish();
    const std::vector<std::vector<uint8_t>> &packets() const;
    uint16_t first_sequence() const { return first_sequence_; }

private:
    uint16_t first_sequence_;
    bool capturing_;
};

// Hex digits (spaces ignored) to bytes, and bytes to hex digits.
std::vector<uint8_t> packet_from_hex(const char *hex);
std::string packet_to_hex(const uint8_t *p, size_t n);

// Checks every recorded packet: framing, CRC-8, consecutive sequence numbers
// from `first_sequence`, CRC-16, and the expected fields and payload.
void expect_packets(const std::vector<std::vector<uint8_t>> &got,
                    const std::vector<ExpectedPacket> &want, uint16_t first_sequence);
