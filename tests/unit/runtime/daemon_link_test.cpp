#include "client_link.h"
#include "daemon_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A daemon's data source socket on one loopback address.
struct FakeDaemon {
    int fd;
    uint16_t port = 0;
    explicit FakeDaemon(const char *addr)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        bind(fd, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FakeDaemon() { close(fd); }
    // The next datagram and where it came from.
    std::string receive(sockaddr_in *from)
    {
        char buf[2000];
        socklen_t len = sizeof *from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)from, &len);
        return n < 0 ? std::string("<timeout>") : std::string(buf, size_t(n));
    }
    void send(const std::string &text, const sockaddr_in &to)
    {
        sendto(fd, text.data(), text.size(), 0, (const sockaddr *)&to, sizeof to);
    }
};

std::mutex commands_lock;
std::condition_variable commands_changed;
std::vector<std::string> commands;
std::atomic<uint32_t> ticks{0};

void on_command(const uint8_t *bytes, uint16_t length, const char *, uint16_t)
{
    std::lock_guard<std::mutex> g(commands_lock);
    commands.emplace_back((const char *)bytes, length);
    commands_changed.notify_all();
}

void tick(uint32_t n)
{
    ticks = n;
    if (n % 10 == 0)
        daemon_link_check_peer();
    if (n % 5 == 0) {
        std::string record = "record " + std::to_string(n);
        send_to_daemon(record.data(), record.size());
    }
}

bool wait_commands(size_t n)
{
    std::unique_lock<std::mutex> g(commands_lock);
    return commands_changed.wait_for(g, std::chrono::seconds(3), [&] { return commands.size() >= n; });
}

} // namespace

TEST(DaemonLink, RecordsReachTheDaemonWhoseCommandsReachTheHandlerAndStrangersAreDropped)
{
    FakeDaemon daemon("127.0.0.1");
    FakeDaemon stranger("127.0.0.2");
    ASSERT_EQ(daemon_link_init("127.0.0.1", daemon.port, on_command, tick), 0);
    UdpEndpoint *ep = daemon_link_endpoint();
    EXPECT_NE(ep->local_port, 0u);
    EXPECT_NE(ep->local_port, daemon.port);

    // Records leave every 500 ms from the link's own port, counted up by the tick.
    sockaddr_in from{};
    EXPECT_EQ(daemon.receive(&from), "record 0");
    EXPECT_EQ(ntohs(from.sin_port), ep->local_port);
    EXPECT_EQ(daemon.receive(&from), "record 5");

    // The daemon answers the address it learned; another host is not heard.
    stranger.send("!{\"cmd\":\"stranger\"}", from);
    daemon.send("!{\"cmd\":\"getcameraconfig\"}", from);
    ASSERT_TRUE(wait_commands(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> g(commands_lock);
        EXPECT_EQ(commands, std::vector<std::string>{"!{\"cmd\":\"getcameraconfig\"}"});
    }
    // A short command after a long one carries no tail of it.
    daemon.send("!{\"cmd\":\"x\"}", from);
    ASSERT_TRUE(wait_commands(2));
    {
        std::lock_guard<std::mutex> g(commands_lock);
        EXPECT_EQ(commands[1], "!{\"cmd\":\"x\"}");
    }
    EXPECT_EQ(ep->clear_before_read.load(), 1);
    EXPECT_EQ(ep->buffer_size.load(), DAEMON_LINK_BUFFER);

    // A daemon silent for more than a second is only forgotten: the records
    // go on and a later command is heard again.
    char host[UDP_HOST_TEXT];
    ASSERT_EQ(udp_peer(ep, host, nullptr), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    testing::internal::CaptureStderr();
    ASSERT_TRUE([&] {
        for (int i = 0; i < 40; i++) {
            if (udp_peer(ep, nullptr, nullptr) != 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string record = daemon.receive(&from);
    EXPECT_EQ(record.rfind("record ", 0), 0u) << record;
    daemon.send("!{\"cmd\":\"again\"}", from);
    ASSERT_TRUE(wait_commands(3));
    {
        std::lock_guard<std::mutex> g(commands_lock);
        EXPECT_EQ(commands[2], "!{\"cmd\":\"again\"}");
    }
    EXPECT_GT(ticks.load(), 10u);
}

TEST(DaemonLink, HostThatIsNotADottedQuadFails)
{
    // The endpoint of the first test is already open; a bad host is refused
    // before any socket is touched.
    EXPECT_EQ(daemon_link_init("box.local", 5000, on_command, nullptr), -1);
}
