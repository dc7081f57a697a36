// Bulk throughput of the accessory gadget at high speed: the fake gadgetfs's
// host pushes 64 KB blocks that the device side reads in 512-byte packets.
//
// Three runs over the same bytes, each reporting MB/s and process CPU per MB
// (the fake host runs in this process too, so every figure includes its share):
// - baseline: a plain thread reading the OUT endpoint through the library and
//   counting the bytes, without the gadget module;
// - gadget: the gadget's read thread and a counting parser;
// - gadget + bridge: the same with a bridge client on 127.0.0.1:6000 that
//   drains every byte.
#include "bridge_server.h"
#include "fake_gadgetfs.h"
#include "gadget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <linux/usb/ch9.h>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

constexpr size_t TOTAL = 128u << 20;
constexpr size_t BLOCK = 64u << 10;

std::atomic<uint64_t> parsed{0};

int count_parser(uint8_t *, uint32_t *fill)
{
    parsed.fetch_add(*fill, std::memory_order_relaxed);
    *fill = 0;
    return 0;
}

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool enumerate_high()
{
    std::vector<uint8_t> answer;
    if (fake_host_connect(USB_GADGET_HIGH_SPEED) != 0)
        return false;
    if (fake_host_control(0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18, answer) != FAKE_CONTROL_DATA)
        return false;
    return fake_host_control(0x00, USB_REQ_SET_CONFIGURATION, 2, 0, 0, answer) == FAKE_CONTROL_ACK;
}

struct Figures {
    double mb_per_s;
    double cpu_ms_per_mb;
};

// Pushes TOTAL bytes and waits until `done()` has seen them all.
template <typename Done> Figures push_all(Done done)
{
    std::vector<uint8_t> block(BLOCK, 0x5A);
    double c0 = cpu_seconds(), w0 = wall_seconds();
    for (size_t sent = 0; sent < TOTAL; sent += BLOCK)
        if (fake_host_bulk_out(GADGET_EP_BULK_OUT, block.data(), block.size(), 10000) != 0) {
            fprintf(stderr, "bulk out refused\n");
            exit(1);
        }
    while (!done())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    double wall = wall_seconds() - w0, cpu = cpu_seconds() - c0;
    double mb = double(TOTAL) / 1e6;
    return {mb / wall, cpu * 1000.0 / mb};
}

Figures run_baseline()
{
    fake_gadgetfs_reset();
    UsbGadgetDevice *dev = usb_gadget_device_open(gadget_descriptors(GadgetRevision::accessory));
    if (!dev) {
        fprintf(stderr, "device open failed\n");
        exit(1);
    }
    // The library keeps the connection's speed only for a device with a callback.
    usb_gadget_set_callback(dev, [](UsbGadgetDevice *, const UsbGadgetEvent *, void *) {}, nullptr);
    std::atomic<bool> stop{false};
    std::thread service([&] {
        while (!stop) {
            pollfd p{usb_gadget_ep0_fd(dev), POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                usb_gadget_ep0_events(dev);
        }
    });
    if (!enumerate_high()) {
        fprintf(stderr, "enumeration failed\n");
        exit(1);
    }
    std::atomic<uint64_t> got{0};
    std::thread reader([&] {
        UsbGadgetEndpoint *out = usb_gadget_endpoint_by_number(dev, GADGET_EP_BULK_OUT & 0x0F);
        std::vector<uint8_t> buffer(512);
        while (got < TOTAL) {
            ssize_t n = usb_gadget_endpoint_read(out, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            got += uint64_t(n);
        }
    });
    Figures f = push_all([&] { return got >= TOTAL; });
    reader.join();
    stop = true;
    service.join();
    usb_gadget_device_close(dev);
    return f;
}

Figures run_gadget(bool with_bridge)
{
    fake_gadgetfs_reset();
    parsed = 0;
    if (gadget_init(GADGET_VENDOR_ID, GADGET_PRODUCT_ID_ACCESSORY, GadgetRevision::accessory, count_parser) != 0)
        exit(1);
    std::atomic<bool> stop{false};
    std::thread service([&] {
        while (!stop && gadget_poll_ep0() == 1) {
        }
    });
    if (!enumerate_high()) {
        fprintf(stderr, "enumeration failed\n");
        exit(1);
    }
    int client = -1;
    std::atomic<uint64_t> bridged{0};
    std::thread drain;
    if (with_bridge) {
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(BRIDGE_SERVER_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            exit(1);
        while (!tcp_server_connected())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        drain = std::thread([&] {
            std::vector<uint8_t> buf(1 << 16);
            for (;;) {
                ssize_t n = recv(client, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                bridged += uint64_t(n);
            }
        });
    }
    // A bridge client that falls behind is dropped, which ends its count early.
    Figures f = push_all([&] { return parsed >= TOTAL && (!with_bridge || bridged >= TOTAL || !tcp_server_connected()); });
    if (with_bridge) {
        shutdown(client, SHUT_RDWR);
        drain.join();
        close(client);
        fprintf(stderr, "bridge client got %llu of %zu bytes\n", (unsigned long long)bridged.load(), TOTAL);
    }
    stop = true;
    service.join();
    gadget_exit();
    return f;
}

void report(const char *name, Figures f, Figures base)
{
    printf("%-16s %8.1f MB/s  %7.2f ms CPU/MB  (%.2fx baseline CPU/MB)\n", name, f.mb_per_s, f.cpu_ms_per_mb,
           f.cpu_ms_per_mb / base.cpu_ms_per_mb);
}

} // namespace

int main()
{
    setenv("FAKE_GADGETFS_DIR", "/tmp/fakegadgetfs-bench", 1);
    if (tcp_server_init(BRIDGE_SERVER_PORT) != 0)
        return 1;
    printf("%zu MB pushed in %zu KB blocks, 512-byte high-speed packets\n", TOTAL >> 20, BLOCK >> 10);
    Figures base = run_baseline();
    report("baseline", base, base);
    report("gadget", run_gadget(false), base);
    report("gadget + bridge", run_gadget(true), base);
    return 0;
}
