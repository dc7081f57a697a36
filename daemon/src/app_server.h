// The app server on UDP 5252: packet header, discovery, registration by hello
// and bye, expiry with /run/orvanta/clients.json, and the send operations that
// every daemon module uses to reach the apps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "udp_endpoint.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "app packets are little-endian");

enum { APP_PAYLOAD_MAX = 60000, APP_CLIENT_SLOTS = 10 };

enum AppPacketKind : uint8_t {
    APP_KIND_CONTROL = 0,
    APP_KIND_VIDEO = 1,
    APP_KIND_AUDIO = 2,
    APP_KIND_INTERNAL_CAMERA = 3,
    APP_KIND_FILE_CHUNK = 4,
};

struct __attribute__((packed)) AppPacketHeader {
    uint8_t magic; // 'R'
    uint8_t kind;
    uint16_t length; // payload bytes
    uint32_t sequence;
    uint32_t one; // always 1
};
static_assert(sizeof(AppPacketHeader) == 12, "header layout");

// The unit the send operations take: the caller fills payload and
// header.length, the send operation stamps the rest of the header.
struct __attribute__((packed)) AppPacket {
    AppPacketHeader header;
    uint8_t payload[APP_PAYLOAD_MAX];
};

struct __attribute__((packed)) DiscoveryReply {
    uint8_t type; // 1
    uint8_t app_type;
    uint8_t flags; // flags byte of the latest status packet
    uint8_t client_count;
    char name[40]; // device name padded with spaces, no terminator
};
static_assert(sizeof(DiscoveryReply) == 44, "discovery reply layout");

// A registered app as readers see it; an empty host marks a free slot.
struct ClientSlot {
    char host[20];
    uint32_t port;
    int64_t last_seen_ms; // monotonic_ms() of its last hello
    uint8_t no_media;     // the app takes no video, audio or internal-camera packets
};

// Opens the server on `port` and starts the expiry thread. 0, or -1 when the
// port cannot be bound.
int control_server_init(int port);

// The server's endpoint: every packet to the apps leaves from its socket.
UdpEndpoint *control_server_endpoint();

// Sends `packet` to every registered app (kind 0: all of them, then a copy to
// 127.0.0.1:5253; other kinds: the apps that take media). Serialised by the
// send mutex.
void broadcast_packet(uint8_t kind, AppPacket *packet);

// Sends `packet` to one address, without the send mutex.
void send_app_packet(uint8_t kind, AppPacket *packet, const char *host, int port);

// Handles one received payload (what follows the header).
void parse_packet(const uint8_t *payload, int length, const char *host, int port);

// Number of registered apps, recomputed once a second.
uint8_t app_client_count();

// Copies the client table, slot by slot, into `out`.
void app_clients_snapshot(ClientSlot out[APP_CLIENT_SLOTS]);

// The flags byte of the latest status packet, repeated in discovery replies.
void app_server_set_status_flags(uint8_t flags);
