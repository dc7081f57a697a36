// The phone-app bridge of the DJI Wi-Fi clients (DJI MIMO on UDP 9004): a
// NAT rule sends the phone's datagrams for the camera to port 9004; they go
// on to the camera unchanged, and everything the camera sends goes back to
// the phone from port 9004. One phone at a time: the first one heard keeps
// the bridge until it has been silent for a second.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Adds the redirect rule (when `iface`, its trailing blanks cut, is a valid
// interface name and the rule is not there yet) and opens the bridge
// endpoint; 0, or -1 when the endpoint cannot be opened.
int mimo_bridge_start(const char *camera_host, int camera_port, const char *iface);

// The bridge endpoint's lost-peer test; main runs it once a second.
void mimo_check_timeout();

// 1 while the phone app is heard.
int mimo_is_connected();

// Sends a datagram from the camera on to the app (nothing while none is known).
void forward_to_mimo(const uint8_t *buf, size_t len);
