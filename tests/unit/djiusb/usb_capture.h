// Test helpers of the USB clients: record what goes to the camera (bare
// DjiPackets through the bare send step) and the stderr lines while a capture
// lives; build UsbLinkFrames.
#pragma once

#include "good_packet.h"
#include "sent_packets.h"
#include "usb_client.h"

#include <stdint.h>

#include <vector>

using Bytes = std::vector<uint8_t>;

// SendCapture of the USB clients' bare send step.
class UsbCapture : public SendCapture {
public:
    UsbCapture() : SendCapture(CaptureLink::bare) { usb_command_link_init(record_bare_packet); }
};

// A UsbLinkFrame of `type` ('I', 'J') around the payload.
Bytes usb_frame(uint8_t type, const Bytes &payload);
Bytes concat(std::initializer_list<Bytes> parts);
// Selects the client and clears its state (record, hold, unit assembly).
void select_client(UsbModel model);
