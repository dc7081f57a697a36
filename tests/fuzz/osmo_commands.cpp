// The Osmo clients' app commands as the DaemonLink hands them on: control
// records (first byte 5) and CameraCommands through the Osmo word table,
// their packets sealed and sent on the bare DJI link. Byte 0 bit 0 picks the
// deliverable (Wi-Fi, USB); the rest is one datagram.
#include "osmo_cmd.h"
#include "osmo_telemetry.h"
#include "outside.h"

#include <string.h>

#include <memory>

namespace {

int camera_send(const uint8_t *bytes, size_t length)
{
    fuzz_take_bytes(bytes, uint32_t(length));
    return int(length);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    osmo::command_link_init(camera_send);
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
    // An exact-size copy, so that ASan sees a read past the datagram.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[len ? len : 1]);
    memcpy(datagram.get(), data + 1, len);
    osmo::dispatch_app_command(datagram.get(), len);
    return 0;
}
