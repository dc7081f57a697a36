// The DJI packet scanner and the telemetry decoder behind it, as the Wi-Fi
// clients feed camera data: the first byte picks the camera variant.
#include "camera_telemetry.h"
#include "dji_wifi_variant.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const DjiWifiModel models[] = {DjiWifiModel::pocket, DjiWifiModel::pocket2, DjiWifiModel::action};
    dji_wifi_select(models[data[0] % 3]);
    CameraTelemetry record;
    memset(&record, 0, sizeof record);
    scan_dji_stream(&record, data + 1, size - 1);
    return 0;
}
