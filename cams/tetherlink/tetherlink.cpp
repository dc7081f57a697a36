/*
 * Finds a phone on the USB bus, switches it into accessory mode, claims its accessory interface
 * and copies bytes between its bulk endpoints and a loopback TCP connection. find_accessory leads
 * through aoa_identify and aoa_start_accessory to a reopened handle, claim_accessory stores that
 * handle and both endpoint addresses in the shared tether, and bridge_tcp_connect adds the socket.
 * Then tcp_to_usb_thread hands socket bytes to tether.forward (usb_write), while usb_to_tcp_thread
 * reads the phone and also runs libusb's event handling, which completes the writer's transfers. A
 * broken link on either side ends the process with status 1.
 */
#include "tetherlink.h"

#include "mono_clock.h"
#include "process_end.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

// Sent by aoa_identify as string indices 0 to 5, each with its terminating zero byte.
const char *const aoa_identity[6] = {
    "DJI", "T600", "description", "0.0.1", "https://orvanta.example/tetherlink", "0123456789",
};

Tether tether;
uint8_t verbose = 0;
// Set only by usb_write after a failed bulk write; main polls it through tether_done.
static std::atomic<uint8_t> done{0};

static void vlog(const char *fmt, ...)
{
    if (!verbose)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Version 1 or 2 is required; a transfer error, an answer shorter than 2 bytes or any other
// version gives -1.
int aoa_identify(libusb_device_handle *handle)
{
    uint8_t version_bytes[2] = {0, 0};
    int r = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR,
                                    AOA_GET_PROTOCOL, 0, 0, version_bytes, 2, 100);
    if (r < 2) {
        vlog("%s\n", r < 0 ? libusb_strerror(r) : "short protocol answer");
        return -1;
    }
    vlog("Sent getProtocol\n");
    // Little-endian: bytes {2, 0} give version 2, while bytes {0, 1} give 256, which is refused.
    int version = version_bytes[0] | version_bytes[1] << 8;
    vlog("Version Code Device: %d\n", version);
    if (version != 1 && version != 2)
        return -1;
    sleep_ms(1);
    for (uint16_t index = 0; index < 6; index++) {
        const char *s = aoa_identity[index];
        // The length counts the terminating zero, so "0.0.1" goes out as 6 bytes; timeout 0 lets
        // libusb wait without limit.
        r = libusb_control_transfer(handle, LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR,
                                    AOA_SEND_STRING, 0, index,
                                    reinterpret_cast<unsigned char *>(const_cast<char *>(s)),
                                    static_cast<uint16_t>(strlen(s) + 1), 0);
        if (r < 0) {
            vlog("%s\n", libusb_strerror(r));
            return -1;
        }
    }
    vlog("Accessory Identification sent\n");
    return 1;
}

libusb_device_handle *aoa_start_accessory(libusb_device_handle *handle)
{
    if (aoa_identify(handle) < 0)
        return nullptr;
    // After this request the old handle no longer reaches the phone, so the caller closes it and
    // only the reopened handle is used.
    int r = libusb_control_transfer(handle, LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR,
                                    AOA_START, 0, 0, nullptr, 0, 0);
    if (r < 0) {
        vlog("%s\n", libusb_strerror(r));
        return nullptr;
    }
    vlog("Attempted to put device into accessory mode\n");
    // The phone drops off the bus and comes back with the accessory ids.
    for (int attempt = 0; attempt < 6; attempt++) {
        if (attempt > 0)
            sleep_ms(1000);
        libusb_device_handle *h = libusb_open_device_with_vid_pid(nullptr, AOA_VENDOR, AOA_PRODUCT_ADB);
        if (!h)
            h = libusb_open_device_with_vid_pid(nullptr, AOA_VENDOR, AOA_PRODUCT);
        if (h)
            return h;
    }
    return nullptr;
}

// Stops at the first device that yields a handle: one already in accessory mode is kept after a
// fresh identification, any other non-hub device goes through aoa_start_accessory and its old
// handle is closed. The returned handle belongs to the caller.
libusb_device_handle *find_accessory()
{
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) {
        fprintf(stderr, "libusb: %s\n", libusb_strerror(static_cast<int>(count)));
        return nullptr;
    }
    libusb_device_handle *result = nullptr;
    for (ssize_t i = 0; i < count && !result; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0)
            continue;
        // Vendor requests have no business going to a hub.
        if (desc.bDeviceClass == LIBUSB_CLASS_HUB)
            continue;
        libusb_device_handle *handle = nullptr;
        if (libusb_open(list[i], &handle) != 0)
            continue;
        // libusb then detaches a kernel driver bound to an interface when it is claimed.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        if (desc.idVendor == AOA_VENDOR &&
            (desc.idProduct == AOA_PRODUCT || desc.idProduct == AOA_PRODUCT_ADB)) {
            if (aoa_identify(handle) == 1)
                result = handle;
            else
                libusb_close(handle);
            continue;
        }
        result = aoa_start_accessory(handle);
        libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    return result;
}

// 0 can mean none because endpoint 0 is always the control endpoint, never a bulk one.
uint8_t find_bulk_endpoint(const libusb_config_descriptor *config, int interface_number,
                           uint8_t direction)
{
    for (int i = 0; i < config->bNumInterfaces; i++) {
        const libusb_interface &intf = config->interface[i];
        for (int a = 0; a < intf.num_altsetting; a++) {
            const libusb_interface_descriptor &alt = intf.altsetting[a];
            if (alt.bInterfaceNumber != interface_number)
                continue;
            for (int e = 0; e < alt.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                // The low two bits of bmAttributes hold the transfer type and bit 0x80 of the
                // address the direction, so 0x81 is bulk IN endpoint 1 and 0x02 bulk OUT endpoint
                // 2.
                if ((ep.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK &&
                    (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == direction)
                    return ep.bEndpointAddress;
            }
        }
    }
    return 0;
}

// The descriptor is freed before returning; 0 when it cannot be read.
static uint8_t find_accessory_endpoint(libusb_device *device, uint8_t direction)
{
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0)
        return 0;
    uint8_t address = find_bulk_endpoint(config, AOA_INTERFACE, direction);
    libusb_free_config_descriptor(config);
    return address;
}

uint8_t find_bulk_out_endpoint(libusb_device *device)
{
    return find_accessory_endpoint(device, LIBUSB_ENDPOINT_OUT);
}

// The handle goes into tether first; on -1 the caller still releases and closes it. Both endpoints
// are required because each bridge thread uses one.
int claim_accessory(libusb_device_handle *handle)
{
    tether.handle = handle;
    sleep_ms(1000);
    int r = libusb_claim_interface(handle, AOA_INTERFACE);
    if (r < 0) {
        fprintf(stderr, "Claiming the accessory interface: %s\n", libusb_strerror(r));
        return -1;
    }
    vlog("Interface claimed, ready to transfer data\n");
    sleep_ms(100);
    libusb_device *device = libusb_get_device(handle);
    tether.out_endpoint = find_bulk_out_endpoint(device);
    tether.in_endpoint = find_accessory_endpoint(device, LIBUSB_ENDPOINT_IN);
    if (!tether.out_endpoint || !tether.in_endpoint) {
        fprintf(stderr, "The accessory interface lacks a bulk endpoint\n");
        return -1;
    }
    return 0;
}

void bridge_tcp_connect()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        end_process(1);
    }
    // With this receive timeout a read that waits 3 s without data fails, and tcp_to_usb_thread
    // treats that as the end of the connection.
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Gone from newer kernels and absent outside the first network namespace.
    int ll = open("/proc/sys/net/ipv4/tcp_low_latency", O_WRONLY | O_CLOEXEC);
    // Best effort: a missing file or failed write only logs in verbose mode.
    if (ll >= 0) {
        if (write(ll, "1\n", 2) != 2)
            vlog("tcp_low_latency not set\n");
        close(ll);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(BRIDGE_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        perror("Connecting to the bridge server");
        end_process(1);
    }
    tether.sock = fd;
}

// The writer's transfer is completed by the reader thread's event handling
// and handed back here under a lock. A synchronous write would wait on
// libusb's own completion flag, which that thread sets without one, and then
// read and free the transfer unordered with its last touches of it.
static struct {
    std::mutex lock;
    std::condition_variable cond;
    bool finished = false;
} writing;

// Runs inside libusb event handling on the reader thread; setting the flag under the lock lets the
// writer's wait see it and orders the callback before the writer frees the transfer.
static void LIBUSB_CALL write_finished(libusb_transfer *)
{
    std::lock_guard<std::mutex> hold(writing.lock);
    writing.finished = true;
    writing.cond.notify_one();
}

// Blocks until write_finished reports the transfer, so the caller's buffer, which the transfer
// points at rather than copies, stays valid throughout.
void usb_write(const uint8_t *bytes, uint16_t length)
{
    vlog("Preparing to write to %04X\n", tether.out_endpoint);
    libusb_transfer *transfer = libusb_alloc_transfer(0);
    // r holds libusb error codes and then transfer status values; success is 0 in both, which the
    // single test below relies on.
    int r = LIBUSB_ERROR_NO_MEM;
    if (transfer) {
        libusb_fill_bulk_transfer(transfer, tether.handle, tether.out_endpoint,
                                  const_cast<uint8_t *>(bytes), length, write_finished, nullptr,
                                  5000);
        writing.finished = false;
        r = libusb_submit_transfer(transfer);
        if (r == 0) {
            std::unique_lock<std::mutex> hold(writing.lock);
            writing.cond.wait(hold, [] { return writing.finished; });
            r = transfer->status;
        }
        libusb_free_transfer(transfer);
    }
    if (r != LIBUSB_TRANSFER_COMPLETED) {
        fprintf(stderr, "Bulk write error %s\n", libusb_error_name(r));
        // Stored before the process ends, so tether_done reports true from here on.
        done.store(1);
        sleep_ms(10);
        end_process(1);
    }
}

// Each read takes at most BRIDGE_CHUNK (512) bytes, so the cast to uint16_t cannot lose any.
void tcp_to_usb_thread()
{
    uint8_t buf[BRIDGE_CHUNK];
    for (;;) {
        // Closed, failed, or silent for the 3-s receive timeout.
        ssize_t n = read(tether.sock, buf, sizeof buf);
        // 0 is a closed connection, -1 an error or the 3-second timeout; each ends the process
        // with 1.
        if (n < 1) {
            fprintf(stderr, "Bridge server connection ended\n");
            end_process(1);
        }
        tether.forward(buf, static_cast<uint16_t>(n));
    }
}

// The only thread that handles libusb's events while bridging: waiting for
// the phone's bytes, its reads also complete the writer's transfers.
void usb_to_tcp_thread()
{
    uint8_t buf[BRIDGE_CHUNK];
    for (;;) {
        int n = 0;
        // Besides reading, this call runs libusb's event handling, so usb_write's transfers finish
        // only while this loop keeps running.
        int r = libusb_bulk_transfer(tether.handle, tether.in_endpoint, buf, sizeof buf, &n, 5000);
        if (r == LIBUSB_ERROR_NO_DEVICE) {
            fprintf(stderr, "The phone is gone\n");
            end_process(1);
        }
        // A timeout may still carry a part; a full socket drops the bytes
        // rather than holding up the phone.
        if (n > 0)
            send(tether.sock, buf, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        // Other errors pause 10 ms so the loop does not spin; a timeout loops at once, and only a
        // vanished device ends the process.
        if (r < 0 && r != LIBUSB_ERROR_TIMEOUT)
            sleep_ms(10);
    }
}

bool tether_done()
{
    return done.load() != 0;
}
