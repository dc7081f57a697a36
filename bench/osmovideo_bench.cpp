// osmo-wifi-video under a camera-like load: a UDT server here plays the
// Osmo's video port and sends a 1280x720-sized, 30 fps, 8 Mbit/s stream in
// 1300-byte pieces to osmo-wifi-video in a child process.
//
// Reports, per second of video: the receiver's CPU time, and that of a
// minimal child that receives the same stream over UDT and copies it once
// into a shared mapping (the baseline); and the delay from sending a unit's
// last piece to the ring's slots holding all of its bytes (median, 99th
// percentile). Compare with bench_djiwifi (pocket-wifi-client).
#include "camera_load.h"
#include "frame_buffer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <udt/udt.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int FPS = 30;
constexpr int UNITS = FPS * 15;
constexpr int BITRATE = 8000000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr int PIECE = 1300;
constexpr int PREAMBLE = 478;

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

UDTSOCKET listen_on(int port)
{
    UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (UDT::bind(s, (sockaddr *)&a, sizeof a) == UDT::ERROR || UDT::listen(s, 1) == UDT::ERROR)
        return UDT::INVALID_SOCK;
    return s;
}

[[noreturn]] void baseline_child(int port)
{
    UDT::startup();
    int fd = shm_open("bench_osmo_baseline", O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, FRAME_BUFFER_SIZE) != 0)
        _exit(1);
    auto *ring = (uint8_t *)mmap(nullptr, FRAME_BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (ring == MAP_FAILED)
        _exit(1);
    memset(ring, 0, FRAME_BUFFER_SIZE);
    UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (UDT::connect(s, (sockaddr *)&a, sizeof a) == UDT::ERROR)
        _exit(1);
    // The first eight bytes count what has been copied, for the delay.
    char buf[PIECE];
    size_t at = 8;
    uint64_t total = 0;
    for (;;) {
        int n = UDT::recv(s, buf, sizeof buf, 0);
        if (n < 1)
            _exit(0);
        if (at + (size_t)n > FRAME_BUFFER_SIZE)
            at = 8;
        memcpy(ring + at, buf, (size_t)n);
        at += (size_t)n;
        total += (uint64_t)n;
        __atomic_store_n((uint64_t *)ring, total, __ATOMIC_RELEASE);
    }
}

struct Run {
    double cpu_ms = 0;
    double video_s = 0;
    std::vector<double> delays_us;
    size_t stored_units = 0;
    UDT::TRACEINFO link{};  // the sender's view of the UDT link at the end
};

// Sends the units on `c` at FPS; a poller notes when each unit's last byte
// is stored: adding up the bytes of new slots of `ring`, or reading the
// baseline's count at the start of `counted`.
Run stream(UDTSOCKET c, pid_t child, const uint8_t *ring, const uint8_t *counted,
           const std::vector<std::vector<uint8_t>> &units)
{
    Run r;
    std::vector<uint64_t> end_offset(units.size());
    uint64_t total = 0;
    for (size_t i = 0; i < units.size(); i++)
        end_offset[i] = total += units[i].size();
    std::vector<Clock::time_point> sent(units.size()), stored(units.size());
    std::atomic<size_t> stored_count{0};
    std::atomic<bool> stop{false};
    std::thread poller;
    if (counted) {
        poller = std::thread([&] {
            size_t next = 0;
            while (!stop.load()) {
                uint64_t bytes = __atomic_load_n((const uint64_t *)counted, __ATOMIC_ACQUIRE);
                auto now = Clock::now();
                while (next < units.size() && bytes >= end_offset[next])
                    stored[next++] = now;
                stored_count.store(next);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    } else if (ring) {
        poller = std::thread([&] {
            const uint16_t *wp = (const uint16_t *)(ring + FRAME_HDR_WRITE_INDEX);
            uint16_t last_w = __atomic_load_n(wp, __ATOMIC_ACQUIRE);
            uint64_t bytes = 0;
            bool preamble_seen = false;
            size_t next = 0;
            while (!stop.load()) {
                uint16_t w = __atomic_load_n(wp, __ATOMIC_ACQUIRE);
                if (w != last_w) {
                    auto now = Clock::now();
                    for (uint16_t i = last_w; i != w; i = (uint16_t)((i + 1) % FRAME_SLOTS)) {
                        const uint8_t *slot = ring + FRAME_HEADER_SIZE + (size_t)i * FRAME_STRIDE_MAIN;
                        uint32_t len;
                        memcpy(&len, slot + FRAME_SLOT_LENGTH, 4);
                        if (!preamble_seen && len == PREAMBLE) {
                            preamble_seen = true;
                            continue;
                        }
                        bytes += len;
                    }
                    while (next < units.size() && bytes >= end_offset[next])
                        stored[next++] = now;
                    stored_count.store(next);
                    last_w = w;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    // Data sent at once after the accept can reach the connecting side
    // before UDT there takes it as connected: the first window (16 packets)
    // is lost, the retransmission timeout cuts the sending rate, and the
    // queue behind it lags every later unit by seconds. Both runs wait for
    // the handshake to settle, so that they measure the receiver.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A receiver that stops reading must not hang the benchmark.
    int send_timeout_ms = 5000;
    UDT::setsockopt(c, 0, UDT_SNDTIMEO, &send_timeout_ms, sizeof send_timeout_ms);
    double cpu0 = process_cpu_ms(child);
    auto t0 = Clock::now();
    for (size_t i = 0; i < units.size(); i++) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds((int64_t)(i * 1000000 / FPS)));
        const auto &u = units[i];
        for (size_t off = 0; off < u.size();) {
            int n = UDT::send(c, (const char *)u.data() + off, (int)std::min<size_t>(PIECE, u.size() - off), 0);
            if (n == UDT::ERROR)
                break;
            off += (size_t)n;
        }
        sent[i] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    UDT::perfmon(c, &r.link);
    r.video_s = seconds_since(t0);
    r.cpu_ms = process_cpu_ms(child) - cpu0;
    stop = true;
    if (poller.joinable())
        poller.join();
    r.stored_units = stored_count.load();
    for (size_t i = 0; i < r.stored_units; i++)
        r.delays_us.push_back(std::chrono::duration<double, std::micro>(stored[i] - sent[i]).count());
    std::sort(r.delays_us.begin(), r.delays_us.end());
    return r;
}

void print_link(const char *name, const Run &r)
{
    const UDT::TRACEINFO &l = r.link;
    printf("  %s UDT link: %lld packets sent, %d retransmitted, %d lost (sender), %d NAKs, rtt %.1f ms, "
           "send period %.1f us, window %d\n",
           name, (long long)l.pktSentTotal, l.pktRetransTotal, l.pktSndLossTotal, l.pktRecvNAKTotal, l.msRTT,
           l.usPktSndPeriod, l.pktCongestionWindow);
}

// osmo-wifi-video in a child, fed on `port`; false when it did not connect.
bool run_receiver(int port, const std::vector<std::vector<uint8_t>> &units, Run *out)
{
    UDTSOCKET srv = listen_on(port);
    if (srv == UDT::INVALID_SOCK) {
        fprintf(stderr, "camera port not bound\n");
        return false;
    }
    pid_t receiver = fork();
    if (receiver == 0) {
        int log = open("/tmp/bench-osmovideo.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 2);
        char port_text[8];
        snprintf(port_text, sizeof port_text, "%d", port);
        execl(OSMO_VIDEO, "osmo-wifi-video", "--host", "127.0.0.1", "--port", port_text, (char *)nullptr);
        _exit(127);
    }
    sockaddr_in peer;
    int len = sizeof peer;
    UDTSOCKET c = UDT::accept(srv, (sockaddr *)&peer, &len);
    int fd = shm_open(FRAME_BUFFER_NAME, O_RDONLY, 0);
    auto *ring = fd >= 0 ? (const uint8_t *)mmap(nullptr, FRAME_BUFFER_SIZE, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
    bool ok = c != UDT::INVALID_SOCK && ring && ring != MAP_FAILED;
    if (ok)
        *out = stream(c, receiver, ring, nullptr, units);
    else
        fprintf(stderr, "receiver not connected or ring not mapped\n");
    kill(receiver, SIGKILL);
    waitpid(receiver, nullptr, 0);
    UDT::close(c);
    UDT::close(srv);
    return ok;
}

// The baseline child, fed on `port`.
bool run_baseline(int port, const std::vector<std::vector<uint8_t>> &units, Run *out)
{
    UDTSOCKET srv = listen_on(port);
    if (srv == UDT::INVALID_SOCK) {
        fprintf(stderr, "baseline port not bound\n");
        return false;
    }
    pid_t base = fork();
    if (base == 0)
        baseline_child(port);
    sockaddr_in peer;
    int len = sizeof peer;
    UDTSOCKET c = UDT::accept(srv, (sockaddr *)&peer, &len);
    int fd = shm_open("bench_osmo_baseline", O_RDONLY, 0);
    auto *counted = fd >= 0 ? (const uint8_t *)mmap(nullptr, 8, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
    bool ok = c != UDT::INVALID_SOCK && counted && counted != MAP_FAILED;
    if (ok)
        *out = stream(c, base, nullptr, counted, units);
    else
        fprintf(stderr, "baseline not connected or its mapping not there\n");
    kill(base, SIGKILL);
    waitpid(base, nullptr, 0);
    shm_unlink("bench_osmo_baseline");
    UDT::close(c);
    UDT::close(srv);
    return ok;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    mkdir("/run/orvanta", 0755);
    UDT::startup();
    auto units = make_stream_units(UNITS, FPS, BITRATE);
    Run v, b;
    if (!run_receiver(9101, units, &v) || !run_baseline(9102, units, &b))
        return 1;

    printf("osmovideo: %d units, 1280x720-sized stream, %d fps, %.1f Mbit/s, %d-byte UDT pieces\n", UNITS,
           FPS, BITRATE / 1e6, PIECE);
    printf("  units wholly in the ring:       %zu of %d\n", v.stored_units, UNITS);
    printf("  receiver CPU per video second:  %.1f ms\n", v.cpu_ms / v.video_s);
    printf("  baseline CPU per video second:  %.1f ms (UDT recv + one copy)\n", b.cpu_ms / b.video_s);
    printf("  ratio receiver/baseline:        %.2f\n", b.cpu_ms > 0 ? v.cpu_ms / b.cpu_ms : 0.0);
    printf("  last piece sent -> stored:      median %.0f us, p99 %.0f us\n", sorted_percentile(v.delays_us, 0.5),
           sorted_percentile(v.delays_us, 0.99));
    printf("  baseline last piece -> copied:  median %.0f us, p99 %.0f us (UDT transport alone)\n",
           sorted_percentile(b.delays_us, 0.5), sorted_percentile(b.delays_us, 0.99));
    print_link("receiver", v);
    print_link("baseline", b);
    return v.stored_units == (size_t)UNITS ? 0 : 1;
}
