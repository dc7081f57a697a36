// obsbot-wifi-client: the OBSBOT Tail over its UDP link on port 9999, video
// from the camera's RTSP stream.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "client_options.h"
#include "daemon_link.h"
#include "file_util.h"
#include "obsbot_commands.h"
#include "obsbot_gimbal.h"
#include "obsbot_link.h"
#include "start_step.h"

namespace {

// Zeroed in main before any link starts, then handed to the camera link.
ObsbotCameraState camera_state;

// The gimbal thread, then the DaemonLink whose commands drive it.
int obsbot_control_link_init(const char *host, int port)
{
    obsbot_gimbal_init();
    return daemon_link_init(host, port, dispatch_app_command, obsbot_telemetry_tick);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "\nOBSBOT Tail camera Wi-Fi client\n");
    report_board();

    ClientOptions options = {"wifi0", "192.168.0.1", OBSBOT_CAMERA_PORT, "127.0.0.1", 5000, 0};
    if (read_client_options(ClientKind::obsbot_wifi, &options, argc, argv) != 0)
        return 1;
    // Cleared before the DaemonLink and camera threads start, so none of them reads uninitialised
    // fields.
    memset(&camera_state, 0, sizeof camera_state);

    if (open_daemon_link_logged(options, obsbot_control_link_init) != 0)
        return 1;

    // A failure here exits before any camera connection is attempted.
    if (obsbot_video_init() != 0)
        return 1;

    StartStep step = start_step(options.verbose, "Init connection to camera %s:%d via iface %s", options.host,
                                options.port, options.iface);
    // On failure, the StartStep is reported as failed before exiting with 1.
    if (obsbot_camera_link_init(&camera_state, options.host, options.port, options.iface, options.verbose) != 0) {
        start_step_failed(step);
        return 1;
    }
    if (options.verbose)
        fprintf(stderr, "Done\n");
    // The link and gimbal threads do the work, so the main thread only sleeps.
    for (;;)
        sleep(1);
}
