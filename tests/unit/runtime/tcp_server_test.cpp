#include "tcp_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

using namespace std::chrono;

namespace {

std::mutex received_lock;
std::string received;

void collect(const uint8_t *bytes, uint16_t length)
{
    std::lock_guard<std::mutex> g(received_lock);
    received.append(reinterpret_cast<const char *>(bytes), length);
}

// Servers live for the process: their accept threads never end.
TcpServer *start_server(uint16_t port, int stuck_close_ms = 2000, size_t receive_size = 512)
{
    auto *s = new TcpServer;
    s->on_data = collect;
    s->receive_size = receive_size;
    s->stuck_close_ms = stuck_close_ms;
    EXPECT_EQ(tcp_server_init(*s, port), 0);
    return s;
}

int connect_client(uint16_t port, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

template <typename Pred> bool wait_until(Pred p, int ms = 3000)
{
    auto end = steady_clock::now() + milliseconds(ms);
    while (!p()) {
        if (steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

std::string read_some(int fd, size_t want)
{
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    return out;
}

// A numbered piece: u32 sequence, then bytes derived from it.
std::string piece(uint32_t seq, size_t size)
{
    std::string p(size, '\0');
    memcpy(&p[0], &seq, 4);
    for (size_t i = 4; i < size; i++)
        p[i] = char((seq * 31 + i) & 0xff);
    return p;
}

} // namespace

TEST(TcpServer, OneClientAtATimeBothWays)
{
    TcpServer *s = start_server(46001);
    EXPECT_FALSE(tcp_server_connected(*s));
    uint8_t early[] = {1, 2, 3};
    EXPECT_EQ(tcp_server_send(*s, early, sizeof early), 0u);

    int a = connect_client(46001);
    ASSERT_TRUE(wait_until([&] { return tcp_server_connected(*s); }));
    EXPECT_FALSE(tcp_server_data_seen(*s));
    // 1000 bytes from the client reach the callback in receives of at most 512.
    std::string from_client = piece(7, 1000);
    ASSERT_EQ(send(a, from_client.data(), from_client.size(), 0), 1000);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(received_lock);
        return received.size() == 1000;
    }));
    EXPECT_EQ(received, from_client);
    EXPECT_TRUE(tcp_server_data_seen(*s));

    // A second client waits in the backlog while the first is served.
    int b = connect_client(46001);
    std::string p1 = piece(1, 1300), p2 = piece(2, 700);
    EXPECT_EQ(tcp_server_send(*s, reinterpret_cast<const uint8_t *>(p1.data()), p1.size()), p1.size());
    EXPECT_EQ(tcp_server_send(*s, reinterpret_cast<const uint8_t *>(p2.data()), p2.size()), p2.size());
    EXPECT_EQ(read_some(a, 2000), p1 + p2);
    char c;
    EXPECT_LT(recv(b, &c, 1, 0), 1);

    close(a);
    // The server notices the end, then takes the waiting client.
    ASSERT_TRUE(wait_until([&] { return !tcp_server_data_seen(*s) && tcp_server_connected(*s); }));
    std::string p3 = piece(3, 1300);
    ASSERT_TRUE(wait_until([&] {
        return tcp_server_send(*s, reinterpret_cast<const uint8_t *>(p3.data()), p3.size()) == p3.size();
    }));
    EXPECT_EQ(read_some(b, 1300), p3);
    close(b);
    ASSERT_TRUE(wait_until([&] { return !tcp_server_connected(*s); }));
}

TEST(TcpServer, StalledClientNeverHoldsTheSenderAndIsClosed)
{
    TcpServer *s = start_server(46002, 300);
    int c = connect_client(46002, 4096);
    ASSERT_TRUE(wait_until([&] { return tcp_server_connected(*s); }));

    // The client reads nothing. Pieces are offered until the server gives up
    // on it; each offer returns at once, whether the piece goes out or is dropped.
    const size_t size = 1300;
    std::vector<std::string> sent;
    uint32_t seq = 0;
    auto longest = microseconds(0);
    auto end = steady_clock::now() + seconds(20);
    while (tcp_server_connected(*s) && steady_clock::now() < end) {
        std::string p = piece(seq, size);
        auto t0 = steady_clock::now();
        size_t n = tcp_server_send(*s, reinterpret_cast<const uint8_t *>(p.data()), p.size());
        longest = std::max(longest, duration_cast<microseconds>(steady_clock::now() - t0));
        if (n == size)
            sent.push_back(p);
        else
            std::this_thread::sleep_for(milliseconds(1));
        seq++;
    }
    ASSERT_FALSE(tcp_server_connected(*s)) << "a client that reads nothing must be closed";
    EXPECT_LT(longest, milliseconds(200));
    ASSERT_LT(sent.size(), seq) << "pieces the socket could not take must be dropped";

    // What reached the client is a run of whole pieces, in order; only the
    // piece that was under way when the connection was shut can end early.
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got = read_some(c, sent.size() * size + 1);
    ASSERT_GE(got.size(), size);
    size_t whole = got.size() / size;
    ASSERT_LE(whole, sent.size());
    for (size_t i = 0; i < whole; i++)
        ASSERT_EQ(got.substr(i * size, size), sent[i]) << "piece " << i;
    if (got.size() % size) {
        ASSERT_LT(whole, sent.size());
        EXPECT_EQ(got.substr(whole * size), sent[whole].substr(0, got.size() % size));
        EXPECT_EQ(whole + 1, sent.size()) << "nothing follows a piece that went out in part";
    }
    close(c);
}

TEST(TcpServer, ClientThatVanishesOnlyFailsTheSends)
{
    TcpServer *s = start_server(46003);
    int c = connect_client(46003);
    ASSERT_TRUE(wait_until([&] { return tcp_server_connected(*s); }));
    linger l{1, 0};  // close with a reset
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(c);
    std::string p = piece(1, 1300);
    for (int i = 0; i < 200; i++) {
        tcp_server_send(*s, reinterpret_cast<const uint8_t *>(p.data()), p.size());
        std::this_thread::sleep_for(microseconds(200));
    }
    EXPECT_TRUE(wait_until([&] { return !tcp_server_connected(*s); }));
}

TEST(TcpServer, PortInUseFailsInit)
{
    TcpServer *s = start_server(46004);
    (void)s;
    TcpServer second;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tcp_server_init(second, 46004), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("TCP server: Could not bind socket\n"), std::string::npos);
}

namespace {

// A loopback connection with small buffers on both sides, so that a peer
// that stops reading fills them after a few kilobytes. {sender, receiver}.
std::pair<int, int> small_buffer_pair()
{
    int small = 4096;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    EXPECT_EQ(listen(listener, 1), 0);
    int sender = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_EQ(connect(sender, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int receiver = accept(listener, nullptr, nullptr);
    close(listener);
    timeval tv{3, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return {sender, receiver};
}

// A message as a length-prefixed stream carries it: u32 length, then the piece.
std::string framed(uint32_t seq, size_t size)
{
    std::string body = piece(seq, size);
    uint32_t n = uint32_t(body.size());
    return std::string(reinterpret_cast<const char *>(&n), 4) + body;
}

size_t drain(int fd)
{
    size_t total = 0;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        total += size_t(n);
    return total;
}

} // namespace

TEST(TcpSendWhole, MessagesReachAPeerThatStallsWholeAndInOrder)
{
    auto [tx, rx] = small_buffer_pair();
    const size_t sizes[] = {40, 1300, 5000, 20000};
    std::vector<std::string> sent;
    size_t dropped = 0;
    int failed = 0;
    std::thread sender([&, tx = tx] {
        for (uint32_t seq = 0; seq < 400; seq++) {
            std::string m = framed(seq, sizes[seq % 4]);
            ssize_t n = tcp_send_whole(tx, m.data(), m.size(), 5000);
            if (n == ssize_t(m.size()))
                sent.push_back(m);
            else if (n == 0) {
                dropped++;
                std::this_thread::sleep_for(milliseconds(1));
            } else {
                failed++;
            }
        }
        shutdown(tx, SHUT_WR);
    });

    // The peer reads nothing for a while, then everything.
    std::this_thread::sleep_for(milliseconds(300));
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(rx, buf, sizeof buf, 0)) > 0)
        got.append(buf, size_t(n));
    sender.join();

    EXPECT_EQ(failed, 0);
    ASSERT_GT(sent.size(), 0u);
    EXPECT_EQ(sent.size() + dropped, 400u);
    // Read back as the peer frames it: any message cut short shifts every
    // later length and piece.
    size_t at = 0;
    for (size_t i = 0; i < sent.size(); i++) {
        ASSERT_LE(at + sent[i].size(), got.size()) << "message " << i << " incomplete";
        ASSERT_EQ(got.compare(at, sent[i].size(), sent[i]), 0) << "message " << i << " differs";
        at += sent[i].size();
    }
    EXPECT_EQ(at, got.size()) << "bytes of dropped messages reached the peer";
    close(tx);
    close(rx);
}

TEST(TcpSendWhole, FullBufferDropsAndAStuckRestReportsTheLinkLost)
{
    {
        // No room at all: the message is dropped and not one byte of it goes out.
        auto [tx, rx] = small_buffer_pair();
        std::string filler(1000, 'x');
        size_t filled = 0;
        ssize_t n;
        while ((n = send(tx, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
            filled += size_t(n);
        std::string m = framed(1, 100);
        EXPECT_EQ(tcp_send_whole(tx, m.data(), m.size(), 200), 0);
        close(tx);
        size_t total = 0;
        while ((n = recv(rx, reinterpret_cast<char *>(&filler[0]), filler.size(), 0)) > 0)
            total += size_t(n);
        EXPECT_EQ(total, filled);
        close(rx);
    }
    {
        // Part of a message out and the peer never reads again: the link is lost.
        auto [tx, rx] = small_buffer_pair();
        std::string big = framed(2, 1 << 20);
        auto t0 = steady_clock::now();
        errno = 0;
        EXPECT_EQ(tcp_send_whole(tx, big.data(), big.size(), 200), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_GE(steady_clock::now() - t0, milliseconds(150));
        EXPECT_GT(drain(rx), 0u);
        close(tx);
        close(rx);
    }
    {
        // A peer that is gone: an error, not a drop.
        auto [tx, rx] = small_buffer_pair();
        linger l{1, 0};
        setsockopt(rx, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(rx);
        std::this_thread::sleep_for(milliseconds(50));
        std::string m = framed(3, 100);
        EXPECT_EQ(tcp_send_whole(tx, m.data(), m.size(), 200), -1);
        EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << strerror(errno);
        close(tx);
    }
}
