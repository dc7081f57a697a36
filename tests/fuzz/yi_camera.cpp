// The Yi client's readers of outside bytes: a camera reply on the JSON
// control port, and a DaemonLink datagram (gimbal record or CameraCommand)
// run through the Yi's dispatcher. The first byte picks the reader.
#include "yi_commands.h"
#include "yi_session.h"

namespace {

int drop(const uint8_t *, size_t length)
{
    return (int)length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (yi_commands_init(drop), true);
    (void)ready;
    if (size < 1)
        return 0;
    if (data[0] & 1) {
        yi_reply_read(reinterpret_cast<const char *>(data + 1), size - 1);
    } else {
        size_t n = size - 1 > 65535 ? 65535 : size - 1;
        yi::dispatch_app_command(data + 1, (uint16_t)n, "127.0.0.1", 5000);
    }
    return 0;
}
