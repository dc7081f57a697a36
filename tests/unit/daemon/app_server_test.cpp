// The app server's send operations against sockets on loopback: who receives
// each kind of broadcast, and how packets are stamped.
#include "app_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A UDP socket on loopback that plays an app. It binds the given port, or one the kernel picks
// when bind_port is 0, and reads the real port back with getsockname so the tests can find it in
// the client table.
struct Peer {
    int fd = -1;
    int port = 0;

    explicit Peer(int bind_port = 0)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(bind_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        // With a 200 ms receive timeout, a datagram that never comes makes receive return empty
        // instead of blocking the test.
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(fd); }

    void send_payload(std::vector<uint8_t> payload)
    {
        // The payload is framed with the app header: magic 'R' and the payload size as its length.
        // It goes to port 5252, where the suite's control server listens.
        AppPacketHeader h{'R', 0, (uint16_t)payload.size(), 0, 1};
        std::vector<uint8_t> d((uint8_t *)&h, (uint8_t *)&h + sizeof h);
        d.insert(d.end(), payload.begin(), payload.end());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5252);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, d.data(), d.size(), 0, (sockaddr *)&to, sizeof to);
    }

    // The next datagram, or empty after 200 ms of silence.
    std::vector<uint8_t> receive()
    {
        // 70000 bytes is more than any IPv4 UDP datagram can carry, so no datagram is cut short. A
        // timeout returns -1, which becomes an empty result.
        std::vector<uint8_t> buf(70000);
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? n : 0);
        return buf;
    }
};

bool registered(int port, uint8_t no_media)
{
    for (int tries = 0; tries < 200; tries++) {
        ClientSlot slots[APP_CLIENT_SLOTS];
        app_clients_snapshot(slots);
        for (const ClientSlot &s : slots)
            if (s.port == (uint32_t)port && !strcmp(s.host, "127.0.0.1") && s.no_media == no_media)
                return true;
        usleep(10000);
    }
    return false;
}

class Broadcasts : public ::testing::Test {
protected:
    // The server starts once for the whole suite, on the port that send_payload targets.
    static void SetUpTestSuite() { ASSERT_EQ(control_server_init(5252), 0); }
};

TEST_F(Broadcasts, ControlGoesToEveryAppAndTheMirrorMediaOnlyToMediaApps)
{
    Peer media, quiet, mirror(5253);
    // The second payload byte is the no_media value that registered then waits for: 0 for media, 1
    // for quiet.
    media.send_payload({2, 0});
    quiet.send_payload({2, 1});
    ASSERT_TRUE(registered(media.port, 0));
    ASSERT_TRUE(registered(quiet.port, 1));

    static AppPacket packet;
    struct Case {
        uint8_t kind;
        bool to_quiet, to_mirror;
    } cases[] = {{APP_KIND_CONTROL, true, true},
                 {APP_KIND_VIDEO, false, false},
                 {APP_KIND_AUDIO, false, false},
                 {APP_KIND_INTERNAL_CAMERA, false, false}};
    uint32_t last_sequence = 0;
    for (const Case &c : cases) {
        std::string text = "payload of kind " + std::to_string(c.kind);
        memcpy(packet.payload, text.data(), text.size());
        packet.header.length = (uint16_t)text.size();
        broadcast_packet(c.kind, &packet);

        std::vector<uint8_t> got = media.receive();
        ASSERT_EQ(got.size(), sizeof(AppPacketHeader) + text.size()) << "kind " << int(c.kind);
        AppPacketHeader h;
        memcpy(&h, got.data(), sizeof h);
        EXPECT_EQ(h.magic, 'R');
        EXPECT_EQ(h.kind, c.kind);
        EXPECT_EQ(h.length, text.size());
        EXPECT_EQ(h.one, 1u);
        EXPECT_EQ(std::string(got.begin() + sizeof h, got.end()), text);
        // Control comes first in cases and only seeds last_sequence. Each later kind must carry
        // the next number after the packet before it.
        if (c.kind != APP_KIND_CONTROL) {
            EXPECT_EQ(h.sequence, last_sequence + 1);
        }
        last_sequence = h.sequence;

        std::vector<uint8_t> q = quiet.receive();
        std::vector<uint8_t> m = mirror.receive();
        EXPECT_EQ(!q.empty(), c.to_quiet) << "kind " << int(c.kind);
        EXPECT_EQ(!m.empty(), c.to_mirror) << "kind " << int(c.kind);
        // The mirror gets the very datagram the media app got, sequence included.
        if (c.to_mirror) {
            EXPECT_EQ(m, got);
        }
    }
    media.send_payload({3});
    quiet.send_payload({3});
}

TEST_F(Broadcasts, RepliesShareTheSequenceCounter)
{
    // Replies to one address draw on the same counter whatever their kind, so a control reply
    // follows a file chunk with the next sequence.
    Peer app;
    static AppPacket packet;
    packet.header.length = 3;
    memcpy(packet.payload, "abc", 3);
    send_app_packet(APP_KIND_FILE_CHUNK, &packet, "127.0.0.1", app.port);
    send_app_packet(APP_KIND_CONTROL, &packet, "127.0.0.1", app.port);
    std::vector<uint8_t> a = app.receive(), b = app.receive();
    // 15 bytes is the header plus "abc", so the header here is 12 bytes.
    ASSERT_EQ(a.size(), 15u);
    ASSERT_EQ(b.size(), 15u);
    AppPacketHeader ha, hb;
    memcpy(&ha, a.data(), sizeof ha);
    memcpy(&hb, b.data(), sizeof hb);
    EXPECT_EQ(ha.kind, APP_KIND_FILE_CHUNK);
    EXPECT_EQ(hb.sequence, ha.sequence + 1);
    // An over-long payload is never sent.
    packet.header.length = APP_PAYLOAD_MAX + 1;
    send_app_packet(APP_KIND_CONTROL, &packet, "127.0.0.1", app.port);
    EXPECT_TRUE(app.receive().empty());
}

} // namespace
