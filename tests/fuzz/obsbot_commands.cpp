// The OBSBOT client's app commands as the DaemonLink hands them on: a
// BinaryControlRecord (first byte 5) or a CameraCommand, turned into camera
// packets against a state the commands change.
#include "camera_command.h"
#include "obsbot_commands.h"
#include "obsbot_packet.h"
#include "outside.h"

#include <string.h>

namespace {

int take_packet(uint8_t *packet, size_t length)
{
    obsbot_set_crc(packet, length);
    fuzz_take_bytes(packet, uint32_t(length));
    return int(length);
}

const ObsbotCommandPort port = {take_packet, [] {}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65535)
        return 0;
    static ObsbotCameraState state;
    memset(&state, 0, sizeof state);
    auto datagram = fuzz_exact_copy(data, size);
    if (datagram[0] == 5) {
        obsbot_binary_command(datagram.get(), size, port);
        return 0;
    }
    CameraCommand c;
    if (!camera_command_read(datagram.get(), size, &c))
        return 0;
    // Its packets are 300 ms apart, which would slow every input that
    // reaches it; its parameter only selects one of eighteen fixed sizes.
    if (c.cmd && strcmp(c.cmd, "video_resolution") == 0)
        return 0;
    obsbot_camera_command(c, &state, port);
    return 0;
}
