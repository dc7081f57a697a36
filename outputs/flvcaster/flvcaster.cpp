// flvcaster: pushes the live video from the ring to one or two RTMP servers.
//
// Each stream is a gst-rtmp child fed on its standard input: first with the
// stub file, then with the ring's video. One writer at a time per stream;
// the hand-over from stub to video happens between two writes.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_pipes.h"
#include "file_util.h"
#include "frame_buffer.h"
#include "line_watch.h"
#include "mono_clock.h"
#include "ring_feed.h"
#include "secret_mask.h"
#include "stub_file.h"

namespace {

constexpr const char *kInfoFile = "/run/orvanta/rtmp-streamer.info";
constexpr const char *kLauncher = "./gst-rtmp";
constexpr int kReaderId = 3;
constexpr size_t kLocationMax = 1999;
constexpr int kStubBlocksBeforeVideo = 10;
constexpr int64_t kVideoTimeoutMs = 5000;

// The launch lines, without the RTMP location: the launcher sets that on
// the RTMP sink itself, so no character of a URL or key is read as syntax.
constexpr const char *kPipelineFakeAudio =
    "fdsrc blocksize=10000000 ! h264parse config-interval=1 ! flvmux name=muxer1 streamable=true "
    "audiotestsrc volume=0 ! audio/x-raw,channels=1,depth=8,width=8,rate=8000 ! voaacenc bitrate=8000 ! "
    "aacparse ! queue ! muxer1. muxer1. ! queue ! rtmpsink sync=true";
constexpr const char *kPipelineAudio =
    "fdsrc blocksize=10000000 ! h264parse config-interval=1 ! flvmux name=muxer1 streamable=true "
    "shmsrc socket-path=/tmp/gst-audio do-timestamp=true is-live=true ! "
    "audio/mpeg,mpegversion=(int)4,channels=(int)1,rate=(int)44100,stream-format=(string)raw,"
    "codec_data=(buffer)1208 ! aacparse ! queue ! muxer1. muxer1. ! queue ! rtmpsink sync=true";

struct Stream {
    int number = 0;
    long enabled = 0;
    std::string url;
    std::string key;
    ChildPipes pipes;
    PipeFeed feed;  // the ring's video into pipes.in_fd
    std::atomic<bool> running{false};
    std::atomic<bool> publishing{false};
    std::mutex write_lock;
};

Stream g_streams[2];
bool g_fake_audio;
bool g_trans;
std::atomic<int64_t> g_publish_start_s{0};
std::atomic<int> g_stub_blocks{0};
std::atomic<bool> g_stub_missing{false};
std::atomic<bool> g_video_started{false};  // set before the first video write: the stub stops
std::atomic<bool> g_real_video{false};     // set after the first video write
std::atomic<int64_t> g_last_real_ms{0};

[[noreturn]] void die(int code)
{
    fflush(stdout);
    _exit(code);
}

void usage()
{
    puts("RTMP streamer for Orvanta VX");
    puts("Usage:");
    puts("--stream1=   - 1 - enable stream 1, 0 - disable stream 1");
    puts("--url        - Stream URL");
    puts("--key        - Stream key");
    puts("--stream2=   - 1 - enable stream 2, 0 - disable stream 2");
    puts("--url2        - Second stream URL");
    puts("--key2        - Second stream key");
    puts("-f | --fakeaudio  - Use fake audio");
    puts("-h | --help       - Show this help");
}

std::string location_of(const Stream &s)
{
    return s.key.empty() ? s.url : s.url + "/" + s.key;
}

void split_words(const char *text, std::vector<std::string> *out)
{
    std::string word;
    for (const char *p = text;; p++) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty())
                out->push_back(word);
            word.clear();
            if (*p == '\0')
                return;
        } else {
            word += *p;
        }
    }
}

// Writes one block to every running stream; the stub writes only until the
// video has taken over (checked under each stream's write lock).
bool write_streams(const unsigned char *data, size_t len, bool from_stub)
{
    for (Stream &s : g_streams) {
        if (!s.running)
            continue;
        std::lock_guard<std::mutex> lock(s.write_lock);
        if (from_stub && g_video_started)
            return true;
        if (!(from_stub ? write_all(s.pipes.in_fd, data, len) : feed_pipe(&s.feed, data, len))) {
            fprintf(stderr, "write failed\n");
            die(1);
        }
    }
    return true;
}

void start_stream(Stream &s, const char *banner)
{
    std::string location = location_of(s);
    std::string location_arg = "--location=" + location;
    std::vector<std::string> words = {kLauncher, "-q", location_arg};
    split_words(g_fake_audio ? kPipelineFakeAudio : kPipelineAudio, &words);

    std::string shown;
    for (const std::string &w : words) {
        if (!shown.empty())
            shown += ' ';
        shown += &w == &words[2] ? "--location=" + mask_location(location, s.key) : w;
    }
    fprintf(stderr, banner, shown.c_str());

    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    s.running = true;
    // Without pipes the stream simply gets no data.
    if (spawn_child(argv.data(), &s.pipes) < 0)
        s.running = false;
    s.feed.fd = s.pipes.in_fd;
}

void on_publish(void *ctx)
{
    Stream *s = static_cast<Stream *>(ctx);
    fprintf(stderr, "STREAM %d PUBLISH STARTED\n", s->number);
    s->publishing = true;
    g_publish_start_s = monotonic_ms() / 1000;
}

// The streams are started before the watchers, and never later: a stream
// that does not run now has nothing to watch (waiting for it would only
// wake this thread ten times a second for good).
void publish_watcher(Stream *s)
{
    if (s->running)
        watch_lines(s->pipes.out_fd, "[PUBLISH_START]", on_publish, s);
}

void stub_feeder()
{
    int fd = stub_open();
    if (fd < 0) {
        // Nothing to bridge the start with: the video goes through at once.
        g_stub_missing = true;
        return;
    }
    unsigned char block[STUB_BLOCK_SIZE];
    while (!g_video_started) {
        size_t n = stub_read_block(fd, block);
        if (n == 0) {
            g_stub_missing = true;
            break;
        }
        write_streams(block, n, true);
        g_stub_blocks++;
        sleep_ms(10);
    }
    fprintf(stderr, "Video stub reading stopped\n");
    close(fd);
}

void consume_slot(const FrameSlot &slot)
{
    if (!g_stub_missing && g_stub_blocks <= kStubBlocksBeforeVideo)
        return;
    g_video_started = true;
    write_streams(slot.payload, slot.length, false);
    g_last_real_ms = monotonic_ms();
    g_real_video = true;
}

void ring_reader()
{
    run_ring_feed(kReaderId, g_trans, consume_slot);
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    unlink(kInfoFile);
    kill_by_name("gst-rtmp");

    static const option long_options[] = {
        {"stream1", required_argument, nullptr, 'o'},
        {"url", required_argument, nullptr, 'u'},
        {"key", required_argument, nullptr, 'k'},
        {"stream2", required_argument, nullptr, 'p'},
        {"url2", required_argument, nullptr, 'x'},
        {"key2", required_argument, nullptr, 'y'},
        {"fakeaudio", no_argument, nullptr, 'f'},
        {"trans", no_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    g_streams[0].number = 1;
    g_streams[1].number = 2;
    bool have_url = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "o:u:k:p:x:y:frh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'o': g_streams[0].enabled = strtol(optarg, nullptr, 10); break;
        case 'u': g_streams[0].url = optarg; have_url = true; break;
        case 'k': g_streams[0].key = optarg; break;
        case 'p': g_streams[1].enabled = strtol(optarg, nullptr, 10); break;
        case 'x': g_streams[1].url = optarg; break;
        case 'y': g_streams[1].key = optarg; break;
        case 'f': g_fake_audio = true; break;
        case 'r': g_trans = true; break;
        case 'h': usage(); return 1;
        default: break;
        }
    }
    if (!have_url) {
        fprintf(stderr, "Stream URL not set\n");
        return 1;
    }
    fprintf(stderr, "RTMP streamer for Orvanta VX\n");
    if (g_trans)
        fprintf(stderr, "Using transcoded stream\n");
    for (Stream &s : g_streams) {
        if (location_of(s).size() > kLocationMax) {
            fprintf(stderr, "Stream %d URL too long\n", s.number);
            return 1;
        }
    }
    if (attach_frame_buffers() != 0)
        return 1;

    if (!g_streams[0].url.empty() && g_streams[0].enabled != 0)
        start_stream(g_streams[0], "\nRunning stream: %s\n\n");
    if (!g_streams[1].url.empty() && g_streams[1].enabled != 0)
        start_stream(g_streams[1], "\nRunning second stream: %s\n\n");

    std::thread(ring_reader).detach();
    std::thread(publish_watcher, &g_streams[0]).detach();
    std::thread(publish_watcher, &g_streams[1]).detach();
    std::thread(stub_feeder).detach();

    for (;;) {
        sleep_ms(1000);
        if (g_real_video && monotonic_ms() - g_last_real_ms > kVideoTimeoutMs) {
            fprintf(stderr, "Video frame capture timeout\n");
            die(1);
        }
        if (g_streams[0].publishing || g_streams[1].publishing) {
            int seconds = static_cast<int>(monotonic_ms() / 1000 - g_publish_start_s);
            fprintf(stderr, "RTMP streams duration %d seconds\n", seconds);
            write_text_file(kInfoFile, std::to_string(seconds).c_str());
        }
    }
}
