// decode_camera_packet on packets whose CRCs hold, so that every input
// reaches the decoders: byte 0 picks the variant (the three Wi-Fi cameras,
// then the USB Pocket, Pocket 2 and Phantom), the rest is the packet, whose
// length byte, CRC-8 and CRC-16 the target sets.
#include "camera_telemetry.h"
#include "dji_packet.h"
#include "dji_wifi_variant.h"

#include <string.h>

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 > 255)
        return 0;
    static const DjiWifiModel models[] = {DjiWifiModel::pocket, DjiWifiModel::pocket2, DjiWifiModel::action};
    static const TelemetryForm usb_forms[] = {TelemetryForm::pocket_usb, TelemetryForm::pocket2_usb,
                                              TelemetryForm::phantom_usb};
    unsigned variant = data[0] % 6;
    if (variant < 3) {
        camera_telemetry_select(TelemetryForm::wifi);
        dji_wifi_select(models[variant]);
    } else {
        camera_telemetry_select(usb_forms[variant - 3]);
    }
    size_t len = size - 1;
    std::unique_ptr<uint8_t[]> packet(new uint8_t[len ? len : 1]);
    memcpy(packet.get(), data + 1, len);
    if (len >= 10) {
        uint16_t sequence = uint16_t(packet[6] | packet[7] << 8);
        dji_packet_set_header(packet.get(), len);
        dji_packet_seal(packet.get(), len, sequence);
    }
    CameraTelemetry record;
    memset(&record, 0, sizeof record);
    decode_camera_packet(&record, packet.get(), len);
    return 0;
}
