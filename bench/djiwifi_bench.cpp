// DJI Wi-Fi client under a camera-like load: a fake camera here sends a
// 1280x720, 30 fps, 8 Mbit/s stream (units of the announced-length format,
// 1400-byte pieces) to pocket-wifi-client in a child process.
//
// Reports, per second of video: the client's CPU time, and that of a minimal
// child that receives the same datagrams and copies their payload once into a
// shared mapping (the baseline), in interleaved rounds, over the whole run and
// after the ring's first lap; and the delay from sending a unit's last
// datagram to the unit's slot appearing in the ring (median, 99th percentile).
#include "camera_load.h"
#include "dji_packet.h"
#include "frame_buffer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int FPS = 30;
constexpr int SECONDS = 15;
constexpr int ROUNDS = 3;
// The units after which every slot of the ring has been written once.
constexpr int FIRST_LAP = FRAME_SLOTS + FPS / 2;
constexpr int UNITS = FPS * SECONDS;
constexpr int BITRATE = 8000000;
constexpr size_t PIECE = 1400;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<std::vector<uint8_t>> make_units()
{
    return make_stream_units(UNITS, FPS, BITRATE);
}

std::vector<std::vector<uint8_t>> datagrams_of(const std::vector<uint8_t> &unit, uint16_t echo)
{
    std::vector<std::vector<uint8_t>> out;
    size_t off = 0;
    bool first = true;
    while (off < unit.size() || first) {
        size_t head = first ? 32 : 20;
        size_t n = std::min(PIECE - (first ? 12 : 0), unit.size() - off);
        std::vector<uint8_t> d(head + n, 0);
        d[0] = (uint8_t)((head + n) & 0xFF);
        d[1] = (uint8_t)(((head + n) >> 8) | 0x80);
        d[6] = 2;
        d[10] = (uint8_t)echo;
        d[11] = (uint8_t)(echo >> 8);
        if (first) {
            d[20] = 0, d[21] = 0, d[22] = 1, d[23] = 0xFF;
            d[24] = (uint8_t)unit.size();
            d[25] = (uint8_t)(unit.size() >> 8);
            d[27] = (uint8_t)(unit.size() >> 16);
        }
        memcpy(d.data() + head, unit.data() + off, n);
        off += n;
        first = false;
        out.push_back(std::move(d));
    }
    return out;
}

int udp_bound(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, (sockaddr *)&a, &l);
    *port = ntohs(a.sin_port);
    return s;
}

// The baseline receiver: recv into a buffer, copy the payload once into the
// unit's slot of a shared mapping laid out as the ring, nothing else. Its
// pages come on first use, as the client's do after its start-up wipe frees
// them; `sizes` (the units the camera sends) stand in for the parsing of
// the announced length.
[[noreturn]] void baseline_child(int sock, const std::vector<size_t> &sizes)
{
    int fd = shm_open("bench_baseline_ring", O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, FRAME_BUFFER_SIZE) != 0)
        _exit(1);
    auto *ring = (uint8_t *)mmap(nullptr, FRAME_BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (ring == MAP_FAILED)
        _exit(1);
    uint8_t buf[10000];
    size_t unit = 0, filled = 0;
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        size_t head = filled == 0 ? 32 : 20;
        if (n <= (ssize_t)head || unit >= sizes.size())
            continue;
        size_t take = std::min((size_t)n - head, sizes[unit] - filled);
        uint8_t *slot = ring + FRAME_HEADER_SIZE + (unit % FRAME_SLOTS) * FRAME_STRIDE_MAIN + FRAME_SLOT_PAYLOAD;
        memcpy(slot + filled, buf + head, take);
        filled += take;
        if (filled == sizes[unit]) {
            unit++;
            filled = 0;
        }
    }
}

struct Run {
    double cpu_ms = 0;
    double video_s = 0;
    double settled_cpu_ms = 0; // after the ring's first lap
    double settled_s = 0;
    std::vector<double> delays_us;
    int stored = 0;
};

// Streams the units to `to` from `sock` at FPS; when `ring` is set, a poller
// notes when each frame number's slot appears.
Run stream(int sock, const sockaddr_in &to, pid_t child, const uint8_t *ring,
           const std::vector<std::vector<uint8_t>> &units)
{
    Run r;
    std::vector<Clock::time_point> sent(units.size()), stored(units.size());
    std::vector<bool> seen(units.size());
    std::atomic<bool> stop{false};
    std::thread poller;
    if (ring) {
        poller = std::thread([&] {
            uint16_t last_w = __atomic_load_n((const uint16_t *)(ring + FRAME_HDR_WRITE_INDEX), __ATOMIC_ACQUIRE);
            while (!stop.load()) {
                uint16_t w = __atomic_load_n((const uint16_t *)(ring + FRAME_HDR_WRITE_INDEX), __ATOMIC_ACQUIRE);
                if (w != last_w) {
                    auto now = Clock::now();
                    for (uint16_t i = last_w; i != w; i = (uint16_t)((i + 1) % FRAME_SLOTS)) {
                        const uint8_t *slot = ring + FRAME_HEADER_SIZE + (size_t)i * FRAME_STRIDE_MAIN;
                        uint16_t frame = (uint16_t)(slot[FRAME_SLOT_FRAME] | slot[FRAME_SLOT_FRAME + 1] << 8);
                        if (frame < units.size() && !seen[frame]) {
                            seen[frame] = true;
                            stored[frame] = now;
                        }
                    }
                    last_w = w;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    std::vector<std::vector<std::vector<uint8_t>>> dgrams;
    for (size_t i = 0; i < units.size(); i++)
        dgrams.push_back(datagrams_of(units[i], (uint16_t)(0x100 + i)));

    double cpu0 = process_cpu_ms(child), lap_cpu = 0;
    auto t0 = Clock::now(), lap_t = t0;
    for (size_t i = 0; i < units.size(); i++) {
        auto due = t0 + std::chrono::microseconds((int64_t)(i * 1000000 / FPS));
        std::this_thread::sleep_until(due);
        if (i == FIRST_LAP) {
            lap_cpu = process_cpu_ms(child);
            lap_t = Clock::now();
        }
        for (auto &d : dgrams[i])
            sendto(sock, d.data(), d.size(), 0, (const sockaddr *)&to, sizeof to);
        sent[i] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.video_s = seconds_since(t0);
    double cpu1 = process_cpu_ms(child);
    r.cpu_ms = cpu1 - cpu0;
    r.settled_cpu_ms = cpu1 - lap_cpu;
    r.settled_s = seconds_since(lap_t);
    stop = true;
    if (poller.joinable())
        poller.join();
    for (size_t i = 0; i < units.size(); i++)
        if (seen[i]) {
            r.stored++;
            r.delays_us.push_back(std::chrono::duration<double, std::micro>(stored[i] - sent[i]).count());
        }
    std::sort(r.delays_us.begin(), r.delays_us.end());
    return r;
}

double segment_held_bytes(const char *name)
{
    struct stat st;
    std::string path = std::string("/dev/shm/") + name;
    return stat(path.c_str(), &st) == 0 ? double(st.st_blocks) * 512 : 0;
}

// A "Name:   123 kB" line of /proc/<pid>/status, in kB.
double status_kb(pid_t pid, const char *name)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char line[256];
    double kb = 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, name, strlen(name)) == 0)
            kb = atof(line + strlen(name));
    fclose(f);
    return kb;
}

double percentile(const std::vector<double> &v, double p)
{
    return sorted_percentile(v, p);
}

struct ClientRun {
    Run run;
    double ring_mb = 0, anon_mb = 0, shmem_mb = 0;
};

// One run of pocket-wifi-client against the fake camera; false when the
// client did not start.
bool run_client(const std::vector<std::vector<uint8_t>> &units, ClientRun &out)
{
    uint16_t cam_port = 0, daemon_port = 0;
    int cam = udp_bound(&cam_port);
    int daemon = udp_bound(&daemon_port);  // takes the records, never read
    pid_t client = fork();
    if (client == 0) {
        int log = open("/tmp/bench-djiwifi-client.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 2);
        char cp[8], dp[8];
        snprintf(cp, sizeof cp, "%u", cam_port);
        snprintf(dp, sizeof dp, "%u", daemon_port);
        // ORV_DJIWIFI_CLIENT runs another build of the client (an earlier one, to compare).
        const char *program = getenv("ORV_DJIWIFI_CLIENT") ? getenv("ORV_DJIWIFI_CLIENT") : DJIWIFI_CLIENT;
        execl(program, "pocket-wifi-client", "--host", "127.0.0.1", "--port", cp,
              "-d", "127.0.0.1", "-s", dp, (char *)nullptr);
        _exit(127);
    }
    bool ok = false;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    uint8_t hs[2048];
    const uint8_t *ring = nullptr;
    if (recvfrom(cam, hs, sizeof hs, 0, (sockaddr *)&from, &fl) != 48) {
        fprintf(stderr, "no handshake from the client\n");
    } else {
        // One camera-data datagram: the link switches from handshake to ping.
        uint8_t data[20 + 13] = {0x21, 0x80, 0, 0, 0, 0, 1};
        dji_packet_set_header(data + 20, 13);
        dji_packet_seal(data + 20, 13, 0);
        sendto(cam, data, sizeof data, 0, (sockaddr *)&from, fl);
        int fd = shm_open(FRAME_BUFFER_NAME, O_RDONLY, 0);
        void *m = fd >= 0 ? mmap(nullptr, FRAME_BUFFER_SIZE, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0)
            close(fd);
        if (m == MAP_FAILED)
            fprintf(stderr, "ring not mapped\n");
        else
            ring = (const uint8_t *)m;
    }
    if (ring) {
        out.run = stream(cam, from, client, ring, units);
        // Memory after the stream: what the two segments hold (tmpfs counts
        // the pages in use), and the client's own resident memory beside its
        // mapping of them.
        out.ring_mb = (segment_held_bytes(FRAME_BUFFER_NAME) + segment_held_bytes(FRAME_BUFFER_TRANSCODING_NAME)) / 1e6;
        out.anon_mb = status_kb(client, "RssAnon:") / 1e3;
        out.shmem_mb = status_kb(client, "RssShmem:") / 1e3;
        munmap((void *)ring, FRAME_BUFFER_SIZE);
        ok = true;
    }
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    close(cam);
    close(daemon);
    return ok;
}

Run run_baseline(const std::vector<std::vector<uint8_t>> &units)
{
    uint16_t base_port = 0, sender_port = 0;
    int base_sock = udp_bound(&base_port);
    int sender = udp_bound(&sender_port);
    std::vector<size_t> sizes;
    for (const auto &u : units)
        sizes.push_back(u.size());
    pid_t base = fork();
    if (base == 0)
        baseline_child(base_sock, sizes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(base_port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Run b = stream(sender, to, base, nullptr, units);
    kill(base, SIGKILL);
    waitpid(base, nullptr, 0);
    shm_unlink("bench_baseline_ring");
    close(base_sock);
    close(sender);
    return b;
}

double per_s(double ms, double s)
{
    return s > 0 ? ms / s : 0;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    mkdir("/run/orvanta", 0755);
    auto units = make_units();

    printf("djiwifi: %d units, 1280x720-sized stream, %d fps, %.1f Mbit/s, %zu-byte pieces, %d rounds\n",
           UNITS, FPS, BITRATE / 1e6, PIECE, ROUNDS);
    std::vector<double> ratios, settled_ratios;
    ClientRun last;
    bool all_stored = true;
    for (int round = 1; round <= ROUNDS; round++) {
        ClientRun c;
        if (!run_client(units, c))
            return 1;
        Run b = run_baseline(units);
        all_stored = all_stored && c.run.stored == UNITS;
        double ratio = b.cpu_ms > 0 ? per_s(c.run.cpu_ms, c.run.video_s) / per_s(b.cpu_ms, b.video_s) : 0;
        double settled = b.settled_cpu_ms > 0 ? per_s(c.run.settled_cpu_ms, c.run.settled_s) /
                                                     per_s(b.settled_cpu_ms, b.settled_s)
                                               : 0;
        ratios.push_back(ratio);
        settled_ratios.push_back(settled);
        printf("  round %d: units in the ring %d of %d; CPU per video second: client %.1f ms, baseline %.1f ms "
               "(recv + one copy), ratio %.2f; after the ring's first lap %.1f vs %.1f ms, ratio %.2f\n",
               round, c.run.stored, UNITS, per_s(c.run.cpu_ms, c.run.video_s), per_s(b.cpu_ms, b.video_s), ratio,
               per_s(c.run.settled_cpu_ms, c.run.settled_s), per_s(b.settled_cpu_ms, b.settled_s), settled);
        printf("           last datagram -> slot stored: median %.0f us, p99 %.0f us\n",
               percentile(c.run.delays_us, 0.5), percentile(c.run.delays_us, 0.99));
        last = c;
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(settled_ratios.begin(), settled_ratios.end());
    printf("  ratio client/baseline: median %.2f (%.2f-%.2f); after the first lap median %.2f (%.2f-%.2f)\n",
           percentile(ratios, 0.5), ratios.front(), ratios.back(), percentile(settled_ratios, 0.5),
           settled_ratios.front(), settled_ratios.back());
    printf("  ring memory held (both segments): %.1f MB; client resident: %.1f MB own, %.1f MB of the rings\n",
           last.ring_mb, last.anon_mb, last.shmem_mb);
    return all_stored ? 0 : 1;
}
