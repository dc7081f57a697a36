// picam-client: the Raspberry Pi camera (or a Dyplex stereo board) as the
// box's source, through raspivid into the ring or as MJPEG to a receiver.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "daemon_link.h"
#include "file_util.h"
#include "picam_capture.h"
#include "picam_commands.h"
#include "picam_config.h"
#include "start_step.h"

namespace {

// Command-line settings with their defaults. snprintf in parse_options cuts host names to 19
// characters.
struct Options {
    char dst_host[20] = "127.0.0.1";
    int32_t dst_port = 5000;
    char vdst_host[20] = "127.0.0.1"; // read and not used
    int32_t vdst_port = 5000;
    uint8_t verbose = 0;
};

void usage()
{
    fputs("Dyplex receiver\n", stderr);
    fputs("Usage:\n", stderr);
    fputs("--dst-host=<destination_host>\n", stderr);
    fputs("--dst-port=<destination_port>\n", stderr);
    fputs("--vdst-host=<destination_host>\n", stderr);
    fputs("--vdst-port=<destination_port>\n", stderr);
    fputs("-v | --verbose\n", stderr);
    fputs("-? | --help - show this help\n", stderr);
}

// 0, or 1 after the usage text.
int parse_options(Options *o, int argc, char **argv)
{
    static const option long_options[] = {
        {"dst-host", required_argument, nullptr, 'd'},  {"dst-port", required_argument, nullptr, 's'},
        {"vdst-host", required_argument, nullptr, 'a'}, {"vdst-port", required_argument, nullptr, 'b'},
        {"verbose", no_argument, nullptr, 'v'},         {"help", no_argument, nullptr, '?'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // Any option not in the table falls to the default branch, and so does -?. A missing argument
    // for d, s, a or b does too, because getopt_long then returns '?'.
    while ((c = getopt_long(argc, argv, "d:s:a:b:v?", long_options, nullptr)) != -1) {
        switch (c) {
        case 'd':
            snprintf(o->dst_host, sizeof o->dst_host, "%s", optarg);
            break;
        case 's':
            // Text with no digits parses as 0, which main rejects as an unset port.
            o->dst_port = (int32_t)strtol(optarg, nullptr, 10);
            break;
        case 'a':
            snprintf(o->vdst_host, sizeof o->vdst_host, "%s", optarg);
            break;
        case 'b':
            o->vdst_port = (int32_t)strtol(optarg, nullptr, 10);
            break;
        case 'v':
            o->verbose = 1;
            break;
        default:
            usage();
            return 1;
        }
    }
    return 0;
}

// Fills the shared counts from the first output line of vcgencmd get_camera. If the command cannot
// be run or prints nothing, the line stays empty and both counts become 0.
void read_camera_counts()
{
    char line[100] = "";
    FILE *p = popen("vcgencmd get_camera", "r");
    if (p) {
        if (!fgets(line, sizeof line, p))
            line[0] = '\0';
        pclose(p);
    }
    parse_camera_counts(line, &camera_state.cameras_supported, &camera_state.cameras_detected);
}

} // namespace

int main(int argc, char **argv)
{
    // With SIGPIPE ignored, a write to a closed socket or pipe returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    char model[101];
    fprintf(stderr, "\nRaspberri Pi / Dyplex camera client\n");
    report_board(model, sizeof model);

    fprintf(stderr, "Loading camera config file... ");
    // The config is loaded before the options are parsed. A failed load still leaves the zeroed
    // settings, with 1280x720 filled in.
    fprintf(stderr, picam_config_load(&camera_config, PICAM_CONFIG_FILE) == 0 ? "done\n" : "failed\n");

    Options options;
    if (parse_options(&options, argc, argv) != 0)
        return 1;
    if (options.dst_port == 0) {
        fprintf(stderr, "Destination host or port not set\n");
        return 1;
    }

    // The camera counts and the board model are stored in camera_state before the daemon link
    // starts, because its command callback reports them.
    read_camera_counts();
    snprintf(camera_state.board_model, sizeof camera_state.board_model, "%s", model);

    StartStep step =
        start_step(options.verbose, "Init connection to main application %s:%d", options.dst_host, options.dst_port);
    if (daemon_link_init(options.dst_host, options.dst_port, picam_command, picam_tick) != 0) {
        start_step_failed(step);
        return 1;
    }
    if (options.verbose)
        fprintf(stderr, "Done\n");
    // camera_init starts the detached launcher thread and returns. The main thread then only waits
    // in pause while the other threads do the work.
    if (camera_init(start_step(options.verbose, "Init connection to camera")) != 0)
        return 1;
    for (;;)
        pause();
}
