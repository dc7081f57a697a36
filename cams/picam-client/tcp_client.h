// A TCP client that keeps one connection to a receiver up: it connects,
// reads and counts what the receiver sends, and connects again a second
// after a failure or a disconnect. Sending never blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

// A connected socket, closed when its last holder lets it go: a send that
// took it before a disconnect still writes to this socket, never to a
// descriptor that has taken the closed one's number meanwhile.
struct TcpSocket {
    int fd;
    explicit TcpSocket(int fd) : fd(fd) {}
    ~TcpSocket();
    TcpSocket(const TcpSocket &) = delete;
    TcpSocket &operator=(const TcpSocket &) = delete;
};

struct TCPClient {
    using OnData = void (*)(const uint8_t *bytes, size_t length);
    using OnEvent = void (*)();

    char host[100] = "";
    int port = 0;
    std::mutex socket_lock; // guards the pointer below, not the sends
    std::shared_ptr<TcpSocket> socket;
    std::atomic<uint8_t> connected{0};
    std::atomic<uint8_t> connecting{0};
    uint8_t clear_before_read = 0;
    uint8_t buffer[1300];
    std::atomic<uint64_t> bytes_received{0};
    std::atomic<uint64_t> bytes_sent{0};
    uint8_t logging = 0;
    OnData on_data = nullptr;
    OnEvent on_connect = nullptr;
    OnEvent on_disconnect = nullptr;
    std::thread thread;

    // Stores the receiver, clears flags and counters, starts loop().
    void init(const char *host, int port);
    void loop();
    bool connect();
    // Sends without blocking while connected: the send result, or 0 when
    // not connected.
    long send(const void *data, size_t length);
    std::shared_ptr<TcpSocket> current_socket();
};
