/*
 * Runs the RTSP camera client. pipecam_start sets up settings, options, DaemonLink and PTZ thread
 * with this client's callbacks. Then the ONVIF helper link opens and its state files are written
 * from the loaded settings. Last, the pipe video reader runs the pipeline that rtsp_build_pipeline
 * describes.
 */
#include "pipe_video.h"
#include "pipecam.h"
#include "rtsp_camera.h"
#include "start_step.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void send_to_helper(const char *json)
{
    onvif_helper_send_string(json, strlen(json));
}

int load_config()
{
    return rtsp_config_load(RTSP_CONFIG_FILE);
}

} // namespace

int main(int argc, char **argv)
{
    PipecamClient client{ClientKind::rtsp_camera, "\nRTSP camera client\n", load_config,
                         rtsp_on_command,         rtsp_status_tick,          send_to_helper};
    ClientOptions o = pipecam_start(client, argc, argv);

    StartStep step = start_step(o.verbose, "Init connection to ONVIF helper");
    if (onvif_helper_open() != 0) {
        start_step_failed(step);
        return 1;
    }
    onvif_write_state_files(rtsp_config_copy());
    if (o.verbose)
        fputs("Done\n", stderr);

    PipeVideoSource source;
    source.read_size = 4096;
    source.build = rtsp_build_pipeline;
    source.end_line = "Failed to read RTSP input\n";
    if (pipe_video_init(source) != 0)
        return 1;
    // The work runs on the other threads; the main thread only waits for signals.
    for (;;)
        pause();
}
