// Test helpers of the USB clients: record what goes to the camera (bare
// DjiPackets through the bare send step) and the stderr lines while a capture
// lives; build good DjiPackets and UsbLinkFrames.
#pragma once

#include "sent_packets.h"
#include "usb_client.h"

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class UsbCapture {
public:
    UsbCapture();
    ~UsbCapture();
    std::vector<std::string> finish();  // stops capturing stderr; its lines
    const std::vector<Bytes> &packets() const;
    uint16_t first_sequence() const { return first_sequence_; }

private:
    uint16_t first_sequence_;
    bool capturing_;
};

// A good packet of `len` bytes (10-bit length), with bytes set by offset.
Bytes dji_packet(size_t len, uint8_t type, uint8_t set, uint8_t id,
                 const std::map<size_t, uint8_t> &bytes = {});
// A UsbLinkFrame of `type` ('I', 'J') around the payload.
Bytes usb_frame(uint8_t type, const Bytes &payload);
Bytes concat(std::initializer_list<Bytes> parts);
// Selects the client and clears its state (record, hold, unit assembly).
void select_client(UsbModel model);
