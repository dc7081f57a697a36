// portwarden: runs liveserve (the RTSP server) as its child and feeds it
// while an RTSP client is there: the stub file first, then the ring's video.
//
// One writer at a time on liveserve's standard input: the stub feeder and
// the ring reader each write only in their own mode, checked under the
// write lock, so a mode change takes effect between two writes. Both go in
// whole access units, one per write: the stub from its first picture on, the
// ring's video from a key frame on (the access-unit framer cuts the slots,
// whatever their shape), so the client's decoder never gets a picture whose
// slices or references it lacks.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "au_framer.h"
#include "child_pipes.h"
#include "file_util.h"
#include "frame_buffer.h"
#include "line_watch.h"
#include "mono_clock.h"
#include "ring_feed.h"
#include "stub_file.h"

namespace {

constexpr const char *kInfoFile = "/run/orvanta/liveserve.info";
constexpr const char *kLiveserveCommand =
    "./liveserve -p 554 \"( fdsrc do-timestamp=1 typefind=1 ! h264parse config-interval=1 ! "
    "rtph264pay config-interval=1 name=pay0 pt=96 )\" ";
constexpr int kReaderId = 8;
constexpr int64_t kRealVideoLostMs = 1000;
constexpr int64_t kStubBeforeVideoMs = 1000;
constexpr int64_t kWriteStallMs = 3000;
constexpr int64_t kReportMs = 1000;

enum Feed { kFeedNone, kFeedStub, kFeedReal };

ChildPipes g_liveserve;
PipeFeed g_video_feed;  // the ring's video into liveserve's standard input
std::atomic<bool> g_liveserve_up{false};
std::mutex g_write_lock;
// Changed under g_feed_change_lock only.
std::atomic<int> g_feed{kFeedNone};
// Counts the changes to the stub: each one starts it from its first picture.
std::atomic<uint64_t> g_stub_starts{0};
// The stub feeder sleeps on this while the stub is not wanted, instead of
// looking every 100 ms for as long as the live stream or no client lasts.
std::mutex g_feed_change_lock;
std::condition_variable g_feed_changed;
// Ends the main loop's wait when the mode may have to change before its next
// report: a client connected, or real video came back.
Wakeup *const g_mode_event = new Wakeup;
std::atomic<int64_t> g_client_connected_ms{0};
std::atomic<int64_t> g_last_real_ms{0};
std::atomic<int64_t> g_last_write_ms{0};
// When the write under way to liveserve began (0: none under way). Only a
// write that does not complete means liveserve takes no data; nothing to
// write (a key-frame wait without a stub file) does not.
std::atomic<int64_t> g_write_since_ms{0};
bool g_transcode;

[[noreturn]] void die(int code)
{
    fflush(stdout);
    _exit(code);
}

void usage()
{
    puts("RTSP server for Orvanta VX");
    puts("Usage:");
    puts("-a | --audio     - Use audio");
    puts("-r | --transcode - Use transcoded video stream");
    puts("-h | --help      - Show this help");
}

bool holds_sps(const void *data, size_t len)
{
    return au_find_sps(static_cast<const uint8_t *>(data), uint32_t(len)) >= 0;
}

// Writes when `feed` is the current mode (for the stub: still the stub
// started as `stub_start`); returns false when it is not.
//
// A key frame is written only once liveserve has read everything written
// before it, so that it begins a read of its own: a picture that begins in a
// read in which another one began leaves liveserve's parser without a time
// stamp, and the payloader sends each slice of such a key frame behind the
// SPS and PPS, which a client takes as so many broken pictures. liveserve
// held up at a switch (a loaded machine, a slow client) would otherwise read
// the camera's first key frame behind the stub's last pictures.
bool feed_liveserve(int feed, const void *data, size_t len, bool key_frame, uint64_t stub_start = 0)
{
    std::lock_guard<std::mutex> lock(g_write_lock);
    if (g_feed != feed || (feed == kFeedStub && g_stub_starts != stub_start))
        return false;
    // The wait for the drain counts: it too lasts while liveserve does not read.
    g_write_since_ms = monotonic_ms();
    if (key_frame) {
        wait_pipe_drained(g_liveserve.in_fd);
        if (g_feed != feed || (feed == kFeedStub && g_stub_starts != stub_start)) {
            g_write_since_ms = 0;
            return false;
        }
    }
    if (!(feed == kFeedReal ? feed_pipe(&g_video_feed, data, len) : write_all(g_liveserve.in_fd, data, len))) {
        fprintf(stderr, "write failed\n");
        die(1);
    }
    g_last_write_ms = monotonic_ms();
    g_write_since_ms = 0;
    return true;
}

void set_feed(int feed);

// The stub at once, before the next live write: what liveserve reads from
// now on reaches the new client too, and it begins with a key frame.
void on_new_client(void *)
{
    fprintf(stderr, "Client connected\n");
    write_text_file(kInfoFile, "0");
    g_client_connected_ms = monotonic_ms();
    set_feed(kFeedStub);
    wakeup_signal(*g_mode_event);
}

void output_watcher()
{
    while (!g_liveserve_up)
        sleep_ms(100);
    watch_lines(g_liveserve.out_fd, "New client", on_new_client, nullptr);
}

// One access unit per write at the clip's frame rate: liveserve's pipeline
// stamps what it reads on arrival, so the slices of a picture must arrive
// together.
void stub_feeder()
{
    StubClip clip;
    if (!stub_load(&clip))
        return;
    using Clock = std::chrono::steady_clock;
    const auto frame = std::chrono::microseconds(clip.frame_us);
    uint64_t start = 0;
    size_t unit = 0;
    Clock::time_point due;
    for (;;) {
        if (g_feed != kFeedStub || g_stub_starts != start) {
            std::unique_lock<std::mutex> lock(g_feed_change_lock);
            g_feed_changed.wait(lock, [] { return g_feed == kFeedStub; });
            start = g_stub_starts;
            unit = 0;
            due = Clock::now();
        }
        const size_t begin = unit == 0 ? 0 : clip.unit_ends[unit - 1];
        const uint8_t *data = clip.bytes.data() + begin;
        const size_t len = clip.unit_ends[unit] - begin;
        if (!feed_liveserve(kFeedStub, data, len, holds_sps(data, len), start))
            continue;
        unit = (unit + 1) % clip.unit_ends.size();
        due += frame;
        const auto now = Clock::now();
        if (due > now)
            std::this_thread::sleep_until(due);
        else
            due = now;  // a write that blocked: no burst to catch up
    }
}

// Called under g_feed_change_lock.
void change_feed(int feed)
{
    if (g_feed == feed)
        return;
    if (feed == kFeedStub)
        g_stub_starts++;
    g_feed = feed;
}

void set_feed(int feed)
{
    if (g_feed == feed)
        return;
    {
        std::lock_guard<std::mutex> lock(g_feed_change_lock);
        change_feed(feed);
    }
    g_feed_changed.notify_all();
}

// The stub instead of the live stream, unless no client is there.
void fall_back_to_stub()
{
    {
        std::lock_guard<std::mutex> lock(g_feed_change_lock);
        if (g_feed != kFeedReal)
            return;
        change_feed(kFeedStub);
    }
    g_feed_changed.notify_all();
}

// The client has had its second of stub since it connected.
bool stub_second_over(int64_t now)
{
    const int64_t client = g_client_connected_ms;
    return client != 0 && now - client > kStubBeforeVideoMs;
}

// The ring reader's own state: the framer cuts the slots into whole access
// units, and the live stream goes to liveserve one of them per write, since
// liveserve's pipeline stamps what it reads on arrival.
AuFramer g_framer;
bool g_framing = false;  // g_framer follows the stream (not while no client is there)
bool g_live = false;  // liveserve gets the live stream, from a key frame on, with nothing lost since

// Waiting for a key frame (lost slots, or a client's connect): the stub
// keeps liveserve fed, so its viewers are not dropped while the camera is fine.
void leave_live(const char *why)
{
    if (!g_live)
        return;
    g_live = false;
    fprintf(stderr, "%s\n", why);
    fall_back_to_stub();
}

// The live stream takes over from the stub at a key frame after the
// client's first second; after lost video at the next key frame.
void feed_access_unit(const AccessUnit &au)
{
    if (!g_live) {
        if (au.sps < 0)
            return;
        const int feed = g_feed;
        if (feed == kFeedNone)
            return;
        if (feed == kFeedStub) {
            const int64_t now = monotonic_ms();
            if (!stub_second_over(now))
                return;
            std::lock_guard<std::mutex> lock(g_feed_change_lock);
            if (g_feed != kFeedStub || !stub_second_over(now))
                return;
            change_feed(kFeedReal);
        }
        g_live = true;
    }
    // A refused write: the mode changed (a new client, lost video) and the
    // live stream waits for a key frame again.
    if (!feed_liveserve(kFeedReal, au.data, au.length, au.sps >= 0))
        g_live = false;
}

void consume_slot(const FrameSlot &slot)
{
    if (g_last_real_ms.exchange(monotonic_ms()) == 0) {
        wakeup_signal(*g_mode_event);
        g_live = false;  // "Real video lost" went back to the stub
    }
    if (g_feed == kFeedNone) {
        g_framing = false;
        g_live = false;
        return;
    }
    // What the ring's writer stores, looked up for each new stream: a new
    // application type brings a new camera client (a new writer, so a gap)
    // but not a new portwarden.
    if (!g_framing || slot.after_gap)
        g_framer.whole_units = !g_transcode && main_ring_stores_access_units();
    if (!g_framing) {
        au_framer_reset(g_framer);
        g_framing = true;
    }
    if (slot.after_gap)
        leave_live("Real video lost slots, waiting for a key frame");
    au_framer_push(g_framer, slot, feed_access_unit);
    // The framer found the stream cut where it had handed on a unit whole.
    if (g_framer.need_key)
        leave_live("Real video cut, waiting for a key frame");
}

// A whole-unit writer's last unit, full to the ring's payload limit, ended
// after it was read.
void unit_ended(FrameRing)
{
    if (g_framing && g_feed != kFeedNone)
        au_framer_unit_end(g_framer, feed_access_unit);
}

void ring_reader()
{
    run_ring_feed(kReaderId, g_transcode, consume_slot, unit_ended);
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    unlink(kInfoFile);
    kill_by_name("liveserve");

    static const option long_options[] = {
        {"audio", no_argument, nullptr, 'a'},
        {"transcode", no_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "arh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'r': g_transcode = true; break;
        case 'h': usage(); return 1;
        default: break;  // -a is accepted; the stream carries no audio
        }
    }
    fprintf(stderr, "RTSP server for Orvanta VX\n");
    if (g_transcode)
        fprintf(stderr, "Using transcoded stream\n");
    if (attach_frame_buffers() != 0)
        return 1;

    if (spawn_shell_child(kLiveserveCommand, &g_liveserve) == 0) {
        g_video_feed.fd = g_liveserve.in_fd;
        g_liveserve_up = true;
    }
    std::thread(ring_reader).detach();
    std::thread(output_watcher).detach();
    std::thread(stub_feeder).detach();
    fprintf(stderr, "Waiting client connection...\n");

    // The mode follows a client's connect, its first second and the return
    // of real video when they happen, so the live picture comes one second
    // after the connect; the log lines, the info file and the stall test
    // keep their once-a-second cadence. Between those the loop sleeps.
    int64_t next_report_ms = monotonic_ms() + kReportMs;
    for (;;) {
        uint64_t seen = wakeup_count(*g_mode_event);
        int64_t now = monotonic_ms();
        int64_t wake_ms = next_report_ms;
        const int64_t connected = g_client_connected_ms;
        // The end of the client's first second of stub.
        if (connected != 0 && now - connected <= kStubBeforeVideoMs)
            wake_ms = std::min(wake_ms, connected + kStubBeforeVideoMs + 1);
        if (wake_ms > now)
            wakeup_wait(*g_mode_event, seen, wake_ms - now);
        now = monotonic_ms();
        if (now >= next_report_ms) {
            next_report_ms += kReportMs;
            if (next_report_ms <= now)
                next_report_ms = now + kReportMs;  // the loop fell behind; no burst of reports
            const int64_t last_real = g_last_real_ms;
            if (last_real != 0) {
                int64_t delta = now - last_real;
                fprintf(stderr, "Real video delta %d\n", static_cast<int>(delta));
                if (delta > kRealVideoLostMs) {
                    g_last_real_ms = 0;
                    fprintf(stderr, "Real video lost\n");
                }
            }
            const int64_t client = g_client_connected_ms;
            if (client != 0) {
                int64_t duration = now - client;
                fprintf(stderr, "Client connection duration %d\n", static_cast<int>(duration));
                write_text_file(kInfoFile, std::to_string(duration / 1000).c_str());
            }
            // liveserve takes no data: a write has not completed for 3 s, or
            // nothing was written for 3 s and liveserve has gone (a write
            // would find that out, but none may come).
            const int64_t write_since = g_write_since_ms;
            if (write_since != 0 && now - write_since > kWriteStallMs)
                break;
            const int64_t last_write = g_last_write_ms;
            if (last_write != 0 && now - last_write > kWriteStallMs && pipe_reader_gone(g_liveserve.in_fd))
                break;
        }
        // With real video after the client's first second the ring reader
        // switches to it at its next SPS; until then the stub plays on.
        if (g_client_connected_ms == 0)
            set_feed(kFeedNone);
        else if (!stub_second_over(now) || g_last_real_ms == 0 || g_feed == kFeedNone)
            set_feed(kFeedStub);
    }
    fprintf(stderr, "Client disconnected\n");
    write_text_file(kInfoFile, "0");
    die(1);
}
