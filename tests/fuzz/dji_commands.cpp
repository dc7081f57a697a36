// The DJI Wi-Fi clients' app commands as the DaemonLink hands them on:
// Pocket 2 zoom records and CameraCommands through the Pocket family's word
// table, their packets sealed and sent over the Wi-Fi link. Byte 0 picks
// the camera; the rest is one datagram.
#include "camera_telemetry.h"
#include "dji_commands.h"
#include "dji_wifi_variant.h"
#include "outside.h"
#include "wifi_link.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    wifi_link_use_for_commands();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    static const DjiWifiModel models[] = {DjiWifiModel::pocket, DjiWifiModel::pocket2, DjiWifiModel::action};
    dji_wifi_select(models[data[0] % 3]);
    camera_telemetry_reset();
    size_t len = size - 1;
    auto datagram = fuzz_exact_copy(data + 1, len);
    dispatch_app_command(datagram.get(), len);
    return 0;
}
