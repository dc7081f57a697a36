/*
 * Connects the camera client to the daemon and to its video: yi_control_link_init starts the
 * gimbal thread before opening the DaemonLink with yi::dispatch_app_command and yi_tick, and
 * yi_video_init gives the pipe video source a fixed gst-launch-1.0 pipeline.
 */
#include "yi_client.h"

#include "client_link.h"
#include "daemon_link.h"
#include "pipe_video.h"
#include "yi_commands.h"
#include "yi_session.h"

namespace {

// The same single-stage pipeline on every run; it never reports a missing URL.
bool build_pipeline(PipeCommand *command)
{
    command->stages = {yi_video_pipeline()};
    return true;
}

} // namespace

int yi_control_link_init(const char *dst_host, int dst_port)
{
    gimbal_speed_thread_start();
    if (daemon_link_init(dst_host, dst_port, yi::dispatch_app_command, yi_tick) == 0)
        return 0;
    // A joinable thread left behind would abort the process at its exit.
    gimbal_speed_thread_stop();
    return -1;
}

void yi_tick(uint32_t n)
{
    // With ticks every 100 ms, n % 10 fires once a second and n % 2 every 200 ms.
    if (n % 10 == 0) {
        daemon_link_check_peer();
        if (is_session_established())
            send_camera_status_record();
    }
    if (n % 2 == 0 && is_session_established()) {
        uint8_t record[YI_ATTITUDE_RECORD_SIZE] = {0x00, 0x01};
        send_to_daemon(record, sizeof record);
    }
}

std::vector<std::string> yi_video_pipeline()
{
    return {"gst-launch-1.0", "-q", "rtspsrc", "location=" + gst_quoted("rtsp://192.168.42.1/live"), "protocols=tcp",
            "tcp-timeout=5000000", "latency=0", "drop-on-latency=true", "udp-reconnect=0",
            "do-retransmission=false", "!", "rtph264depay", "!", "h264parse", "config-interval=1", "!",
            "video/x-h264,stream-format=byte-stream,alignment=au", "!", "fdsink", "sync=false"};
}

int yi_video_init()
{
    PipeVideoSource source;
    source.read_size = 4096;
    source.build = build_pipeline;
    source.log_reads = true;
    return pipe_video_init(source);
}
