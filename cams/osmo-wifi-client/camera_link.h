// osmo-wifi-client's camera link: one TCP connection to the camera's port
// 5678 carrying DjiPackets both ways. The receive thread decodes every good
// packet into the Osmo CameraTelemetry and passes every byte on to the phone
// app; the timeout thread ends the process when the camera falls silent.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Pins the route, connects and starts both threads; 0, or ends the process
// (1 when the connection fails).
int camera_connect(const char *host, int port, const char *iface, bool verbose);

// The receive thread's step for one read: the bytes join the reassembly
// buffer (a read that would fill it empties it instead), every complete
// packet in it is decoded and the rest stays at its front.
void camera_take_bytes(const uint8_t *bytes, size_t n);

// Writes the whole block to the camera (MSG_NOSIGNAL; the socket's 0.5-s send
// timeout bounds it). Callers hold the DJI send lock, so that blocks never
// interleave. The byte count, or -1.
int camera_send(const uint8_t *bytes, size_t length);

// 1 from the first good packet from the camera on.
int is_telemetry_active();

// Ends the process with `code` after flushing the log; any thread.
[[noreturn]] void exit_process(int code);
