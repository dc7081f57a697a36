// osmo-wifi-video: the live video of a DJI Osmo, Osmo+, Osmo Pro or Osmo RAW
// on Wi-Fi, received over UDT from the camera's port 9000, stored piece by
// piece into the FrameBuffer and passed on to the maker's phone app.
#include "file_util.h"
#include "frame_buffer.h"
#include "h264_preamble.h"
#include "mono_clock.h"
#include "run_argv.h"
#include "video_bridge.h"

#include <getopt.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <udt/udt.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

constexpr int PIECE_SIZE = 1300;
constexpr int64_t LONG_GAP_MS = 200;

struct VideoOptions {
    char iface[10];
    char host[22];
    int port;
    char dst_host[20];
    int dst_port;
    uint8_t to_stdout;  // accepted, no effect
    uint8_t verbose;
};

VideoOptions opts;
UDTSOCKET camera = UDT::INVALID_SOCK;
// monotonic_ms() of the last piece; 0 until the first one.
std::atomic<int64_t> last_piece_ms{0};

void usage()
{
    fprintf(stderr, "DJI Osmo video receiver\n"
                    "Usage:\n"
                    "-i | --iface=<interface> default wifi0\n"
                    "-h | --host=<osmo_host> default 192.168.1.3\n"
                    "-p | --port=<osmo_port> default 9000\n"
                    "-d | --dst-host=<destination_host>\n"
                    "-s | --dst-port=<destination_port>\n"
                    "-o | --stdout send to stdout\n"
                    "-v | --verbose\n"
                    "-? | --help - show this help\n");
}

// 1 after the usage, else 0; options it does not know are skipped.
int parse_options(int argc, char **argv)
{
    constexpr int HELP = 1000;
    static const option longs[] = {
        {"iface", required_argument, nullptr, 'i'}, {"host", required_argument, nullptr, 'h'},
        {"port", required_argument, nullptr, 'p'},  {"dst-host", required_argument, nullptr, 'd'},
        {"dst-port", required_argument, nullptr, 's'}, {"stdout", no_argument, nullptr, 'o'},
        {"verbose", no_argument, nullptr, 'v'},     {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    // '?' stays out of the option letters: getopt reports "-?" as an unknown
    // option with optopt '?', which tells it apart from any other unknown
    // option (a listed '?' leaves optopt unset or stale).
    while ((c = getopt_long(argc, argv, "i:h:p:d:s:ov", longs, nullptr)) != -1) {
        switch (c) {
        case 'i':
            snprintf(opts.iface, sizeof opts.iface, "%s", optarg);
            break;
        case 'h':
            snprintf(opts.host, sizeof opts.host, "%s", optarg);
            break;
        case 'p':
            opts.port = (int)strtol(optarg, nullptr, 10);
            break;
        case 'd':
            snprintf(opts.dst_host, sizeof opts.dst_host, "%s", optarg);
            break;
        case 's':
            opts.dst_port = (int)strtol(optarg, nullptr, 10);
            break;
        case 'o':
            opts.to_stdout = 1;
            break;
        case 'v':
            opts.verbose = 1;
            break;
        case HELP:
            usage();
            return 1;
        case '?':
            if (optopt == '?') {
                usage();
                return 1;
            }
            break;  // an unknown option or a missing argument: skipped
        }
    }
    return 0;
}

// The first caller ends the process; the close makes the receive thread's
// recv fail, and that thread must not overtake the exit code.
[[noreturn]] void close_and_exit(int code)
{
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;)
            pause();
    if (camera != UDT::INVALID_SOCK)
        UDT::close(camera);
    fflush(stderr);
    _exit(code);
}

void connect_camera()
{
    UDT::startup();
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char port[12];
    snprintf(port, sizeof port, "%d", opts.port);
    addrinfo *peer = nullptr;
    if (getaddrinfo(opts.host, port, &hints, &peer) != 0) {
        fprintf(stderr, "error: %s\n", "host not found");
        close_and_exit(1);
    }
    camera = UDT::socket(peer->ai_family, peer->ai_socktype, peer->ai_protocol);
    // On the bridge's port, the phone's server later shares this socket's
    // UDP port and UDT threads: a second set of them, idle, costs about a
    // third of the receiver's CPU. A busy port leaves it to UDT's choice.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons((uint16_t)VIDEO_BRIDGE_PORT);
    UDT::bind(camera, (sockaddr *)&local, sizeof local);
    if (UDT::connect(camera, peer->ai_addr, peer->ai_addrlen) == UDT::ERROR) {
        fprintf(stderr, "error: %s\n", UDT::getlasterror().getErrorMessage());
        freeaddrinfo(peer);
        close_and_exit(1);
    }
    freeaddrinfo(peer);
}

int64_t now_stamp()
{
    int64_t t = monotonic_ms();
    return t ? t : 1;
}

void camera_receive_thread()
{
    static char buffer[PIECE_SIZE];
    int long_deltas = 0;
    for (;;) {
        int count = UDT::recv(camera, buffer, sizeof buffer, 0);
        if (count < 1) {
            fprintf(stderr, "error reading stream (recv_len = %d)\n", count);
            close_and_exit(1);
        }
        int64_t now = now_stamp();
        int64_t last = last_piece_ms.load();
        if (last) {
            last_piece_ms.store(now);
            if (now - last > LONG_GAP_MS) {
                long_deltas++;
                if (opts.verbose)
                    fprintf(stderr, "long delta counter %d\n", long_deltas);
                if (long_deltas > 10)
                    break;
            } else {
                long_deltas = 0;
            }
        } else {
            if (opts.verbose)
                fprintf(stderr, "received %d bytes\n", count);
            last_piece_ms.store(now);
        }
        osmo::store_video_piece(buffer, (uint32_t)count);
        forward_to_bridge_client((const uint8_t *)buffer, (size_t)count);
    }
    fprintf(stderr, "long delta, exiting\n");
    close_and_exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "DJI Osmo Wi-Fi video receiver\n");
    snprintf(opts.iface, sizeof opts.iface, "wifi0");
    snprintf(opts.host, sizeof opts.host, "192.168.1.3");
    opts.port = 9000;
    snprintf(opts.dst_host, sizeof opts.dst_host, "127.0.0.1");
    opts.dst_port = 5001;
    if (parse_options(argc, argv) != 0)
        return 1;
    sleep(1);
    if (init_frame_buffers() != 0) {
        fprintf(stderr, "Failed to init frame buffer\n");
        return 2;
    }
    if (opts.verbose) {
        fprintf(stderr, "Using interface %s\n", opts.iface);
        fprintf(stderr, "Camera address %s:%d\n", opts.host, opts.port);
        if (opts.dst_port != 0)
            fprintf(stderr, "Destination address %s:%d\n", opts.dst_host, opts.dst_port);
    }
    route_pin_host("192.168.1.3", opts.host, opts.iface);
    connect_camera();

    char ap_iface[11];
    read_ap_iface("/run/orvanta/ap.iface", ap_iface);
    if (opts.verbose)
        fprintf(stderr, "Init video bridge server for DJI Go via iface %s\n", ap_iface);
    start_video_bridge(opts.host, opts.port, ap_iface, opts.verbose);
    std::thread(camera_receive_thread).detach();

    int long_timeouts = 0;
    for (;;) {
        sleep(1);
        int64_t last = last_piece_ms.load();
        if (!last)
            continue;
        if (monotonic_ms() - last > LONG_GAP_MS) {
            long_timeouts++;
            if (opts.verbose)
                fprintf(stderr, "Long timeout %d\n", long_timeouts);
            if (long_timeouts > 5)
                break;
        } else {
            long_timeouts = 0;
        }
    }
    fprintf(stderr, "Too much long timeouts, exiting\n");
    close_and_exit(10);
}
