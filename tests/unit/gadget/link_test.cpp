// The accessory gadget and its bridge server against the fake gadgetfs: the
// host enumerates, pushes bulk data, reads what the gadget wrote, drops the
// configuration, disconnects and comes back, at both speeds.
#include "bridge_server.h"
#include "fake_host.h"
#include "gadget.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The parser callback runs on the gadget's read thread, so the collected bytes are shared with the
// test under this mutex.
std::mutex parsed_lock;
Bytes parsed;

// Passed to gadget_init as the parser. It takes all *fill bytes and sets *fill to 0 to report them
// consumed, always returning 0.
int collect(uint8_t *buffer, uint32_t *fill)
{
    std::lock_guard<std::mutex> g(parsed_lock);
    parsed.insert(parsed.end(), buffer, buffer + *fill);
    *fill = 0;
    return 0;
}

size_t parsed_size()
{
    std::lock_guard<std::mutex> g(parsed_lock);
    return parsed.size();
}

Bytes take_parsed()
{
    std::lock_guard<std::mutex> g(parsed_lock);
    Bytes out;
    out.swap(parsed);
    return out;
}

// The bridge server's data callback, which forwards each client block to the camera side through
// gadget_write.
void relay_to_camera(const uint8_t *bytes, uint16_t length) { gadget_write(bytes, length); }

// The client's side of the gadget: init, then service ep0 on a thread.
struct RunningGadget {
    std::atomic<bool> stop{false};
    std::thread service;
    int init_result;

    explicit RunningGadget(GadgetRevision revision = GadgetRevision::accessory)
    {
        fresh_fake();
        take_parsed();
        // The osmo revision gets the ADB product id and the accessory revision the plain accessory
        // id. A failed init starts no thread and skips gadget_exit later.
        uint16_t product = revision == GadgetRevision::osmo ? GADGET_PRODUCT_ID_ACCESSORY_ADB : GADGET_PRODUCT_ID_ACCESSORY;
        init_result = gadget_init(GADGET_VENDOR_ID, product, revision, collect);
        if (init_result == 0)
            service = std::thread([this] {
                // Services ep0 until stop is set or gadget_poll_ep0 returns anything other than 1.
                while (!stop && gadget_poll_ep0() == 1) {
                }
            });
    }
    ~RunningGadget()
    {
        // The ep0 thread is joined before gadget_exit, so nothing polls a gadget being torn down.
        stop = true;
        if (service.joinable())
            service.join();
        if (init_result == 0)
            gadget_exit();
    }
};

// Sends data as bulk-out transfers of at most chunk bytes; for example, 200000 bytes go as three
// transfers of 65536 and one of 3392.
void push(const Bytes &data, size_t chunk = 65536)
{
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
        size_t n = std::min(chunk, data.size() - pos);
        ASSERT_EQ(fake_host_bulk_out(GADGET_EP_BULK_OUT, data.data() + pos, n), 0);
    }
}

int connect_bridge(const char *address, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer is set before connect so the smaller size applies from the start of the
    // connection.
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(BRIDGE_SERVER_PORT);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    // A 300 ms receive timeout lets receive() give up rather than block when nothing arrives.
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads until want bytes arrive, a recv times out, or the peer closes. A short result means the
// data stopped.
Bytes receive(int fd, size_t want)
{
    Bytes out;
    uint8_t buf[65536];
    while (out.size() < want) {
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

} // namespace

TEST(GadgetLink, UpDownAndBackAtBothSpeeds)
{
    testing::internal::CaptureStderr();
    {
        // The gadget is scoped inside the capture, so gadget_exit logs its exit line before stderr
        // is read back.
        RunningGadget gadget;
        ASSERT_EQ(gadget.init_result, 0);
        EXPECT_FALSE(gadget_is_connected());
        // Unplugged before any configuration: nothing to stop.
        ASSERT_EQ(fake_host_connect(USB_GADGET_HIGH_SPEED), 0);
        ASSERT_EQ(fake_host_disconnect(), 0);
        // Across this test there are three connects (the bare one and two enumerations) and two
        // disconnects, which the log counts at the end must match.
        enumerate(USB_GADGET_HIGH_SPEED);
        ControlReply device = get_descriptor(1, 0, 18);
        // Bytes 8–11 of the device descriptor carry the ids passed to gadget_init; the osmo test
        // expects them with byte 10 different.
        EXPECT_EQ(Bytes(device.data.begin() + 8, device.data.begin() + 12), (Bytes{0xD1, 0x18, 0x00, 0x2D}));

        // Both endpoints open, but no data yet: the accessory revision writes nothing.
        Bytes reply = pattern(512, 9);
        EXPECT_EQ(gadget_write(reply.data(), reply.size()), 0);

        Bytes first = pattern(200000, 1);
        // 200000 bytes, spread over several push chunks, must reach the parser complete and in
        // order.
        push(first);
        ASSERT_TRUE(wait_until([&] { return parsed_size() == first.size(); }));
        EXPECT_EQ(take_parsed(), first);
        EXPECT_TRUE(gadget_is_connected());

        // The read thread is waiting in its read now; a write still goes through.
        EXPECT_EQ(gadget_write(reply.data(), reply.size()), 512);
        Bytes got;
        ASSERT_EQ(fake_host_bulk_in(GADGET_EP_BULK_IN, got), 0);
        EXPECT_EQ(got, reply);
        // 513 bytes exceed one high-speed packet, so the write is refused with -1 and logged as
        // too long, the first of two such lines.
        EXPECT_EQ(gadget_write(pattern(513, 2).data(), 513), -1);

        // The host drops the configuration: link down, nothing written.
        ASSERT_EQ(set_configuration(0), FAKE_CONTROL_ACK);
        EXPECT_FALSE(gadget_is_connected());
        // While unconfigured, a write returns 0, not -1: nothing is written and no error is
        // raised.
        EXPECT_EQ(gadget_write(reply.data(), 16), 0);
        ASSERT_EQ(set_configuration(2), FAKE_CONTROL_ACK);
        Bytes second = pattern(3000, 3);
        push(second);
        ASSERT_TRUE(wait_until([&] { return parsed_size() == second.size(); }));
        EXPECT_EQ(take_parsed(), second);

        // Unplugged: the endpoints close; then back at full speed in the same process.
        ASSERT_EQ(fake_host_disconnect(), 0);
        // Waiting until both endpoint files show closed confirms the gadget processed the
        // disconnect before re-enumerating.
        ASSERT_TRUE(wait_until([&] {
            std::string s = fake_host_state();
            return s.find("ep6in open=0") != std::string::npos && s.find("ep2out open=0") != std::string::npos;
        }));
        EXPECT_FALSE(gadget_is_connected());
        enumerate(USB_GADGET_FULL_SPEED);
        Bytes third = pattern(20000, 4);
        push(third);
        ASSERT_TRUE(wait_until([&] { return parsed_size() == third.size(); }));
        EXPECT_EQ(take_parsed(), third);
        // At full speed 64 bytes pass and 65 are refused, giving the second "too long message".
        EXPECT_EQ(gadget_write(reply.data(), 64), 64);
        EXPECT_EQ(gadget_write(reply.data(), 65), -1);
        ASSERT_EQ(fake_host_bulk_in(GADGET_EP_BULK_IN, got), 0);
        EXPECT_EQ(got.size(), 64u);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "USB device opened\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "Init done\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "USB connected\n"), 3u) << log;
    EXPECT_EQ(count_of(log, "USB endpoint IN disabled\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "USB endpoint OUT disabled\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "USB disconnected\n"), 2u) << log;
    EXPECT_EQ(count_of(log, "gadgetlib: usb_gadget_endpoint_write: too long message\n"), 2u) << log;
    EXPECT_EQ(count_of(log, "Exit gadget\n"), 1u) << log;
}

// A block longer than one packet (a bridge client's 512 bytes) reaches the
// camera whole at either speed, in writes of one packet each.
TEST(GadgetLink, WholeBlocksInPacketsOfTheLinkSpeed)
{
    struct Case {
        uint32_t speed;
        size_t block;
        std::vector<size_t> writes;
    };
    // Each case lists the sizes the camera should see, one per bulk-in transfer.
    const Case cases[] = {
        {USB_GADGET_FULL_SPEED, 512, {64, 64, 64, 64, 64, 64, 64, 64}},
        {USB_GADGET_FULL_SPEED, 100, {64, 36}},
        {USB_GADGET_FULL_SPEED, 64, {64}},
        {USB_GADGET_HIGH_SPEED, 512, {512}},
        {USB_GADGET_HIGH_SPEED, 700, {512, 188}},
    };
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + " speed, " + std::to_string(c.block) + " bytes");
        RunningGadget gadget;
        ASSERT_EQ(gadget.init_result, 0);
        enumerate(c.speed);
        Bytes block = pattern(c.block, 12);
        // Before any camera data arrives the link is not up, so write_all returns 0. The 10 pushed
        // bytes bring it up and are then discarded.
        EXPECT_EQ(gadget_write_all(block.data(), block.size()), 0);  // no camera data yet
        push(pattern(10, 13));
        ASSERT_TRUE(wait_until([] { return gadget_is_connected(); }));
        take_parsed();

        // write_all splits the block into packets of the connection's speed and returns the whole
        // length. At full speed 512 bytes make eight writes of 64; at high speed 700 makes 512 +
        // 188.
        EXPECT_EQ(gadget_write_all(block.data(), block.size()), ssize_t(block.size()));
        Bytes at_camera;
        std::vector<size_t> writes;
        while (at_camera.size() < block.size()) {
            Bytes chunk;
            ASSERT_EQ(fake_host_bulk_in(GADGET_EP_BULK_IN, chunk), 0);
            writes.push_back(chunk.size());
            at_camera.insert(at_camera.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(at_camera, block);
    }
    std::string log = testing::internal::GetCapturedStderr();
    // No single write exceeds one packet, so nothing is logged as too long.
    EXPECT_EQ(count_of(log, "too long message"), 0u) << log;
}

TEST(GadgetLink, OsmoRevisionWritesBeforeAnyDataAndDropsTheConfigurationQuietly)
{
    testing::internal::CaptureStderr();
    {
        RunningGadget gadget(GadgetRevision::osmo);
        ASSERT_EQ(gadget.init_result, 0);
        enumerate(USB_GADGET_HIGH_SPEED);
        ControlReply device = get_descriptor(1, 0, 18);
        // Only byte 10 differs from the accessory revision's ids, following the different product
        // id chosen in RunningGadget.
        EXPECT_EQ(Bytes(device.data.begin() + 8, device.data.begin() + 12), (Bytes{0xD1, 0x18, 0x01, 0x2D}));

        // Endpoint open, nothing read yet: the osmo revision writes anyway.
        Bytes hello = pattern(100, 10);
        EXPECT_EQ(gadget_write(hello.data(), hello.size()), 100);
        Bytes got;
        ASSERT_EQ(fake_host_bulk_in(GADGET_EP_BULK_IN, got), 0);
        EXPECT_EQ(got, hello);

        // Its read thread starts a second late; bytes sent meanwhile are not lost.
        Bytes data = pattern(5000, 11);
        push(data);
        ASSERT_TRUE(wait_until([&] { return parsed_size() == data.size(); }));
        EXPECT_EQ(take_parsed(), data);
        EXPECT_TRUE(gadget_is_connected());

        // Dropping the configuration takes the link down and writes return 0. This revision logs
        // no endpoint lines while doing so.
        ASSERT_EQ(set_configuration(0), FAKE_CONTROL_ACK);
        EXPECT_FALSE(gadget_is_connected());
        EXPECT_EQ(gadget_write(hello.data(), hello.size()), 0);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "Gadget init done\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "USB connected\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "USB endpoint"), 0u) << log;
}

TEST(GadgetLink, BridgeClientSharesTheLink)
{
    // The callback is set before init so the first client's data already goes to the camera.
    tcp_server_set_on_data(relay_to_camera);
    ASSERT_EQ(tcp_server_init(BRIDGE_SERVER_PORT), 0);
    testing::internal::CaptureStderr();
    // A second init on the same port returns 1 and logs the bind failure.
    EXPECT_EQ(tcp_server_init(BRIDGE_SERVER_PORT), 1);
    // The first server's accept thread may log its waiting line meanwhile.
    std::string refused = testing::internal::GetCapturedStderr();
    const std::string waiting = "TCP server: Waiting TCP client connection...\n";
    size_t at = refused.find(waiting);
    if (at != std::string::npos)
        refused.erase(at, waiting.size());
    EXPECT_EQ(refused, "TCP server: Could not bind socket\n");
    // Loopback address 127.0.0.1 only.
    EXPECT_EQ(connect_bridge("127.0.0.2"), -1);

    RunningGadget gadget;
    ASSERT_EQ(gadget.init_result, 0);
    enumerate(USB_GADGET_HIGH_SPEED);

    // Once the server reports a connected client, no data from it has been seen yet.
    int a = connect_bridge("127.0.0.1");
    ASSERT_GE(a, 0);
    ASSERT_TRUE(wait_until([] { return tcp_server_connected(); }));
    EXPECT_FALSE(tcp_server_data_seen());

    // Every camera byte reaches the bridge client, and the parser.
    Bytes camera = pattern(300000, 5);
    // Every one of the 300000 camera bytes must reach both the bridge client and the parser.
    push(camera);
    EXPECT_EQ(receive(a, camera.size()), camera);
    ASSERT_TRUE(wait_until([&] { return parsed_size() == camera.size(); }));
    EXPECT_EQ(take_parsed(), camera);

    // 1000 bytes from the bridge client reach the camera in writes of at most 512.
    Bytes phone = pattern(1000, 6);
    // Each bulk-in transfer the camera sees holds at most 512 bytes, and together they reproduce
    // the 1000 sent.
    ASSERT_EQ(send(a, phone.data(), phone.size(), 0), 1000);
    Bytes at_camera;
    while (at_camera.size() < phone.size()) {
        Bytes chunk;
        ASSERT_EQ(fake_host_bulk_in(GADGET_EP_BULK_IN, chunk), 0);
        EXPECT_LE(chunk.size(), 512u);
        at_camera.insert(at_camera.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(at_camera, phone);
    EXPECT_TRUE(tcp_server_data_seen());

    // A second client waits until the first has left.
    int b = connect_bridge("127.0.0.1", 4096);
    ASSERT_GE(b, 0);
    Bytes more = pattern(10000, 7);
    push(more);
    EXPECT_EQ(receive(a, more.size()), more);
    EXPECT_TRUE(receive(b, 1).empty());
    close(a);
    // After a closes, the test waits until the server has b connected with no data seen yet, then
    // discards the parsed bytes from `more`.
    ASSERT_TRUE(wait_until([] { return !tcp_server_data_seen() && tcp_server_connected(); }));
    take_parsed();
    Bytes later = pattern(5000, 8);
    push(later);
    EXPECT_EQ(receive(b, later.size()), later);
    ASSERT_TRUE(wait_until([&] { return parsed_size() == later.size(); }));
    take_parsed();

    // b now reads nothing: its stream stalls, the camera's does not.
    Bytes flood = pattern(6 << 20, 9);
    push(flood);
    ASSERT_TRUE(wait_until([&] { return parsed_size() == flood.size(); }, 20000));
    EXPECT_EQ(take_parsed(), flood);
    close(b);
}
