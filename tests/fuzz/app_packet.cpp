// The app server's packet handling after the header check: discovery, hello,
// bye, gimbal records, screenshot requests and camera commands. JSON
// commands have a target of their own (json_command).
#include "app_server.h"
#include "frame_buffer.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    init_frame_buffers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || data[1] == '{')
        return 0;
    // Byte 0 picks the sender's port, so that several apps come and go.
    parse_packet(data + 1, int(size - 1), "127.0.0.1", 40000 + data[0] % 8);
    return 0;
}
