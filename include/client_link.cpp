/*
 * Holds the two outward sends of a client: datagrams to a display listener on loopback port 5255
 * and datagrams to the daemon through the endpoint that daemon_target_set stores. The notification
 * socket is created once and then read without the lock.
 */
#include "client_link.h"

#include "udp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

namespace {

constexpr uint16_t DISPLAY_PORT = 5255;

std::mutex notify_open_lock;
// Atomic so that display_notify_send can read it without the mutex; the mutex only keeps two first
// calls from each creating a socket.
std::atomic<int> notify_socket{-1};

struct DaemonTarget {
    UdpEndpoint *endpoint = nullptr;
    char host[20] = "";
    int32_t port = 0;
};
DaemonTarget daemon_target;

uint8_t usb_daemon_buffer[10000];

void usb_daemon_found(const char *)
{
    fprintf(stderr, "Main application found\n");
}

void usb_daemon_lost()
{
    fprintf(stderr, "Main application lost\n");
}

} // namespace

int usb_daemon_link_open(const char *host, int port,
                         void (*on_data)(const uint8_t *bytes, uint16_t length, const char *host, uint16_t port))
{
    // The target has to be set before the link opens, so that send_to_daemon has somewhere to go
    // as soon as data arrives.
    daemon_target_set(udp_link_endpoint(), host, port);
    udp_link_set_buffer(usb_daemon_buffer, sizeof usb_daemon_buffer);
    udp_link_set_on_found(usb_daemon_found);
    udp_link_set_on_lost(usb_daemon_lost);
    udp_link_set_on_data(on_data);
    // The daemon is the one sender of commands.
    if (udp_link_expect_peer(host, 0) != 0 || udp_link_open(0, 1000, 1) != 0)
        return -1;
    return 0;
}

int display_notify_open()
{
    std::lock_guard<std::mutex> lock(notify_open_lock);
    int fd = notify_socket.load();
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        notify_socket.store(fd);
    }
    return fd;
}

int display_notify_send(const void *bytes, size_t length)
{
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(DISPLAY_PORT);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Before display_notify_open the descriptor is -1, so sendto fails and returns -1.
    return (int)sendto(notify_socket.load(), bytes, length, MSG_NOSIGNAL, (const sockaddr *)&dst, sizeof(dst));
}

int display_notify_text(const char *text)
{
    return display_notify_send(text, strlen(text));
}

void daemon_target_set(UdpEndpoint *endpoint, const char *host, int32_t port)
{
    daemon_target.endpoint = endpoint;
    snprintf(daemon_target.host, sizeof(daemon_target.host), "%s", host != nullptr ? host : "");
    daemon_target.port = port;
}

int send_to_daemon(const void *bytes, size_t length)
{
    const DaemonTarget &t = daemon_target;
    // A host cut to 19 characters by the snprintf above is still sent to as it stands.
    if (t.endpoint == nullptr || t.host[0] == '\0' || t.port == 0)
        return -1;
    return udp_send_to(t.endpoint, bytes, length, t.host, t.port);
}
