/*
 * Turns daemon commands into actions on the shared camera state and settings, and sends the
 * periodic status and telemetry back. Settings are changed and copied under camera_config_lock and
 * saved outside it. A change takes effect by killing raspivid, so the launcher restarts it with a
 * fresh copy. A shot clears the last shot file, raises shot_request and kills raspivid, so the
 * launcher runs raspistill next.
 */
#include "picam_commands.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "child_pipes.h"
#include "camera_command.h"
#include "client_link.h"
#include "daemon_link.h"
#include "picam_capture.h"

namespace {

const char record_on[] = "{\"cmd\":\"updateconfig\",\"param\":\"rec\",\"value\":\"1\",\"value2\":\"\",\"value3\":\"\"}";
const char record_off[] = "{\"cmd\":\"updateconfig\",\"param\":\"rec\",\"value\":\"0\",\"value2\":\"\",\"value3\":\"\"}";

const char *text_or_empty(const char *text) { return text ? text : ""; }

void send_answer()
{
    PiCameraConfig config;
    {
        std::lock_guard<std::mutex> lock(camera_config_lock);
        config = camera_config;
    }
    std::string answer =
        picam_config_answer(&config, {camera_state.cameras_detected, camera_state.cameras_supported});
    send_to_daemon(answer.data(), answer.size());
}

void update(const char *param, const char *value, const char *value2)
{
    PiCameraConfig saved;
    PicamUpdate result;
    {
        std::lock_guard<std::mutex> lock(camera_config_lock);
        result = picam_config_update(&camera_config, param, value, value2);
        saved = camera_config;
    }
    // Unknown or refused parameters leave the file untouched. Every other result, including a
    // plain save, rewrites it.
    if (result == PicamUpdate::unknown)
        return;
    picam_config_save(&saved, PICAM_CONFIG_FILE);
    if (result == PicamUpdate::restart) {
        kill_by_name("raspivid");
    } else if (result == PicamUpdate::save_exit) {
        // The new receiver is taken up at the next start.
        fflush(stderr);
        // _exit skips atexit handlers and stream flushing, so stderr is flushed by hand first.
        _exit(0);
    }
}

} // namespace

void picam_command(const uint8_t *bytes, uint16_t length, const char *host, uint16_t port)
{
    CameraCommand command;
    const char *text;
    size_t text_len;
    if (camera_command_text(bytes, length, &text, &text_len))
        camera_command_parse(text, text_len, &command);
    // text_or_empty turns absent fields into "", so a missing cmd or param matches no branch.
    const char *cmd = text_or_empty(command.cmd);
    const char *param = text_or_empty(command.param);

    if (strcmp(cmd, "getcameraconfig") == 0) {
        send_answer();
    } else if (strcmp(cmd, "updatecameraconfig") == 0) {
        update(param, text_or_empty(command.value), text_or_empty(command.value2));
    } else if (strcmp(cmd, "record") == 0) {
        if (strcmp(param, "start") == 0) {
            fprintf(stderr, "Record start\n");
            send_to_daemon(record_on, sizeof record_on - 1);
        } else if (strcmp(param, "stop") == 0) {
            fprintf(stderr, "Record stop\n");
            send_to_daemon(record_off, sizeof record_off - 1);
        }
    } else if (strcmp(cmd, "shot") == 0) {
        fprintf(stderr, "Camera shot\n");
        // The shot file is cleared before the request is raised, so telemetry never shows the
        // previous photo as this shot's result.
        clear_shot_file();
        camera_state.shot_state = SHOT_REQUESTED;
        camera_state.shot_request = 1;
        // Stopping raspivid frees the camera. A raspivid that starts after this still sees
        // shot_request and stops its own child.
        kill_by_name("raspivid");
    }
}

void picam_tick(uint32_t n)
{
    if (!camera_state.initialised)
        return;
    if (n % 10 == 0) {
        daemon_link_check_peer();
        std::string text = camera_telemetry_text();
        send_to_daemon(text.data(), text.size());
    }
    if (n % 5 == 0) {
        uint8_t record[10];
        build_status_record(record);
        send_to_daemon(record, sizeof record);
    }
}
