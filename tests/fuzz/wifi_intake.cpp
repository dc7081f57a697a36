// The DJI Wi-Fi clients' camera datagrams: video pieces and unit
// reassembly, camera data into the scanner. Byte 0 picks the variant; the
// rest is a sequence of datagrams, each behind a 2-byte length.
#include "dji_wifi_variant.h"
#include "frame_buffer.h"
#include "wifi_intake.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    init_frame_buffers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const DjiWifiModel models[] = {DjiWifiModel::pocket, DjiWifiModel::pocket2, DjiWifiModel::action};
    dji_wifi_select(models[data[0] % 3]);
    size_t at = 1;
    while (at + 2 <= size) {
        size_t len = size_t(data[at] | data[at + 1] << 8);
        at += 2;
        if (len > size - at)
            len = size - at;
        handle_camera_datagram(data + at, len);
        at += len;
    }
    return 0;
}
