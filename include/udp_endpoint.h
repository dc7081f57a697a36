// UDP endpoints: one bound socket, one receive thread that hands each datagram
// to a callback, the sender of the last datagram as the peer to answer, and a
// lost-peer test that the user runs from a periodic loop of its own.
//
// UdpLink is the single process-wide endpoint of the USB clients, driven
// through functions instead of a record.
#pragma once

#include "mono_clock.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

using UdpOnData = void (*)(const uint8_t *bytes, uint16_t length, const char *host, uint16_t port);
using UdpOnLost = void (*)();
using UdpOnPeer = void (*)(const char *host);
using UdpOnPeer2 = void (*)(const char *host, uint16_t port);

// Text of a dotted quad with its terminator.
constexpr size_t UDP_HOST_TEXT = 16;

// One endpoint, a static record that lives as long as the process. The user
// sets callbacks, buffer, size, flag and timeout directly in the record, before
// or after opening it; fields shared with the receive thread are atomic so
// that either order is safe.
struct UdpEndpoint {
    std::atomic<UdpOnData> on_data{nullptr};
    std::atomic<UdpOnLost> on_lost{nullptr};   // peer silent for longer than timeout_ms
    std::atomic<UdpOnPeer> on_peer{nullptr};   // first datagram after silence
    std::atomic<UdpOnPeer2> on_peer2{nullptr}; // right after on_peer, with the port
    std::atomic<int32_t> timeout_ms{1000};
    std::atomic<uint8_t> clear_before_read{0}; // zero the whole buffer before every receive
    // Sender of the last datagram, IPv4 address (network order) << 16 | port;
    // 0 = none. Read it with udp_peer().
    std::atomic<uint64_t> peer{0};
    std::atomic<uint8_t *> buffer{nullptr};
    std::atomic<uint32_t> buffer_size{0};      // a longer datagram is cut to this size
    uint32_t local_port = 0;                   // the port actually bound
    pthread_t thread{};
    int socket = -1;
    // monotonic_ms() of the last datagram; 0 = no peer (never heard, or lost).
    std::atomic<int64_t> last_receive_ms{0};
    // When set (same packing as peer; port 0 = any port of that host), datagrams
    // from any other sender are dropped unseen.
    std::atomic<uint64_t> expected_peer{0};
    // When set, the current peer keeps the endpoint until it is lost:
    // datagrams from any other sender meanwhile are dropped unseen.
    std::atomic<uint8_t> keep_peer{0};
    std::mutex peer_state; // orders peer changes between receive thread and lost-peer test
};

// Wall-clock milliseconds modulo 2^32 as a signed 32-bit number: the time base
// of values exchanged with other programs (the RC segment's update times).
int32_t now_ms();

// Elapsed time inside one process: monotonic_ms() (mono_clock.h).

// Creates the socket (SO_RCVBUF/SO_SNDBUF 10000000, SO_REUSEPORT 0,
// SO_BROADCAST 1), binds INADDR_ANY:port (0 = any free port), stores the bound
// port in local_port and starts the receive thread. 0, or -1 when the socket
// cannot be created or bound (no thread is then started).
int udp_endpoint_open(UdpEndpoint *endpoint, int port);

// Restricts the endpoint to one sender: `host` (dotted quad) and `port`
// (0 = any port of that host). -1 when host is not a dotted quad.
int udp_endpoint_expect_peer(UdpEndpoint *endpoint, const char *host, int port);

// The receive thread's body; never returns. A zero-length datagram is ignored;
// a socket error logs "UDP read failed\n" and ends the process with code 3.
[[noreturn]] void udp_receive_loop(UdpEndpoint *endpoint);

// Lost-peer test: after more than timeout_ms of silence, calls on_lost (and
// then forgets the peer) if set; the next datagram is a new peer either way.
// on_lost runs with the receive thread held off, so it must not wait for it.
void udp_check_timeout(UdpEndpoint *endpoint);

// One datagram to host (dotted quad) and port; what sendto returns, or -1
// without sending when host or port is not valid.
int udp_send_to(UdpEndpoint *endpoint, const void *bytes, size_t length, const char *host, int port);

// One datagram to the current peer; -1 without sending when there is none.
int udp_reply(UdpEndpoint *endpoint, const void *bytes, size_t length);

// Copies the current peer into host (UDP_HOST_TEXT bytes) and *port when they
// are not null; 0, or -1 when there is no peer.
int udp_peer(const UdpEndpoint *endpoint, char *host, uint16_t *port);

// UdpLink: one instance per process.
void udp_link_set_buffer(uint8_t *bytes, uint16_t size);
void udp_link_set_on_data(UdpOnData fn);
void udp_link_set_on_found(UdpOnPeer fn);
void udp_link_set_on_lost(UdpOnLost fn);
int udp_link_expect_peer(const char *host, int port);
// Binds INADDR_ANY:port with SO_REUSEPORT 0 only (no buffer sizes, no
// broadcast), stores timeout and flag, starts the receive thread; 0 or -1.
int udp_link_open(int port, int32_t timeout_ms, uint8_t clear_before_read);
// The UdpLink's endpoint, for the helpers that take one (send_to_daemon).
UdpEndpoint *udp_link_endpoint();
[[noreturn]] void udp_link_receive_loop();
void udp_link_check_timeout();
int udp_link_send_to(const void *bytes, size_t length, const char *host, int port);
int udp_link_reply(const void *bytes, size_t length);
