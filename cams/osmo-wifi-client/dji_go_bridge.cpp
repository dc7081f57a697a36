/*
 * Relays bytes between one phone-app TCP client and the camera. bridge_start adds the NAT
 * redirect, opens the listener and starts a thread that polls both the listener and the current
 * client. Phone bytes go through dji_send_locked to camera_send, and camera bytes come in through
 * bridge_send on the camera thread. client_fd is shared by these two threads, so every read,
 * replace and close of it happens under client_lock.
 */
#include "dji_go_bridge.h"

#include "camera_link.h"
#include "dji_packet.h"
#include "mono_clock.h"
#include "run_argv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace {

constexpr int BRIDGE_PORT = 6789;
constexpr size_t BRIDGE_READ = 1300;

bool verbose_log;
// Set once by bridge_start before the thread starts, and never changed after.
int listen_fd = -1;
// The phone app's socket; the bridge thread replaces and closes it, the
// camera thread sends on it, both under the lock.
std::mutex client_lock;
int client_fd = -1;

// The caller must hold client_lock.
void close_client_locked()
{
    if (client_fd >= 0) {
        close(client_fd);
        client_fd = -1;
    }
}

// Carries one read's bytes through the void pointer that dji_send_locked passes to send_block.
struct Block {
    const uint8_t *bytes;
    size_t length;
};

int send_block(void *ctx)
{
    const Block *b = static_cast<const Block *>(ctx);
    return camera_send(b->bytes, b->length);
}

void take_client()
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // On failure the thread waits 100 ms, so a lasting accept error does not spin.
    int fd = accept4(listen_fd, (sockaddr *)&peer, &len, SOCK_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Could not open a socket to accept data\n");
        sleep_ms(100);
        return;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::lock_guard<std::mutex> guard(client_lock);
    // Any earlier client is closed first, under the lock; bridge_send then writes only to the new
    // one.
    close_client_locked();
    client_fd = fd;
    if (verbose_log)
        fprintf(stderr, "Client connected with ip address: %s\n", ip);
}

void bridge_server_thread()
{
    if (verbose_log)
        fprintf(stderr, "Waiting client connection...\n");
    uint8_t buf[BRIDGE_READ];
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> guard(client_lock);
            // The fd is copied under the lock and polled without it, so bridge_send is never held
            // up by the 1-s poll.
            fd = client_fd;
        }
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        // With no client, only the listener is polled.
        if (poll(fds, fd >= 0 ? 2 : 1, 1000) <= 0)
            continue;
        // The listener is handled first; the client's events from this same poll are ignored,
        // since that fd may just have been closed.
        if (fds[0].revents & POLLIN) {
            // The old client's socket is closed now; poll the new one.
            take_client();
            continue;
        }
        // POLLHUP or POLLERR also lead to recv, which then returns 0 or an error and closes the
        // client below.
        if (fd < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            Block b{buf, (size_t)n};
            // Forwarded as each read arrives, not split into packets, under the DJI send lock
            // shared with other senders.
            dji_send_locked(send_block, &b);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        std::lock_guard<std::mutex> guard(client_lock);
        // If take_client already swapped in a new socket, the new one is left open.
        if (client_fd == fd) {  // not replaced meanwhile
            close_client_locked();
            if (verbose_log)
                fprintf(stderr, "Waiting client connection...\n");
        }
    }
}

} // namespace

void bridge_send(const uint8_t *bytes, size_t length)
{
    std::lock_guard<std::mutex> guard(client_lock);
    if (client_fd < 0)
        return;
    // Non-blocking, so a send is either complete or counted as a failure.
    ssize_t n = send(client_fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == (ssize_t)length)
        return;
    // A phone that cannot take the bytes now would make the camera wait, and
    // a part sent would cut a packet: drop it; it may connect again.
    fprintf(stderr, "DJI Go client too slow, dropped\n");
    // shutdown, not close: the fd stays owned by the bridge thread, whose poll then sees the
    // hangup and closes it under the lock.
    shutdown(client_fd, SHUT_RDWR);
}

void bridge_start(const char *camera_host, int camera_port, const char *ap_iface, bool verbose)
{
    verbose_log = verbose;
    // Phone connections on ap_iface meant for the camera's port are redirected to BRIDGE_PORT.
    nat_redirect_add(ap_iface, camera_host, "tcp", camera_port, BRIDGE_PORT);

    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        fprintf(stderr, "Could not create listen socket\n");
        exit_process(1);
    }
    int one = 1;
    // Lets a restart bind 6789 again while old connections are still in TIME_WAIT.
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(BRIDGE_PORT);
    if (bind(listen_fd, (sockaddr *)&addr, sizeof addr) != 0) {
        fprintf(stderr, "Could not bind socket\n");
        exit_process(1);
    }
    if (listen(listen_fd, 16) != 0) {
        fprintf(stderr, "Could not open socket for listening\n");
        exit_process(1);
    }
    std::thread(bridge_server_thread).detach();
}
