// Test reader of the video ring: attaches with one of the free reader ids and
// writes every consumed slot payload to stdout, so a writer's output can be
// compared byte for byte or piped into ffprobe.
//
//   ringreader [--id 2|4|5|9] [--transcoding] [--count N] [--idle-ms MS] [--poll-ms MS]
//              [--pause-ms MS] [--framed]
//
// --framed puts each payload's length (u32 little-endian) before it, so the
// slot boundaries can be checked.
// --count ends after N consumed slots, --idle-ms after MS without a new slot
// (counted from start-up until the first slot). --pause-ms sleeps after each
// consumed slot (a reader slower than its writer, which drifts to the lap's
// edge and is lapped). Exit 0, or 1 on a bad option,
// a failed attach or a failed write.
#include "frame_buffer.h"

#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

static int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static bool write_all(int fd, const uint8_t *p, uint32_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= uint32_t(w);
    }
    return true;
}

int main(int argc, char **argv)
{
    int id = 2;
    bool transcoding = false;
    bool framed = false;
    long count = 0;
    long idle_ms = 0;
    unsigned poll_ms = 1, pause_ms = 0;
    static const option opts[] = {
        {"id", required_argument, nullptr, 'i'},
        {"transcoding", no_argument, nullptr, 't'},
        {"count", required_argument, nullptr, 'c'},
        {"idle-ms", required_argument, nullptr, 'w'},
        {"poll-ms", required_argument, nullptr, 'p'},
        {"pause-ms", required_argument, nullptr, 'P'},
        {"framed", no_argument, nullptr, 'f'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
        case 'i': id = atoi(optarg); break;
        case 't': transcoding = true; break;
        case 'f': framed = true; break;
        case 'c': count = atol(optarg); break;
        case 'w': idle_ms = atol(optarg); break;
        case 'p': poll_ms = unsigned(atoi(optarg)); break;
        case 'P': pause_ms = unsigned(atoi(optarg)); break;
        default: return 1;
        }
    }
    if (id != 2 && id != 4 && id != 5 && id != 9) {
        fprintf(stderr, "ringreader: reader id must be 2, 4, 5 or 9\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    if (attach_frame_buffers() != 0)
        return 1;

    FrameReader r;
    r.id = id;
    r.poll_ms = poll_ms;
    r.pause_ms = pause_ms;
    const FrameRing ring = transcoding ? FrameRing::transcoding : FrameRing::main;
    r.choose_ring = [ring] { return std::optional<FrameRing>(ring); };
    std::atomic<long> consumed{0};
    std::atomic<int64_t> last_ms{now_ms()};
    std::atomic<bool> write_failed{false};
    r.consume = [&](const FrameSlot &slot) {
        const uint8_t *p = slot.payload;
        const uint32_t n = slot.length;
        uint8_t length[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        if ((framed && !write_all(STDOUT_FILENO, length, 4)) || !write_all(STDOUT_FILENO, p, n)) {
            write_failed = true;
            r.stop = true;
        }
        last_ms = now_ms();
        if (++consumed == count)
            r.stop = true;
    };
    std::thread watch([&] {
        while (!r.stop) {
            if (idle_ms > 0 && now_ms() - last_ms > idle_ms)
                r.stop = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    frame_reader_run(r);
    watch.join();
    fprintf(stderr, "ringreader: %ld slots\n", consumed.load());
    return write_failed ? 1 : 0;
}
