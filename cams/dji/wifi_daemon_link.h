// The DJI Wi-Fi clients' DaemonLink: the command endpoint (CameraCommands in,
// records out), a second endpoint that only receives, and the status thread
// that sends TelemetryText once a second, the binary records five times a
// second and the recording word twice a second, once camera data flows.
#pragma once

#include <stdint.h>

// Starts the RC thread, opens the endpoints (datagrams from any other host
// than the daemon are dropped) and starts the status thread. 0, or -1.
int wifi_daemon_link_init(const char *host, int port);

// Builds the TelemetryText of `record` and sends it to the daemon.
void format_telemetry_text(const struct CameraTelemetry *record);

// One pass of the status thread, tick n (the thread runs one every 100 ms).
void daemon_status_tick(uint32_t n);
