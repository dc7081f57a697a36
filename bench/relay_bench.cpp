// The daemon's video relay under an 8 Mbit/s, 30 fps stream: this process
// stores units in the ring, control-daemon (a child) relays them to 1 or 4
// registered apps and 2 UDP restream receivers, all sockets of this process.
//
// Reports, per second of video: the CPU time of the daemon's relay thread
// (its busiest thread; from /proc/<pid>/task/<tid>/schedstat) and that of a
// minimal baseline thread here that reads the same slots and makes the same
// sendto calls; and the delay from a unit's store to its first piece at each
// app (median, 99th percentile), for the daemon and for the baseline.
#include "frame_buffer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int FPS = 30;
constexpr int SECONDS = 10;
constexpr int UNITS = FPS * SECONDS;
constexpr size_t UNIT_SIZE = 8000000 / 8 / FPS;  // 33333 bytes
constexpr size_t PIECE = 1300;
constexpr size_t BLOCK = 1316;
constexpr uint16_t APP_PORT = 5252;
constexpr uint64_t MAGIC = 0x48434e4542564f52ull;  // marks the first piece of a unit

int64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int bound_socket(uint16_t port = 0)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 16 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = loopback(port);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

uint16_t local_port(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

void send_app(int fd, const std::string &payload)
{
    std::string d = std::string("R\0\0\0\0\0\0\0\1\0\0\0", 12) + payload;
    sockaddr_in to = loopback(APP_PORT);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// An app (or a restream receiver, raw) that notes the delay of every unit's
// first piece.
struct Peer {
    int fd;
    bool app;
    std::vector<int64_t> delays_ns;
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit Peer(bool is_app) : fd(bound_socket()), app(is_app)
    {
        thread = std::thread([this] { run(); });
    }
    void run()
    {
        std::vector<uint8_t> buf(70000);
        int64_t last_hello = 0;
        while (!stop) {
            if (app && mono_ns() - last_hello > 2000000000ll) {
                send_app(fd, std::string("\2\0", 2));
                last_hello = mono_ns();
            }
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                continue;
            int64_t now = mono_ns();
            bytes += uint64_t(n);
            const uint8_t *p = buf.data();
            size_t len = size_t(n);
            if (app) {
                if (len < 12 || p[1] != 1)
                    continue;
                p += 12;
                len -= 12;
            }
            uint64_t magic;
            if (len >= 16 && (memcpy(&magic, p, 8), magic == MAGIC)) {
                int64_t stamp;
                memcpy(&stamp, p + 8, 8);
                delays_ns.push_back(now - stamp);
            }
        }
    }
    void finish()
    {
        stop = true;
        thread.join();
        close(fd);
    }
};

// Stores `count` units, `per_second` of them a second; stamped units carry
// the marker and their store time.
void write_units(int count = UNITS, int per_second = FPS, bool stamped = true)
{
    std::mt19937_64 rng(7);
    std::vector<uint8_t> unit(UNIT_SIZE);
    for (auto &b : unit)
        b = uint8_t(rng());
    auto next = mono_ns();
    for (int i = 0; i < count; i++) {
        if (stamped) {
            memcpy(unit.data(), &MAGIC, 8);
            int64_t now = mono_ns();
            memcpy(unit.data() + 8, &now, 8);
        }
        frame_queue_put(unit.data(), uint32_t(unit.size()));
        next += 1000000000ll / per_second;
        int64_t wait = next - mono_ns();
        if (wait > 0)
            usleep(useconds_t(wait / 1000));
    }
}

// CPU time of every thread of a process, ns, by thread id.
std::map<int, int64_t> thread_cpu_ns(pid_t pid)
{
    std::map<int, int64_t> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        long long ns = 0;
        if (f && fscanf(f, "%lld", &ns) == 1)
            out[atoi(e->d_name)] = ns;
        if (f)
            fclose(f);
    }
    closedir(d);
    return out;
}

struct Result {
    double relay_cpu_ms = 0;  // per second of video
    double other_cpu_ms = 0;  // the daemon's other threads, per second of video
    double p50_us = 0, p99_us = 0;
    size_t delays = 0;
    uint64_t restream_bytes = 0;
};

void collect_delays(std::vector<Peer *> &apps, std::vector<Peer *> &receivers, Result &r)
{
    std::vector<int64_t> all;
    for (Peer *p : apps) {
        p->finish();
        all.insert(all.end(), p->delays_ns.begin(), p->delays_ns.end());
    }
    for (Peer *p : receivers) {
        p->finish();
        r.restream_bytes += p->bytes;
    }
    std::sort(all.begin(), all.end());
    r.delays = all.size();
    if (!all.empty()) {
        r.p50_us = all[all.size() / 2] / 1000.0;
        r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    }
}

void write_config(uint16_t rx1, uint16_t rx2)
{
    mkdir("/run/orvanta", 0755);
    FILE *f = fopen("/run/orvanta/config.conf", "w");
    fprintf(f, "stream_udp_enabled=1\nstream_udp_blocksize=%zu\nstream_udp_clients=127.0.0.1:%u,127.0.0.1:%u\n",
            BLOCK, rx1, rx2);
    fclose(f);
}

pid_t start_daemon()
{
    std::string path = RELAY_DAEMON;
    std::string dir = path.substr(0, path.rfind('/'));
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(path.c_str(), path.c_str(), (char *)nullptr);
        _exit(127);
    }
    // Ready once it answers a discovery request.
    int fd = bound_socket();
    for (int i = 0; i < 100; i++) {
        send_app(fd, std::string("\0", 1));
        uint8_t b[100];
        if (recv(fd, b, sizeof b, 0) > 12)
            break;
    }
    close(fd);
    return pid;
}

Result run_daemon(int app_count)
{
    std::vector<Peer *> apps, receivers;
    for (int i = 0; i < 2; i++)
        receivers.push_back(new Peer(false));
    write_config(local_port(receivers[0]->fd), local_port(receivers[1]->fd));
    pid_t pid = start_daemon();
    for (int i = 0; i < app_count; i++)
        apps.push_back(new Peer(true));
    usleep(1500000);  // registered, and past the first expiry pass

    if (init_frame_buffers() != 0)
        exit(1);
    // The daemon's first look at each page of the freshly wiped ring costs
    // it a page fault (once per page until the next wipe); the baseline
    // shares the writer's mapping and never pays it. Measured is the steady
    // state, after one pass over every slot.
    write_units(FRAME_SLOTS, 200, false);
    usleep(300000);
    for (Peer *p : receivers)
        p->bytes = 0;
    auto before = thread_cpu_ns(pid);
    write_units();
    usleep(300000);
    auto after = thread_cpu_ns(pid);

    Result r;
    int64_t busiest = 0, total = 0;
    for (auto &[tid, ns] : after) {
        int64_t d = ns - (before.count(tid) ? before[tid] : 0);
        total += d;
        busiest = std::max(busiest, d);
    }
    r.relay_cpu_ms = busiest / 1e6 / SECONDS;
    r.other_cpu_ms = (total - busiest) / 1e6 / SECONDS;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    collect_delays(apps, receivers, r);
    return r;
}

// The baseline: read the same slots (reader id 1) and make the same sendto
// calls, nothing else.
Result run_baseline(int app_count)
{
    std::vector<Peer *> apps, receivers;
    for (int i = 0; i < 2; i++)
        receivers.push_back(new Peer(false));
    for (int i = 0; i < app_count; i++)
        apps.push_back(new Peer(true));
    std::vector<sockaddr_in> app_addr, rx_addr;
    for (Peer *p : apps)
        app_addr.push_back(loopback(local_port(p->fd)));
    for (Peer *p : receivers)
        rx_addr.push_back(loopback(local_port(p->fd)));
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 10000000;
    setsockopt(out, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);

    if (init_frame_buffers() != 0)
        exit(1);
    static FrameReader reader;
    reader.id = 1;
    reader.poll_ms = 2;
    reader.stop = false;
    static uint8_t packet[12 + 60000];
    uint32_t sequence = 0;
    reader.consume = [&](const FrameSlot &slot) {
        const uint8_t *payload = slot.payload;
        const uint32_t length = slot.length;
        for (size_t off = 0; off < length; off += PIECE) {
            uint16_t n = uint16_t(std::min<size_t>(PIECE, length - off));
            packet[0] = 'R';
            packet[1] = 1;
            memcpy(packet + 2, &n, 2);
            memcpy(packet + 4, &sequence, 4);
            sequence++;
            memcpy(packet + 12, payload + off, n);
            for (auto &a : app_addr)
                sendto(out, packet, 12 + n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        for (auto &a : rx_addr)
            for (size_t off = 0; off < length; off += BLOCK)
                sendto(out, payload + off, std::min<size_t>(BLOCK, length - off), 0,
                       reinterpret_cast<sockaddr *>(&a), sizeof a);
    };
    std::atomic<int64_t> cpu_ns{0};
    std::thread t([&] {
        frame_reader_run(reader);
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        cpu_ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    });
    write_units();
    usleep(300000);
    reader.stop = true;
    t.join();
    close(out);

    Result r;
    r.relay_cpu_ms = cpu_ns / 1e6 / SECONDS;
    collect_delays(apps, receivers, r);
    return r;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    printf("relay: %d units of %zu bytes at %d fps (%.1f Mbit/s), %zu-byte app pieces, "
           "2 restream receivers with %zu-byte blocks\n",
           UNITS, UNIT_SIZE, FPS, UNIT_SIZE * 8.0 * FPS / 1e6, PIECE, BLOCK);
    for (int apps : {1, 4}) {
        Result d = run_daemon(apps);
        Result b = run_baseline(apps);
        printf("%d app%s + 2 receivers:\n", apps, apps > 1 ? "s" : "");
        printf("  daemon relay thread CPU per video second: %.1f ms (other daemon threads %.1f ms)\n",
               d.relay_cpu_ms, d.other_cpu_ms);
        printf("  baseline loop CPU per video second:       %.1f ms\n", b.relay_cpu_ms);
        printf("  ratio relay/baseline:                     %.2f\n",
               b.relay_cpu_ms > 0 ? d.relay_cpu_ms / b.relay_cpu_ms : 0.0);
        printf("  store -> app first piece, daemon:   median %.0f us, p99 %.0f us (%zu of %d)\n", d.p50_us,
               d.p99_us, d.delays, UNITS * apps);
        printf("  store -> app first piece, baseline: median %.0f us, p99 %.0f us (%zu of %d)\n", b.p50_us,
               b.p99_us, b.delays, UNITS * apps);
        printf("  restream bytes received: daemon %llu, baseline %llu (expected %zu)\n",
               (unsigned long long)d.restream_bytes, (unsigned long long)b.restream_bytes,
               size_t(2) * UNITS * UNIT_SIZE);
    }
    return 0;
}
