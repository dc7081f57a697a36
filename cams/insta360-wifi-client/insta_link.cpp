#include "insta_link.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "frame_buffer.h"
#include "insta_config.h"
#include "mono_clock.h"
#include "tcp_server.h"

namespace {

// Set by main once the connect is done; the app command thread sends on it
// and may run before that, so it never sees the descriptor half set up.
std::atomic<int> camera_socket{-1};
std::atomic<bool> connected{false};
std::atomic<int64_t> last_receive_ms{0};  // 0 before the first message
std::atomic<bool> connection_request_pending{false};
std::atomic<bool> stream_request_pending{false};
std::atomic<bool> video_found{false};
std::atomic<int> video_messages{0};

uint8_t payload_buffer[INSTA_PAYLOAD_MAX];

[[noreturn]] void end_process(const char *line)
{
    fputs(line, stderr);
    fflush(stderr);
    _exit(1);
}

// Reads exactly `length` bytes; end of stream, an error or the 3-s receive
// timeout end the process.
void read_exact(uint8_t *to, size_t length)
{
    size_t got = 0;
    while (got < length) {
        ssize_t n = recv(camera_socket, to + got, length - got, 0);
        // No close here: the exit closes the socket, and the session thread
        // may still be sending on it.
        if (n <= 0)
            end_process("Camera stream finished\n");
        got += static_cast<size_t>(n);
    }
}

void skip_bytes(uint32_t length)
{
    while (length > 0) {
        uint32_t piece = length < sizeof payload_buffer ? length : sizeof payload_buffer;
        read_exact(payload_buffer, piece);
        length -= piece;
    }
}

void send_connection_request()
{
    fprintf(stderr, "send connection request\n");
    send_to_camera(insta_connection_request());
}

// The length and at most the first DUMP_BYTES bytes, as one line: a large
// message printed whole would hold up the receive thread for seconds.
constexpr uint32_t DUMP_BYTES = 256;

void dump(const uint8_t *payload, uint32_t length)
{
    char line[32 + DUMP_BYTES * 5];
    int at = snprintf(line, sizeof line, "%u bytes: ", length);
    for (uint32_t i = 0; i < length && i < DUMP_BYTES; i++)
        at += snprintf(line + at, sizeof line - size_t(at), "0x%02X,", payload[i]);
    snprintf(line + at, sizeof line - size_t(at), "\n");
    fputs(line, stderr);
}

} // namespace

void insta_handle_payload(const uint8_t *payload, uint32_t length)
{
    switch (insta_classify(payload, length)) {
    case InstaReceived::video:
        if (!video_found.exchange(true))
            fprintf(stderr, "Camera video stream found\n");
        frame_queue_put_chunks(payload + INSTA_VIDEO_DATA_AT, length - INSTA_VIDEO_DATA_AT);
        video_messages++;
        break;
    case InstaReceived::video_marker:
        if (!video_found.exchange(true))
            fprintf(stderr, "Camera video stream found\n");
        break;
    case InstaReceived::request:
        if (!video_found)
            for (int i = 0; i < 5; i++)
                send_connection_request();
        break;
    case InstaReceived::keepalive:
        connection_request_pending = true;
        if (!connected.exchange(true))
            fprintf(stderr, "Camera data stream found\n");
        break;
    case InstaReceived::connection:
        stream_request_pending = true;
        break;
    case InstaReceived::other:
        dump(payload, length);
        break;
    case InstaReceived::ignored:
        break;
    }
}

namespace {

void receive_thread()
{
    for (;;) {
        uint8_t head[4];
        read_exact(head, sizeof head);
        uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
        if (length < 4) {
            fprintf(stderr, "next_packet_len = %u, exit\n", length);
            fflush(stderr);
            _exit(1);
        }
        uint32_t payload = length - 4;
        if (payload > INSTA_PAYLOAD_MAX) {
            // Larger than any message the camera sends: read past it, keep nothing.
            fprintf(stderr, "next_packet_len = %u\n", payload);
            skip_bytes(payload);
            last_receive_ms = monotonic_ms();
            continue;
        }
        read_exact(payload_buffer, payload);
        last_receive_ms = monotonic_ms();
        insta_handle_payload(payload_buffer, payload);
    }
}

void session_thread()
{
    for (;; sleep_ms(1000)) {
        if (!connected)
            continue;
        int64_t last = last_receive_ms;
        if (last != 0 && monotonic_ms() - last > 3000)
            end_process("Camera stream lost\n");
        if (connection_request_pending.exchange(false))
            send_connection_request();
        if (stream_request_pending.exchange(false)) {
            std::string format = get_stream_format();
            fprintf(stderr, "Send video request stream format %s\n", format.c_str());
            send_to_camera(insta_stream_request(format.c_str()));
        }
        for (int i = 0; i < 3; i++)
            send_to_camera(insta_keepalive());
        fprintf(stderr, "video_packet_counter %d\n", video_messages.load());
    }
}

} // namespace

int send_to_camera(const void *buffer, size_t length)
{
    // The session and command threads both send; a message must not land
    // inside another one's rest.
    static std::mutex send_lock;
    std::lock_guard<std::mutex> guard(send_lock);
    int fd = camera_socket;
    if (fd < 0)
        return -1;
    ssize_t n = tcp_send_whole(fd, buffer, length);
    if (n < 0 && errno == ETIMEDOUT)
        end_process("Camera stream lost\n");
    return static_cast<int>(n);
}

int send_to_camera(const InstaMessage &message) { return send_to_camera(message.data(), message.size()); }

bool is_camera_connected() { return connected; }

int insta_camera_connect(const char *host, int port, bool verbose)
{
    if (init_frame_buffers() != 0)
        end_process("");
    connected = false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout = {3, 0};
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tcp_connect_within(fd, host, port) != 0) {
        fprintf(stderr, "Camera connection failed\n");
        fflush(stderr);
        _exit(1);
    }
    camera_socket = fd;
    if (verbose)
        fprintf(stderr, "Camera connected\n");
    std::thread(session_thread).detach();
    std::thread(receive_thread).detach();
    return 0;
}
