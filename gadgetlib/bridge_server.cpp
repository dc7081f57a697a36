/*
 * Configures the process's single TcpServer for the accessory bridge and wraps the shared server's
 * calls, so callers need no server handle. The receive size, stuck timeout and loopback bind must
 * be set before the server starts, which is why they are written here.
 */
#include "bridge_server.h"

#include <netinet/in.h>

namespace {

const size_t bridge_receive_size = 512; // one high-speed packet towards the camera
const int bridge_stuck_close_ms = 2000;

TcpServer bridge;

} // namespace

void tcp_server_set_on_data(TcpReceiveFn callback) { bridge.on_data = callback; }

int tcp_server_init(uint16_t port)
{
    bridge.receive_size = bridge_receive_size;
    bridge.stuck_close_ms = bridge_stuck_close_ms;
    bridge.bind_addr = INADDR_LOOPBACK;
    return tcp_server_init(bridge, port);
}

void tcp_server_send(const uint8_t *bytes, uint16_t length)
{
    if (tcp_server_connected(bridge))
        tcp_server_send(bridge, bytes, length);
}

bool tcp_server_connected() { return tcp_server_connected(bridge); }

bool tcp_server_data_seen() { return tcp_server_data_seen(bridge); }
