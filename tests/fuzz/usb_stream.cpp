// The USB clients' camera stream: UsbLinkFrames into the unit assembly and
// the DJI scanner of the variant's length form, fed as the gadget's read
// thread feeds them. Byte 0 picks the variant, byte 1 the read size.
#include "camera_telemetry.h"
#include "gadget_feed.h"
#include "outside.h"
#include "usb_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    struct Variant {
        UsbVideoForm video;
        TelemetryForm telemetry;
    };
    static const Variant variants[] = {
        {UsbVideoForm::pocket2, TelemetryForm::pocket2_usb},
        {UsbVideoForm::pocket, TelemetryForm::pocket_usb},
        {UsbVideoForm::phantom, TelemetryForm::phantom_usb},
    };
    const Variant &v = variants[data[0] % 3];
    camera_telemetry_select(v.telemetry);
    usb_stream_set_unit_sink(fuzz_take_bytes);
    usb_stream_reset();
    size_t read_size = size_t(data[1]) * 2 + 1; // up to one 512-byte packet
    fuzz_feed_gadget(data + 2, size - 2, read_size, 50000,
                     [&](uint8_t *buffer, uint32_t *fill) { return usb_stream_parse(v.video, buffer, fill); });
    return 0;
}
