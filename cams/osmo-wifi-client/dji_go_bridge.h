// The phone-app bridge of osmo-wifi-client: a NAT rule sends the phone's TCP
// connection for the camera to the box's port 6789; the phone's bytes go on
// to the camera and every byte from the camera goes back to the phone. One
// phone at a time: a new connection replaces the old one, and a phone that
// cannot take the camera's bytes at once is dropped, so the camera intake
// never waits for it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Adds the redirect rule (none for an empty or invalid interface name) and
// starts the bridge thread. Socket set-up failures end the process with 1.
void bridge_start(const char *camera_host, int camera_port, const char *ap_iface, bool verbose);

// Passes camera bytes to the connected phone app; nothing when none is.
void bridge_send(const uint8_t *bytes, size_t length);
