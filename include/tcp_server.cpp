/*
 * Runs a single-client TCP server: tcp_server_init binds and listens, then a detached accept
 * thread takes one connection at a time, passes each receive to on_data and resets the client
 * state when the peer ends. Senders on other threads call tcp_server_send, which never blocks and
 * shares client_lock with the accept thread, so shutting down, closing and sending stay ordered.
 * When the socket takes only part of a piece, the tail waits in pending and goes out before
 * anything newer. A client that refuses data past stuck_close_ms is shut down. The client-side
 * helpers send one message whole and connect with a bounded handshake.
 */
#include "tcp_server.h"
#include "mono_clock.h"
#include "process_end.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

static const int tcp_send_buffer = 3000000;

// TCP_NODELAY and the large send buffer, on the listening and on the accepted
// socket. Returns false when the buffer size is refused.
static bool tcp_set_options(int fd)
{
    int one = 1;
    // SO_REUSEADDR lets the listening port be bound again at once after a restart while old
    // connections linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int size = tcp_send_buffer;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
}

// Called with client_lock held: stop sending to the client and wake the
// accept thread's receive, which then closes the descriptor.
static void tcp_shut_client(TcpServer &s)
{
    shutdown(s.client_fd, SHUT_RDWR);
    // closing keeps further sends off the descriptor in the gap before the accept thread closes
    // it; connected drops at once so senders skip the lock.
    s.closing = true;
    s.connected = 0;
}

// Called with client_lock held after a send that could not complete.
static void tcp_note_stuck(TcpServer &s)
{
    int64_t now = monotonic_ms();
    // The first refusal only stamps the time. Closing needs a later refusal more than
    // stuck_close_ms after it: stamped at 10000 with 2000 allowed, a refusal at 12001 shuts the
    // client and one at 12000 does not.
    if (s.stuck_since_ms == 0) {
        s.stuck_since_ms = now;
    } else if (now - s.stuck_since_ms > s.stuck_close_ms) {
        fprintf(stderr, "TCP server: Client not reading for %d ms, connection closed\n", s.stuck_close_ms);
        tcp_shut_client(s);
    }
}

static bool tcp_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

size_t tcp_server_send(TcpServer &s, const uint8_t *bytes, size_t length)
{
    // This relaxed check lets senders skip the lock when no client is connected; the fields are
    // checked again under the lock.
    if (length == 0 || !s.connected.load(std::memory_order_relaxed))
        return 0;
    std::lock_guard<std::mutex> guard(s.client_lock);
    if (s.client_fd < 0 || s.closing)
        return 0;
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL;

    // The tail of a piece that went out in part comes first, so that the
    // client sees whole pieces only.
    if (s.pending_off < s.pending.size()) {
        ssize_t n = send(s.client_fd, s.pending.data() + s.pending_off, s.pending.size() - s.pending_off, flags);
        if (n < 0 && !tcp_would_block(errno)) {
            tcp_shut_client(s);
            return 0;
        }
        if (n > 0)
            s.pending_off += size_t(n);
        // While the old tail is still not out, the new piece is dropped whole and never started,
        // so pieces cannot interleave.
        if (s.pending_off < s.pending.size()) {
            s.dropped++;
            tcp_note_stuck(s);
            return 0;
        }
        s.pending.clear();
        s.pending_off = 0;
    }

    ssize_t n = send(s.client_fd, bytes, length, flags);
    if (n < 0) {
        if (!tcp_would_block(errno)) {
            tcp_shut_client(s);
            return 0;
        }
        s.dropped++;
        tcp_note_stuck(s);
        return 0;
    }
    // A short write counts as sent. The rest is kept and goes out first on a later call, and the
    // client is marked as possibly stuck.
    if (size_t(n) < length) {
        s.pending.assign(bytes + n, bytes + length);
        s.pending_off = 0;
        tcp_note_stuck(s);
        return length;
    }
    // Only a piece that went out completely clears the stuck mark.
    s.stuck_since_ms = 0;
    return length;
}

static void tcp_accept_thread(TcpServer *sp)
{
    TcpServer &s = *sp;
    // At least one byte, because a recv into zero bytes returns 0, which the loop would read as
    // the peer ending.
    std::vector<uint8_t> buffer(s.receive_size > 0 ? s.receive_size : 1);
    for (;;) {
        fprintf(stderr, "TCP server: Waiting TCP client connection...\n");
        sockaddr_in addr{};
        socklen_t addr_len = sizeof addr;
        int fd = accept4(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), &addr_len, SOCK_CLOEXEC);
        if (fd < 0) {
            // A connection reset before it was taken, or a passing shortage
            // of descriptors or memory, is not a server failure.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                sleep_ms(100);
                continue;
            }
            fprintf(stderr, "TCP server: Could not open a socket to accept data\n");
            end_process(1);
        }
        tcp_set_options(fd);
        char host[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
        fprintf(stderr, "TCP server: Client connected with ip address: %s\n", host);
        {
            std::lock_guard<std::mutex> guard(s.client_lock);
            s.client_fd = fd;
            s.closing = false;
            s.pending.clear();
            s.pending_off = 0;
            s.stuck_since_ms = 0;
            s.dropped = 0;
        }
        // connected is raised only after the state is reset under the lock, so a sender that sees
        // it finds a fresh client.
        s.connected = 1;

        for (;;) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            s.data_seen = 1;
            if (s.on_data)
                s.on_data(buffer.data(), uint16_t(n));
        }

        // connected is lowered before taking the lock so new sends return early. The close happens
        // under the lock, so no send can reach the descriptor after its number is reused.
        s.connected = 0;
        s.data_seen = 0;
        std::lock_guard<std::mutex> guard(s.client_lock);
        s.client_fd = -1;
        s.closing = false;
        s.pending.clear();
        s.pending_off = 0;
        close(fd);
    }
}

int tcp_server_init(TcpServer &s, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "TCP server: Could not create listen socket\n");
        return 1;
    }
    if (!tcp_set_options(fd))
        fprintf(stderr, "TCP server: can't set buffer size\n");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(s.bind_addr);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        fprintf(stderr, "TCP server: Could not bind socket\n");
        close(fd);
        return 1;
    }
    if (listen(fd, 16) < 0) {
        fprintf(stderr, "TCP server: Could not open socket for listening\n");
        close(fd);
        return 1;
    }
    s.listen_fd = fd;
    // The thread holds &s for the life of the process, so the server record must never be
    // destroyed.
    std::thread(tcp_accept_thread, &s).detach();
    return 0;
}

ssize_t tcp_send_whole(int fd, const void *data, size_t length, int rest_ms)
{
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    int64_t deadline = 0;
    while (done < length) {
        ssize_t n = send(fd, p + done, length - done, flags);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // With nothing out yet, the message is dropped whole. Once part of it is out, the deadline
        // starts at the first stall, not at the call.
        if (done == 0)
            return 0;
        int64_t now = monotonic_ms();
        if (deadline == 0)
            deadline = now + rest_ms;
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, int(deadline - now)) < 0 && errno != EINTR)
            return -1;
    }
    return ssize_t(length);
}

int tcp_connect_within(int fd, const char *host, int port, int timeout_ms)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    if (fd < 0 || inet_pton(AF_INET, host, &to.sin_addr) != 1)
        return -1;
    // Non-blocking, so that SO_SNDTIMEO does not bound the handshake.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int result = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (result != 0 && errno == EINPROGRESS) {
        int64_t deadline = monotonic_ms() + timeout_ms;
        int ready;
        do {
            int64_t left = deadline - monotonic_ms();
            pollfd pfd{fd, POLLOUT, 0};
            // With no time left, poll is skipped, and ready 0 leaves err at ETIMEDOUT.
            ready = left > 0 ? poll(&pfd, 1, int(left)) : 0;
        } while (ready < 0 && errno == EINTR);
        int err = ETIMEDOUT;
        socklen_t len = sizeof err;
        if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        result = err == 0 ? 0 : -1;
    }
    if (fcntl(fd, F_SETFL, flags) != 0)
        return -1;
    return result;
}
