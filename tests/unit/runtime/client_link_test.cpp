/*
 * Checks the client link's two outgoing UDP paths: words to the display on a fixed local port, and
 * messages to a daemon target set at run time. A Listener binds a loopback datagram socket and
 * reads one datagram with a timeout, also reporting the sender's port. The display test requires a
 * send before display_notify_open to fail, a second open to return the same descriptor, and
 * payloads to arrive byte for byte with no terminator added, even with an embedded NUL. The daemon
 * test opens one endpoint and then tries targets in turn.
 */
#include "client_link.h"
#include "udp_endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// A receiving socket on 127.0.0.1:port (0 = any); the sandbox's loopback is its own.
struct Listener {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    // With `want` 0 the kernel picks a free port, and getsockname reads the chosen port back into
    // `port`.
    explicit Listener(uint16_t want)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(want);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    // Next datagram and its sender port; "<nothing>" after `wait_ms`.
    std::string receive(int wait_ms = 2000, uint16_t *from_port = nullptr) const
    {
        // The timeout makes recvfrom fail after `wait_ms`, and that failure is reported as
        // "<nothing>". For example, 2000 gives {2, 0} and 100 gives {0, 100000}.
        timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buf[256];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (sockaddr *)&from, &len);
        if (n < 0)
            return "<nothing>";
        if (from_port != nullptr)
            *from_port = ntohs(from.sin_port);
        return std::string(buf, (size_t)n);
    }
};

UdpEndpoint daemon_link;
// The endpoint gets this 64-byte buffer in the daemon test, before it is opened.
uint8_t daemon_link_buffer[64];

} // namespace

TEST(DisplayNotify, WordsArriveWithoutTerminator)
{
    Listener display(5255);
    EXPECT_EQ(display_notify_text("rec_active"), -1) << "no socket before the open";
    int fd = display_notify_open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(display_notify_open(), fd);
    // The count is 10, the length of "rec_active" without its NUL.
    EXPECT_EQ(display_notify_text("rec_active"), 10);
    EXPECT_EQ(display.receive(), "rec_active");
    EXPECT_EQ(display_notify_send("a\0b", 3), 3);
    EXPECT_EQ(display.receive(), std::string("a\0b", 3));
}

TEST(SendToDaemon, SendsOnlyWithHostAndPortThroughTheLinkEndpoint)
{
    daemon_link.buffer = daemon_link_buffer;
    daemon_link.buffer_size = sizeof(daemon_link_buffer);
    ASSERT_EQ(udp_endpoint_open(&daemon_link, 0), 0);
    Listener daemon(0);
    // No target has been set yet, so the send returns -1.
    EXPECT_EQ(send_to_daemon("x", 1), -1) << "nothing set";

    const struct {
        UdpEndpoint *endpoint;
        const char *host;
        int32_t port;
        int result;
    } cases[] = {
        {&daemon_link, "127.0.0.1", 0, -1},
        {&daemon_link, "", daemon.port, -1},
        {nullptr, "127.0.0.1", daemon.port, -1},
        {&daemon_link, "127.0.0.1", daemon.port, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        daemon_target_set(c.endpoint, c.host, c.port);
        EXPECT_EQ(send_to_daemon("record", 6), c.result);
        uint16_t from = 0;
        // A target missing its port, its host or its endpoint gives -1 and nothing arrives. The
        // wait is only 100 ms for those cases, to keep the test short.
        EXPECT_EQ(daemon.receive(c.result < 0 ? 100 : 2000, &from), c.result < 0 ? "<nothing>" : "record");
        if (c.result > 0) {
            // The sender's port equals the endpoint's local_port, so the datagram left through the
            // link endpoint's own socket.
            EXPECT_EQ(from, daemon_link.local_port);
        }
    }
}
