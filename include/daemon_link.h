// The DaemonLink of the non-DJI clients (Insta360, Pi camera, RTSP camera,
// headset): one UDP endpoint on an ephemeral port towards the control
// daemon's data source server. Commands arrive on the endpoint's receive
// thread; the client's records leave through send_to_daemon (client_link.h)
// from the same port, which is how the daemon learns where to send commands.
#pragma once

#include "udp_endpoint.h"

#include <stdint.h>

constexpr uint32_t DAEMON_LINK_BUFFER = 10000;
constexpr unsigned DAEMON_LINK_TICK_MS = 100;

// Called on the link's telemetry thread every DAEMON_LINK_TICK_MS with a pass
// counter n from 0; the client sends its records from here.
using DaemonLinkTick = void (*)(uint32_t n);

// Keeps the daemon's host (dotted quad) and port for send_to_daemon, opens the
// endpoint (10000-byte buffer cleared before each read, datagrams from any
// other host than `host` dropped) with on_command as its data callback, and
// starts the telemetry thread that calls tick (none when tick is null).
// 0, or -1 when the endpoint cannot be opened or host is not a dotted quad.
// Call once per process.
int daemon_link_init(const char *host, int port, UdpOnData on_command, DaemonLinkTick tick);

// The endpoint's lost-peer test (1000 ms): a silent daemon is only forgotten.
void daemon_link_check_peer();

// CameraStatusRecord: 00 00 and 53 status bytes, all 0 from the cameras that
// report no status (Xiaomi Yi, Insta360 EVO).
constexpr size_t CAMERA_STATUS_RECORD_SIZE = 55;
int send_camera_status_record();

// The link's endpoint, for tests and for clients that reply to the sender.
UdpEndpoint *daemon_link_endpoint();
