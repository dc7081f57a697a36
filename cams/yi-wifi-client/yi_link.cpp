#include "yi_link.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "mono_clock.h"
#include "tcp_server.h"
#include "yi_session.h"

namespace {

// Commands may come from the daemon before the camera is connected.
std::atomic<int> camera_socket{-1};
char reply_buffer[YI_REPLY_BUFFER];

[[noreturn]] void connection_lost()
{
    fputs("Camera connection lost\n", stderr);
    fflush(stderr);
    _exit(1);
}

// Send, wait 10 ms, then read whatever the camera answers within the receive
// timeout; only the first reply in the buffer is read.
void exchange(const std::string &message)
{
    send_to_camera(message.data(), message.size());
    sleep_ms(10);
    memset(reply_buffer, 0, sizeof reply_buffer);
    ssize_t n;
    do {
        n = recv(camera_socket, reply_buffer, sizeof reply_buffer, MSG_WAITALL);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        connection_lost();
    if (n > 0)
        parse_yi_reply(reply_buffer, (size_t)n);
    fputs("\n\n", stderr);
}

void YiJsonSession()
{
    for (;;) {
        yi_session_pass(exchange);
        sleep_ms(YI_SESSION_PERIOD_MS);
    }
}

} // namespace

int send_to_camera(const void *buffer, size_t length)
{
    // The session, gimbal and command threads all send; a message must not
    // land inside another one's rest.
    static std::mutex send_lock;
    std::lock_guard<std::mutex> guard(send_lock);
    ssize_t n = tcp_send_whole(camera_socket, buffer, length);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ETIMEDOUT))
        connection_lost();
    return (int)n;
}

int connect_yi_camera(const char *host, int port, const char *, bool verbose)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval receive_timeout = {0, 100000};
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tcp_connect_within(fd, host, port) != 0) {
        fputs("Camera connection failed\n", stderr);
        fflush(stderr);
        _exit(1);
    }
    // Only after the connect: Linux bounds a blocking handshake by the send
    // timeout too, and a slow link takes longer than 20 ms.
    timeval send_timeout = {0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    if (verbose)
        fputs("Camera connected\n", stderr);
    camera_socket = fd;
    std::thread(YiJsonSession).detach();
    return 0;
}
