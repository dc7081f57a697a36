/*
 * Builds UsbLinkFrames and joins byte vectors for the USB client tests, and resets the selected
 * client's global state between cases.
 */
#include "usb_capture.h"

#include "dji_packet.h"
#include "pocket_cmd.h"
#include "usbcam_cmd.h"

Bytes usb_frame(uint8_t type, const Bytes &payload)
{
    // The eight-byte head is 0x55 0xCC, the type, 0x57, the payload length low byte first (600
    // gives 0x58 0x02), then two zero bytes.
    Bytes f = {0x55, 0xCC, type, 0x57, (uint8_t)(payload.size() & 0xFF), (uint8_t)(payload.size() >> 8), 0, 0};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void select_client(UsbModel model)
{
    usb_client_select(model);
    camera_telemetry_reset();
    usb_stream_reset();
    gimbal_hold().active.store(false);
    telemetry_tracking_restore_cancel();
    // The Phantom keeps its movement_mode; its RC test expects 0 right after selection.
    if (model != UsbModel::phantom)
        movement_mode = -1;
}
