/*
 * Forwards local UDP datagrams to the USB camera. udp_injector_start binds a loopback datagram
 * socket and hands it to a detached thread, which reads each datagram into a static buffer and
 * writes it to the gadget whole. Nothing is ever sent back to the sender.
 */
#include "udp_injector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "gadget.h"

namespace {

constexpr size_t DATAGRAM_MAX = 10000;

[[noreturn]] void udp_injector_thread(int fd)
{
    // Static because only this one thread uses it; a datagram longer than 10000 bytes is cut to
    // its first 10000 by recvfrom.
    static uint8_t buffer[DATAGRAM_MAX];
    for (;;) {
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr);
        // A failed read is logged and the loop goes on with the next datagram.
        if (n < 0) {
            fprintf(stderr, "UDP read failed\n");
            continue;
        }
        if (n == 0)
            continue;
        // One write per datagram; the gadget refuses one longer than a
        // bulk packet of the link's speed.
        gadget_write(buffer, (size_t)n);
    }
}

} // namespace

int udp_injector_start(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fd;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (rc < 0) {
        close(fd);
        return rc;
    }
    std::thread(udp_injector_thread, fd).detach();
    return 0;
}
