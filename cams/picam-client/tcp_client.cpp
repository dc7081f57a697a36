/*
 * Keeps one TCP connection to a receiver on a detached thread. loop calls connect until it
 * succeeds, then reads into buffer and hands each chunk to on_data. A failed connect or a lost
 * connection clears connected, drops the shared socket and waits a second before the next try.
 * send runs on the caller's thread through its own shared copy of the socket, so socket_lock
 * guards only the swap of the pointer.
 */
#include "tcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mono_clock.h"

TcpSocket::~TcpSocket() { close(fd); }

void TCPClient::init(const char *h, int p)
{
    snprintf(host, sizeof host, "%s", h);
    port = p;
    connected = 0;
    connecting = 0;
    bytes_received = 0;
    bytes_sent = 0;
    // The detached loop never returns and uses this object for the rest of the process, so the
    // client must not be destroyed or moved after init.
    thread = std::thread([this] { loop(); });
    thread.detach();
}

bool TCPClient::connect()
{
    connecting = 1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    bool ok = false;
    // A port outside 1..65535 skips the lookup, and only the first IPv4 address the lookup returns
    // is tried.
    if (port > 0 && port <= 65535 && getaddrinfo(host, service, &hints, &found) == 0 && found) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            timeval timeout{3, 0};
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
                {
                    std::lock_guard<std::mutex> lock(socket_lock);
                    socket = std::make_shared<TcpSocket>(fd);
                }
                connected = 1;
                ok = true;
            } else {
                close(fd);
            }
        }
    }
    if (found)
        freeaddrinfo(found);
    connecting = 0;
    if (ok && logging)
        fprintf(stderr, "Connected to %s:%d\n", host, port);
    if (ok && on_connect)
        on_connect();
    return ok;
}

void TCPClient::loop()
{
    for (;;) {
        if (!connected) {
            if (!connect())
                sleep_ms(1000);
            continue;
        }
        if (clear_before_read)
            memset(buffer, 0, sizeof buffer);
        std::shared_ptr<TcpSocket> held = current_socket();
        ssize_t n = recv(held->fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            bytes_received += (uint64_t)n;
            if (on_data)
                on_data(buffer, (size_t)n);
            continue;
        }
        // A return of 0 (the receiver closed) or any error but EINTR ends the connection.
        connected = 0;
        {
            std::lock_guard<std::mutex> lock(socket_lock);
            socket.reset();
        }
        held.reset(); // closes it, unless a send still holds it
        if (logging)
            fprintf(stderr, "Disconnected from %s:%d\n", host, port);
        if (on_disconnect)
            on_disconnect();
        sleep_ms(1000);
    }
}

long TCPClient::send(const void *data, size_t length)
{
    std::shared_ptr<TcpSocket> held = current_socket();
    if (!connected || !held)
        return 0;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT returns -1 instead
    // of waiting on a full send buffer; a partial write counts only the bytes taken.
    ssize_t n = ::send(held->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        bytes_sent += (uint64_t)n;
    return n;
}

std::shared_ptr<TcpSocket> TCPClient::current_socket()
{
    std::lock_guard<std::mutex> lock(socket_lock);
    return socket;
}
