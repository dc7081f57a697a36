// The TCP connection to the Yi's JSON control port. The session thread, the
// command handlers and the gimbal thread all write to it, one send per
// message, so messages never interleave byte-wise.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Connects to host:port, waiting up to TCP_CONNECT_MS for the handshake
// (100-ms receive and 20-ms send timeouts, no Nagle) and starts the session
// thread. Returns 0; a connection that fails ends the process with exit
// code 1.
int connect_yi_camera(const char *host, int port, const char *iface, bool verbose);

// One non-blocking send on the camera socket; its result. A connection the
// camera has closed ends the process with exit code 1 (the supervisor
// starts a fresh session).
int send_to_camera(const void *buffer, size_t length);
