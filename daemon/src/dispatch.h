// What the daemon does with app payloads that are not discovery, hello or
// bye: gimbal records, screenshot requests, camera commands to forward, and
// the JSON commands that it executes itself (also for the camera client).
#pragma once

#include <cstddef>
#include <cstdint>

// A payload (the bytes after the AppPacketHeader) whose first byte is 0x05,
// 0x09, '!' or '{', from the app at host:port.
void app_command_dispatch(const uint8_t *payload, int length, const char *host, int port);

// Runs one JSON command of `length` bytes (no terminator needed); answers go
// from the app server's port to host:port.
void execute_json_command(const char *text, size_t length, const char *host, int port);

// What the receive threads call for a JSON command: commands that start
// processes go to one command thread, in order, and a Wi-Fi scan asked for
// while the same scan waits or runs is answered with its result; the rest run
// at once.
void post_json_command(const char *text, size_t length, const char *host, int port);

enum { SCREENSHOT_MAX = 50000 };
constexpr const char *SCREENSHOT_FILE = "/run/orvanta/screenshot.png";
