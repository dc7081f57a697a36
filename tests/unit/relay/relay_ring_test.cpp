// The relay inside the daemon library: which ring it reads follows the
// transcoding setting at every step.
#include "app_server.h"
#include "config.h"
#include "frame_buffer.h"
#include "video_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Stores one unit in one slot the way a ring writer does, honouring the
// clear request that the reader's attach left.
void store(FrameRing ring, const std::string &unit, uint16_t frame)
{
    FrameSegment &seg = frame_segment(ring);
    ASSERT_NE(seg.base, nullptr);
    uint8_t *b = seg.base;
    if (b[0] || b[1])
        memset(b, 0, seg.size);
    uint16_t index;
    memcpy(&index, b + FRAME_HDR_WRITE_INDEX, 2);
    uint8_t *slot = b + FRAME_HEADER_SIZE + index * seg.stride;
    memcpy(slot + FRAME_SLOT_PAYLOAD, unit.data(), unit.size());
    uint32_t len = uint32_t(unit.size());
    memcpy(slot + FRAME_SLOT_LENGTH, &len, 4);
    memcpy(slot + FRAME_SLOT_FRAME, &frame, 2);
    slot[FRAME_SLOT_CHUNK] = 0;
    slot[FRAME_SLOT_ZERO] = 0;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    memset(slot + FRAME_SLOT_FLAGS, 1, FRAME_READER_FLAGS);
    index = uint16_t((index + 1) % FRAME_SLOTS);
    memcpy(b + FRAME_HDR_WRITE_INDEX, &index, 2);
}

// An app as the daemon sees one: it says hello once a second while it is
// there, so a slow run never lets it expire as inactive.
struct FakeApp {
    int fd;
    std::atomic<bool> leaving{false};
    std::thread keep_alive;
    FakeApp()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        timeval tv{30, 0}; // a loaded machine may hold the relay thread back for seconds
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FakeApp()
    {
        leaving = true;
        if (keep_alive.joinable())
            keep_alive.join();
        close(fd);
    }
    void send_payload(const std::string &payload)
    {
        std::string d = std::string("R\0\0\0\0\0\0\0\1\0\0\0", 12) + payload;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5252);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    void join()
    {
        send_payload(std::string("\2\0", 2));
        keep_alive = std::thread([this] {
            for (int tick = 1; !leaving; tick++) {
                usleep(100000);
                if (tick % 10 == 0)
                    send_payload(std::string("\2\0", 2));
            }
        });
    }
    // The next packet's kind and payload; kind -1 when nothing came.
    std::pair<int, std::string> next()
    {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 12)
            return {-1, ""};
        return {buf[1], std::string(buf + 12, size_t(n) - 12)};
    }
    std::string next_video()
    {
        for (;;) {
            auto p = next();
            if (p.first == -1 || p.first == APP_KIND_VIDEO)
                return p.second;
        }
    }
};

} // namespace

TEST(RelayRing, ReadsTheRingThatTheTranscodingSettingNames)
{
    ASSERT_EQ(control_server_init(5252), 0);
    ASSERT_EQ(video_source_init(5001), 0);
    FakeApp app;
    app.join();
    app.send_payload(std::string("\0", 1));  // the discovery reply shows the hello was taken
    ASSERT_EQ(app.next().first, APP_KIND_CONTROL);

    store(FrameRing::main, "main-1", 0);
    EXPECT_EQ(app.next_video(), "main-1");

    // Every unit waits in the ring the relay is not reading, so what arrives
    // first shows which ring it reads, however long the machine keeps the
    // relay thread from noticing the setting.
    store(FrameRing::transcoding, "trans-1", 100);
    config_get()->transcoding_enabled = 1;
    EXPECT_EQ(app.next_video(), "trans-1");

    store(FrameRing::main, "main-2", 1);
    store(FrameRing::transcoding, "trans-2", 101);
    EXPECT_EQ(app.next_video(), "trans-2");

    config_get()->transcoding_enabled = 0;
    // The main ring is read again from where this reader left it.
    EXPECT_EQ(app.next_video(), "main-2");
    store(FrameRing::main, "main-3", 2);
    EXPECT_EQ(app.next_video(), "main-3");
    EXPECT_EQ(is_video_found(), 1);
}
