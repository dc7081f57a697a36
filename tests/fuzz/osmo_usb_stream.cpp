// osmo-usb-client's camera stream: UsbLinkFrames through the deframer's
// Osmo form, fed as the gadget's read thread feeds it; video pieces into the
// ring behind the preamble, DJI payloads into the Osmo scanner and decoders
// (USB deliverable) and their commands back, as the program wires them. Byte 0 is the read size.
#include "frame_buffer.h"
#include "gadget_feed.h"
#include "h264_preamble.h"
#include "osmo_cmd.h"
#include "osmo_telemetry.h"
#include "outside.h"
#include "usb_stream.h"

namespace {

void store_video(const void *piece, uint32_t length)
{
    osmo::store_video_piece(piece, length);
}

void scan_dji(const uint8_t *payload, uint32_t length)
{
    osmo::scan_dji_stream(nullptr, payload, length);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    init_frame_buffers();
    osmo::select_deliverable(osmo::Deliverable::usb);
    osmo::command_link_init(fuzz_camera_send);
    usb_stream_set_unit_sink(store_video);
    usb_stream_set_dji_sink(scan_dji);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    usb_stream_reset();
    osmo::camera_telemetry_reset();
    size_t read_size = size_t(data[0]) * 2 + 1; // up to one 512-byte packet
    fuzz_feed_gadget(data + 1, size - 1, read_size, 50100, [](uint8_t *buffer, uint32_t *fill) {
        return usb_stream_parse(UsbVideoForm::osmo, buffer, fill);
    });
    return 0;
}
