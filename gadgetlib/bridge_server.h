// The accessory bridge on TCP 6000 of the USB clients: the shared TCP server
// (tcp_server.h) with 512-byte receives, bound to 127.0.0.1 since its only
// clients are the bridge programs on the box. One server per process.
//
// Camera to bridge client: the gadget's read thread passes every bulk read to
// tcp_server_send before the client's parser sees it; a client that cannot
// take the bytes at once loses them and is dropped when it stays stuck, so
// the read thread never waits for it. Bridge client to camera: every receive
// goes unchanged to the callback (the clients pass it to gadget_write).
#pragma once

#include "tcp_server.h"

#include <stddef.h>
#include <stdint.h>

constexpr uint16_t BRIDGE_SERVER_PORT = 6000;

// Set before tcp_server_init.
void tcp_server_set_on_data(TcpReceiveFn callback);
// 0, or 1 after one of the server's set-up log lines.
int tcp_server_init(uint16_t port);
// Nothing when no client is connected.
void tcp_server_send(const uint8_t *bytes, uint16_t length);
bool tcp_server_connected();
bool tcp_server_data_seen();
