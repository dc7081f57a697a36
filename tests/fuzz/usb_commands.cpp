// The DJI USB clients' app commands as the DaemonLink hands them on: the
// variant's dispatcher (the Pocket tables with the client's own rows, or
// the Phantom's), their packets sealed on the bare DJI link. Byte 0 picks
// the client; the rest is one datagram.
#include "camera_telemetry.h"
#include "outside.h"
#include "usb_client.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    usb_command_link_init(fuzz_camera_send);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    static const UsbModel models[] = {UsbModel::pocket2, UsbModel::pocket, UsbModel::phantom};
    usb_client_select(models[data[0] % 3]);
    camera_telemetry_reset();
    size_t len = size - 1;
    auto datagram = fuzz_exact_copy(data + 1, len);
    usb_client_variant().dispatch(datagram.get(), len);
    return 0;
}
