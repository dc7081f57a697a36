/*
 * Implements UDP endpoints whose receive thread, started by open_socket, loops in
 * udp_receive_loop: it filters senders, records the peer and its time under peer_state, and hands
 * each datagram to on_data. udp_check_timeout, called from the user's loop, takes the same lock to
 * declare the peer lost, so a datagram and a loss are seen in one order. Each peer is packed into
 * one 64-bit atomic, so readers and the replying sender get address and port together. The
 * udp_link functions drive the file-static endpoint g_link the same way.
 */
#include "udp_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr int SOCKET_BUFFER_BYTES = 10000000;

uint64_t pack_peer(uint32_t addr_net, uint16_t port)
{
    // The address keeps its network byte order in bits 16 to 47, and the port, in host order, sits
    // in the low 16 bits. A packed value with port 0 reads as no peer in udp_reply and udp_peer.
    return (uint64_t)addr_net << 16 | port;
}

uint16_t peer_port_of(uint64_t packed)
{
    return (uint16_t)(packed & 0xffff);
}

in_addr peer_addr_of(uint64_t packed)
{
    in_addr a;
    a.s_addr = (uint32_t)(packed >> 16);
    return a;
}

bool make_destination(const char *host, int port, sockaddr_in *dst)
{
    if (host == nullptr || port <= 0 || port > 65535)
        return false;
    memset(dst, 0, sizeof(*dst));
    dst->sin_family = AF_INET;
    dst->sin_port = htons((uint16_t)port);
    return inet_pton(AF_INET, host, &dst->sin_addr) == 1;
}

bool sender_expected(const UdpEndpoint *ep, const sockaddr_in &from)
{
    uint64_t expected = ep->expected_peer.load(std::memory_order_relaxed);
    if (expected == 0)
        return true;
    if (peer_addr_of(expected).s_addr != from.sin_addr.s_addr)
        return false;
    uint16_t port = peer_port_of(expected);
    return port == 0 || port == ntohs(from.sin_port);
}

int64_t stamp_now()
{
    int64_t t = monotonic_ms();
    // A reading of 0 becomes 1, so a datagram at that instant still counts as a live peer in
    // udp_check_timeout.
    return t != 0 ? t : 1; // 0 means "no peer"
}

int open_socket(UdpEndpoint *ep, int port, bool full_options)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (full_options) {
        int size = SOCKET_BUFFER_BYTES;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
            fprintf(stderr, "UDP receive buffer set failed\n");
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
            fprintf(stderr, "UDP send buffer set failed\n");
    }
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof(off));
    if (full_options) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    if (port < 0 || port > 65535 || bind(fd, (sockaddr *)&addr, sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    // With port 0 the kernel picks the port, and getsockname reads it back.
    if (getsockname(fd, (sockaddr *)&bound, &len) == 0)
        ep->local_port = ntohs(bound.sin_port);
    // The socket is stored before the thread starts, because the receive loop reads ep->socket on
    // its first pass.
    ep->socket = fd;
    // The endpoint lives for the process; its thread is never joined.
    std::thread t([ep] { udp_receive_loop(ep); });
    ep->thread = t.native_handle();
    t.detach();
    return 0;
}

UdpEndpoint g_link;

} // namespace

int32_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    // Milliseconds since the epoch, truncated to 32 bits and then read as signed; the value wraps
    // about every 49.7 days.
    return (int32_t)(uint32_t)ms;
}

int udp_endpoint_open(UdpEndpoint *endpoint, int port)
{
    return open_socket(endpoint, port, true);
}

int udp_endpoint_expect_peer(UdpEndpoint *endpoint, const char *host, int port)
{
    in_addr a;
    if (host == nullptr || inet_pton(AF_INET, host, &a) != 1 || port < 0 || port > 65535)
        return -1;
    endpoint->expected_peer.store(pack_peer(a.s_addr, (uint16_t)port));
    return 0;
}

void udp_receive_loop(UdpEndpoint *ep)
{
    for (;;) {
        uint8_t *buffer = ep->buffer.load();
        uint32_t size = ep->buffer_size.load();
        // Zeroing happens before each receive, so bytes of a longer earlier datagram never trail a
        // shorter one.
        if (buffer != nullptr && ep->clear_before_read.load())
            memset(buffer, 0, size);
        if (buffer == nullptr || size == 0) {
            usleep(10000);
            continue;
        }

        sockaddr_in from{};
        from.sin_family = AF_UNSPEC;
        socklen_t from_len = sizeof(from);
        // A datagram longer than the buffer arrives cut to its size, and n counts only the bytes
        // kept.
        ssize_t n = recvfrom(ep->socket, buffer, size, 0, (sockaddr *)&from, &from_len);
        if (n < 0 && errno == EINTR)
            continue;
        // An empty datagram carries a sender; 0 without one is a shut-down socket.
        if (n < 0 || (n == 0 && from.sin_family != AF_INET)) {
            fprintf(stderr, "UDP read failed\n");
            fflush(stderr);
            _exit(3);
        }
        // Empty datagrams and unexpected senders are skipped before the peer or its time changes.
        if (n == 0 || !sender_expected(ep, from))
            continue;

        char host[UDP_HOST_TEXT];
        inet_ntop(AF_INET, &from.sin_addr, host, sizeof(host));
        uint16_t port = ntohs(from.sin_port);

        bool new_peer;
        {
            std::lock_guard<std::mutex> lock(ep->peer_state);
            uint64_t sender = pack_peer(from.sin_addr.s_addr, port);
            new_peer = ep->last_receive_ms.load() == 0;
            // A kept peer holds the endpoint, so other senders are dropped; continue releases the
            // lock as the guard goes out of scope.
            if (!new_peer && ep->keep_peer.load() && ep->peer.load() != sender)
                continue;
            ep->peer.store(sender);
            ep->last_receive_ms.store(stamp_now());
        }
        // The callbacks run after the lock is released, so they may call udp_check_timeout without
        // deadlock.
        if (new_peer) {
            if (UdpOnPeer fn = ep->on_peer.load())
                fn(host);
            if (UdpOnPeer2 fn = ep->on_peer2.load())
                fn(host, port);
        }
        if (UdpOnData fn = ep->on_data.load())
            fn(buffer, (uint16_t)(n > 0xffff ? 0xffff : n), host, port);
    }
}

void udp_check_timeout(UdpEndpoint *ep)
{
    // One step against the receive loop: a datagram that arrives while on_lost
    // runs waits, and is then a new peer. Taken in the gap, it would be
    // reported found before the loss and never found again.
    std::lock_guard<std::mutex> lock(ep->peer_state);
    int64_t last = ep->last_receive_ms.load();
    // The peer is lost only after strictly more than timeout_ms. With 1000 and a datagram at 5000,
    // a check at 6000 keeps the peer and one at 6001 loses it.
    if (last == 0 || monotonic_ms() - last <= ep->timeout_ms.load())
        return;
    if (UdpOnLost lost_fn = ep->on_lost.load()) {
        lost_fn();
        // Without on_lost the peer address stays, so udp_reply can still answer it; only the time
        // is cleared.
        ep->peer.store(0);
    }
    ep->last_receive_ms.store(0);
}

int udp_send_to(UdpEndpoint *ep, const void *bytes, size_t length, const char *host, int port)
{
    sockaddr_in dst;
    if (!make_destination(host, port, &dst))
        return -1;
    return (int)sendto(ep->socket, bytes, length, MSG_NOSIGNAL, (const sockaddr *)&dst, sizeof(dst));
}

int udp_reply(UdpEndpoint *ep, const void *bytes, size_t length)
{
    uint64_t peer = ep->peer.load();
    // A port of 0 marks no peer, which covers the value 0 stored after a loss.
    if (peer_port_of(peer) == 0)
        return -1;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr = peer_addr_of(peer);
    dst.sin_port = htons(peer_port_of(peer));
    return (int)sendto(ep->socket, bytes, length, MSG_NOSIGNAL, (const sockaddr *)&dst, sizeof(dst));
}

int udp_peer(const UdpEndpoint *ep, char *host, uint16_t *port)
{
    uint64_t peer = ep->peer.load();
    if (peer_port_of(peer) == 0)
        return -1;
    if (host != nullptr) {
        in_addr a = peer_addr_of(peer);
        inet_ntop(AF_INET, &a, host, UDP_HOST_TEXT);
    }
    if (port != nullptr)
        *port = peer_port_of(peer);
    return 0;
}

void udp_link_set_buffer(uint8_t *bytes, uint16_t size)
{
    // The size goes to 0 first, then the pointer, then the new size; the loop sleeps whenever it
    // reads a size of 0.
    g_link.buffer_size.store(0);
    g_link.buffer.store(bytes);
    g_link.buffer_size.store(size);
}

void udp_link_set_on_data(UdpOnData fn) { g_link.on_data.store(fn); }
void udp_link_set_on_found(UdpOnPeer fn) { g_link.on_peer.store(fn); }
void udp_link_set_on_lost(UdpOnLost fn) { g_link.on_lost.store(fn); }

int udp_link_expect_peer(const char *host, int port)
{
    return udp_endpoint_expect_peer(&g_link, host, port);
}

int udp_link_open(int port, int32_t timeout_ms, uint8_t clear_before_read)
{
    g_link.timeout_ms.store(timeout_ms);
    g_link.clear_before_read.store(clear_before_read);
    return open_socket(&g_link, port, false);
}

UdpEndpoint *udp_link_endpoint() { return &g_link; }
void udp_link_receive_loop() { udp_receive_loop(&g_link); }
void udp_link_check_timeout() { udp_check_timeout(&g_link); }

int udp_link_send_to(const void *bytes, size_t length, const char *host, int port)
{
    return udp_send_to(&g_link, bytes, length, host, port);
}

int udp_link_reply(const void *bytes, size_t length)
{
    return udp_reply(&g_link, bytes, length);
}
