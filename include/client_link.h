// A client's two small outward links: words for the local display listener on
// UDP 127.0.0.1:5255, and datagrams to the control daemon through the
// client's DaemonLink endpoint.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct UdpEndpoint;

// Creates the process's notification socket (once; later calls return the
// same one). The descriptor, or -1.
int display_notify_open();

// One datagram to 127.0.0.1:5255; what sendto returns, -1 before the open.
int display_notify_send(const void *bytes, size_t length);

// The text without its terminator.
int display_notify_text(const char *text);

// Where send_to_daemon goes: the endpoint the records leave from and the
// daemon's host (dotted quad, cut to 19 characters) and port. Set once at
// start-up, before any thread sends.
void daemon_target_set(UdpEndpoint *endpoint, const char *host, int32_t port);

// Sends the bytes to the daemon when an endpoint and a host are set and the
// port is not 0; else -1 without sending.
int send_to_daemon(const void *bytes, size_t length);

// The DaemonLink of the USB clients: the process's UdpLink on any local port
// (peer timeout 1000 ms, buffer cleared before each read, 10000 bytes) that
// takes datagrams from `host` only and hands them to on_data, logs "Main
// application found" / "Main application lost", and carries send_to_daemon
// to host:port. 0, or -1 when it cannot be opened.
int usb_daemon_link_open(const char *host, int port,
                         void (*on_data)(const uint8_t *bytes, uint16_t length, const char *host, uint16_t port));
