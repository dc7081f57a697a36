// The file sender's request handling against a socket on loopback.
#include "app_server.h"
#include "file_transfer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Each test's app end is a UDP socket on loopback with a kernel-chosen port, from which the test
// collects the datagrams the sender writes.
struct Receiver {
    int fd = -1;
    int port = 0;

    Receiver()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        // The zeroed address asked for port 0, so the port is only known after reading it back
        // here.
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        // {0, 300000} is 300 ms; after that much silence recv returns -1, which ends drain.
        timeval tv{0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Receiver() { close(fd); }

    // Every datagram until 300 ms of silence.
    std::vector<std::vector<uint8_t>> drain()
    {
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            // 70000 bytes is more than any UDP datagram can carry, so no datagram is cut short.
            std::vector<uint8_t> buf(70000);
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                return out;
            buf.resize(n);
            out.push_back(buf);
        }
    }
};

void write_file(const char *path, size_t size, uint8_t fill)
{
    FILE *f = fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes(size, fill);
    fwrite(bytes.data(), 1, size, f);
    fclose(f);
}

class FileSender : public ::testing::Test {
protected:
    // Runs once for the suite; mkdir fails harmlessly when the directory is already there.
    static void SetUpTestSuite()
    {
        // Another suite of this binary may have opened the server already.
        if (control_server_endpoint()->socket < 0) {
            ASSERT_EQ(control_server_init(5252), 0);
        }
        mkdir("/mnt/ft", 0755);
    }
};

TEST_F(FileSender, OnlyTheLatestOfTwoWaitingRequestsIsAnswered)
{
    write_file("/mnt/ft/a.bin", 100, 0xAA);
    write_file("/mnt/ft/b.bin", 300, 0xBB);
    Receiver app;
    file_request("127.0.0.1", app.port, "/mnt/ft/a.bin", 0);
    file_request("127.0.0.1", app.port, "/mnt/ft/b.bin", 20);
    // Two steps but one datagram expected: the request for a.bin, made before b.bin's, is never
    // answered.
    file_transfer_step();
    file_transfer_step();
    auto got = app.drain();
    ASSERT_EQ(got.size(), 1u);
    const std::vector<uint8_t> &d = got[0];
    // 12-byte header, then a 10-byte chunk header (2-byte count, 4-byte offset, 4-byte file size),
    // then data: 300 - 20 = 280 bytes from offset 20.
    ASSERT_EQ(d.size(), 12u + 10u + 280u);
    EXPECT_EQ(d[1], APP_KIND_FILE_CHUNK);
    uint16_t n;
    uint32_t offset, size;
    // The fields are read in host byte order at their fixed offsets.
    memcpy(&n, &d[12], 2);
    memcpy(&offset, &d[14], 4);
    memcpy(&size, &d[18], 4);
    EXPECT_EQ(n, 280);
    EXPECT_EQ(offset, 20u);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 22, d.end()), std::vector<uint8_t>(280, 0xBB));
}

TEST_F(FileSender, SizeComesFromTheFileOfEachRequest)
{
    // An abandoned transfer of a large file must not lend its size to the next.
    write_file("/mnt/ft/big.bin", 200000, 1);
    write_file("/mnt/ft/small.bin", 5, 2);
    Receiver app;
    file_request("127.0.0.1", app.port, "/mnt/ft/big.bin", 0);
    file_transfer_step();
    // big.bin is dropped after one step, long before its 200000 bytes are sent.
    file_request("127.0.0.1", app.port, "/mnt/ft/small.bin", 0);
    file_transfer_step();
    auto got = app.drain();
    ASSERT_EQ(got.size(), 2u);
    uint32_t size;
    memcpy(&size, &got[0][18], 4);
    EXPECT_EQ(size, 200000u);
    memcpy(&size, &got[1][18], 4);
    EXPECT_EQ(size, 5u);
    // All 5 bytes of small.bin fit in one datagram after the 22 bytes of headers.
    EXPECT_EQ(got[1].size(), 12u + 10u + 5u);
}

TEST_F(FileSender, NoRequestSendsNothing)
{
    Receiver app;
    EXPECT_EQ(file_transfer_step(), 30000);
    EXPECT_TRUE(app.drain().empty());
}

} // namespace
