#include "tcp_client.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// send() of this binary: while a hold is armed, the first send waits inside,
// after it has taken its descriptor, until the test lets it go on.
namespace {
std::mutex hold_lock;
std::condition_variable hold_changed;
bool hold_armed = false;
bool hold_entered = false;
bool hold_released = false;
int held_fd = -1;
} // namespace

extern "C" ssize_t send(int fd, const void *data, size_t length, int flags)
{
    static auto real_send = (ssize_t(*)(int, const void *, size_t, int))dlsym(RTLD_NEXT, "send");
    {
        std::unique_lock<std::mutex> lock(hold_lock);
        if (hold_armed) {
            hold_armed = false;
            hold_entered = true;
            held_fd = fd;
            hold_changed.notify_all();
            hold_changed.wait(lock, [] { return hold_released; });
        }
    }
    return real_send(fd, data, length, flags);
}

namespace {

std::mutex events_lock;
std::condition_variable events_changed;
int connects = 0;
int disconnects = 0;

void count_connect()
{
    std::lock_guard<std::mutex> lock(events_lock);
    connects++;
    events_changed.notify_all();
}

void count_disconnect()
{
    std::lock_guard<std::mutex> lock(events_lock);
    disconnects++;
    events_changed.notify_all();
}

template <typename Pred> void wait_for(std::mutex &m, std::condition_variable &cv, Pred pred)
{
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), pred));
}

// A block sent while the loop closes the connection must not reach the
// descriptor that next takes the closed one's number.
TEST(TcpClient, SendRacingADisconnectNeverReachesAReusedDescriptor)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t addr_len = sizeof addr;
    ASSERT_EQ(getsockname(listener, (sockaddr *)&addr, &addr_len), 0);

    // Its loop runs on, detached, for the rest of the process.
    TCPClient &client = *new TCPClient;
    client.on_connect = count_connect;
    client.on_disconnect = count_disconnect;
    client.init("127.0.0.1", ntohs(addr.sin_port));
    wait_for(events_lock, events_changed, [] { return connects == 1; });
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    close(listener);

    {
        std::lock_guard<std::mutex> lock(hold_lock);
        hold_armed = true;
    }
    const char block[] = "MJPEG block";
    std::thread sender([&] { client.send(block, sizeof block); });
    wait_for(hold_lock, hold_changed, [] { return hold_entered; });

    close(peer);
    wait_for(events_lock, events_changed, [] { return disconnects == 1; });

    // Descriptors opened now take the lowest free numbers, the closed
    // socket's among them if it is free.
    std::vector<int> opened;
    int lowest;
    do {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        opened.insert(opened.end(), {pair[0], pair[1]});
        lowest = std::min(pair[0], pair[1]);
    } while (lowest <= held_fd);

    {
        std::lock_guard<std::mutex> lock(hold_lock);
        hold_released = true;
        hold_changed.notify_all();
    }
    sender.join();

    char got[64];
    for (int fd : opened)
        EXPECT_EQ(recv(fd, got, sizeof got, MSG_DONTWAIT), -1) << "descriptor " << fd << " got the block";
    for (int fd : opened)
        close(fd);
}

} // namespace
