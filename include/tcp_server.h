// A TCP server that serves one client at a time: an accept thread that takes
// one connection, hands what it receives to a callback and closes it when the
// peer ends; sends from another thread that never wait for the client.
//
// A send that the socket cannot take at once is dropped for the client (a
// piece is sent whole or not at all); a client that takes nothing for
// `stuck_close_ms` is shut down. Closing and sending share one lock, so a
// send never reaches a descriptor that the accept thread has closed and
// reused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <sys/types.h>

using TcpReceiveFn = void (*)(const uint8_t *bytes, uint16_t length);

struct TcpServer {
    // Settings, set before tcp_server_init.
    size_t receive_size = 60000;       // bytes per receive of the accept thread
    TcpReceiveFn on_data = nullptr;    // called on the accept thread per receive
    int stuck_close_ms = 2000;         // a client stuck this long is closed
    uint32_t bind_addr = 0;            // IPv4 address in host order; 0 = INADDR_ANY

    // State.
    int listen_fd = -1;
    std::atomic<uint8_t> connected{0};
    std::atomic<uint8_t> data_seen{0};
    std::mutex client_lock;            // guards everything below
    int client_fd = -1;
    bool closing = false;              // shut down by the sender, not yet closed
    std::vector<uint8_t> pending;      // the unsent tail of a partly sent piece
    size_t pending_off = 0;
    int64_t stuck_since_ms = 0;        // monotonic ms of the first refused send, 0 = not stuck
    uint64_t dropped = 0;              // sends dropped for the current client
};

// Creates, configures, binds (bind_addr) and listens on `port`, then starts
// the accept thread. Returns 0, or 1 with one of the set-up log lines.
int tcp_server_init(TcpServer &server, uint16_t port);

// Sends `length` bytes to the connected client without waiting. Returns the
// number of bytes handed to the socket now (length, or 0 when the piece was
// dropped or no client is connected).
size_t tcp_server_send(TcpServer &server, const uint8_t *bytes, size_t length);

inline bool tcp_server_connected(const TcpServer &server) { return server.connected.load() != 0; }
inline bool tcp_server_data_seen(const TcpServer &server) { return server.data_seen.load() != 0; }

// ---- Messages on a client's stream socket -----------------------------------

// How long a client waits for a camera's TCP handshake.
constexpr int TCP_CONNECT_MS = 3000;

// Connects the stream socket `fd` to the IPv4 address text `host`:`port`,
// waiting at most timeout_ms for the handshake whatever send timeout the
// socket has. Returns 0, or -1 when the address does not parse, the peer
// refuses or the time runs out.
int tcp_connect_within(int fd, const char *host, int port, int timeout_ms = TCP_CONNECT_MS);

// How long the rest of a message that went out in part may take.
constexpr int TCP_SEND_REST_MS = 1000;

// Sends one message on a connected stream socket without waiting while none
// of it can go out: then it is dropped whole and 0 is returned. Once a first
// byte is out, the rest follows within rest_ms (waiting for room), so the
// peer never sees a message cut short. Returns length; 0 when dropped; -1 on
// a socket error, or with errno ETIMEDOUT when the rest found no room in
// time: the peer's framing is broken and the link is to be taken as lost.
// Callers that send from several threads hold one lock around the call.
ssize_t tcp_send_whole(int fd, const void *data, size_t length, int rest_ms = TCP_SEND_REST_MS);
