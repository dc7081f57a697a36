// picam-client's settings updates from the apps: CameraCommands whose
// updatecameraconfig parameter and values change the record, then the file
// text, the configuration answer and the TelemetryText built from it. The
// file text must keep its lines: a value that added one would add a key to
// /boot/dyplex.conf.
#include "camera_command.h"
#include "outside.h"
#include "picam_config.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

const char *text_or_empty(const char *text)
{
    return text ? text : "";
}

// The CR LF line ends of a file text; -1 for a CR or LF on its own.
long line_count(const std::string &text)
{
    long lines = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            lines++;
            i++;
        } else if (text[i] == '\r' || text[i] == '\n') {
            return -1;
        }
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65535)
        return 0;
    auto datagram = fuzz_exact_copy(data, size);
    const char *text;
    size_t text_len;
    CameraCommand c;
    if (!camera_command_text(datagram.get(), size, &text, &text_len) || !camera_command_parse(text, text_len, &c))
        return 0;
    static PiCameraConfig config;
    memset(&config, 0, sizeof config);
    static const long lines = line_count(picam_config_text(&config));
    picam_config_update(&config, text_or_empty(c.param), text_or_empty(c.value), text_or_empty(c.value2));
    if (line_count(picam_config_text(&config)) != lines)
        abort();
    picam_config_answer(&config, {1, 2});
    picam_telemetry_text(&config, "shot.jpg", "preview.jpg");
    return 0;
}
