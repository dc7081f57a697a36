// The USB clients' camera stream: UsbLinkFrames into the unit assembly and
// the DJI scanner of the variant's length form, fed as the gadget's read
// thread feeds them. Byte 0 picks the variant, byte 1 the read size.
#include "camera_telemetry.h"
#include "outside.h"
#include "usb_stream.h"

#include <string.h>

#include <algorithm>
#include <memory>

namespace {

// The gadget's receive buffer and the fill at which it starts over.
constexpr uint32_t kBufferSize = 50000;
constexpr uint32_t kOverflowFill = 49486;

} // namespace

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
    static std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferSize]);
    uint32_t fill = 0;
    size_t read_size = size_t(data[1]) * 2 + 1; // up to one 512-byte packet
    for (size_t at = 2; at < size;) {
        size_t n = std::min(read_size, size - at);
        memcpy(buffer.get() + fill, data + at, n);
        at += n;
        fill += uint32_t(n);
        if (fill > kOverflowFill)
            fill = 0;
        usb_stream_parse(v.video, buffer.get(), &fill);
        if (fill > kOverflowFill)
            fill = 0;
    }
    return 0;
}
