// The app's CameraCommands for the Insta360 EVO and the client's telemetry.
#pragma once

#include <stdint.h>

#include <string>

// DaemonLink data callback.
void dispatch_app_command(const uint8_t *buffer, uint16_t length, const char *host, uint16_t port);

// DaemonLink tick: once a second the peer test and, while the camera link is
// up, the CameraStatusRecord and the TelemetryText.
void insta_tick(uint32_t n);

// TelemetryText: 0x07 then "camera_detected=1,stream-format=<format>,".
std::string insta_status_text();
