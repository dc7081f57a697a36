/*
 * Runs the UDP app server: datagrams that start with 'R' are routed by their first payload byte to
 * a discovery reply, hello or bye registration, or the app command dispatcher, and every send
 * stamps the header with a rising sequence. Registered apps live in a fixed table of atomic 64-bit
 * words, written by the receive thread and by the once-a-second expiry thread, and read without a
 * lock by broadcasters. The expiry thread also drops silent apps, rewrites clients.json and
 * refreshes the client count that discovery replies carry. control_server_init opens the endpoint
 * that every send uses and starts the expiry thread.
 */
#include "app_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "file_util.h"
#include "hooks.h"
#include "state_files.h"

namespace {

// A slot is published as one 64-bit word, so a broadcaster that reads it
// concurrently with a hello, bye or expiry sees either the old or the new
// address, never a mix: bits 0-15 port, 16-47 IPv4 address (network order),
// bit 48 no-media, bit 49 in use, 50-63 a count of hellos, so that the expiry
// thread never drops an entry that a hello refreshed after it looked.
constexpr uint64_t slot_no_media = 1ull << 48;
// hello treats a word of 0 as a free slot, and bye and expiry store 0 to free one.
constexpr uint64_t slot_used = 1ull << 49;
// Port and address together: the key that slot_key builds and find_slot compares.
constexpr uint64_t slot_address_mask = (1ull << 48) - 1;
constexpr int slot_hello_shift = 50;

struct PublishedSlot {
    std::atomic<uint64_t> entry{0};
    std::atomic<int64_t> last_seen_ms{0};
};

constexpr int udp_buffer_size = 30000;
// An app silent for over 10 s is dropped by the next expiry pass, at most about a second later.
constexpr int client_expiry_ms = 10000;
constexpr int mirror_port = 5253;
constexpr const char *clients_json_path = "/run/orvanta/clients.json";
// clients.json is written here and then renamed over, so a reader never sees a half-written list.
constexpr const char *clients_json_temp = "/run/orvanta/clients.json.tmp";

UdpEndpoint server;
uint8_t receive_buffer[udp_buffer_size];
PublishedSlot slots[APP_CLIENT_SLOTS];
std::atomic<uint8_t> client_count{0};
std::atomic<uint8_t> status_flags{0};
std::atomic<uint32_t> sequence{0};
std::mutex send_mutex;
AppPacket reply_packet; // used on the receive thread only

// 0 for an unparsable host or a port outside 1..65535, so hello registers nothing and bye finds
// nothing; otherwise, e.g. port 5000, the address sits above the low 16 bits that hold 0x1388.
uint64_t slot_key(const char *host, int port)
{
    in_addr addr;
    if (inet_pton(AF_INET, host, &addr) != 1 || port <= 0 || port > 65535)
        return 0;
    return (uint64_t)addr.s_addr << 16 | (uint64_t)port;
}

void slot_host(uint64_t entry, char *host, size_t size)
{
    in_addr addr;
    addr.s_addr = (uint32_t)(entry >> 16);
    inet_ntop(AF_INET, &addr, host, size);
}

int slot_port(uint64_t entry)
{
    return (int)(entry & 0xffff);
}

// Only used slots match; the word seen is returned so the caller can pass it as the expected value
// of its compare-exchange.
int find_slot(uint64_t key, uint64_t *entry)
{
    for (int i = 0; i < APP_CLIENT_SLOTS; i++) {
        uint64_t e = slots[i].entry.load(std::memory_order_acquire);
        if ((e & slot_used) && (e & slot_address_mask) == key) {
            *entry = e;
            return i;
        }
    }
    return -1;
}

void stamp(uint8_t kind, AppPacket *packet)
{
    packet->header.magic = 'R';
    packet->header.kind = kind;
    // The atomic increment gives each packet its own number even when send_app_packet runs outside
    // the send mutex.
    packet->header.sequence = sequence.fetch_add(1, std::memory_order_relaxed);
    packet->header.one = 1;
}

// The 2-us pause between datagrams, as a wait on the clock: a sleep that
// short lasts the timer slack and the scheduler's delay instead (a hundred
// microseconds and more on a busy box), and every video piece takes one pause
// per app.
void pause_after_send()
{
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 2000);
}

// The socket address of a published slot, straight from its word: the
// broadcast of every video piece goes to each app without a text round trip.
sockaddr_in slot_destination(uint64_t entry)
{
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = (uint32_t)(entry >> 16);
    dst.sin_port = htons((uint16_t)slot_port(entry));
    return dst;
}

void send_stamped_to(const AppPacket *packet, const sockaddr_in &dst)
{
    // A length past the payload array would read beyond the packet, so such a packet is not sent.
    if (packet->header.length > APP_PAYLOAD_MAX)
        return;
    sendto(server.socket, packet, sizeof(AppPacketHeader) + packet->header.length, MSG_NOSIGNAL,
           (const sockaddr *)&dst, sizeof dst);
    pause_after_send();
}

void send_stamped(const AppPacket *packet, const char *host, int port)
{
    if (packet->header.length > APP_PAYLOAD_MAX)
        return;
    udp_send_to(&server, packet, sizeof(AppPacketHeader) + packet->header.length, host, port);
    pause_after_send();
}

void send_discovery_reply(const char *host, int port)
{
    const ConfigRecord *config = config_get();
    DiscoveryReply reply;
    reply.type = 1;
    reply.app_type = config->app_type;
    reply.flags = status_flags.load(std::memory_order_relaxed);
    reply.client_count = client_count.load(std::memory_order_relaxed);
    // Spaces first, then at most 39 bytes of the name, copied while ConfigTextGuard is held; the
    // name keeps no terminator.
    memset(reply.name, ' ', sizeof reply.name);
    {
        ConfigTextGuard steady;
        size_t n = strnlen(config->device_name, sizeof config->device_name - 1);
        memcpy(reply.name, config->device_name, n);
    }
    // reply_packet is touched only on the receive thread, and the reply leaves by send_app_packet,
    // not by the broadcast path.
    memcpy(reply_packet.payload, &reply, sizeof reply);
    reply_packet.header.length = sizeof reply;
    send_app_packet(APP_KIND_CONTROL, &reply_packet, host, port);
}

void hello(const uint8_t *payload, int length, const char *host, int port)
{
    uint64_t key = slot_key(host, port);
    if (key == 0)
        return;
    // Payload byte 1 equal to 1 asks for no media; a one-byte hello registers an app that takes
    // media.
    bool no_media = length > 1 && payload[1] == 1;
    uint64_t wanted = key | slot_used | (no_media ? slot_no_media : 0);
    int64_t now = monotonic_ms();

    uint64_t entry;
    int i = find_slot(key, &entry);
    if (i >= 0) {
        // The old word's hello count plus one goes into the new word, e.g. 3 becomes 4, so even an
        // unchanged address and mode gives a different word and a concurrent expiry
        // compare-exchange fails.
        wanted += ((entry >> slot_hello_shift) + 1) << slot_hello_shift;
        slots[i].last_seen_ms.store(now, std::memory_order_relaxed);
        // Fails only when the expiry thread dropped the slot meanwhile; the
        // hello then registers the app again below.
        if (slots[i].entry.compare_exchange_strong(entry, wanted, std::memory_order_acq_rel))
            return;
    }
    // A new app takes the first zero word; with all slots in use the hello is dropped without a
    // message.
    for (i = 0; i < APP_CLIENT_SLOTS; i++) {
        if (slots[i].entry.load(std::memory_order_acquire) != 0)
            continue;
        // Stored before the release store of the word, so expiry, which acquires the word, reads
        // this time rather than a stale one that would drop the app at once.
        slots[i].last_seen_ms.store(now, std::memory_order_relaxed);
        slots[i].entry.store(wanted, std::memory_order_release);
        fprintf(stderr, "UDP server: New client connected from %s:%d %s\n", host, port,
                no_media ? "(no video/audio)" : " ");
        return;
    }
}

void bye(const char *host, int port)
{
    uint64_t entry;
    int i = find_slot(slot_key(host, port), &entry);
    if (i < 0)
        return;
    // Fails when the word changed since find_slot, e.g. a hello raised its count; the app then
    // stays until it expires.
    if (slots[i].entry.compare_exchange_strong(entry, 0, std::memory_order_acq_rel))
        fprintf(stderr, "UDP server: Client %s:%d removed\n", host, port);
}

// Without apps the list stays "[]" for hours: a file that still holds what
// this thread wrote is not written again.
void write_clients_json(const std::string &json)
{
    static FileMark written; // expiry thread only
    if (file_mark_holds(clients_json_path, json, written))
        return;
    // Cleared before writing, so a failed write or rename leaves the mark invalid and the next
    // pass writes again.
    written.valid = false;
    if (write_text_file(clients_json_temp, json.c_str()) == 0 && rename(clients_json_temp, clients_json_path) == 0)
        file_mark_take(clients_json_path, json, written);
}

void expire_clients()
{
    std::string json = "[";
    uint8_t count = 0;
    int64_t now = monotonic_ms();
    for (PublishedSlot &slot : slots) {
        uint64_t entry = slot.entry.load(std::memory_order_acquire);
        if (!(entry & slot_used))
            continue;
        char host[INET_ADDRSTRLEN];
        slot_host(entry, host, sizeof host);
        int64_t age = now - slot.last_seen_ms.load(std::memory_order_relaxed);
        if (age > client_expiry_ms) {
            // Drops only the word read above; a hello since then changed the count bits, so the
            // exchange fails and the app stays.
            if (slot.entry.compare_exchange_strong(entry, 0, std::memory_order_acq_rel))
                fprintf(stderr, "UDP server: Client %s:%d lost\n", host, slot_port(entry));
            continue;
        }
        char item[128];
        snprintf(item, sizeof item, "%s{\"host\":\"%s\",\"port\":%d,\"timeout\":%d,\"mode\":%d}",
                 count ? "," : "", host, slot_port(entry), (int)age,
                 (entry & slot_no_media) ? 1 : 0);
        json += item;
        count++;
    }
    json += "]";
    write_clients_json(json);
    client_count.store(count, std::memory_order_relaxed);
    udp_check_timeout(&server);
}

void expiry_thread()
{
    for (;;) {
        expire_clients();
        sleep(1);
    }
}

void on_datagram(const uint8_t *bytes, uint16_t length, const char *host, uint16_t port)
{
    // The datagram must be longer than the 12-byte header and start with 'R'; the other header
    // fields are not checked.
    if (length <= sizeof(AppPacketHeader) || bytes[0] != 'R')
        return;
    parse_packet(bytes + sizeof(AppPacketHeader), length - sizeof(AppPacketHeader), host, port);
}

void on_peer(const char *host)
{
    fprintf(stderr, "UDP server: UDP found\n");
}

void on_lost()
{
    fprintf(stderr, "UDP server: UDP lost\n");
}

} // namespace

int control_server_init(int port)
{
    sequence.store(0);
    server.buffer = receive_buffer;
    server.buffer_size = sizeof receive_buffer;
    server.clear_before_read = 1;
    server.timeout_ms = 5000;
    server.on_data = on_datagram;
    server.on_peer = on_peer;
    server.on_lost = on_lost;
    if (udp_endpoint_open(&server, port) != 0)
        return -1;
    std::thread(expiry_thread).detach();
    return 0;
}

UdpEndpoint *control_server_endpoint()
{
    return &server;
}

void broadcast_packet(uint8_t kind, AppPacket *packet)
{
    // The mutex keeps broadcasts from interleaving their stamps and sends; with the pause after
    // each datagram a broadcast takes at least 2 us per app.
    std::lock_guard<std::mutex> lock(send_mutex);
    stamp(kind, packet);
    for (PublishedSlot &slot : slots) {
        uint64_t entry = slot.entry.load(std::memory_order_acquire);
        if (!(entry & slot_used))
            continue;
        // Apps registered with no media still get control packets.
        if (kind != APP_KIND_CONTROL && (entry & slot_no_media))
            continue;
        send_stamped_to(packet, slot_destination(entry));
    }
    if (kind == APP_KIND_CONTROL) {
        // Computed once, on the first control broadcast.
        static const sockaddr_in mirror = slot_destination(slot_key("127.0.0.1", mirror_port));
        send_stamped_to(packet, mirror);
    }
}

void send_app_packet(uint8_t kind, AppPacket *packet, const char *host, int port)
{
    stamp(kind, packet);
    send_stamped(packet, host, port);
}

void parse_packet(const uint8_t *payload, int length, const char *host, int port)
{
    if (length < 1)
        return;
    if (port == 5252 && strcmp(host, "127.0.0.1") == 0)
        return;
    // Bytes 0, 2 and 3 are handled here, 0x05, 0x09, '!' and '{' go to the command dispatcher,
    // anything else is dropped.
    switch (payload[0]) {
    case 0:
        send_discovery_reply(host, port);
        break;
    case 2:
        hello(payload, length, host, port);
        break;
    case 3:
        bye(host, port);
        break;
    case 0x05:
    case 0x09:
    case '!':
    case '{':
        app_command_dispatch(payload, length, host, port);
        break;
    default:
        break;
    }
}

uint8_t app_client_count()
{
    return client_count.load(std::memory_order_relaxed);
}

void app_clients_snapshot(ClientSlot out[APP_CLIENT_SLOTS])
{
    for (int i = 0; i < APP_CLIENT_SLOTS; i++) {
        uint64_t entry = slots[i].entry.load(std::memory_order_acquire);
        // Free slots come out zeroed, so an empty host marks them; each slot is read on its own,
        // so the copy is not one instant across slots.
        memset(&out[i], 0, sizeof out[i]);
        if (!(entry & slot_used))
            continue;
        slot_host(entry, out[i].host, sizeof out[i].host);
        out[i].port = (uint32_t)slot_port(entry);
        // Read after the word, so it may belong to a later hello than the address copied above.
        out[i].last_seen_ms = slots[i].last_seen_ms.load(std::memory_order_relaxed);
        out[i].no_media = (entry & slot_no_media) ? 1 : 0;
    }
}

void app_server_set_status_flags(uint8_t flags)
{
    status_flags.store(flags, std::memory_order_relaxed);
}
