// tsforward: the live video from the ring as an MPEG transport stream on
// standard output, in blocks of 1316 bytes, for an outside SRT sender.
//
// Only the transport stream reaches standard output: the pipeline child
// writes it there, every other child's output goes to standard error.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "child_pipes.h"
#include "file_util.h"
#include "frame_buffer.h"
#include "mono_clock.h"
#include "ring_feed.h"

namespace {

constexpr const char *kInfoFile = "/run/orvanta/srt.info";
constexpr const char *kClientFile = "/tmp/srt-client-connected";
constexpr int kReaderId = 7;

// Raw H.264 goes in on standard input and is muxed into MPEG-TS. rndbuffersize with equal min and
// max cuts the output into fixed 1316-byte buffers, seven 188-byte TS packets each.
const char *const kPipeline[] = {
    "./gst-srt", "-q", "fdsrc", "!", "h264parse", "!", "mpegtsmux", "!",
    "rndbuffersize", "max=1316", "min=1316", "!", "fdsink", nullptr,
};

// Kept as sig_atomic_t so stop_routine, which may run in a signal handler, can read and clear it;
// -1 means there is no pipe to close.
volatile sig_atomic_t g_pipe_fd = -1;
PipeFeed g_feed;  // the ring's video into the pipeline
bool g_transcoded;
std::atomic<bool> g_streaming{false};

const char *app_type_name(long type)
{
    static const char *const names[] = {
        "osmo", "osmowired", "zenmuse", "osmopocket", "osmopocket", "osmoaction", "gopro",
        "xiaomi", "phantom4", "dyplex", "insta360evo", "oculus", "obsbot tail",
    };
    // Any type outside the table, negative ones included, gives "unknown" instead of indexing past
    // the array; for example, -t 99 logs "Application type unknown".
    if (type < 0 || type >= static_cast<long>(sizeof names / sizeof names[0]))
        return "unknown";
    return names[type];
}

// Runs from signal handlers too: async-signal-safe calls only.
[[noreturn]] void stop_routine()
{
    static const char msg[] = "Stop SIGNAL received\n";
    (void)!write(2, msg, sizeof msg - 1);
    int fd = g_pipe_fd;
    if (fd >= 0) {
        // Set to -1 before the close, so a later stop_routine call finds nothing left to close.
        g_pipe_fd = -1;
        close(fd);
    }
    _exit(1);
}

void on_stop_signal(int)
{
    stop_routine();
}

void consume_slot(const FrameSlot &slot)
{
    // A failed feed ends the process through stop_routine, which closes the pipeline's input.
    if (!feed_pipe(&g_feed, slot.payload, slot.length)) {
        fprintf(stderr, "wrote failed, quit\n");
        stop_routine();
    }
    // Set once a feed has gone through; main writes the seconds count only from then on.
    g_streaming = true;
}

void ring_reader()
{
    run_ring_feed(kReaderId, g_transcoded, consume_slot);
}

// True when the outside SRT side has left a "1" in the client file.
bool new_client_signalled()
{
    int fd = open(kClientFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char first = 0;
    ssize_t n = read(fd, &first, 1);
    close(fd);
    // An empty file, a read error or any first byte other than '1' counts as no new client.
    return n == 1 && first == '1';
}

}  // namespace

int main(int argc, char **argv)
{
    // Ignoring SIGPIPE means a pipeline that has exited makes writes fail with an error, which
    // consume_slot handles by stopping, instead of the signal ending the process.
    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "SRT restreamer for Orvanta VX\n");
    // Removed at start so no count from an earlier run is left while this run has not streamed
    // yet.
    unlink(kInfoFile);

    static const option long_options[] = {
        {"type", required_argument, nullptr, 't'},
        {"transcoded", no_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    long app_type = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "t:rh", long_options, nullptr)) != -1) {
        switch (c) {
        // Base 10 with no end check: a value that is not a number gives 0.
        case 't': app_type = strtol(optarg, nullptr, 10); break;
        case 'r': g_transcoded = true; break;
        case 'h':
            // Standard output carries only the transport stream.
            fprintf(stderr, "Usage:\n-t | --type\t- app type\n-r | --transcoded\t- use transcoded video stream\n"
                            "-h | --help\t- show this help\n");
            return 1;
        default: break;
        }
    }

    kill_by_name("gst-srt");
    fprintf(stderr, "Application type %s\n", app_type_name(app_type));

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTERM})
        sigaction(sig, &sa, nullptr);

    ChildPipes pipeline;
    if (spawn_child(kPipeline, &pipeline, false) < 0) {
        fprintf(stderr, "Failed\n");
        stop_routine();
    }
    g_pipe_fd = pipeline.in_fd;
    g_feed.fd = pipeline.in_fd;

    sleep_ms(100);
    if (attach_frame_buffers() != 0)
        stop_routine();
    std::thread(ring_reader).detach();
    // Whole seconds of the monotonic clock. For example, starting at 12.9 s, a report at 13.9 s
    // gives 13 − 12 = 1.
    const int64_t start_s = monotonic_ms() / 1000;

    for (;;) {
        sleep_ms(1000);
        if (g_streaming) {
            int seconds = static_cast<int>(monotonic_ms() / 1000 - start_s);
            fprintf(stderr, "time %d seconds\n", seconds);
            write_text_file(kInfoFile, std::to_string(seconds).c_str());
        }
        if (new_client_signalled()) {
            fprintf(stderr, "New SRT client connected\n");
            if (!g_transcoded) {
                const char *const reap[] = {"../cams/reapclients", nullptr};
                run_program(reap);
            }
            // Removing the file stops the same "1" from being taken as another new client on the
            // next pass, a second later.
            unlink(kClientFile);
        }
    }
}
