// decode_camera_packet on packets whose CRCs hold, so that every input
// reaches the decoders: byte 0 picks the variant, the rest is the packet,
// whose length byte, CRC-8 and CRC-16 the target sets.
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
    dji_wifi_select(models[data[0] % 3]);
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
