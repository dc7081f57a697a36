#include "mimo_bridge.h"

#include "run_argv.h"
#include "udp_endpoint.h"
#include "wifi_link.h"

#include <arpa/inet.h>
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

// The supervisor restarts the client often; -C first keeps the NAT table from
// filling up with copies of the same rule.
void add_redirect_rule(const char *camera_host, int camera_port, const char *iface_text)
{
    char iface[16];
    snprintf(iface, sizeof iface, "%s", iface_text);
    size_t n = strlen(iface);
    while (n > 0 && (iface[n - 1] == ' ' || iface[n - 1] == '\t'))
        iface[--n] = '\0';
    in_addr addr;
    if (!is_interface_name(iface) || inet_pton(AF_INET, camera_host, &addr) != 1 || camera_port <= 0 ||
        camera_port > 65535)
        return;
    char port[8];
    char to_port[8];
    snprintf(port, sizeof port, "%d", camera_port);
    snprintf(to_port, sizeof to_port, "%d", BRIDGE_PORT);
    const char *argv[] = {"iptables", "-C", "PREROUTING", "-t", "nat", "-i", iface, "-p", "udp",
                          "-d", camera_host, "--dport", port, "-j", "REDIRECT", "--to-ports", to_port,
                          nullptr};
    if (run_argv(argv) == 0)
        return;
    argv[1] = "-I";
    run_argv(argv);
}

} // namespace

int mimo_bridge_start(const char *camera_host, int camera_port, const char *iface)
{
    add_redirect_rule(camera_host, camera_port, iface);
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
