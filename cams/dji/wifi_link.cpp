/*
 * Runs the UDP link to the camera: one endpoint whose receive callback feeds
 * handle_camera_datagram and then the phone bridge, and a detached thread that once a second
 * checks the peer timeout and sends a keep-alive. Each outgoing datagram goes through
 * dji_sequence_send or dji_sequence_send_many with a callback that seals the sequence number into
 * the packet just before sending. Incoming datagrams set the echo value that headers, pings and
 * video acknowledgements copy. camera_link_init must run first, since it stores the address every
 * send reads.
 */
#include "wifi_link.h"

#include "camera_telemetry.h"
#include "dji_commands.h"
#include "dji_packet.h"
#include "dji_wifi_variant.h"
#include "mimo_bridge.h"
#include "process_end.h"
#include "udp_endpoint.h"
#include "wifi_intake.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

constexpr int64_t TELEMETRY_TIMEOUT_MS = 5000;

UdpEndpoint camera_endpoint;
uint8_t receive_buffer[WIFI_RECEIVE_BUFFER];
// The camera's IPv4 address (network order) << 16 | port, 0 = not set yet:
// one value, since the DaemonLink's receive thread may send before it is set.
std::atomic<uint64_t> camera_address{0};

std::atomic<uint16_t> echo_value{0};
std::atomic<bool> data_seen{false};
std::atomic<int64_t> last_receive_ms{0};
// Set only for variants with telemetry_timeout, the only ones that read it.
std::atomic<bool> heard{false};  // any datagram from the camera yet

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)(v >> 8);
}

struct Datagram {
    uint8_t *bytes;
    size_t len;
    size_t packet_at;  // offset of a DjiPacket to seal, 0 = none
};

// Seals with the sequence number the sequencer hands in, then sends the whole datagram; with
// packet_at 0 the bytes go out unsealed.
int send_numbered(uint16_t sequence, void *ctx)
{
    auto *d = static_cast<Datagram *>(ctx);
    if (d->packet_at)
        dji_packet_seal(d->bytes + d->packet_at, d->len - d->packet_at, sequence);
    return camera_link_send(d->bytes, d->len);
}

void camera_link_on_found(const char *)
{
    fprintf(stderr, "Camera connection found\n");
}

void camera_link_on_lost()
{
    fprintf(stderr, "Camera connection lost\n");
    end_process(1);
}

void camera_keepalive_thread()
{
    const DjiWifiVariant &v = dji_wifi_variant();
    for (;;) {
        udp_check_timeout(&camera_endpoint);
        send_keepalive();
        // Only while the camera has never answered: a camera that falls silent
        // later is the peer-lost test's (exit 1), whichever test sees it first.
        if (v.telemetry_timeout && !heard.load() && monotonic_ms() - last_receive_ms.load() > TELEMETRY_TIMEOUT_MS) {
            fprintf(stderr, "Telemetry receiving timeout\n");
            end_process(2);
        }
        sleep(1);
    }
}

} // namespace

uint16_t camera_echo_value()
{
    return echo_value.load(std::memory_order_relaxed);
}

void camera_echo_store(uint16_t echo)
{
    echo_value.store(echo, std::memory_order_relaxed);
}

void camera_data_seen()
{
    data_seen.store(true);
}

int is_telemetry_active()
{
    return data_seen.load() ? 1 : 0;
}

// Bytes 0-1 hold the datagram length with the top bit set, e.g. a 15-byte packet gives
// (15+34)|0x8000 = 0x8031, low byte first; byte 7 is the XOR of bytes 0-6, so it comes after the
// link word; bytes 8-9 carry echo-8 and 10-11 echo; byte 32 keeps only the low byte of the packet
// length.
void wifi_link_header(uint8_t *out, size_t packet_len, uint16_t echo)
{
    static const uint8_t fixed[WIFI_LINK_HEADER_SIZE] = {
        0, 0, 0, 0, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00,
        0x80, 0x91, 0x80, 0x91, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x91, 0xE8, 0x91, 0x00, 0x00, 0x00, 0x00,
        0, 0x00};
    memcpy(out, fixed, sizeof fixed);
    put_u16(out, (uint16_t)((packet_len + WIFI_LINK_HEADER_SIZE) | 0x8000));
    out[2] = dji_wifi_variant().link_word[0];
    out[3] = dji_wifi_variant().link_word[1];
    uint8_t x = 0;
    for (int i = 0; i < 7; i++)
        x ^= out[i];
    out[7] = x;
    put_u16(out + 8, (uint16_t)(echo - 8));
    put_u16(out + 10, echo);
    out[32] = (uint8_t)(packet_len & 0xFF);
}

int camera_link_send(const uint8_t *buf, size_t len)
{
    uint64_t address = camera_address.load();
    uint16_t port = (uint16_t)(address & 0xFFFF);
    in_addr addr;
    addr.s_addr = (uint32_t)(address >> 16);
    char host[UDP_HOST_TEXT] = "";
    if (address != 0)
        inet_ntop(AF_INET, &addr, host, sizeof host);
    // Variants with send_needs_address refuse to send until an address is stored; the others pass
    // the empty host and port 0 on to udp_send_to.
    if (dji_wifi_variant().send_needs_address && (host[0] == 0 || port == 0))
        return -1;
    return udp_send_to(&camera_endpoint, buf, len, host, port);
}

namespace {
std::atomic<camera_send_fn> command_send{camera_link_send};
}

void camera_link_set_command_send(camera_send_fn send)
{
    command_send.store(send);
}

int dji_send_packet(uint8_t *packet, size_t len)
{
    // The packet has to fit behind the 34-byte header in a 1024-byte datagram, so at most 990
    // bytes.
    if (len < DJI_MIN_PACKET || len > WIFI_DATAGRAM_MAX - WIFI_LINK_HEADER_SIZE)
        return -1;
    uint8_t datagram[WIFI_DATAGRAM_MAX] = {};
    struct Ctx {
        uint8_t *packet;
        size_t len;
        uint8_t *datagram;
    } ctx{packet, len, datagram};
    // Sealing, header and copy all happen inside the callback, so the sealed sequence belongs to
    // the datagram actually sent and the echo is read at send time.
    return dji_sequence_send([](uint16_t sequence, void *p) {
        auto *c = static_cast<Ctx *>(p);
        dji_packet_seal(c->packet, c->len, sequence);
        wifi_link_header(c->datagram, c->len, camera_echo_value());
        memcpy(c->datagram + WIFI_LINK_HEADER_SIZE, c->packet, c->len);
        return command_send.load()(c->datagram, c->len + WIFI_LINK_HEADER_SIZE);
    }, &ctx);
}

void wifi_link_use_for_commands()
{
    // The white-balance pointers go with the record's lock, which guards the handler-owned fields
    // such as custom white balance.
    CameraTelemetry *t = get_camera_telemetry();
    dji_command_target_set(
        {dji_send_packet, t->wb, sizeof t->wb, &t->wb_temp, &t->wb_custom_temp, &camera_telemetry_lock()});
}

void send_keepalive()
{
    const DjiWifiVariant &v = dji_wifi_variant();
    // Until camera data flows, the 48-byte handshake goes out unsealed; after that the variant's
    // ping is sealed behind its 34-byte header and carries the echo at bytes 8 and 10.
    if (!data_seen.load()) {
        uint8_t hs[48];
        memcpy(hs, v.handshake, sizeof hs);
        Datagram d{hs, sizeof hs, 0};
        dji_sequence_send(send_numbered, &d);
        return;
    }
    if (mimo_is_connected())
        return;
    uint8_t ping[64];
    memcpy(ping, v.ping, v.ping_size);
    uint16_t echo = camera_echo_value();
    put_u16(ping + 8, echo);
    put_u16(ping + 10, echo);
    Datagram d{ping, v.ping_size, WIFI_LINK_HEADER_SIZE};
    dji_sequence_send(send_numbered, &d);
}

static void build_video_ack(uint8_t (&ack)[WIFI_LINK_HEADER_SIZE])
{
    const DjiWifiVariant &v = dji_wifi_variant();
    memcpy(ack, v.video_ack, sizeof ack);
    uint16_t echo = camera_echo_value();
    // ack_echo_at is a zero-terminated list of offsets, so offset 0 can never receive the echo.
    for (const uint8_t *at = v.ack_echo_at; *at; at++)
        put_u16(ack + *at, echo);
}

void send_video_ack()
{
    uint8_t ack[WIFI_LINK_HEADER_SIZE];
    build_video_ack(ack);
    Datagram d{ack, sizeof ack, 0};
    dji_sequence_send(send_numbered, &d);
}

namespace {

struct AckCopies {
    const uint8_t *ack;
    unsigned count;
};

// The copies in one sendmmsg (a call per datagram costs more than the rest
// of a unit's work); a copy that fails is skipped, as a failed sendto is.
int send_ack_copies(uint16_t, void *ctx)
{
    auto *c = static_cast<AckCopies *>(ctx);
    uint64_t address = camera_address.load();
    // No address or port yet fails the whole batch with -1, and nothing is sent.
    if (address == 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = (uint32_t)(address >> 16);
    to.sin_port = htons((uint16_t)(address & 0xFFFF));
    if (to.sin_port == 0 || to.sin_addr.s_addr == 0)
        return -1;
    iovec piece{const_cast<uint8_t *>(c->ack), WIFI_LINK_HEADER_SIZE};
    mmsghdr m[VIDEO_ACKS_MAX] = {};
    for (unsigned i = 0; i < c->count; i++) {
        m[i].msg_hdr.msg_name = &to;
        m[i].msg_hdr.msg_namelen = sizeof to;
        m[i].msg_hdr.msg_iov = &piece;
        m[i].msg_hdr.msg_iovlen = 1;
    }
    unsigned done = 0;
    while (done < c->count) {
        int sent = sendmmsg(camera_endpoint.socket, m + done, c->count - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // A partial sendmmsg resumes at the first unsent copy; any error other than EINTR counts
        // one copy as done, so the loop ends after at most count failures.
        done += sent > 0 ? unsigned(sent) : 1;
    }
    return 0;
}

} // namespace

void send_video_acks(unsigned count)
{
    if (count == 0)
        return;
    // One copy, or more than the 8 mmsghdr slots, falls back to one send_video_ack per copy; e.g.
    // 3 builds one ack and sends three copies in one batch.
    if (count == 1 || count > VIDEO_ACKS_MAX) {
        for (unsigned i = 0; i < count; i++)
            send_video_ack();
        return;
    }
    uint8_t ack[WIFI_LINK_HEADER_SIZE];
    build_video_ack(ack);
    AckCopies copies{ack, count};
    // The ack is built once, so every copy carries the same echo; send_ack_copies ignores the
    // sequence argument.
    dji_sequence_send_many(send_ack_copies, &copies, uint16_t(count));
}

void on_camera_datagram(const uint8_t *buf, uint16_t len, const char *, uint16_t)
{
    handle_camera_datagram(buf, len);
    if (dji_wifi_variant().telemetry_timeout) {
        last_receive_ms.store(monotonic_ms());
        heard.store(true);
    }
    forward_to_mimo(buf, len);
}

int camera_link_init(const char *host, int port)
{
    const DjiWifiVariant &v = dji_wifi_variant();
    last_receive_ms.store(monotonic_ms());
    camera_endpoint.buffer.store(receive_buffer);
    camera_endpoint.buffer_size.store(sizeof receive_buffer);
    camera_endpoint.on_data.store(on_camera_datagram);
    camera_endpoint.on_peer.store(camera_link_on_found);
    camera_endpoint.on_lost.store(camera_link_on_lost);
    camera_endpoint.timeout_ms.store(v.peer_timeout_ms);
    in_addr addr;
    // A bad host or a port outside 0..65535 returns -1 with the callbacks already stored but
    // nothing opened; a valid port fills the low 16 bits of camera_address.
    if (inet_pton(AF_INET, host, &addr) != 1 || port < 0 || port > 65535)
        return -1;
    camera_address.store((uint64_t)addr.s_addr << 16 | (uint16_t)port);
    if (udp_endpoint_expect_peer(&camera_endpoint, host, 0) != 0)
        return -1;
    if (udp_endpoint_open(&camera_endpoint, 0) != 0)
        return -1;
    std::thread(camera_keepalive_thread).detach();
    return 0;
}
