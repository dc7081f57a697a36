/*
 * Exercises the UDP endpoint and the process-wide UdpLink against plain loopback sockets. Each
 * test opens an endpoint through a Probe slot whose static callbacks write into a Recorder, sends
 * datagrams from Peer sockets, waits on the Recorder's condition variable and compares the
 * recorded events in order. Together the tests fix the callback order (new peer, peer with port,
 * data, lost), cutting of long datagrams, optional clearing of the buffer before each read,
 * replies to the latest sender, timeout-based loss, peer restrictions, and exit code 3 when
 * reading fails.
 */
#include "udp_endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

namespace {

// What the callbacks of one endpoint saw, in order.
struct Recorder {
    // Guards every vector below, since callbacks arrive on the endpoint's receive thread while the
    // test thread reads.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;  // "peer H", "peer2 H:P", "lost", "data N"
    std::vector<std::string> buffers; // whole buffer at each on_data
    std::vector<std::string> data;    // the received bytes at each on_data
    // Set by the opener so add_data can copy the whole endpoint buffer, not just the received
    // bytes.
    uint32_t buffer_size = 0;

    void add_data(const uint8_t *bytes, uint16_t length)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back("data " + std::to_string(length));
        data.emplace_back((const char *)bytes, length);
        // Copies buffer_size bytes from bytes, so tests can see whether bytes of an earlier,
        // longer datagram remain past the new length.
        buffers.emplace_back((const char *)bytes, buffer_size);
        changed.notify_all();
    }
    void add(std::string e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(std::move(e));
        changed.notify_all();
    }
    // Waits until `n` datagrams have reached on_data.
    bool wait_data(size_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        // Gives up after five seconds and returns false, so a missing datagram fails the ASSERT
        // instead of hanging the test.
        return changed.wait_for(g, std::chrono::seconds(5), [&] { return data.size() >= n; });
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> g(lock);
        // Returns a copy, so the comparison is not disturbed by callbacks that arrive afterwards.
        return events;
    }
};

// Callbacks are plain function pointers, so each test gets its own slot.
template <int Slot> struct Probe {
    // One Recorder and one endpoint per Slot value; the callbacks reach them through these statics
    // because a function pointer carries no context.
    static Recorder rec;
    static UdpEndpoint endpoint;
    // The sender's host and port are ignored here; on_peer2 already records them.
    static void on_data(const uint8_t *bytes, uint16_t length, const char *, uint16_t)
    {
        rec.add_data(bytes, length);
    }
    static void on_peer(const char *host) { rec.add(std::string("peer ") + host); }
    static void on_peer2(const char *host, uint16_t port)
    {
        rec.add(std::string("peer2 ") + host + ":" + std::to_string(port));
    }
    static void on_lost() { rec.add("lost"); }

    // Opens the endpoint on an ephemeral port with every callback set.
    static void open(uint8_t *buffer, uint32_t size, bool with_lost = true)
    {
        rec.buffer_size = size;
        endpoint.buffer = buffer;
        endpoint.buffer_size = size;
        endpoint.on_data = &on_data;
        endpoint.on_peer = &on_peer;
        endpoint.on_peer2 = &on_peer2;
        if (with_lost)
            endpoint.on_lost = &on_lost;
        // Port 0 asks for an ephemeral port; the next check requires the endpoint to record the
        // port actually bound.
        ASSERT_EQ(udp_endpoint_open(&endpoint, 0), 0);
        ASSERT_NE(endpoint.local_port, 0u);
    }
};
// Each Slot instantiates its own pair of statics, so tests that use distinct slots never share an
// endpoint or its events.
template <int Slot> Recorder Probe<Slot>::rec;
template <int Slot> UdpEndpoint Probe<Slot>::endpoint;

// A plain socket on loopback playing the other side.
struct Peer {
    int fd = -1;
    uint16_t port = 0;
    // Binds to addr with port 0 so the system picks the port, which getsockname then reads back;
    // the two-second receive timeout makes receive return "<nothing>" instead of blocking.
    explicit Peer(const char *addr = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        bind(fd, (sockaddr *)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Peer() { close(fd); }
    void send(const std::string &bytes, uint32_t to_port) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)to_port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&a, sizeof(a)), (ssize_t)bytes.size());
    }
    std::string receive() const
    {
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, (size_t)n);
    }
    // The event on_peer2 records for this socket when it is bound to 127.0.0.1.
    std::string peer2_text() const { return "peer2 127.0.0.1:" + std::to_string(port); }
};

} // namespace

// A 20-byte datagram into an 8-byte buffer: only "01234567" reaches on_data, and the reported
// length is 8.
TEST(UdpEndpoint, DatagramLongerThanBufferArrivesCut)
{
    using P = Probe<1>;
    static uint8_t buffer[8];
    P::open(buffer, sizeof(buffer));
    Peer peer;
    peer.send("0123456789abcdefghij", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(1));
    EXPECT_EQ(P::rec.data[0], "01234567");
    // A first datagram is reported as on_peer, then on_peer2 with the sender's port, then the
    // data, in that order.
    EXPECT_EQ(P::rec.snapshot(),
              (std::vector<std::string>{"peer 127.0.0.1", peer.peer2_text(), "data 8"}));
}

// Two endpoints differ only in clear_before_read; each gets "ABCDEFGH" and then "xy", after which
// its buffer holds either "xy" plus the leftover "CDEFGH" or "xy" plus six zero bytes.
TEST(UdpEndpoint, ClearBeforeReadDecidesWhatFollowsAShortDatagram)
{
    using P1 = Probe<2>;
    using P2 = Probe<3>;
    static uint8_t kept[8];
    static uint8_t cleared[8];
    // Set before open, ahead of any datagram.
    P2::endpoint.clear_before_read = 1;
    P1::open(kept, sizeof(kept));
    P2::open(cleared, sizeof(cleared));
    struct Case {
        Recorder &rec;
        uint32_t port;
        std::string after_short;
    } cases[] = {
        {P1::rec, P1::endpoint.local_port, std::string("xyCDEFGH")},
        {P2::rec, P2::endpoint.local_port, std::string("xy\0\0\0\0\0\0", 8)},
    };
    Peer peer;
    for (auto &c : cases) {
        peer.send("ABCDEFGH", c.port);
        peer.send("xy", c.port);
        ASSERT_TRUE(c.rec.wait_data(2));
        EXPECT_EQ(c.rec.data[1], "xy");
        EXPECT_EQ(c.rec.buffers[1], c.after_short);
    }
}

TEST(UdpEndpoint, ReplyGoesToLastSenderAndNeedsAPeer)
{
    using P = Probe<4>;
    static uint8_t buffer[64];
    P::open(buffer, sizeof(buffer));
    // No datagram has arrived yet, so there is no peer: both reply and udp_peer return -1.
    EXPECT_EQ(udp_reply(&P::endpoint, "early", 5), -1);
    EXPECT_EQ(udp_peer(&P::endpoint, nullptr, nullptr), -1);

    Peer a, b;
    a.send("from a", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(1));
    EXPECT_EQ(udp_reply(&P::endpoint, "to a", 4), 4);
    EXPECT_EQ(a.receive(), "to a");

    // Another sender while a peer is current replaces the peer without a new-peer call.
    b.send("from b", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(2));
    char host[UDP_HOST_TEXT];
    uint16_t port = 0;
    ASSERT_EQ(udp_peer(&P::endpoint, host, &port), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(port, b.port);
    EXPECT_EQ(udp_reply(&P::endpoint, "to b", 4), 4);
    EXPECT_EQ(b.receive(), "to b");
    // Only one peer and peer2 pair appears: b took over as the reply target without those events.
    EXPECT_EQ(P::rec.snapshot(),
              (std::vector<std::string>{"peer 127.0.0.1", a.peer2_text(), "data 6", "data 6"}));

    // udp_send_to ignores the current peer and sends to the given host and port; an unparsable
    // host or a port of 0 gives -1.
    EXPECT_EQ(udp_send_to(&P::endpoint, "direct", 6, "127.0.0.1", a.port), 6);
    EXPECT_EQ(a.receive(), "direct");
    EXPECT_EQ(udp_send_to(&P::endpoint, "x", 1, "not-an-address", a.port), -1);
    EXPECT_EQ(udp_send_to(&P::endpoint, "x", 1, "127.0.0.1", 0), -1);
}

TEST(UdpEndpoint, SilentPeerIsLostAtNextCheckAndNextDatagramIsNewPeer)
{
    using P = Probe<5>;
    static uint8_t buffer[64];
    P::open(buffer, sizeof(buffer));
    // A long timeout first, so the check right after the datagram finds the peer still fresh.
    P::endpoint.timeout_ms = 60000;
    Peer peer;
    peer.send("one", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(1));
    udp_check_timeout(&P::endpoint);
    EXPECT_EQ(udp_peer(&P::endpoint, nullptr, nullptr), 0) << "a fresh peer is not lost";

    // With the timeout cut to 50 ms and a 150 ms sleep, the last receive is well past the limit at
    // the next check.
    P::endpoint.timeout_ms = 50;
    usleep(150 * 1000);
    udp_check_timeout(&P::endpoint);
    udp_check_timeout(&P::endpoint); // a second check reports nothing more
    EXPECT_EQ(udp_reply(&P::endpoint, "x", 1), -1) << "a lost peer is forgotten";
    // Loss also zeroes last_receive_ms.
    EXPECT_EQ(P::endpoint.last_receive_ms.load(), 0);

    peer.send("two", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(2));
    // After the loss the same sender counts as new again, so peer and peer2 are reported a second
    // time.
    EXPECT_EQ(P::rec.snapshot(),
              (std::vector<std::string>{"peer 127.0.0.1", peer.peer2_text(), "data 3", "lost",
                                        "peer 127.0.0.1", peer.peer2_text(), "data 3"}));
}

// Without on_lost, a timeout check still zeroes last_receive_ms but leaves the peer answerable,
// and the next datagram is again reported as a new peer.
TEST(UdpEndpoint, WithoutOnLostASilentPeerStaysAnswerable)
{
    using P = Probe<6>;
    static uint8_t buffer[64];
    P::open(buffer, sizeof(buffer), false);
    P::endpoint.timeout_ms = 50;
    Peer peer;
    peer.send("one", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(1));
    usleep(150 * 1000);
    udp_check_timeout(&P::endpoint);
    EXPECT_EQ(P::endpoint.last_receive_ms.load(), 0);
    EXPECT_EQ(udp_reply(&P::endpoint, "still", 5), 5);
    EXPECT_EQ(peer.receive(), "still");
    peer.send("two", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(2));
    EXPECT_EQ(P::rec.snapshot(),
              (std::vector<std::string>{"peer 127.0.0.1", peer.peer2_text(), "data 3",
                                        "peer 127.0.0.1", peer.peer2_text(), "data 3"}));
}

// Zero-length datagrams produce no event, not even a new-peer report; the first events come with
// "after".
TEST(UdpEndpoint, EmptyDatagramIsIgnored)
{
    using P = Probe<7>;
    static uint8_t buffer[64];
    P::open(buffer, sizeof(buffer));
    Peer peer;
    peer.send("", P::endpoint.local_port);
    peer.send("", P::endpoint.local_port);
    peer.send("after", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(1));
    EXPECT_EQ(P::rec.snapshot(),
              (std::vector<std::string>{"peer 127.0.0.1", peer.peer2_text(), "data 5"}));
}

TEST(UdpEndpoint, RestrictedEndpointDropsStrangers)
{
    struct Case {
        const char *expect_host;
        bool pin_port; // expect the accepted sender's port, else any port
        const char *stranger_addr;
    };
    // The first case rejects a different address; the second pins the port and rejects the same
    // address sending from another port.
    const Case cases[] = {
        {"127.0.0.2", false, "127.0.0.1"}, // another address
        {"127.0.0.1", true, "127.0.0.1"},  // same address, another port
    };
    static uint8_t buffers[2][64];
    int slot = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(slot);
        Recorder &rec = slot == 0 ? Probe<8>::rec : Probe<9>::rec;
        UdpEndpoint &ep = slot == 0 ? Probe<8>::endpoint : Probe<9>::endpoint;
        // Probe slots are template arguments, so the loop index chooses between the two
        // instantiations.
        if (slot == 0)
            Probe<8>::open(buffers[0], 64);
        else
            Probe<9>::open(buffers[1], 64);
        Peer accepted(c.expect_host);
        Peer stranger(c.stranger_addr);
        // A port of 0 accepts the expected host from any port; otherwise only that exact port is
        // accepted.
        ASSERT_EQ(udp_endpoint_expect_peer(&ep, c.expect_host, c.pin_port ? accepted.port : 0), 0);
        // The stranger's datagram is sent first; it must neither reach on_data nor become the
        // reply target.
        stranger.send("stranger", ep.local_port);
        accepted.send("expected", ep.local_port);
        ASSERT_TRUE(rec.wait_data(1));
        EXPECT_EQ(rec.data, std::vector<std::string>{"expected"});
        EXPECT_EQ(udp_reply(&ep, "r", 1), 1);
        EXPECT_EQ(accepted.receive(), "r");
        ++slot;
    }
    // A host name instead of a numeric address is refused with -1.
    EXPECT_EQ(udp_endpoint_expect_peer(&Probe<8>::endpoint, "box.local", 0), -1);
}

TEST(UdpEndpointDeathTest, SocketErrorEndsProcessWithCode3)
{
    // The threadsafe style runs the child in a fresh copy of the test binary instead of forking a
    // process whose endpoint threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Shutting the socket down while it is being read must end the child with exit code 3 and "UDP
    // read failed" on stderr; exit 9 (open failed) and 0 (no exit within five seconds) both fail
    // the expectation.
    EXPECT_EXIT(
        {
            static UdpEndpoint ep;
            static uint8_t buffer[16];
            ep.buffer = buffer;
            ep.buffer_size = sizeof(buffer);
            if (udp_endpoint_open(&ep, 0) != 0)
                _exit(9);
            usleep(50 * 1000);
            shutdown(ep.socket, SHUT_RDWR);
            sleep(5);
            _exit(0);
        },
        testing::ExitedWithCode(3), "UDP read failed");
}

// Opening a second endpoint on a port already bound returns -1 and leaves its socket at -1.
TEST(UdpEndpoint, BindFailureReturnsMinusOne)
{
    using P = Probe<10>;
    static uint8_t buffer[16];
    P::open(buffer, sizeof(buffer));
    static UdpEndpoint second;
    EXPECT_EQ(udp_endpoint_open(&second, (int)P::endpoint.local_port), -1);
    EXPECT_EQ(second.socket, -1);
}

TEST(NowMs, IsWallClockMillisecondsWrappedToInt32)
{
    timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    int32_t now = now_ms();
    clock_gettime(CLOCK_REALTIME, &after);
    // Reduces a timespec to milliseconds and keeps only the low 32 bits.
    auto wrap = [](const timespec &ts) {
        return (uint32_t)((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
    };
    // Unsigned subtraction keeps the bracket valid across a 32-bit wrap: with before at 0xFFFFFFF0
    // and now at 0x5, now minus before is 21, which must not exceed after minus before.
    EXPECT_LE((uint32_t)now - wrap(before), wrap(after) - wrap(before));
}

// The single UdpLink of the process, walked through its whole life once.
namespace {
// UdpLink has one instance per process, so its callbacks record into this single Recorder and only
// one test walks through its life.
Recorder link_rec;
void link_on_data(const uint8_t *bytes, uint16_t length, const char *, uint16_t)
{
    link_rec.add_data(bytes, length);
}
void link_on_found(const char *host) { link_rec.add(std::string("peer ") + host); }
void link_on_lost() { link_rec.add("lost"); }
} // namespace

TEST(UdpLink, CutsClearsLosesAndFindsAgain)
{
    static uint8_t buffer[6];
    link_rec.buffer_size = sizeof(buffer);
    // Before the link is opened there is no peer, so a reply returns -1.
    EXPECT_EQ(udp_link_reply("early", 5), -1);
    udp_link_set_buffer(buffer, sizeof(buffer));
    udp_link_set_on_found(&link_on_found);
    udp_link_set_on_lost(&link_on_lost);
    udp_link_set_on_data(&link_on_data);
    const int port = 47123; // the sandbox has a network namespace of its own
    // With these arguments the test expects a 10-byte datagram cut to 6 bytes, a short datagram
    // followed by zeros in the buffer, and loss after 150 ms of silence.
    ASSERT_EQ(udp_link_open(port, 50, 1), 0);

    Peer peer;
    peer.send("abcdefghij", port);
    peer.send("xy", port);
    ASSERT_TRUE(link_rec.wait_data(2));
    EXPECT_EQ(link_rec.data[0], "abcdef");
    EXPECT_EQ(link_rec.buffers[1], std::string("xy\0\0\0\0", 6));
    EXPECT_EQ(udp_link_reply("back", 4), 4);
    EXPECT_EQ(peer.receive(), "back");
    EXPECT_EQ(udp_link_send_to("sent", 4, "127.0.0.1", peer.port), 4);
    EXPECT_EQ(peer.receive(), "sent");

    usleep(150 * 1000);
    udp_link_check_timeout();
    EXPECT_EQ(udp_link_reply("x", 1), -1);
    peer.send("again", port);
    ASSERT_TRUE(link_rec.wait_data(3));
    // UdpLink reports only the found host, with no event carrying the port.
    EXPECT_EQ(link_rec.snapshot(), (std::vector<std::string>{"peer 127.0.0.1", "data 6", "data 2", "lost",
                                                             "peer 127.0.0.1", "data 5"}));
}

TEST(UdpEndpoint, KeptPeerHoldsTheEndpointUntilLost)
{
    using P = Probe<20>;
    static uint8_t buffer[64];
    // With keep_peer set, datagrams from any other sender are dropped while a peer is current, so
    // b1 never reaches on_data.
    P::endpoint.keep_peer = 1;
    P::endpoint.timeout_ms = 60000;
    P::open(buffer, sizeof(buffer));
    Peer first, second;
    first.send("a1", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(1));
    second.send("b1", P::endpoint.local_port);
    first.send("a2", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(2));
    // The reply still goes to first, because the dropped b1 did not make second the peer.
    EXPECT_EQ(udp_reply(&P::endpoint, "r", 1), 1);
    EXPECT_EQ(first.receive(), "r");

    P::endpoint.timeout_ms = 50;
    usleep(150 * 1000);
    udp_check_timeout(&P::endpoint);
    // Once the kept peer is lost, the other sender is accepted as a new peer.
    second.send("b2", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(3));
    EXPECT_EQ(P::rec.data, (std::vector<std::string>{"a1", "a2", "b2"}));
    EXPECT_EQ(P::rec.snapshot(),
              (std::vector<std::string>{"peer 127.0.0.1", first.peer2_text(), "data 2", "data 2", "lost",
                                        "peer 127.0.0.1", second.peer2_text(), "data 2"}));
}

namespace {
// A peer that speaks again while its loss is being reported.
const Peer *g_returning_peer;
uint32_t g_returning_port;
// Installed as on_lost: sends a datagram from the same peer during the loss report and holds the
// report for 300 ms, so "lost" is recorded only after the datagram has arrived; the expected event
// order then shows that the new peer is reported after the loss.
void lost_while_peer_returns()
{
    g_returning_peer->send("back", g_returning_port);
    usleep(300 * 1000); // the receive thread has the datagram long before this ends
    Probe<22>::rec.add("lost");
}
} // namespace

TEST(UdpEndpoint, DatagramDuringLossReportIsANewPeerAfterIt)
{
    using P = Probe<22>;
    static uint8_t buffer[64];
    P::open(buffer, sizeof(buffer));
    // Replaces the on_lost that open installed.
    P::endpoint.on_lost = &lost_while_peer_returns;
    Peer peer;
    g_returning_peer = &peer;
    g_returning_port = P::endpoint.local_port;
    peer.send("one", P::endpoint.local_port);
    ASSERT_TRUE(P::rec.wait_data(1));
    P::endpoint.timeout_ms = 50;
    usleep(150 * 1000);
    udp_check_timeout(&P::endpoint);
    ASSERT_TRUE(P::rec.wait_data(2));
    EXPECT_EQ(P::rec.snapshot(),
              (std::vector<std::string>{"peer 127.0.0.1", peer.peer2_text(), "data 3", "lost",
                                        "peer 127.0.0.1", peer.peer2_text(), "data 4"}));
    // The returning peer is current: answerable, and not lost again at once.
    EXPECT_EQ(udp_peer(&P::endpoint, nullptr, nullptr), 0);
    // A nonzero last receive time shows that finishing the loss did not wipe the returning peer's
    // arrival.
    EXPECT_NE(P::endpoint.last_receive_ms.load(), 0);
}
