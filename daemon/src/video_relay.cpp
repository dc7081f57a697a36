#include "video_relay.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app_server.h"
#include "config.h"
#include "frame_buffer.h"
#include "proc_util.h"
#include "tcp_server.h"
#include "udp_endpoint.h"

enum { VIDEO_SOURCE_BUFFER = 65536, VIDEO_LOST_MS = 1000 };

static TcpServer video_tcp;
static UdpEndpoint video_source;
static uint8_t video_source_buffer[VIDEO_SOURCE_BUFFER];
static FrameReader video_reader;
static AppPacket video_packet;  // reader thread only

static std::atomic<uint8_t> video_found{0};
static std::atomic<int64_t> last_frame_ms{0};  // monotonic; 0 = no video clock running
static int32_t reported_blocksize = INT_MIN;   // reader thread only
static Wakeup &video_clock_started = *new Wakeup; // the watchdog has a clock to run down

// Video is there: log the change, and (re)start the clock that the watchdog
// runs down.
static void mark_video_found()
{
    if (!video_found.exchange(1))
        fprintf(stderr, "Video found\n");
    if (last_frame_ms.exchange(monotonic_ms()) == 0)
        wakeup_signal(video_clock_started);
}

// The restream datagrams of a slot go out without pauses, so they go in
// batches: one sendmmsg per RESTREAM_BATCH datagrams instead of one sendto
// each, every datagram pointing into the slot (no copy).
enum { RESTREAM_BATCH = 64 };

struct RestreamBatch {
    mmsghdr messages[RESTREAM_BATCH];
    iovec pieces[RESTREAM_BATCH];
    unsigned count = 0;
};

static RestreamBatch restream_batch; // reader thread only

// Sends the batch in order. A datagram that fails is skipped, as a failed
// sendto would be, and the rest still go out.
static void restream_flush(RestreamBatch &b)
{
    unsigned done = 0;
    while (done < b.count) {
        int sent = sendmmsg(video_source.socket, b.messages + done, b.count - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        done += sent > 0 ? unsigned(sent) : 0;
        if (done < b.count)
            done++; // the datagram at `done` failed
    }
    b.count = 0;
}

static void restream_add(RestreamBatch &b, const sockaddr_in &to, const uint8_t *bytes, size_t size)
{
    if (b.count == RESTREAM_BATCH)
        restream_flush(b);
    iovec &piece = b.pieces[b.count];
    piece.iov_base = const_cast<uint8_t *>(bytes);
    piece.iov_len = size;
    msghdr &m = b.messages[b.count].msg_hdr;
    m = msghdr{};
    m.msg_name = const_cast<sockaddr_in *>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &piece;
    m.msg_iovlen = 1;
    b.count++;
}

static void restream_slot(const uint8_t *payload, uint32_t length)
{
    const ConfigRecord *cfg = config_get();
    if (cfg->stream_udp_enabled == 0)
        return;
    auto table = restream_table_get();
    if (table->count <= 0)
        return;
    int32_t configured = cfg->stream_udp_blocksize;
    size_t block = restream_block_size(configured);
    bool in_range = configured >= 1 && configured <= RESTREAM_BLOCK_MAX;
    if (!in_range && configured != reported_blocksize) {
        reported_blocksize = configured;
        if (block)
            fprintf(stderr, "Restream block size %d out of range, using %zu\n", configured, block);
        else
            fprintf(stderr, "Restream block size %d out of range, no restream\n", configured);
    }
    if (block == 0)
        return;
    int count = table->count < RESTREAM_MAX ? table->count : RESTREAM_MAX;
    for (int i = 0; i < count; i++) {
        if (!table->clients[i].resolved)
            continue; // a name the resolver has not found yet
        const sockaddr_in &to = table->clients[i].addr;
        for_each_piece(length, block,
                       [&](size_t offset, size_t size) { restream_add(restream_batch, to, payload + offset, size); });
    }
    restream_flush(restream_batch); // `table` and the slot stay valid until here
}

static void relay_slot(const FrameSlot &slot)
{
    const uint8_t *payload = slot.payload;
    const uint32_t length = slot.length;
    mark_video_found();
    for_each_piece(length, VIDEO_PIECE_SIZE, [&](size_t offset, size_t size) {
        tcp_server_send(video_tcp, payload + offset, size);
        memcpy(video_packet.payload, payload + offset, size);
        video_packet.header.length = uint16_t(size);
        broadcast_packet(APP_KIND_VIDEO, &video_packet);
    });
    restream_slot(payload, length);
}

static void video_watchdog_thread()
{
    for (;;) {
        // Without video there is nothing to run down: sleep until it comes.
        uint64_t seen = wakeup_count(video_clock_started);
        if (last_frame_ms.load() == 0)
            wakeup_wait(video_clock_started, seen, -1);
        sleep(1);
        int64_t last = last_frame_ms.load();
        if (last != 0 && monotonic_ms() - last > VIDEO_LOST_MS && last_frame_ms.compare_exchange_strong(last, 0)) {
            fprintf(stderr, "Video lost\n");
            video_found = 0;
        }
    }
}

static void video_source_data(const uint8_t *, uint16_t, const char *, uint16_t)
{
    mark_video_found();
}

static void tcp_client_data(const uint8_t *, uint16_t length)
{
    fprintf(stderr, "TCP server: Received %d bytes from TCP client\n", length);
}

int tcp_server_init(int port)
{
    video_tcp.receive_size = 60000;
    video_tcp.on_data = tcp_client_data;
    return tcp_server_init(video_tcp, uint16_t(port));
}

int video_source_init(int port)
{
    fprintf(stderr, "Init video source\n");
    video_source.timeout_ms = 2000;
    video_source.buffer = video_source_buffer;
    video_source.buffer_size = sizeof video_source_buffer;
    video_source.on_data = video_source_data;
    if (udp_endpoint_open(&video_source, port) != 0)
        return -1;
    if (attach_frame_buffers() != 0)
        return -1;

    video_reader.id = 1;
    video_reader.poll_ms = 2;
    video_reader.pause_ms = 0;
    // Our camera clients wake the relay on every store, and a configuration
    // change of the ring wakes it too (attach_frame_buffers): the long wait
    // only bounds the delay of a writer that does not wake.
    video_reader.wake_wait_ms = 1000;
    video_reader.choose_ring = [] {
        return std::optional<FrameRing>(config_get()->transcoding_enabled ? FrameRing::transcoding : FrameRing::main);
    };
    video_reader.consume = relay_slot;
    restream_resolver_start();
    std::thread(video_watchdog_thread).detach();
    std::thread([] { frame_reader_run(video_reader); }).detach();
    return 0;
}

uint8_t is_video_found() { return video_found.load(); }
