// The one-way UDP port of osmo-usb-client: every datagram goes unchanged to
// the camera as one bulk write. It serves the box's own tools, so it listens
// on 127.0.0.1 only.
#pragma once

// Binds 127.0.0.1:port and starts the thread; the negative result of a
// failed socket or bind (nothing started), else 0.
int udp_injector_start(int port);
