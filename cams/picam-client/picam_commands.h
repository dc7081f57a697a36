// The daemon's commands to picam-client: "!" + JSON with cmd, name, param,
// value, value2.
#pragma once

#include <stdint.h>

// DaemonLink data callback.
void picam_command(const uint8_t *bytes, uint16_t length, const char *host, uint16_t port);

// Telemetry thread pass n (every 100 ms): status record every 5th pass,
// lost-peer test and TelemetryText every 10th, once the camera is set up.
void picam_tick(uint32_t n);
