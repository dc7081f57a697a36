// The phone-app bridge of osmo-wifi-video: a UDT server on the box's port
// 9000, to which a NAT rule sends the phone's connection for the camera's
// video; every piece from the camera goes on to the phone. One phone at a
// time: a new connection replaces the old one, and a phone that cannot take
// a piece at once is dropped, so the camera intake never waits for it.
#pragma once

// The box's UDT port for the phone app.
constexpr int VIDEO_BRIDGE_PORT = 9000;

#include <stddef.h>
#include <stdint.h>

// Adds the redirect rule (none for an empty or invalid interface name) and
// starts the detached bridge thread; its set-up failures end only that
// thread.
void start_video_bridge(const char *camera_host, int camera_port, const char *ap_iface, bool verbose);

// One non-blocking send of the piece to the phone app, if one is connected.
void forward_to_bridge_client(const uint8_t *bytes, size_t length);
