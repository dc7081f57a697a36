/*
 * Runs two UDP source servers. Datagrams from the camera client are relayed to the apps as control
 * packets and, when they start with '{', are also posted as JSON commands. Audio datagrams are
 * relayed as audio packets while audio is enabled. Each server starts a detached thread that
 * sleeps until its first peer is heard, then checks the endpoint timeout once a second; the data
 * thread also resends the gimbal movement mode each round. Replies to the camera leave through the
 * data endpoint to its last peer.
 */
#include "source_servers.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "app_server.h"
#include "config.h"
#include "dispatch.h"
#include "mono_clock.h"
#include "udp_endpoint.h"

// Receive buffers hold any UDP datagram, so that one longer than an app
// payload is seen whole and dropped instead of being relayed cut.
enum { SOURCE_BUFFER = 65536 };

static UdpEndpoint data_source;
static uint8_t data_source_buffer[SOURCE_BUFFER];
static AppPacket data_packet;  // data receive thread only
// Set and cleared by the data endpoint's peer callbacks and read from other threads through
// is_data_found, hence atomic.
static std::atomic<uint8_t> data_found{0};

static UdpEndpoint audio_source;
static uint8_t audio_source_buffer[SOURCE_BUFFER];
static AppPacket audio_packet;  // audio receive thread only

// The servers' 1-s threads only have work while their endpoint has a peer;
// without one they sleep until the first datagram (on_peer signals).
static Wakeup &data_peer_found = *new Wakeup;
static Wakeup &audio_peer_found = *new Wakeup;

// The count is taken before last_receive_ms is checked. A signal that lands between the check and
// the wait is then still seen by the wait, instead of leaving the thread asleep with a peer
// already known.
static void wait_for_peer(UdpEndpoint &endpoint, Wakeup &found)
{
    for (;;) {
        uint64_t seen = wakeup_count(found);
        if (endpoint.last_receive_ms.load() != 0)
            return;
        wakeup_wait(found, seen, -1);
    }
}

static bool payload_too_big(uint16_t length, const char *host, uint16_t port)
{
    if (length <= APP_PAYLOAD_MAX)
        return false;
    fprintf(stderr, "payload len too big: %d bytes from %s:%d\n", length, host, port);
    return true;
}

int send_to_camera_client(const uint8_t *bytes, int length)
{
    if (length <= 0)
        return 0;
    if (length > CAMERA_COMMAND_MAX) {
        fprintf(stderr, "Camera command of %d bytes dropped (at most %d)\n", length, CAMERA_COMMAND_MAX);
        return -1;
    }
    char host[UDP_HOST_TEXT];
    uint16_t port = 0;
    if (udp_peer(&data_source, host, &port) != 0 || port == 0)
        return 0;
    return udp_send_to(&data_source, bytes, size_t(length), host, port);
}

int send_camera_command(const char *cmd, const char *name, const char *param, const char *value,
                        const char *value2, const char *value3)
{
    char text[1024];
    int n = snprintf(text, sizeof text,
                     "!{\"cmd\":\"%s\",\"name\":\"%s\",\"param\":\"%s\",\"value\":\"%s\",\"value2\":\"%s\",\"value3\":\"%s\"}",
                     cmd, name, param, value, value2, value3);
    if (n < 0)
        return 0;
    // snprintf reports the untruncated length, so a 1500-character result is clamped to the 1023
    // bytes actually in the buffer.
    if (n >= int(sizeof text))
        n = sizeof text - 1;
    return send_to_camera_client(reinterpret_cast<const uint8_t *>(text), n);
}

uint8_t is_data_found() { return data_found.load(); }

static void data_source_data(const uint8_t *bytes, uint16_t length, const char *host, uint16_t port)
{
    if (payload_too_big(length, host, port))
        return;
    // payload_too_big has already bounded length by APP_PAYLOAD_MAX, so the copy fits the packet's
    // payload.
    memcpy(data_packet.payload, bytes, length);
    data_packet.header.length = length;
    broadcast_packet(APP_KIND_CONTROL, &data_packet);
    // The length goes with the bytes because the datagram need not end in a NUL. The command is
    // posted after the raw bytes have already been broadcast.
    if (length > 0 && bytes[0] == '{')
        post_json_command(reinterpret_cast<const char *>(bytes), length, host, port);
}

static void data_source_found(const char *)
{
    fprintf(stderr, "Data found\n");
    data_found = 1;
    wakeup_signal(data_peer_found);
}

static void data_source_lost()
{
    fprintf(stderr, "Data lost\n");
    data_found = 0;
}

static void movement_thread()
{
    for (;;) {
        wait_for_peer(data_source, data_peer_found);
        // The first movement command goes out about one second after the peer is found, and then
        // once a second while the loop runs.
        sleep(1);
        const char *mode = config_get()->gimbal_movement_type != 0 ? "abs" : "rel";
        send_camera_command("set", "movement", "", mode, "", "");
        udp_check_timeout(&data_source);
    }
}

int data_source_init(int port)
{
    // Two seconds without a datagram counts as lost; movement_thread checks this about once a
    // second.
    data_source.timeout_ms = 2000;
    data_source.clear_before_read = 1;
    data_source.buffer = data_source_buffer;
    data_source.buffer_size = sizeof data_source_buffer;
    data_source.on_peer = data_source_found;
    data_source.on_lost = data_source_lost;
    data_source.on_data = data_source_data;
    if (udp_endpoint_open(&data_source, port) != 0)
        return -1;
    // The thread starts only when the socket opened. Each successful call starts another thread.
    std::thread(movement_thread).detach();
    return 0;
}

static void audio_source_data(const uint8_t *bytes, uint16_t length, const char *host, uint16_t port)
{
    // With audio disabled, datagrams are dropped before the size check, so oversized ones are not
    // logged either.
    if (config_get()->audio_enabled == 0)
        return;
    if (payload_too_big(length, host, port))
        return;
    memcpy(audio_packet.payload, bytes, length);
    audio_packet.header.length = length;
    broadcast_packet(APP_KIND_AUDIO, &audio_packet);
}

static void audio_source_found(const char *)
{
    fprintf(stderr, "Audio found\n");
    wakeup_signal(audio_peer_found);
}

static void audio_source_lost()
{
    fprintf(stderr, "Audio lost\n");
}

static void audio_check_thread()
{
    for (;;) {
        wait_for_peer(audio_source, audio_peer_found);
        sleep(1);
        udp_check_timeout(&audio_source);
    }
}

int audio_source_init(int port)
{
    fprintf(stderr, "Init audio source\n");
    // Audio is declared lost after one second of silence, checked about once a second by
    // audio_check_thread.
    audio_source.timeout_ms = 1000;
    audio_source.buffer = audio_source_buffer;
    audio_source.buffer_size = sizeof audio_source_buffer;
    audio_source.on_peer = audio_source_found;
    audio_source.on_lost = audio_source_lost;
    audio_source.on_data = audio_source_data;
    if (udp_endpoint_open(&audio_source, port) != 0)
        return -1;
    std::thread(audio_check_thread).detach();
    return 0;
}
