/*
 * Imitates the gadgetfs device directory inside the process: fake_gadgetfs_path recognizes
 * /dev/gadget paths, and fake_gadgetfs_open, read, write, ioctl and close act on eventfd
 * descriptors as the gadgetfs files would, while the fake_host_* functions (also served over a
 * Unix socket) play the USB host. A single Fake behind one mutex holds the ep0 file and the
 * endpoint files; a condition variable wakes waiting host calls and endpoint writers, and writing
 * an eventfd wakes a gadget read blocked in poll. ep0's set-up block must be written before
 * endpoint files exist or a host can connect, and each endpoint needs its own descriptor block
 * before bulk I/O. Closing ep0 removes the endpoint files and shuts their transfers; closing an
 * endpoint bumps its generation so calls blocked on it fail.
 */
#include "fake_gadgetfs.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// bulk_out waits until an endpoint's queued bytes toward the gadget are at most this (1 MiB); the
// check is <=, so one call at the limit can still push the total past it.
const size_t max_queued_out = 1 << 20;
// A write on an IN endpoint blocks while this many packets wait for fake_host_bulk_in.
const size_t max_queued_in = 64;

// One endpoint file: fs and hs hold the 7-byte endpoint descriptors the gadget wrote; to_gadget
// holds packets from bulk OUT, to_host packets for bulk IN.
struct Endpoint {
    std::string name;
    bool exists = false;   // file present in the directory
    int fd = -1;           // open descriptor, -1 closed
    // Bumped on each close, so a call that started on the old descriptor sees the change after
    // waking and fails with EBADF instead of touching a reopened endpoint.
    uint64_t generation = 0;
    bool enabled = false;  // set-up block written
    bool shut = false;     // the host went away; I/O fails until closed
    uint8_t fs[7] = {}, hs[7] = {};
    bool has_hs = false;
    std::deque<Bytes> to_gadget;
    // Sum of the packet sizes in to_gadget, kept on every push and pop for the back-pressure check
    // and fake_host_out_pending.
    size_t to_gadget_bytes = 0;
    std::deque<Bytes> to_host;
    // Counts GADGETFS_CLEAR_HALT ioctls; only the state text reports it.
    int clear_halts = 0;
    int fail_next = 0;     // errno for the next read, as a controller error would give

    // fs[2] is bEndpointAddress of the full-speed descriptor, with USB_DIR_IN as its top bit;
    // take_endpoint_block requires the high-speed address to match it.
    uint8_t address() const { return fs[2]; }
    bool is_in() const { return fs[2] & USB_DIR_IN; }
};

// The ep0 file: setup_pending is set when a SETUP event is read and cleared when it is answered;
// reply stays -1 until then and afterwards holds a FAKE_CONTROL_* value, with reply_data for a
// data answer.
struct Control {
    std::string name;
    bool exists = false;
    int fd = -1;
    bool configured = false; // set-up block written
    std::deque<usb_gadgetfs_event> events;
    bool setup_pending = false;
    bool setup_in = false;
    int reply = -1;
    Bytes reply_data;
};

// Every member is read and written with lock held; ready is false until lay_out has run.
struct Fake {
    std::mutex lock;
    std::condition_variable changed;
    std::string dir;
    Control control;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    uint32_t speed = 0;
    bool connected = false;
    bool ready = false;
};

Fake &fake()
{
    static Fake *f = new Fake; // lives past every static destructor: threads may still call in
    return *f;
}

// One flag per descriptor number below 65536, set while that descriptor belongs to the fake;
// atomic so fake_gadgetfs_is_fd can read it without the lock.
std::atomic<uint8_t> fake_fds[65536];

// Goes through syscall rather than close(), bypassing any close symbol interposed in the process.
void real_close(int fd) { syscall(SYS_close, fd); }

// Reading an eventfd returns and zeroes its counter, so poll stops reporting it readable; the
// descriptor is nonblocking, so a zero counter gives EAGAIN instead of a wait.
void drain(int fd)
{
    eventfd_t value;
    eventfd_read(fd, &value);
}

// Adds 1 to the counter, making the eventfd readable; -1 (a closed file) is skipped.
void wake(int fd)
{
    if (fd >= 0)
        eventfd_write(fd, 1);
}

// An unset and an empty variable both give the fallback.
std::string env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

void touch(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f)
        fclose(f);
}

// Called with the lock held.
void lay_out(Fake &f)
{
    // Empties the directory of every name not starting with a dot, then creates only the control
    // file; endpoint files appear once ep0 is configured.
    f.dir = env_or("FAKE_GADGETFS_DIR", "/tmp/fakegadgetfs");
    mkdir(f.dir.c_str(), 0755);
    if (DIR *d = opendir(f.dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((f.dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    f.control = Control{};
    f.control.name = env_or("FAKE_GADGETFS_UDC", "musb-hdrc");
    f.control.exists = true;
    touch(f.dir + "/" + f.control.name);
    f.endpoints.clear();
    // Names are split on single spaces; a run of spaces yields empty pieces that end > pos skips,
    // so "ep1in  ep1out" gives two endpoints.
    std::string names = env_or("FAKE_GADGETFS_EPS",
                               "ep1in ep1out ep2in ep2out ep3in ep3out ep4in ep4out ep5in ep5out ep6in ep6out ep7in ep7out");
    size_t pos = 0;
    while (pos < names.size()) {
        size_t end = names.find(' ', pos);
        if (end == std::string::npos)
            end = names.size();
        if (end > pos) {
            auto ep = std::make_unique<Endpoint>();
            ep->name = names.substr(pos, end - pos);
            f.endpoints.push_back(std::move(ep));
        }
        pos = end + 1;
    }
    f.speed = 0;
    f.connected = false;
    f.ready = true;
}

// Locks through the caller's guard, so the lock stays held until the caller returns or waits; the
// first use lays the directory out.
Fake &ready_fake(std::unique_lock<std::mutex> &guard)
{
    Fake &f = fake();
    guard = std::unique_lock<std::mutex>(f.lock);
    if (!f.ready)
        lay_out(f);
    return f;
}

Endpoint *endpoint_of_fd(Fake &f, int fd)
{
    for (auto &ep : f.endpoints)
        if (ep->fd == fd)
            return ep.get();
    return nullptr;
}

// Only open, enabled endpoints match; with duplicates the first in list order wins.
Endpoint *endpoint_by_address(Fake &f, uint8_t address)
{
    for (auto &ep : f.endpoints)
        if (ep->fd >= 0 && ep->enabled && ep->address() == address)
            return ep.get();
    return nullptr;
}

// wMaxPacketSize is bytes 4 and 5, little-endian: 00 02 gives 512. The high-speed descriptor is
// used only when the host connected at USB_SPEED_HIGH and the gadget supplied one.
size_t packet_size(const Fake &f, const Endpoint &ep)
{
    const uint8_t *d = (f.speed == USB_SPEED_HIGH && ep.has_hs) ? ep.hs : ep.fs;
    return size_t(d[4] | (d[5] << 8));
}

// Copies 8 bytes into the event's union: a usb_ctrlrequest, or the two u32 connect words. Waking
// ep0's eventfd lets a blocked control read return.
void push_event(Fake &f, usb_gadgetfs_event_type type, const void *data)
{
    usb_gadgetfs_event e{};
    if (data)
        memcpy(&e.u, data, 8);
    e.type = type;
    f.control.events.push_back(e);
    wake(f.control.fd);
}

// The ep0 set-up block: tag 0, full-speed configuration, high-speed one or
// none, device descriptor.
bool take_control_block(Fake &f, const uint8_t *b, size_t n)
{
    uint32_t tag;
    // The shortest valid block is the 4-byte tag, one 9-byte configuration descriptor and the
    // 18-byte device descriptor.
    if (n < 4 + 9 + 18)
        return false;
    memcpy(&tag, b, 4);
    if (tag != 0)
        return false;
    size_t pos = 4;
    // Each configuration is skipped whole by its wTotalLength (bytes 2 and 3), while more than 18
    // bytes remain, at most twice. For n = 4+32+32+18 = 86: pos goes 4, 36, 68; then 18 bytes
    // remain and the device check runs.
    for (int config = 0; config < 2 && n - pos > 18; config++) {
        if (n - pos < 9 || b[pos + 1] != USB_DT_CONFIG)
            return false;
        size_t total = size_t(b[pos + 2] | (b[pos + 3] << 8));
        if (total < 9 || total > n - pos - 18)
            return false;
        pos += total;
    }
    // What is left must be exactly one device descriptor: bLength 18, type USB_DT_DEVICE.
    if (n - pos != 18 || b[pos] != 18 || b[pos + 1] != USB_DT_DEVICE)
        return false;
    // Endpoint files exist, and can be opened, only from this point.
    f.control.configured = true;
    for (auto &ep : f.endpoints) {
        ep->exists = true;
        touch(f.dir + "/" + ep->name);
    }
    return true;
}

// Tag 1, then one full-speed endpoint descriptor (11 bytes in all) or that plus a high-speed one
// with the same address (18 bytes).
bool take_endpoint_block(Endpoint &ep, const uint8_t *b, size_t n)
{
    uint32_t tag;
    if ((n != 11 && n != 18))
        return false;
    memcpy(&tag, b, 4);
    if (tag != 1 || b[4] != 7 || b[5] != USB_DT_ENDPOINT)
        return false;
    if (n == 18 && (b[11] != 7 || b[12] != USB_DT_ENDPOINT || b[13] != b[6]))
        return false;
    // A name with a direction takes only endpoints of that direction.
    bool in = b[6] & USB_DIR_IN;
    // Substring match: "ep2out" given address 0x82 is rejected; a name with neither "in" nor "out"
    // takes either direction.
    if ((ep.name.find("in") != std::string::npos && !in) || (ep.name.find("out") != std::string::npos && in))
        return false;
    memcpy(ep.fs, b + 4, 7);
    ep.has_hs = n == 18;
    if (ep.has_hs)
        memcpy(ep.hs, b + 11, 7);
    // From now on writes on this endpoint are data, not a block.
    ep.enabled = true;
    return true;
}

// Wakes fake_host_control, which waits for reply to leave -1.
void answer_setup(Fake &f, int reply, const uint8_t *bytes, size_t length)
{
    f.control.reply = reply;
    f.control.reply_data.assign(bytes, bytes + length);
    f.control.setup_pending = false;
    f.changed.notify_all();
}

// Waits on an eventfd with the lock released, as a blocking read in the
// kernel would: a signal ends the wait with EINTR.
bool wait_readable(std::unique_lock<std::mutex> &guard, int fd)
{
    // The lock is released so host threads can queue events or data meanwhile; errno is saved so
    // an EINTR from poll reaches the caller.
    guard.unlock();
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, -1);
    int err = errno;
    guard.lock();
    errno = err;
    // False only when poll failed; true does not mean data arrived, so callers re-check their
    // state.
    return r >= 0;
}

long fail(int err)
{
    errno = err;
    return -1;
}

long control_read(Fake &f, std::unique_lock<std::mutex> &guard, void *bytes, size_t length)
{
    Control &c = f.control;
    if (length == 0) {
        // Zero-length read: acknowledges an OUT request, stalls an IN one.
        if (c.setup_pending)
            answer_setup(f, c.setup_in ? FAKE_CONTROL_STALL : FAKE_CONTROL_ACK, nullptr, 0);
        return 0;
    }
    // At least one whole event must fit, or the read fails with EINVAL.
    if (length < sizeof(usb_gadgetfs_event))
        return fail(EINVAL);
    int fd = c.fd;
    // If ep0 was closed or reopened while waiting, c.fd differs and the read fails with EBADF.
    while (c.events.empty()) {
        if (!wait_readable(guard, fd))
            return -1;
        if (c.fd != fd)
            return fail(EBADF);
    }
    size_t count = 0;
    auto *out = static_cast<usb_gadgetfs_event *>(bytes);
    // Copies as many whole events as fit: room for three with five queued returns three. It stops
    // right after a SETUP.
    while (!c.events.empty() && (count + 1) * sizeof(usb_gadgetfs_event) <= length) {
        usb_gadgetfs_event e = c.events.front();
        c.events.pop_front();
        if (e.type == GADGETFS_SETUP) {
            c.setup_pending = true;
            c.setup_in = e.u.setup.bRequestType & USB_DIR_IN;
        }
        memcpy(out + count, &e, sizeof e);
        count++;
        // A setup request is answered before the next event is read.
        if (e.type == GADGETFS_SETUP)
            break;
    }
    // The eventfd is cleared only when the queue is empty, so leftover events keep it readable for
    // the next poll.
    if (c.events.empty())
        drain(fd);
    return long(count * sizeof(usb_gadgetfs_event));
}

// The first write is the set-up block; later writes answer a pending setup request, and with none
// pending fail with EL2HLT.
long control_write(Fake &f, const void *bytes, size_t length)
{
    Control &c = f.control;
    const auto *b = static_cast<const uint8_t *>(bytes);
    if (!c.configured)
        return take_control_block(f, b, length) ? long(length) : fail(EINVAL);
    if (!c.setup_pending)
        return fail(EL2HLT);
    // For an OUT request a nonzero write is EINVAL; for an IN request any write, even zero-length,
    // is the data answer.
    if (!c.setup_in) {
        if (length == 0) { // zero-length write against an OUT request stalls it
            answer_setup(f, FAKE_CONTROL_STALL, nullptr, 0);
            return 0;
        }
        return fail(EINVAL);
    }
    answer_setup(f, FAKE_CONTROL_DATA, b, length);
    return long(length);
}

// Only enabled OUT endpoints can be read. Each wake re-checks in order: closed or reopened, shut,
// injected error, data.
long endpoint_read(Fake &f, std::unique_lock<std::mutex> &guard, Endpoint &ep, void *bytes, size_t length)
{
    if (!ep.enabled || ep.is_in())
        return fail(EINVAL);
    uint64_t generation = ep.generation;
    int fd = ep.fd;
    for (;;) {
        if (ep.generation != generation)
            return fail(EBADF);
        if (ep.shut)
            return fail(ESHUTDOWN);
        // An injected error is returned once, then cleared.
        if (ep.fail_next) {
            int err = ep.fail_next;
            ep.fail_next = 0;
            return fail(err);
        }
        if (!ep.to_gadget.empty())
            break;
        if (!wait_readable(guard, fd))
            return -1;
    }
    // One read takes one queued packet; fake_host_bulk_out cut them at the packet size.
    Bytes packet = std::move(ep.to_gadget.front());
    ep.to_gadget.pop_front();
    ep.to_gadget_bytes -= packet.size();
    if (ep.to_gadget.empty())
        drain(fd);
    // Lets a fake_host_bulk_out waiting on max_queued_out re-check.
    f.changed.notify_all();
    // The packet is already popped, so a buffer shorter than it loses the packet and gets
    // EOVERFLOW.
    if (packet.size() > length)
        return fail(EOVERFLOW);
    memcpy(bytes, packet.data(), packet.size());
    return long(packet.size());
}

// A disabled endpoint takes its descriptor block; afterwards each write on an IN endpoint queues
// one packet for fake_host_bulk_in, and writes on OUT endpoints fail with EINVAL.
long endpoint_write(Fake &f, std::unique_lock<std::mutex> &guard, Endpoint &ep, const void *bytes, size_t length)
{
    const auto *b = static_cast<const uint8_t *>(bytes);
    if (!ep.enabled)
        return take_endpoint_block(ep, b, length) ? long(length) : fail(EINVAL);
    if (!ep.is_in())
        return fail(EINVAL);
    uint64_t generation = ep.generation;
    // Woken by fake_host_bulk_in popping a packet and by disconnect or close notifying changed.
    f.changed.wait(guard, [&] { return ep.generation != generation || ep.shut || ep.to_host.size() < max_queued_in; });
    if (ep.generation != generation)
        return fail(EBADF);
    if (ep.shut)
        return fail(ESHUTDOWN);
    ep.to_host.emplace_back(b, b + length);
    f.changed.notify_all();
    return long(length);
}

// Undoes configuration: events dropped, host disconnected, endpoint files unlinked. Open endpoints
// are marked shut and woken, so blocked reads return ESHUTDOWN until those descriptors close.
void close_control(Fake &f)
{
    f.control.configured = false;
    f.control.events.clear();
    f.control.setup_pending = false;
    f.connected = false;
    f.speed = 0;
    for (auto &ep : f.endpoints) {
        if (ep->exists)
            unlink((f.dir + "/" + ep->name).c_str());
        ep->exists = false;
        ep->shut = true;
        wake(ep->fd);
    }
}

// The wake comes before fd is cleared, so a reader in poll returns and sees the new generation.
// enabled is cleared, so a reopen needs a new descriptor block.
void close_endpoint(Endpoint &ep)
{
    wake(ep.fd);
    ep.fd = -1;
    ep.generation++;
    ep.enabled = false;
    ep.shut = false;
    ep.to_gadget.clear();
    ep.to_gadget_bytes = 0;
    ep.to_host.clear();
}

// Host-side socket: one thread per connection, one request at a time.
// Request: u8 op, u8 address, u16 0, u32 argument, u32 length, payload.
// Reply: i32 status, u32 length, payload.
enum HostOp : uint8_t { OP_CONNECT = 1, OP_DISCONNECT, OP_SUSPEND, OP_CONTROL, OP_BULK_OUT, OP_BULK_IN, OP_STATE, OP_OUT_PENDING, OP_FAIL_READ };

// Loops over short reads, retrying EINTR; end of stream or any other error gives false.
bool read_full(int fd, void *bytes, size_t length)
{
    auto *p = static_cast<uint8_t *>(bytes);
    while (length > 0) {
        ssize_t n = recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

bool send_full(int fd, const void *bytes, size_t length)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

// Header fields are copied with memcpy, so argument and length are in the machine's byte order; a
// length over 64 MiB ends the connection.
void serve_host(int fd)
{
    for (;;) {
        uint8_t head[12];
        if (!read_full(fd, head, sizeof head))
            break;
        uint8_t op = head[0], address = head[1];
        uint32_t argument, length;
        memcpy(&argument, head + 4, 4);
        memcpy(&length, head + 8, 4);
        if (length > (64u << 20))
            break;
        Bytes payload(length);
        if (length && !read_full(fd, payload.data(), length))
            break;
        int32_t status = -1;
        Bytes answer;
        // argument is the timeout in ms for control and bulk operations, 0 giving 3000; CONNECT
        // reads it as the speed and FAIL_READ as the errno.
        int timeout = argument ? int(argument) : 3000;
        switch (op) {
        case OP_CONNECT: status = fake_host_connect(argument); break;
        case OP_DISCONNECT: status = fake_host_disconnect(); break;
        case OP_SUSPEND: status = fake_host_suspend(); break;
        case OP_CONTROL:
            // The 8 bytes are a setup packet: bRequestType, bRequest, then wValue, wIndex and
            // wLength little-endian; any other size leaves status -1.
            if (payload.size() == 8)
                status = fake_host_control(payload[0], payload[1], uint16_t(payload[2] | payload[3] << 8),
                                           uint16_t(payload[4] | payload[5] << 8),
                                           uint16_t(payload[6] | payload[7] << 8), answer, timeout);
            break;
        case OP_BULK_OUT: status = fake_host_bulk_out(address, payload.data(), payload.size(), timeout); break;
        case OP_BULK_IN: status = fake_host_bulk_in(address, answer, timeout); break;
        case OP_STATE: {
            std::string s = fake_host_state();
            answer.assign(s.begin(), s.end());
            status = 0;
            break;
        }
        case OP_OUT_PENDING: status = int32_t(fake_host_out_pending(address)); break;
        case OP_FAIL_READ: status = fake_host_fail_read(address, int(argument)); break;
        // An unknown op gets status -1 with no data, and the connection stays open.
        default: break;
        }
        uint8_t reply[8];
        uint32_t answer_length = uint32_t(answer.size());
        memcpy(reply, &status, 4);
        memcpy(reply + 4, &answer_length, 4);
        if (!send_full(fd, reply, sizeof reply) || !send_full(fd, answer.data(), answer.size()))
            break;
    }
    real_close(fd);
}

// Each connection gets a detached thread; an accept error other than EINTR or ECONNABORTED stops
// accepting.
void host_server(int listen_fd)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::thread(serve_host, fd).detach();
    }
}

// Runs before main, and only when FAKE_GADGETFS_SOCK is set and nonempty.
__attribute__((constructor)) void start_host_socket()
{
    const char *env = getenv("FAKE_GADGETFS_SOCK");
    if (!env || !*env)
        return;
    // Programs this one starts (phantom-usb-client starts tetherlink) run
    // without the fake and must not take over its socket.
    std::string path_text = env;
    // path points into the copy, which stays valid after unsetenv releases the environment string.
    const char *path = path_text.c_str();
    unsetenv("FAKE_GADGETFS_SOCK");
    unsetenv("LD_PRELOAD");
    {
        std::unique_lock<std::mutex> guard;
        ready_fake(guard);
    }
    // The socket is bound under a name of its own and renamed onto the path
    // once it listens: a host that sees the path can connect at once. Bound
    // on the path itself, it would exist refusing connections until listen.
    std::string bound_text = path_text + ".bind";
    const char *bound = bound_text.c_str();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The ".bind" name is the longer one, so checking it also covers path.
    if (bound_text.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "fakegadgetfs: socket path too long: %s\n", path);
        return;
    }
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bound);
    // A stale ".bind" file would make bind fail with EADDRINUSE.
    unlink(bound);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 8) < 0 ||
        rename(bound, path) < 0) {
        fprintf(stderr, "fakegadgetfs: cannot serve %s: %s\n", path, strerror(errno));
        return;
    }
    std::thread(host_server, fd).detach();
}

} // namespace

// Lays out afresh even when ready: new ep0 and endpoint records replace the old ones, none with a
// descriptor.
void fake_gadgetfs_reset()
{
    Fake &f = fake();
    std::lock_guard<std::mutex> guard(f.lock);
    lay_out(f);
}

// Needs ep0 open and configured; the speed becomes the first word of the CONNECT event and selects
// packet_size's descriptor.
int fake_host_connect(uint32_t speed)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    if (f.control.fd < 0 || !f.control.configured)
        return -1;
    f.connected = true;
    f.speed = speed;
    uint32_t data[2] = {speed, 0};
    push_event(f, GADGETFS_CONNECT, data);
    return 0;
}

// Drops a pending setup request; a fake_host_control waiting on it sees connected false.
int fake_host_disconnect()
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    if (f.control.fd < 0)
        return -1;
    f.connected = false;
    f.speed = 0;
    f.control.setup_pending = false;
    for (auto &ep : f.endpoints) {
        if (ep->fd < 0)
            continue;
        // Transfers in flight fail, as when the cable is pulled.
        ep->shut = true;
        ep->to_gadget.clear();
        ep->to_gadget_bytes = 0;
        ep->to_host.clear();
        wake(ep->fd);
    }
    push_event(f, GADGETFS_DISCONNECT, nullptr);
    f.changed.notify_all();
    return 0;
}

int fake_host_suspend()
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    if (f.control.fd < 0)
        return -1;
    push_event(f, GADGETFS_SUSPEND, nullptr);
    return 0;
}

// Returns -1 without ep0 or connection, -2 on timeout, otherwise the FAKE_CONTROL_* reply. One
// deadline covers waiting out an earlier request and waiting for this answer.
int fake_host_control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                      std::vector<uint8_t> &answer, int timeout_ms)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    answer.clear();
    if (f.control.fd < 0 || !f.connected)
        return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!f.changed.wait_until(guard, deadline, [&] { return !f.control.setup_pending; }))
        return -2;
    usb_ctrlrequest setup{request_type, request, value, index, length};
    // Reset before the event so an earlier answer is not taken for this one.
    f.control.reply = -1;
    push_event(f, GADGETFS_SETUP, &setup);
    bool answered = f.changed.wait_until(guard, deadline, [&] { return f.control.reply != -1 || !f.connected; });
    // A disconnect ends the wait with reply still -1, reported like a timeout; clearing
    // setup_pending lets the next request go.
    if (!answered || f.control.reply == -1) {
        f.control.setup_pending = false;
        return -2;
    }
    answer = f.control.reply_data;
    int reply = f.control.reply;
    f.control.reply = -1;
    f.changed.notify_all();
    return reply;
}

// Returns -1 for no open enabled OUT endpoint, no connection, or a shut or closed endpoint; -2 if
// the queue stays above max_queued_out until the deadline.
int fake_host_bulk_out(uint8_t address, const uint8_t *bytes, size_t length, int timeout_ms)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Endpoint *ep = endpoint_by_address(f, address);
    if (!ep || ep->is_in() || !f.connected)
        return -1;
    uint64_t generation = ep->generation;
    if (!f.changed.wait_until(guard, deadline, [&] {
            return ep->generation != generation || ep->shut || ep->to_gadget_bytes <= max_queued_out;
        }))
        return -2;
    if (ep->generation != generation || ep->shut)
        return -1;
    size_t packet = packet_size(f, *ep);
    size_t pos = 0;
    // 1200 bytes at packet size 512 queue 512, 512 and 176; do-while makes a zero-length transfer
    // queue one empty packet.
    do {
        size_t n = std::min(packet, length - pos);
        ep->to_gadget.emplace_back(bytes + pos, bytes + pos + n);
        ep->to_gadget_bytes += n;
        pos += n;
    } while (pos < length);
    wake(ep->fd);
    return 0;
}

// Takes one packet the gadget wrote; unlike bulk_out it checks neither connected nor shut.
int fake_host_bulk_in(uint8_t address, std::vector<uint8_t> &bytes, int timeout_ms)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    bytes.clear();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Endpoint *ep = endpoint_by_address(f, address);
    if (!ep || !ep->is_in())
        return -1;
    uint64_t generation = ep->generation;
    if (!f.changed.wait_until(guard, deadline, [&] { return ep->generation != generation || !ep->to_host.empty(); }))
        return -2;
    if (ep->generation != generation)
        return -1;
    bytes = std::move(ep->to_host.front());
    ep->to_host.pop_front();
    f.changed.notify_all();
    return 0;
}

int fake_host_fail_read(uint8_t address, int err)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    Endpoint *ep = endpoint_by_address(f, address);
    // err must be a positive errno; the next read on that OUT endpoint returns it once.
    if (!ep || ep->is_in() || err <= 0)
        return -1;
    ep->fail_next = err;
    wake(ep->fd);
    return 0;
}

size_t fake_host_out_pending(uint8_t address)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    Endpoint *ep = endpoint_by_address(f, address);
    // An unknown or disabled address also gives 0.
    return ep ? ep->to_gadget_bytes : 0;
}

// One line for ep0, one per endpoint that exists or is open, then speed and connection.
std::string fake_host_state()
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    std::string out;
    char line[160];
    snprintf(line, sizeof line, "%s open=%d configured=%d\n", f.control.name.c_str(), f.control.fd >= 0,
             f.control.configured);
    out += line;
    for (auto &ep : f.endpoints) {
        if (!ep->exists && ep->fd < 0)
            continue;
        snprintf(line, sizeof line, "%s open=%d enabled=%d address=%02x clear_halts=%d\n", ep->name.c_str(),
                 ep->fd >= 0, ep->enabled, ep->enabled ? ep->address() : 0, ep->clear_halts);
        out += line;
    }
    snprintf(line, sizeof line, "speed=%u connected=%d\n", f.speed, f.connected);
    out += line;
    return out;
}

extern "C" {

// "/dev/gadget" gives the empty name, "/dev/gadget/ep1in" gives "ep1in", and "/dev/gadgetx" is not
// matched; name points into path.
int fake_gadgetfs_path(const char *path, const char **name)
{
    static const char prefix[] = "/dev/gadget";
    if (!path || strncmp(path, prefix, sizeof prefix - 1) != 0)
        return 0;
    const char *rest = path + sizeof prefix - 1;
    if (*rest == '\0') {
        *name = rest;
        return 1;
    }
    if (*rest != '/')
        return 0;
    *name = rest + 1;
    return 1;
}

int fake_gadgetfs_is_fd(int fd) { return fd >= 0 && fd < 65536 && fake_fds[fd].load(std::memory_order_acquire); }

// The returned pointer is to a static string that the next call overwrites.
const char *fake_gadgetfs_dir(void)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    static std::string dir;
    dir = f.dir;
    return dir.c_str();
}

// The empty name is the directory, so EISDIR; a file is open at most once (EBUSY), and descriptors
// at 65536 or above do not fit fake_fds.
int fake_gadgetfs_open(const char *name)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    if (*name == '\0')
        return int(fail(EISDIR));
    int *slot = nullptr;
    if (f.control.name == name && f.control.exists) {
        slot = &f.control.fd;
    } else {
        // No break: with duplicate names the last one wins.
        for (auto &ep : f.endpoints)
            if (ep->name == name && ep->exists)
                slot = &ep->fd;
    }
    if (!slot)
        return int(fail(ENOENT));
    if (*slot >= 0)
        return int(fail(EBUSY));
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fd >= 65536) {
        real_close(fd);
        return int(fail(EMFILE));
    }
    *slot = fd;
    fake_fds[fd].store(1, std::memory_order_release);
    return fd;
}

// May block inside control_read or endpoint_read with the lock released.
long fake_gadgetfs_read(int fd, void *bytes, size_t length)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    if (f.control.fd == fd)
        return control_read(f, guard, bytes, length);
    if (Endpoint *ep = endpoint_of_fd(f, fd))
        return endpoint_read(f, guard, *ep, bytes, length);
    return fail(EBADF);
}

long fake_gadgetfs_write(int fd, const void *bytes, size_t length)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    if (f.control.fd == fd)
        return control_write(f, bytes, length);
    if (Endpoint *ep = endpoint_of_fd(f, fd))
        return endpoint_write(f, guard, *ep, bytes, length);
    return fail(EBADF);
}

// Only GADGETFS_CLEAR_HALT on an enabled endpoint succeeds; ep0 and unknown descriptors get
// EINVAL, other requests on an endpoint ENOTTY.
int fake_gadgetfs_ioctl(int fd, unsigned long request)
{
    std::unique_lock<std::mutex> guard;
    Fake &f = ready_fake(guard);
    Endpoint *ep = endpoint_of_fd(f, fd);
    if (!ep || request != GADGETFS_CLEAR_HALT)
        return int(fail(ep ? ENOTTY : EINVAL));
    if (!ep->enabled)
        return int(fail(EINVAL));
    ep->clear_halts++;
    return 0;
}

int fake_gadgetfs_close(int fd)
{
    {
        std::unique_lock<std::mutex> guard;
        Fake &f = ready_fake(guard);
        if (f.control.fd == fd) {
            close_control(f);
            f.control.fd = -1;
        } else if (Endpoint *ep = endpoint_of_fd(f, fd)) {
            // The bumped generation makes calls still blocked on the old descriptor fail with
            // EBADF.
            close_endpoint(*ep);
        }
        fake_fds[fd].store(0, std::memory_order_release);
        f.changed.notify_all();
    }
    // The descriptor is closed after the lock is released and its fake_fds flag cleared.
    real_close(fd);
    return 0;
}

} // extern "C"
