// yi-wifi-client: the Xiaomi Yi over its JSON control port, video from its
// RTSP stream.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "client_options.h"
#include "file_util.h"
#include "process_end.h"
#include "yi_client.h"
#include "yi_commands.h"
#include "yi_link.h"

namespace {

int camera_send(const uint8_t *bytes, size_t length)
{
    return send_to_camera(bytes, length);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "\nXiaomi Yi camera Wi-Fi client\n");
    report_board();

    ClientOptions options = {"wifi0", "192.168.42.1", 7878, "127.0.0.1", 5000, 0};
    if (read_client_options(ClientKind::yi_wifi, &options, argc, argv) != 0 || check_client_addresses(options) != 0)
        return 1;
    yi_commands_init(camera_send);

    if (open_daemon_link_logged(options, yi_control_link_init) != 0)
        return 1;
    if (options.verbose)
        fprintf(stderr, "Init connection to camera %s:%d via iface %s\n", options.host, options.port, options.iface);
    connect_yi_camera(options.host, options.port, options.iface, options.verbose);
    if (options.verbose)
        fprintf(stderr, "Done\n");
    // The session, DaemonLink and gimbal threads run by now.
    if (yi_video_init() != 0)
        end_process(1);
    for (;;)
        sleep(1);
}
