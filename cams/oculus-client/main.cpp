// oculus-client: the screen of a headset on adb as the box's video source.
#include "camera_command.h"
#include "locked_record.h"
#include "oculus_config.h"
#include "pipe_video.h"
#include "pipecam.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace {

// Shared by the command handler, the telemetry text and the pipeline builder; after loading,
// readers take it through config_copy and writers through change_under.
OculusConfig config;
// An app's update rewrites the fields while the reader thread builds the
// pipeline from them: both sides work on the record under this lock.
std::mutex config_lock;

// Callers get a copy made under config_lock, so both fields come from the same moment even while
// on_command rewrites them.
OculusConfig config_copy()
{
    return copy_under(config_lock, config);
}

int load_config()
{
    return oculus_config_load(&config, OCULUS_CONFIG_FILE);
}

// True only when every character is a digit and the length lies in [min, max]. For example, "12a"
// gives n = 2 against strlen 3, so it fails; "" gives n = 0 and fails any min of 1 or more.
bool all_digits(const char *s, size_t min, size_t max)
{
    size_t n = strspn(s, "0123456789");
    return n == strlen(s) && n >= min && n <= max;
}

// Both values end up in the headset's shell, so only their plain forms pass.
bool bitrate_acceptable(const char *s)
{
    // An empty value leaves the option out of the command; otherwise 1 to 9 digits, e.g.
    // "8000000".
    return s[0] == '\0' || all_digits(s, 1, 9);
}

// Accepts "" or WIDTHxHEIGHT with 2 to 5 digits on each side. "1280x720" passes; "1280x" fails on
// its empty height, and "1x720" fails on its one-digit width.
bool size_acceptable(const char *s)
{
    if (s[0] == '\0')
        return true;
    const char *x = strchr(s, 'x');
    if (!x)
        return false;
    std::string width(s, size_t(x - s));
    return all_digits(width.c_str(), 2, 5) && all_digits(x + 1, 2, 5);
}

bool build_pipeline(PipeCommand *command)
{
    // Logs the refusal once, not on every rebuild of the pipeline.
    static bool refusal_logged = false;
    // Checked and used from one copy, so a value never reaches the shell unchecked.
    const OculusConfig now = config_copy();
    if (!bitrate_acceptable(now.bitrate) || !size_acceptable(now.resolution)) {
        if (!refusal_logged)
            fputs("Screen recording not started: resolution or bitrate setting is not valid\n", stderr);
        refusal_logged = true;
        return false;
    }
    // The loop starts screenrecord again after each 180-second limit, so the H.264 on stdout ("-")
    // does not stop.
    std::string record = "while true; do screenrecord --time-limit 180 --output-format=h264";
    if (now.bitrate[0])
        record += std::string(" --bit-rate=") + now.bitrate;
    if (now.resolution[0])
        record += std::string(" --size=") + now.resolution;
    record += " -; done";
    // The first stage runs the loop on the headset over adb. gst-launch re-parses the H.264 from
    // its stdin and writes access-unit-aligned byte stream, with parameter sets inserted every
    // second (config-interval=1).
    command->stages = {
        {"adb", "exec-out", record},
        {"gst-launch-1.0", "-q", "fdsrc", "!", "h264parse", "config-interval=1", "!",
         "video/x-h264,stream-format=byte-stream,alignment=au", "!", "fdsink"},
    };
    return true;
}

void on_command(const uint8_t *bytes, uint16_t length, const char *, uint16_t)
{
    const char *text;
    size_t text_len;
    CameraCommand c;
    // Anything that is not command text, or does not parse, is ignored without a reply.
    if (!camera_command_text(bytes, length, &text, &text_len) || !camera_command_parse(text, text_len, &c))
        return;
    // A missing cmd or param compares as "", which matches neither branch.
    const char *cmd = c.cmd ? c.cmd : "";
    const char *param = c.param ? c.param : "";
    if (strcmp(cmd, "updatecameraconfig") == 0 && strcmp(param, "video") == 0) {
        // A line break would split a line of the config file's text, so the whole update is
        // refused.
        if (pipecam_breaks_lines(c.value) || pipecam_breaks_lines(c.value2)) {
            fputs("Camera config refused: a value holds a line break\n", stderr);
            return;
        }
        // Both fields are set and the file text is built in one locked step; the slower save
        // happens after the lock is released.
        std::string text = change_under(config_lock, config, [&](OculusConfig &now) {
            pipecam_copy(now.resolution, c.value);
            pipecam_copy(now.bitrate, c.value2);
            return oculus_config_text(now);
        });
        pipecam_save_config(OCULUS_CONFIG_FILE, text, 0644);
        // The process ends with 1 right after the save; the running pipeline is never rebuilt with
        // the new values.
        pipecam_exit(1);
    } else if (strcmp(cmd, "getcameraconfig") == 0) {
        const OculusConfig now = config_copy();
        // Same shape as telemetry_text: byte 0x07, then comma-terminated key=value pairs, here
        // with "cfg_" prefixes.
        pipecam_send_text(std::string("\x07") + "cfg_resolution=" + now.resolution + ",cfg_bitrate=" + now.bitrate + ",");
    } else {
        pipecam_record_command(c);
    }
}

std::string telemetry_text()
{
    const OculusConfig now = config_copy();
    return std::string("\x07") + "resolution=" + now.resolution + ",bitrate=" + now.bitrate + ",";
}

void status_tick(uint32_t n)
{
    // pipecam_status_pass gets the tick count and the function that builds the telemetry text.
    pipecam_status_pass(n, telemetry_text);
}

} // namespace

int main(int argc, char **argv)
{
    PipecamClient client{ClientKind::oculus, "\nOculus camera client\n", load_config, on_command, status_tick,
                         nullptr};
    pipecam_start(client, argc, argv);

    PipeVideoSource source;
    // Bytes are taken from the pipeline's output in reads of up to 10000.
    source.read_size = 10000;
    source.build = build_pipeline;
    if (pipe_video_init(source) != 0)
        return 1;
    // All work happens on the threads started above; the main thread only sleeps.
    for (;;)
        pause();
}
