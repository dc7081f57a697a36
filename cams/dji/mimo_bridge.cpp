/*
 * Relays datagrams between the phone app and the camera through one UDP endpoint on port 9004.
 * mimo_bridge_start installs the redirect, sets the endpoint's buffer and callbacks, and then
 * opens it. Datagrams arriving on the endpoint go to camera_link_send, and forward_to_mimo replies
 * to the remembered peer. The peer-found and peer-lost callbacks keep the connected flag that
 * mimo_is_connected reads.
 */
#include "mimo_bridge.h"

#include "run_argv.h"
#include "udp_endpoint.h"
#include "wifi_link.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

constexpr int BRIDGE_PORT = 9004;

UdpEndpoint bridge;
uint8_t bridge_buffer[WIFI_RECEIVE_BUFFER];
std::atomic<uint8_t> connected{0};

void mimo_on_data(const uint8_t *buf, uint16_t len, const char *, uint16_t)
{
    camera_link_send(buf, len);
}

void mimo_on_found(const char *)
{
    fprintf(stderr, "DJI MIMO connection found\n");
    connected.store(1);
}

void mimo_on_lost()
{
    fprintf(stderr, "DJI MIMO connection lost\n");
    connected.store(0);
}

} // namespace

int mimo_bridge_start(const char *camera_host, int camera_port, const char *iface)
{
    nat_redirect_add(iface, camera_host, "udp", camera_port, BRIDGE_PORT);
    bridge.buffer.store(bridge_buffer);
    bridge.buffer_size.store(sizeof bridge_buffer);
    bridge.keep_peer.store(1);
    bridge.on_data.store(mimo_on_data);
    bridge.on_peer.store(mimo_on_found);
    bridge.on_lost.store(mimo_on_lost);
    return udp_endpoint_open(&bridge, BRIDGE_PORT);
}

void mimo_check_timeout()
{
    udp_check_timeout(&bridge);
}

int mimo_is_connected()
{
    return connected.load();
}

void forward_to_mimo(const uint8_t *buf, size_t len)
{
    udp_reply(&bridge, buf, len);
}
