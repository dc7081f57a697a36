// The Osmo family's decoder: byte 0 bit 0 picks the deliverable (Wi-Fi,
// USB), bit 1 the entry. Scanner: the rest is the camera's byte stream.
// Packet: the rest is one packet whose length byte, CRC-8 and CRC-16 the
// target sets, so that every input reaches the decoders.
#include "dji_packet.h"
#include "osmo_telemetry.h"

#include <string.h>

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    osmo::select_deliverable(data[0] & 1 ? osmo::Deliverable::usb : osmo::Deliverable::wifi);
    static osmo::CameraTelemetry record;
    memset(&record, 0, sizeof record);
    size_t len = size - 1;
    // An exact-size copy, so that ASan sees a read past the end.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[len ? len : 1]);
    memcpy(bytes.get(), data + 1, len);
    if (data[0] & 2) {
        if (len > 255)
            return 0;
        if (len >= 10) {
            dji_packet_set_header(bytes.get(), len);
            dji_packet_seal(bytes.get(), len, uint16_t(bytes[6] | bytes[7] << 8));
        }
        osmo::decode_camera_packet(&record, bytes.get(), len);
    } else {
        osmo::scan_dji_stream(&record, bytes.get(), len);
    }
    return 0;
}
