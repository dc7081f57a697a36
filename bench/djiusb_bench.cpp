// A DJI USB client under a camera-like load: pocket2-usb-client (default) or,
// with the argument "osmo", osmo-usb-client. The client runs as a child over
// the fake gadgetfs; this process is the camera as USB host (through the
// fake's socket) and sends a 1280x720-sized, 30 fps, 8 Mbit/s stream in the
// client's framing: per unit a header frame, then 'J' frames of 4000 bytes.
// The Pocket 2 client stores each unit in one slot, the Osmo client each
// frame's piece in its own slot, behind its preamble.
//
// Reports the client's CPU time per second of video (all its threads: the
// gadget's read thread, the parser, the ring store, the status and service
// threads) next to that of djiusb-baseline fed the same transfers (the
// gadget's reads and one copy of every byte into the ring's slots), and the
// delay from the host handing over a unit's last byte to the slot of that
// byte appearing in the ring (median, 99th percentile).
#include "camera_load.h"
#include "frame_buffer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int FPS = 30;
constexpr int SECONDS = 15;
constexpr int UNITS = FPS * SECONDS;
constexpr int BITRATE = 8000000;
constexpr size_t PIECE = 4000;
constexpr const char *SOCK = "/tmp/bench-djiusb.sock";

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The fake gadgetfs's host socket: 12-byte request, 8-byte reply, answer.
struct Host {
    int fd = -1;

    bool open_socket()
    {
        for (int i = 0; i < 200 && fd < 0; i++) {
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", SOCK);
            if (connect(s, (sockaddr *)&a, sizeof a) == 0)
                fd = s;
            else {
                close(s);
                usleep(50 * 1000);
            }
        }
        return fd >= 0;
    }

    bool io(void *p, size_t n, bool out)
    {
        auto *b = static_cast<uint8_t *>(p);
        while (n) {
            ssize_t r = out ? send(fd, b, n, MSG_NOSIGNAL) : recv(fd, b, n, 0);
            if (r <= 0)
                return false;
            b += r;
            n -= (size_t)r;
        }
        return true;
    }

    int op(uint8_t code, uint8_t address, uint32_t argument, const Bytes &payload, Bytes *answer = nullptr)
    {
        uint8_t head[12] = {code, address};
        uint32_t len = (uint32_t)payload.size();
        memcpy(head + 4, &argument, 4);
        memcpy(head + 8, &len, 4);
        if (!io(head, 12, true) || (len && !io(const_cast<uint8_t *>(payload.data()), len, true)))
            return -9;
        uint8_t reply[8];
        if (!io(reply, 8, false))
            return -9;
        int32_t status;
        uint32_t alen;
        memcpy(&status, reply, 4);
        memcpy(&alen, reply + 4, 4);
        Bytes a(alen);
        if (alen && !io(a.data(), alen, false))
            return -9;
        if (answer)
            *answer = a;
        return status;
    }

    int control(uint8_t type, uint8_t request, uint16_t value, uint16_t length, Bytes *answer)
    {
        Bytes setup = {type, request, (uint8_t)value, (uint8_t)(value >> 8), 0, 0, (uint8_t)length,
                       (uint8_t)(length >> 8)};
        return op(4, 0, 3000, setup, answer);
    }

    bool enumerate()
    {
        bool up = false;
        for (int i = 0; i < 200 && !up; i++) {
            up = op(1, 0, 3, {}) == 0;  // connect at high speed once the gadget is ready
            if (!up)
                usleep(50 * 1000);
        }
        Bytes a;
        return up && control(0x80, 6, 0x0100, 18, &a) == 0 && control(0x80, 6, 0x0200, 9, &a) == 0 &&
               a.size() == 9 && control(0x00, 9, a[5], 0, &a) == 2;
    }

    bool bulk_out(const Bytes &b) { return op(5, 0x02, 10000, b) == 0; }
};

Bytes frame(uint8_t type, const uint8_t *payload, size_t n)
{
    Bytes f = {0x55, 0xCC, type, 0x57, (uint8_t)n, (uint8_t)(n >> 8), 0, 0};
    f.insert(f.end(), payload, payload + n);
    return f;
}

// One unit's frames, as one bulk transfer: the Pocket 2's 16-byte header or
// the Osmo's 12-byte one.
Bytes unit_frames(const Bytes &unit, bool osmo)
{
    size_t n = unit.size();
    uint8_t head[16] = {0, 0, 1, 0xFF, (uint8_t)n, (uint8_t)(n >> 8), 0, (uint8_t)(n >> 16), 0x90, 0x11};
    Bytes out = frame('J', head, osmo ? 12 : sizeof head);
    for (size_t off = 0; off < n; off += PIECE) {
        Bytes f = frame('J', unit.data() + off, std::min(PIECE, n - off));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

struct Run {
    bool ok = false;
    double cpu_ms = 0;
    double video_s = 0;
    std::vector<double> delays_us;  // sorted
};

// Starts `program` under the fake gadgetfs, enumerates its gadget as the
// camera does and streams the transfers at FPS; with `last_slot` (the frame
// number of the slot that holds each transfer's last byte), notes when each
// transfer's last slot appears in the ring.
Run stream(const char *program, const char *const argv[], const std::vector<Bytes> &transfers,
           const std::vector<uint32_t> *last_slot)
{
    Run r;
    unlink(SOCK);
    pid_t child = fork();
    if (child == 0) {
        int log = open("/tmp/bench-djiusb-client.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, 2);
        setenv("LD_PRELOAD", FAKE_GADGETFS_LIB, 1);
        setenv("FAKE_GADGETFS_SOCK", SOCK, 1);
        setenv("FAKE_GADGETFS_DIR", "/tmp/fakegadgetfs-bench", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0", 1);
        execv(program, const_cast<char *const *>(argv));
        _exit(127);
    }
    Host host;
    const uint8_t *ring = nullptr;
    if (host.open_socket() && host.enumerate()) {
        int fd = shm_open(FRAME_BUFFER_NAME, O_RDONLY, 0);
        void *m = fd >= 0 ? mmap(nullptr, FRAME_BUFFER_SIZE, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0)
            close(fd);
        ring = m == MAP_FAILED ? nullptr : (const uint8_t *)m;
    }
    if (!ring) {
        fprintf(stderr, "%s: the gadget did not enumerate or the ring is not mapped\n", argv[0]);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return r;
    }

    const size_t count = transfers.size();
    const size_t slots = last_slot && !last_slot->empty() ? last_slot->back() + 1 : 0;
    std::vector<Clock::time_point> sent(count), stored(slots);
    std::vector<bool> seen(slots);
    std::atomic<bool> stop{false};
    std::thread poller;
    if (last_slot)
        poller = std::thread([&] {
            uint16_t last_w = __atomic_load_n((const uint16_t *)(ring + FRAME_HDR_WRITE_INDEX), __ATOMIC_ACQUIRE);
            while (!stop.load()) {
                uint16_t w = __atomic_load_n((const uint16_t *)(ring + FRAME_HDR_WRITE_INDEX), __ATOMIC_ACQUIRE);
                auto now = Clock::now();
                for (uint16_t i = last_w; i != w; i = (uint16_t)((i + 1) % FRAME_SLOTS)) {
                    const uint8_t *slot = ring + FRAME_HEADER_SIZE + (size_t)i * FRAME_STRIDE_MAIN;
                    uint16_t f = (uint16_t)(slot[FRAME_SLOT_FRAME] | slot[FRAME_SLOT_FRAME + 1] << 8);
                    if (f < slots && !seen[f]) {
                        seen[f] = true;
                        stored[f] = now;
                    }
                }
                last_w = w;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    double cpu0 = process_cpu_ms(child);
    auto t0 = Clock::now();
    bool delivered = true;
    for (size_t i = 0; i < count; i++) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds((int64_t)i * 1000000 / FPS));
        delivered = host.bulk_out(transfers[i]) && delivered;
        sent[i] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.video_s = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu_ms = process_cpu_ms(child) - cpu0;
    stop = true;
    if (poller.joinable())
        poller.join();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(host.fd);
    munmap(const_cast<uint8_t *>(ring), FRAME_BUFFER_SIZE);
    for (size_t i = 0; last_slot && i < count; i++)
        if (seen[(*last_slot)[i]])
            r.delays_us.push_back(
                std::chrono::duration<double, std::micro>(stored[(*last_slot)[i]] - sent[i]).count());
    std::sort(r.delays_us.begin(), r.delays_us.end());
    r.ok = delivered;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const bool osmo = argc > 1 && strcmp(argv[1], "osmo") == 0;
    const char *program = osmo ? OSMOUSB_CLIENT : DJIUSB_CLIENT;
    const char *name = osmo ? "osmo-usb-client" : "pocket2-usb-client";
    signal(SIGPIPE, SIG_IGN);
    mkdir("/run/orvanta", 0755);
    unlink("/tmp/bench-djiusb-client.log");
    auto units = make_stream_units(UNITS, FPS, BITRATE);
    std::vector<Bytes> transfers;
    for (const Bytes &u : units)
        transfers.push_back(unit_frames(u, osmo));
    // The slot number that holds each unit's last byte: one slot per unit,
    // or per piece after the Osmo's preamble.
    std::vector<uint32_t> last_slot(UNITS);
    uint32_t slots = osmo ? 1 : 0;
    for (int i = 0; i < UNITS; i++) {
        slots += osmo ? (uint32_t)((units[i].size() + PIECE - 1) / PIECE) : 1;
        last_slot[i] = slots - 1;
    }

    const char *const client_argv[] = {name, "-d", "127.0.0.1", "-s", "5999", nullptr};
    Run c = stream(program, client_argv, transfers, &last_slot);
    // The baseline takes the same bytes through the same gadget into the
    // same ring, in this run.
    const char *const base_argv[] = {"djiusb-baseline", nullptr};
    Run b = stream(DJIUSB_BASELINE, base_argv, transfers, nullptr);

    printf("djiusb: %s, %d units, %d fps, %.1f Mbit/s, %zu-byte 'J' frames\n", name, UNITS, FPS,
           BITRATE / 1e6, PIECE);
    printf("  units in the ring:            %zu of %d\n", c.delays_us.size(), UNITS);
    printf("  client CPU per video second:  %.1f ms\n", c.video_s > 0 ? c.cpu_ms / c.video_s : 0.0);
    printf("  baseline CPU per video second: %.1f ms (gadget reads + one copy into the slots)\n",
           b.video_s > 0 ? b.cpu_ms / b.video_s : 0.0);
    printf("  ratio client/baseline:        %.2f\n", b.cpu_ms > 0 ? c.cpu_ms / b.cpu_ms : 0.0);
    printf("  last byte at host -> slot:    median %.0f us, p99 %.0f us\n", sorted_percentile(c.delays_us, 0.5),
           sorted_percentile(c.delays_us, 0.99));
    // The last unit stays in the client's parser: a frame is taken once a
    // byte behind it has arrived, and nothing follows the last one.
    return c.ok && b.ok && c.delays_us.size() + 1 >= (size_t)UNITS ? 0 : 1;
}
