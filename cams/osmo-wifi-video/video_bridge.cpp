/*
 * Forwards the camera's video to one phone app over UDT. start_video_bridge stores the log switch,
 * calls nat_redirect_add with the access-point interface, the camera's host and port and
 * VIDEO_BRIDGE_PORT, and starts a detached server thread. That thread listens on the port, and
 * each accepted socket becomes the only client, closing the one before. The camera receive thread
 * hands every piece to forward_to_bridge_client. Both paths use the client socket only under
 * client_lock.
 */
#include "video_bridge.h"

#include "mono_clock.h"
#include "run_argv.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <udt/udt.h>

#include <mutex>
#include <thread>

namespace {


bool verbose_log;
std::mutex client_lock;
// INVALID_SOCK while no phone is connected or after one was dropped; forward_to_bridge_client then
// returns at once.
UDTSOCKET client = UDT::INVALID_SOCK;

void replace_client(UDTSOCKET next)
{
    std::lock_guard<std::mutex> guard(client_lock);
    if (client != UDT::INVALID_SOCK)
        UDT::close(client);
    client = next;
}

void video_bridge_server_thread()
{
    if (verbose_log)
        fprintf(stderr, "Starting video server\n");
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *local = nullptr;
    char port[8];
    snprintf(port, sizeof port, "%d", VIDEO_BRIDGE_PORT);
    if (getaddrinfo(nullptr, port, &hints, &local) != 0) {
        fprintf(stderr, "illegal port number or port is busy\n");
        return;
    }
    UDTSOCKET server = UDT::socket(local->ai_family, local->ai_socktype, local->ai_protocol);
    // A set-up failure returns and ends only this thread; the camera intake goes on with no phone
    // bridge.
    if (UDT::bind(server, local->ai_addr, local->ai_addrlen) == UDT::ERROR) {
        fprintf(stderr, "bind: %s\n", UDT::getlasterror().getErrorMessage());
        freeaddrinfo(local);
        return;
    }
    freeaddrinfo(local);
    if (verbose_log)
        fprintf(stderr, "Server is ready at port: %s\n", port);
    if (UDT::listen(server, 10) == UDT::ERROR) {
        fprintf(stderr, "listen %s\n", UDT::getlasterror().getErrorMessage());
        return;
    }
    for (;;) {
        sockaddr_storage peer;
        int len = sizeof peer;
        UDTSOCKET next = UDT::accept(server, (sockaddr *)&peer, &len);
        if (next == UDT::INVALID_SOCK) {
            // A failed accept leaves the server listening; try again.
            if (verbose_log)
                fprintf(stderr, "Client accept %s\n", UDT::getlasterror().getErrorMessage());
            // The 100 ms pause keeps a repeatedly failing accept from spinning the thread.
            sleep_ms(100);
            continue;
        }
        bool blocking = false;
        // Sends on this socket do not wait, so a slow phone shows up as a short or failed send
        // rather than stalling the camera thread that holds client_lock.
        UDT::setsockopt(next, 0, UDT_SNDSYN, &blocking, sizeof blocking);
        replace_client(next);
        char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
        getnameinfo((sockaddr *)&peer, (socklen_t)len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        if (verbose_log)
            fprintf(stderr, "DJI Go connected %s:%s\n", host, port);
    }
}

} // namespace

void forward_to_bridge_client(const uint8_t *bytes, size_t length)
{
    std::lock_guard<std::mutex> guard(client_lock);
    if (client == UDT::INVALID_SOCK)
        return;
    int n = UDT::send(client, (const char *)bytes, (int)length, 0);
    // A failed send returns UDT::ERROR, so a failure and a short count both fall through to the
    // drop.
    if (n == (int)length)
        return;
    // A part sent would cut the stream; a phone that cannot keep up is
    // dropped and may connect again.
    if (verbose_log)
        fprintf(stderr, "DJI Go client dropped\n");
    UDT::close(client);
    client = UDT::INVALID_SOCK;
}

void start_video_bridge(const char *camera_host, int camera_port, const char *ap_iface, bool verbose)
{
    verbose_log = verbose;
    nat_redirect_add(ap_iface, camera_host, "udp", camera_port, VIDEO_BRIDGE_PORT);
    std::thread(video_bridge_server_thread).detach();
}
