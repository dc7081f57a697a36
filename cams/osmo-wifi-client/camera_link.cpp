/*
 * Connects to the camera over TCP and runs two detached threads. The receive thread passes every
 * read both to camera_take_bytes, where dji_scan_reporting picks out packets for the Osmo decoder,
 * and unchanged to the phone bridge. The timeout thread watches last_receive_ms. camera_send
 * writes on the same socket from other threads, and exit_process may end the process from any of
 * them. The reassembly buffer and `fill` are used by camera_take_bytes, which the receive thread
 * calls.
 */
#include "camera_link.h"

#include "dji_go_bridge.h"
#include "dji_packet.h"
#include "mono_clock.h"
#include "osmo_telemetry.h"
#include "run_argv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

constexpr size_t REASSEMBLY_SIZE = 1024;
constexpr size_t READ_SIZE = 1000;
constexpr int64_t SILENCE_LIMIT_MS = 3000;

// Set once connected; the DaemonLink thread may send before that.
std::atomic<int> camera_fd{-1};
bool verbose_log;
// Set when connecting starts, again once connected, and on each read, so connect time is not
// counted as silence.
std::atomic<int64_t> last_receive_ms{0};
std::atomic<uint8_t> telemetry_active{0};
// Only makes the "Data active" log line appear once.
bool data_active;

uint8_t reassembly[REASSEMBLY_SIZE];
size_t fill;

void on_good_packet(void *, const uint8_t *packet, size_t len)
{
    if (!data_active) {
        data_active = true;
        if (verbose_log)
            fprintf(stderr, "Data active\n");
    }
    telemetry_active.store(1);
    osmo::decode_camera_packet(nullptr, packet, len);
}

void on_bad_packet(void *, const uint8_t *, size_t)
{
    if (verbose_log)
        fprintf(stderr, "CRC wrong\n");
}

} // namespace

void camera_take_bytes(const uint8_t *bytes, size_t n)
{
    // The whole buffer is dropped, new bytes too, and `fill` stays under 1024. For example, fill
    // 900 and n 200 gives 1100 >= 1024, so fill becomes 0. A 1000-byte read always fits into an
    // empty buffer.
    if (fill + n >= REASSEMBLY_SIZE) {
        if (verbose_log)
            fprintf(stderr, "buffer overflow\n");
        fill = 0;
        return;
    }
    memcpy(reassembly + fill, bytes, n);
    fill += n;
    // dji_scan_reporting returns how many bytes it used up; the rest, an incomplete packet, moves
    // to the front for the next read.
    size_t used = dji_scan_reporting(reassembly, fill, on_good_packet, on_bad_packet, nullptr);
    if (used > 0 && used < fill && verbose_log)
        fprintf(stderr, "shifting\n");
    memmove(reassembly, reassembly + used, fill - used);
    fill -= used;
}

namespace {

void camera_rx_thread()
{
    uint8_t buf[READ_SIZE];
    for (;;) {
        ssize_t n = recv(camera_fd.load(), buf, sizeof buf, 0);
        // An error, the 3-s receive timeout or a closed peer are all retried after 100 ms; lasting
        // silence is left to the timeout thread.
        if (n < 1) {
            sleep_ms(100);
            continue;
        }
        if (memmem(buf, (size_t)n, "illegal", 7)) {
            fprintf(stderr, "illegal connection\n");
            exit_process(2);
        }
        last_receive_ms.store(monotonic_ms());
        camera_take_bytes(buf, (size_t)n);
        // The phone gets the raw bytes as read, complete packets or not.
        bridge_send(buf, (size_t)n);
    }
}

void camera_timeout_thread()
{
    for (;;) {
        sleep_ms(500);
        // Checked every 500 ms. For example, last receive at 20000 ms and now 23400 gives 3400 >
        // 3000, which ends the process with 2.
        int64_t d = monotonic_ms() - last_receive_ms.load();
        fprintf(stderr, "delta %d\n", (int)d);
        if (d > SILENCE_LIMIT_MS) {
            fprintf(stderr, "Telemetry receiving timeout\n");
            exit_process(2);
        }
    }
}

} // namespace

void exit_process(int code)
{
    fflush(stderr);
    fflush(stdout);
    _exit(code);
}

int is_telemetry_active()
{
    return telemetry_active.load();
}

int camera_send(const uint8_t *bytes, size_t length)
{
    int fd = camera_fd.load();
    if (fd < 0)
        return -1;
    size_t done = 0;
    // Partial sends are continued. A zero or error result gives -1, even when part of the block
    // has already gone out.
    while (done < length) {
        ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return (int)done;
}

int camera_connect(const char *host, int port, const char *iface, bool verbose)
{
    verbose_log = verbose;
    last_receive_ms.store(monotonic_ms());
    // The route to the camera is pinned to `iface` before the socket is opened.
    route_pin_host("192.168.1.2", host, iface);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "Camera connection failed\n");
        exit_process(1);
    }
    // Reads wait at most 3 s and sends at most 0.5 s.
    timeval rcv{3, 0}, snd{0, 500 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int size = 1000000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        fprintf(stderr, "TCP receive buffer set failed\n");
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        fprintf(stderr, "TCP send buffer set failed\n");
    // A system-wide setting; if the file cannot be opened, this is silently skipped.
    if (FILE *f = fopen("/proc/sys/net/ipv4/tcp_low_latency", "w")) {
        fputs("1\n", f);
        fclose(f);
    }

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    // inet_pton accepts only a dotted IPv4 address, so a host name ends the process with 1 like a
    // failed connect.
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
        connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        fprintf(stderr, "Camera connection failed\n");
        exit_process(1);
    }
    if (verbose)
        fprintf(stderr, "Camera connected\n");
    // Published only once connected; until then camera_send returns -1.
    camera_fd.store(fd);
    last_receive_ms.store(monotonic_ms());
    std::thread(camera_rx_thread).detach();
    std::thread(camera_timeout_thread).detach();
    return 0;
}
