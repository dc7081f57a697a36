// The Osmo clients' app commands as the DaemonLink hands them on: control
// records (first byte 5) and CameraCommands through the Osmo word table,
// their packets sealed and sent on the bare DJI link. Byte 0 bit 0 picks the
// deliverable (Wi-Fi, USB); the rest is one datagram.
#include "osmo_cmd.h"
#include "osmo_telemetry.h"
#include "outside.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    osmo::command_link_init(fuzz_camera_send);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    osmo::select_deliverable(data[0] & 1 ? osmo::Deliverable::usb : osmo::Deliverable::wifi);
    osmo::camera_telemetry_reset();
    osmo::set_focus_limits(0, 0);
    size_t len = size - 1;
    auto datagram = fuzz_exact_copy(data + 1, len);
    osmo::dispatch_app_command(datagram.get(), len);
    return 0;
}
