/*
 * Runs the box's side of the USB link on the gadgetfs library. gadget_init picks a revision,
 * writes the ids into that revision's device descriptor, opens the device and installs
 * gadget_event_cb, which the client's gadget_poll_ep0 loop drives. When the OUT endpoint is
 * enabled, a read thread loops on read_once. It appends to one malloc'd buffer that the client's
 * parser consumes in place, while writers share the IN endpoint under write_lock. All state lives
 * in the single GadgetState g. Endpoint disable, disconnect and gadget_exit stop and join the
 * reader before the endpoint files close or the buffer is freed.
 */
#include "gadget.h"
#include "bridge_server.h"
#include "child_pipes.h"
#include "mono_clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// Descriptors (little-endian, USB standard layouts).
uint8_t device_osmo[18] = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 25, 45, 101, 1};
// Not const: gadget_init writes the vendor id into bytes 8-9 and the product id into bytes 10-11
// of the chosen revision's array, low byte first, before the device opens.
uint8_t device_accessory[18] = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 25, 45, 101, 1};
const uint8_t config_desc[9] = {9, 2, 0, 0, 1, 2, 250, 0xC0, 1};
const uint8_t interface_desc[9] = {9, 4, 0, 0, 2, 0xFF, 0, 0, 250};
const uint8_t fs_bulk_in[7] = {7, 5, GADGET_EP_BULK_IN, 2, 64, 0, 0};
const uint8_t fs_bulk_out[7] = {7, 5, GADGET_EP_BULK_OUT, 2, 64, 0, 0};
const uint8_t hs_bulk_in[7] = {7, 5, GADGET_EP_BULK_IN, 2, 0x00, 0x02, 0};
const uint8_t hs_bulk_out[7] = {7, 5, GADGET_EP_BULK_OUT, 2, 0x00, 0x02, 0};
const uint8_t *const fs_list[] = {config_desc, interface_desc, fs_bulk_in, fs_bulk_out, nullptr};
const uint8_t *const hs_list[] = {config_desc, interface_desc, hs_bulk_in, hs_bulk_out, nullptr};

// Ids 25, 45 and 101 match bytes 14-16 of both device descriptors, and 250 matches config_desc[6]
// and interface_desc[8]. A host request for any other index is stalled by the library.
const GadgetString osmo_strings[] = {{25, "Android"}, {45, "Android"}, {101, "00000000"}, {250, "ec21013c"}};
const GadgetString accessory_strings[] = {
    {25, "Orvanta"}, {45, "Orvanta USB"}, {101, "00000000"}, {250, "The loopback"}};
const GadgetStrings osmo_table{0x0409, osmo_strings, 4};
const GadgetStrings accessory_table{0x0409, accessory_strings, 4};

const GadgetDescriptorSet osmo_set{device_osmo, fs_list, hs_list, &osmo_table};
const GadgetDescriptorSet accessory_set{device_accessory, fs_list, hs_list, &accessory_table};

// Endpoint numbers without the direction bit, as the library reports them in events: 0x86 gives 6
// for IN, and 0x02 gives 2 for OUT.
const unsigned in_number = GADGET_EP_BULK_IN & 0x0F;
const unsigned out_number = GADGET_EP_BULK_OUT & 0x0F;
const size_t read_size = 512;              // one high-speed packet
// read_once resets fill once it exceeds this, so a read starts with fill at most 49486. Adding up
// to 512 bytes gives at most 49998, inside both the 50000- and 50100-byte buffers.
const uint32_t overflow_fill = 49486;
const char *const UDC_CLASS_DIR = "/sys/class/udc"; // the kernel's device controllers

// Per-revision settings; g.rev points at one of the two. The accessory flag selects bridge
// forwarding, exiting on a read failure, and refusing writes while link_up is 0.
struct RevisionInfo {
    size_t buffer_size;
    const char *init_done;
    bool accessory; // the differences below follow from this
};
const RevisionInfo osmo_info{50100, "Gadget init done\n", false};
const RevisionInfo accessory_info{50000, "Init done\n", true};

// Sent to the read thread to end a blocking endpoint read.
int wake_signal() { return SIGRTMIN + 4; }
// Installing a handler that does nothing makes the signal interrupt a blocked endpoint read with
// EINTR, instead of taking a real-time signal's default action, which ends the process.
void on_wake_signal(int) {}

struct GadgetState {
    // Defaults to the accessory settings until gadget_init picks the revision.
    const RevisionInfo *rev = &accessory_info;
    GadgetParser parser = nullptr;
    UsbGadgetDevice *device = nullptr;
    // fd stays -1 until gadget_init fills it in from the library's ep0 file.
    pollfd ep0_poll{-1, POLLIN | POLLPRI, 0};

    std::mutex write_lock;                  // one write at a time; guards in_ep
    UsbGadgetEndpoint *in_ep = nullptr;
    UsbGadgetEndpoint *out_ep = nullptr;    // changed on the ep0 thread only, with no reader running

    std::thread reader;
    std::atomic<bool> reader_stop{false};
    // The thread sets this as its last act; stop_reader keeps signalling until it sees it.
    std::atomic<bool> reader_done{true};

    // 1 ends the read loop and makes gadget_poll_ep0 return 0.
    std::atomic<uint32_t> exit_flag{0};
    // Set to 1 by each successful bulk read and cleared on any loss; it also gates writes in the
    // accessory revision.
    std::atomic<uint32_t> link_up{0};
    std::atomic<int64_t> last_rx_ms{0};

    uint8_t *buffer = nullptr;
    // Bytes held in buffer; the parser may lower it after consuming a message.
    uint32_t fill = 0;
};
GadgetState g;

void log_line(const char *text)
{
    fputs(text, stderr);
    fflush(stderr);
}

// _exit skips static destructors, so the streams are flushed by hand first. A plain exit would
// destroy g while the reader is still joinable, and a joinable std::thread's destructor calls
// std::terminate.
void end_process(int code)
{
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

// Returns false when the read thread is to stop.
bool read_once()
{
    // Reads into the free tail of the buffer, at most one packet of the current speed, because the
    // library refuses longer reads.
    UsbGadgetEndpoint *ep = g.out_ep;
    // Sized for the connection's speed: a full-speed host sends 64-byte packets.
    size_t want = std::min(read_size, usb_gadget_endpoint_max_packet(ep));
    ssize_t n = usb_gadget_endpoint_read(ep, g.buffer + g.fill, want, 0);
    // Checked after the read returns, because stop_reader's wake signal is what ends the read;
    // bytes read at that moment are dropped.
    if (g.reader_stop)
        return false;
    // A signal that did not come with a stop only interrupts this read; the loop tries again.
    if (n < 0 && errno == EINTR)
        return true;
    if (n == 0)
        return true; // a zero-length packet carries nothing
    if (n < 0) {
        int err = errno;
        log_line("read failed\n");
        g.link_up = 0;
        // ESHUTDOWN: the host went away; the disconnect event follows on ep0
        // and a reconnect starts a new reader.
        if (err == ESHUTDOWN)
            return false;
        // Any other error ends the link for good: exit_flag makes gadget_poll_ep0 return 0, and
        // the accessory revision ends the process at once with status 3.
        g.exit_flag = 1;
        if (g.rev->accessory)
            end_process(3);
        return false;
    }
    // Forwarded before the parser runs, because the parser may consume or rewrite these bytes in
    // place.
    if (g.rev->accessory)
        tcp_server_send(g.buffer + g.fill, uint16_t(n));
    g.fill += uint32_t(n);
    g.link_up = 1;
    g.last_rx_ms = monotonic_ms();
    // The buffer is discarded rather than grown; see overflow_fill for the bound this keeps.
    if (g.fill > overflow_fill) {
        log_line("Buffer overflowed\n");
        g.fill = 0;
    }
    // -1 from the parser ends the reader and, through exit_flag, the poll loop.
    if (g.parser && g.parser(g.buffer, &g.fill) == -1) {
        g.link_up = 0;
        g.exit_flag = 1;
        return false;
    }
    if (g.fill > overflow_fill) // a parser that left more than it was given
        g.fill = 0;
    return true;
}

// The body of the read thread; it exits when stopped, on exit_flag, on a buffer freed by
// gadget_exit, or when read_once returns false.
void usb_read_thread()
{
    if (!g.rev->accessory) {
        // osmo-usb-client gives the camera a second before its first read.
        for (int i = 0; i < 100 && !g.reader_stop && g.exit_flag == 0; i++)
            sleep_ms(10);
    }
    while (!g.reader_stop && g.exit_flag == 0 && g.buffer) {
        if (!read_once())
            break;
    }
    // Must come last, because stop_reader stops signalling and joins once it reads true.
    g.reader_done = true;
}

// Ends the read thread and waits for it, so that its endpoint can close
// without a stale reader left on the descriptor.
void stop_reader()
{
    // When the caller is the reader itself, for example gadget_exit called from inside the parser,
    // joining would throw. So the thread is only flagged and detached, and its loop ends when
    // control returns to it.
    if (!g.reader.joinable())
        return;
    if (g.reader.get_id() == std::this_thread::get_id()) {
        g.reader_stop = true;
        g.reader.detach();
        return;
    }
    g.reader_stop = true;
    // The signal may land just before the thread enters its read; repeat it.
    while (!g.reader_done) {
        // pthread_kill targets the reader's own thread, so the EINTR reaches its read and no other
        // thread's call.
        pthread_kill(g.reader.native_handle(), wake_signal());
        sleep_ms(5);
    }
    g.reader.join();
}

void start_reader()
{
    // Assigning a new std::thread over a joinable one calls std::terminate, so any earlier reader
    // is stopped and joined first.
    stop_reader();
    // Both flags are reset before the thread exists, so it cannot see a stale stop, and
    // stop_reader cannot see a stale done.
    g.reader_stop = false;
    g.reader_done = false;
    try {
        g.reader = std::thread(usb_read_thread);
    } catch (const std::system_error &) {
        if (g.rev->accessory)
            log_line("usbRead_thread create failed");
        // On failure it prints the line a failed assert(0) in gadget_event_cb prints and exits
        // with 134, which is 128 plus SIGABRT's 6.
        fprintf(stderr, "gadget_event_cb: Assertion `0' failed.\n");
        end_process(134);
    }
}

void forget_in()
{
    // Taking the lock waits for a write in progress to finish before the pointer clears. The file
    // itself is closed by the library after the DISABLED notice returns.
    std::lock_guard<std::mutex> guard(g.write_lock);
    g.in_ep = nullptr;
}

// Link lost: stop reading, close both endpoints, go back to servicing ep0.
void drop_endpoints()
{
    // The reader is joined before out_ep's file closes, and in_ep is closed under write_lock, so
    // no thread is still inside a read or write on either file.
    g.link_up = 0;
    stop_reader();
    UsbGadgetEndpoint *in = nullptr;
    {
        std::lock_guard<std::mutex> guard(g.write_lock);
        in = g.in_ep;
        g.in_ep = nullptr;
        if (in)
            usb_gadget_endpoint_close(in);
    }
    if (g.out_ep)
        usb_gadget_endpoint_close(g.out_ep);
    g.out_ep = nullptr;
}

// Must run before any reader exists; readers start only from events that gadget_poll_ep0 delivers
// after gadget_init has installed it.
void install_wake_handler()
{
    struct sigaction sa{};
    sa.sa_handler = on_wake_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the blocking read must return
    sigaction(wake_signal(), &sa, nullptr);
}

} // namespace

void gadgetfs_mount()
{
    const char *modprobe[] = {"modprobe", "gadgetfs", nullptr};
    const char *mount[] = {"mount", "-t", "gadgetfs", "none", "/dev/gadget", nullptr};
    char ignored[2];
    // Results are dropped: a module already loaded or a directory already present makes modprobe
    // or mkdir fail on later runs, and ignored only receives the first output line.
    run_first_line(modprobe, ignored, sizeof ignored);
    mkdir("/dev/gadget", 0755);
    run_first_line(mount, ignored, sizeof ignored);
}

const GadgetDescriptorSet *gadget_descriptors(GadgetRevision revision)
{
    return revision == GadgetRevision::osmo ? &osmo_set : &accessory_set;
}

// Runs on the thread that calls gadget_poll_ep0, inside usb_gadget_ep0_events. CONNECTED and
// SUSPENDED notices are ignored.
void gadget_event_cb(UsbGadgetDevice *device, const UsbGadgetEvent *event, void *)
{
    switch (event->type) {
    case USB_GADGET_EVENT_DISABLED:
        if (event->number == in_number) {
            if (g.rev->accessory)
                log_line("USB endpoint IN disabled\n");
            forget_in();
        } else if (event->number == out_number) {
            if (g.rev->accessory)
                log_line("USB endpoint OUT disabled\n");
            // The reader is stopped before the library closes the OUT file after this returns, so
            // the reader is never left blocked on a closed descriptor.
            g.link_up = 0;
            stop_reader();
            g.out_ep = nullptr;
        }
        break;
    case USB_GADGET_EVENT_ENABLED: {
        if (event->number == in_number) {
            std::lock_guard<std::mutex> guard(g.write_lock);
            g.in_ep = usb_gadget_endpoint_by_number(device, in_number);
        } else if (event->number == out_number) {
            // A reader must not hold the old endpoint while the pointer is replaced, so the reader
            // is stopped, the pointer is swapped, and a fresh reader is started.
            stop_reader();
            g.out_ep = usb_gadget_endpoint_by_number(device, out_number);
            start_reader();
        }
        bool both;
        {
            // in_ep may only be read under write_lock, so the two-pointer check takes it too.
            std::lock_guard<std::mutex> guard(g.write_lock);
            both = g.in_ep && g.out_ep;
        }
        if (both) {
            log_line("USB connected\n");
            // In the accessory revision, gadget_last_rx_ms then counts from the endpoints' opening
            // rather than from init or an older read.
            if (g.rev->accessory)
                g.last_rx_ms = monotonic_ms();
        }
        break;
    }
    case USB_GADGET_EVENT_DISCONNECTED:
        log_line("USB disconnected\n");
        drop_endpoints();
        break;
    default:
        break;
    }
}

int gadget_init(uint16_t vendor_id, uint16_t product_id, GadgetRevision revision, GadgetParser parser)
{
    g.rev = revision == GadgetRevision::osmo ? &osmo_info : &accessory_info;
    g.parser = parser;
    g.fill = 0;
    // A new buffer is allocated on each init; gadget_exit frees it.
    g.buffer = static_cast<uint8_t *>(malloc(g.rev->buffer_size));
    if (!g.buffer) {
        log_line("Couldn't allocate memory\n");
        return -1;
    }
    g.link_up = 0;
    g.exit_flag = 0;
    g.last_rx_ms = monotonic_ms();

    uint8_t *device = revision == GadgetRevision::osmo ? device_osmo : device_accessory;
    // With GADGET_VENDOR_ID 0x18D1, byte 8 becomes 0xD1 and byte 9 becomes 0x18.
    device[8] = uint8_t(vendor_id);
    device[9] = uint8_t(vendor_id >> 8);
    device[10] = uint8_t(product_id);
    device[11] = uint8_t(product_id >> 8);
    g.device = usb_gadget_device_open(gadget_descriptors(revision));
    if (!g.device) {
        // Without a controller in device mode gadgetfs has nothing to serve.
        if (errno == ENODEV)
            log_line((usb_gadget_missing_controller(USB_GADGET_DIR, UDC_CLASS_DIR) + "\n").c_str());
        log_line("Couldn't open USB device\n");
        return -1;
    }
    log_line("USB device opened\n");
    usb_gadget_set_callback(g.device, gadget_event_cb, nullptr);
    // Level 1: the library's failures reach the log, its trace does not.
    usb_gadget_set_debug(g.device, 1);
    g.ep0_poll.fd = usb_gadget_ep0_fd(g.device);
    g.ep0_poll.events = POLLIN | POLLPRI;
    install_wake_handler();
    log_line(g.rev->init_done);
    return 0;
}

int gadget_poll_ep0()
{
    if (!g.device)
        return 0;
    g.ep0_poll.revents = 0;
    // Waits up to 10 ms, so the caller's loop returns often enough to notice exit_flag.
    int r = poll(&g.ep0_poll, 1, 10);
    // An interrupted poll counts as a timeout rather than a failure.
    if (r < 0 && errno == EINTR)
        r = 0;
    // Returns 0 when poll failed for another reason or exit_flag is 1; otherwise it delivers any
    // pending ep0 events and returns 1.
    if (r >= 0 && g.exit_flag != 1) {
        if (g.ep0_poll.revents & POLLIN)
            usb_gadget_ep0_events(g.device);
        return 1;
    }
    log_line("poll error or break!\n");
    return 0;
}

namespace {

// Called with the write lock held.
bool writable()
{
    // In the accessory revision, writes stay refused after connect until the camera's first bulk
    // read sets link_up, and again after any read failure or parser -1.
    return g.in_ep && !(g.rev->accessory && g.link_up == 0);
}

} // namespace

ssize_t gadget_write(const uint8_t *bytes, size_t length)
{
    std::lock_guard<std::mutex> guard(g.write_lock);
    if (!writable())
        return 0;
    // A length above one packet is refused by the library with -1 and EINVAL; use gadget_write_all
    // for longer blocks.
    return usb_gadget_endpoint_write(g.in_ep, bytes, length, 20);
}

ssize_t gadget_write_all(const uint8_t *bytes, size_t length)
{
    std::lock_guard<std::mutex> guard(g.write_lock);
    if (!writable())
        return 0;
    // Example: a 512-byte block to a full-speed camera has piece 64 and goes out as 8 writes, all
    // under the one lock.
    const size_t piece = usb_gadget_endpoint_max_packet(g.in_ep);
    size_t done = 0;
    while (done < length) {
        ssize_t n = usb_gadget_endpoint_write(g.in_ep, bytes + done, std::min(piece, length - done), 20);
        // A failure after some pieces returns the count already written, so a caller can tell a
        // partial block from nothing sent.
        if (n <= 0)
            return done ? ssize_t(done) : n;
        done += size_t(n);
    }
    return ssize_t(done);
}

bool gadget_is_connected() { return g.link_up != 0; }

int64_t gadget_last_rx_ms() { return g.last_rx_ms; }

void gadget_exit()
{
    // These are set before anything is torn down, so the reader loop and gadget_poll_ep0 both see
    // the exit.
    g.exit_flag = 1;
    g.link_up = 0;
    g.last_rx_ms = 0;
    sleep_ms(200);
    // Computed before stop_reader, because after a self-detach the thread is no longer joinable
    // and this test would fail.
    bool from_reader = g.reader.joinable() && g.reader.get_id() == std::this_thread::get_id();
    stop_reader();
    forget_in();
    g.out_ep = nullptr;
    // Closing the device closes the remaining endpoint files without notifying the callback; the
    // reader is already stopped, and in_ep and out_ep are cleared.
    if (g.device)
        usb_gadget_device_close(g.device);
    g.device = nullptr;
    g.ep0_poll.fd = -1;
    // A reader that calls this itself still uses the buffer on its way out.
    if (!from_reader) {
        free(g.buffer);
        g.buffer = nullptr;
    }
    log_line("Exit gadget\n");
}
