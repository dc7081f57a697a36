/*
 * Handles the control link's commands for the Insta360 client and sends its periodic status. Each
 * datagram is parsed into a CameraCommand. A known stream format is stored; record, shot and mode
 * commands become camera messages. A format change is saved, and the streaming programs are
 * killed, before the process exits with status 1. insta_tick does its work only on every tenth
 * tick.
 */
#include "insta_commands.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "camera_command.h"
#include "child_pipes.h"
#include "client_link.h"
#include "daemon_link.h"
#include "insta_config.h"
#include "insta_link.h"

namespace {

// A null text never matches, so absent command fields are safe to test.
bool is(const char *text, const char *word) { return text && strcmp(text, word) == 0; }

void send_times(const InstaMessage &message, int times)
{
    for (int i = 0; i < times; i++)
        send_to_camera(message);
}

} // namespace

void dispatch_app_command(const uint8_t *buffer, uint16_t length, const char *, uint16_t)
{
    CameraCommand c;
    // Unparseable datagrams are ignored.
    if (!camera_command_read(buffer, length, &c))
        return;

    // The restart waits until after the other checks, although one cmd value matches only one
    // branch.
    bool config_changed = false;
    if (is(c.cmd, "updatecameraconfig") && is(c.param, "stream-format") && c.value) {
        // The camera knows five formats; anything else would only restart the
        // client into a stream request it cannot serve.
        if (insta_known_format_code(c.value) < 0) {
            fprintf(stderr, "Unknown stream format %s refused\n", c.value);
        } else {
            set_stream_format(c.value);
            fprintf(stderr, "Set Camera stream format %s\n", get_stream_format().c_str());
            config_changed = true;
        }
    }
    if (is(c.cmd, "record")) {
        if (is(c.param, "start")) {
            fprintf(stderr, "Record start\n");
            // Record start, record stop and shot are each sent three times through send_times.
            send_times(insta_record_start(), 3);
        } else if (is(c.param, "stop")) {
            fprintf(stderr, "Record stop\n");
            send_times(insta_record_stop(), 3);
        }
    }
    if (is(c.cmd, "shot")) {
        fprintf(stderr, "Camera shot\n");
        send_times(insta_shot(), 3);
    }
    if (is(c.cmd, "camera") && is(c.param, "mode")) {
        if (is(c.value, "photo")) {
            fprintf(stderr, "Camera set mode photo\n");
            send_to_camera(insta_set_mode(false));
        } else if (is(c.value, "video")) {
            fprintf(stderr, "Camera set mode video\n");
            send_to_camera(insta_set_mode(true));
        }
    }
    if (config_changed) {
        insta_config_save();
        const char *const killall[] = {"killall", "-q", "flvcaster", "gst-launch-1.0", nullptr};
        run_program(killall);
        // The supervisor starts the client again with the new format.
        fflush(stderr);
        // _exit skips stdio flushing, which is why stderr is flushed just before it.
        _exit(1);
    }
}

std::string insta_status_text()
{
    // Begins with byte 0x07, then comma-terminated pairs, e.g.
    // camera_detected=1,stream-format=<format>,.
    std::string text = "\x07";
    text += "camera_detected=1,stream-format=";
    text += get_stream_format();
    text += ",";
    return text;
}

void insta_tick(uint32_t n)
{
    // Only ticks 0, 10, 20 and so on do any work.
    if (n % 10 != 0)
        return;
    // The peer check runs even while no camera is connected.
    daemon_link_check_peer();
    if (!is_camera_connected())
        return;
    send_camera_status_record();
    std::string text = insta_status_text();
    send_to_daemon(text.data(), text.size());
}
