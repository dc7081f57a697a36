// The phone-app bridge of the DJI Wi-Fi clients (DJI MIMO on UDP 9004).
// mimo_bridge_hooks.cpp holds its empty forms (no app is ever connected)
// until the bridge lands and replaces that file.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Adds the redirect rule and opens the bridge endpoint; 0, or -1.
int mimo_bridge_start(const char *camera_host, int camera_port, const char *iface);

// The bridge endpoint's lost-peer test; main runs it once a second.
void mimo_check_timeout();

// 1 while the phone app is heard.
int mimo_is_connected();

// Sends a datagram from the camera on to the app (nothing while none is known).
void forward_to_mimo(const uint8_t *buf, size_t len);
