// The CameraCommand reader: a `!` record from the daemon.
#include "camera_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = nullptr;
    size_t text_len = 0;
    if (!camera_command_text(data, size, &text, &text_len))
        return 0;
    CameraCommand command;
    camera_command_parse(text, text_len, &command);
    return 0;
}
