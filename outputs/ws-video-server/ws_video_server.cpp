// ws-video-server: the live H.264 stream to up to ten browsers over
// WebSocket on TCP 8080, one binary message per access unit.
//
// The server loop runs on the main thread; the ring reader cuts what it
// consumes into whole access units (au_framer) and queues each to it with
// asio::post, as one prepared frame that every viewer's connection sends as
// it is. A viewer only ever gets whole access units: it starts at a key
// frame stored after its connect, and one that falls behind, or that the
// ring lost video for, stops after a whole access unit and starts again at
// a key frame.
#include <signal.h>
#include <unistd.h>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/frame.hpp>
#include <websocketpp/server.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "au_framer.h"
#include "child_pipes.h"
#include "file_util.h"
#include "frame_buffer.h"
#include "h264parse.h"
#include "mono_clock.h"

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;

constexpr const char *kClientsFile = "/run/orvanta/ws_video.clients";
constexpr uint16_t kPort = 8080;
constexpr int kReaderId = 6;
constexpr int kMaxViewers = 10;
constexpr long kPiCameraAppType = 9;
// What one viewer may have queued beyond its socket: over this, it gets no
// more slots; over it for kStalledMs, it is closed. A stalled viewer must
// neither grow the process nor hold up the others.
constexpr size_t kMaxQueuedBytes = 2 << 20;
constexpr int64_t kStalledMs = 2000;

Server g_server;

class EchoHandler;
EchoHandler *g_handler;

// Viewer slots: the handles live on the server thread; `used` mirrors them
// for the count thread.
std::array<Hdl, kMaxViewers> g_viewers;
std::array<std::atomic<bool>, kMaxViewers> g_viewer_used;
int g_connection_count;  // server thread only
std::array<int64_t, kMaxViewers> g_stalled_since{};  // server thread only; 0 = taking slots
// Server thread only: waiting for a key frame (after the connect, and after
// falling behind), and the count of slots consumed before the connect.
std::array<bool, kMaxViewers> g_waiting{};
std::array<uint64_t, kMaxViewers> g_joined_at{};
// Slots the reader has handed to the server thread so far.
std::atomic<uint64_t> g_consumed{0};
std::atomic<int> g_active_viewers{0};
FrameReader g_reader;
std::atomic<int> g_width{1280};
std::atomic<int> g_height{720};
long g_app_type;

bool same_connection(const Hdl &a, const Hdl &b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

int occupied_slots()
{
    int n = 0;
    for (const auto &used : g_viewer_used)
        n += used ? 1 : 0;
    return n;
}

void write_count()
{
    write_text_file(kClientsFile, std::to_string(g_connection_count).c_str());
}

// Server thread. Shutting the socket fails the pending write and read, and
// the connection's close handler frees the slot.
void drop_stalled_viewer(Server::connection_ptr con, int slot)
{
    fprintf(stderr, "Client %d takes no video, closing it\n", slot);
    asio::error_code ec;
    con->get_raw_socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

// A binary frame ready to go out: server frames are not masked, so the
// same header and payload bytes serve every viewer, and the unit is copied
// once however many are watching.
Server::message_ptr video_message(const uint8_t *payload, uint32_t length)
{
    namespace frame = websocketpp::frame;
    auto msg = std::make_shared<websocketpp::config::asio::message_type>(nullptr, frame::opcode::binary, length);
    msg->get_raw_payload().assign(reinterpret_cast<const char *>(payload), length);
    msg->set_header(frame::prepare_header(frame::basic_header(frame::opcode::binary, length, true, false),
                                          frame::extended_header(length)));
    msg->set_prepared(true);
    return msg;
}

// One access unit as the server thread gets it.
struct VideoUnit {
    Server::message_ptr message;
    uint64_t number;  // g_consumed after this unit
    bool key;         // holds an SPS: a viewer can start with it
    bool after_gap;   // video was lost before it: every viewer goes on with it
};

// Server thread.
void send_video(const VideoUnit &unit)
{
    int64_t now = monotonic_ms();
    for (int i = 0; i < kMaxViewers; i++) {
        if (!g_viewer_used[i])
            continue;
        websocketpp::lib::error_code ec;
        Server::connection_ptr con = g_server.get_con_from_hdl(g_viewers[i], ec);
        if (ec)
            continue;
        const bool behind = con->get_buffered_amount() > kMaxQueuedBytes;
        if (!behind) {
            g_stalled_since[i] = 0;
        } else if (g_stalled_since[i] == 0) {
            g_stalled_since[i] = now;
        } else if (now - g_stalled_since[i] > kStalledMs) {
            drop_stalled_viewer(con, i);
            continue;
        }
        if (unit.after_gap && !g_waiting[i])
            fprintf(stderr, "Client %d lost video in the ring, skipping to the next key frame\n", i);
        if (g_waiting[i]) {
            // Only a key frame stored after the viewer came, and a queue it can take.
            if (behind || !unit.key || unit.number <= g_joined_at[i])
                continue;
            g_waiting[i] = false;
        } else if (behind) {
            // What it has got ends with a whole access unit.
            g_waiting[i] = true;
            fprintf(stderr, "Client %d falls behind, skipping to the next key frame\n", i);
            continue;
        }
        con->send(unit.message);
    }
}

// Server thread.
void send_string(const std::string &text)
{
    for (int i = 0; i < kMaxViewers; i++) {
        if (!g_viewer_used[i])
            continue;
        fprintf(stderr, "Send string: %s to client %d\n", text.c_str(), i);
        websocketpp::lib::error_code ec;
        g_server.send(g_viewers[i], text, websocketpp::frame::opcode::text, ec);
    }
}

class EchoHandler {
public:
    virtual ~EchoHandler() = default;

    // Refuses a handshake when every viewer slot is taken, or for another path.
    bool onValidate(Hdl hdl)
    {
        Server::connection_ptr con = g_server.get_con_from_hdl(hdl);
        if (con->get_resource() != "/") {
            con->set_status(websocketpp::http::status_code::not_found);
            return false;
        }
        if (occupied_slots() >= kMaxViewers) {
            con->set_status(websocketpp::http::status_code::service_unavailable);
            return false;
        }
        return true;
    }

    virtual void onConnect(Hdl hdl)
    {
        fprintf(stderr, "Client connected\n");
        int slot = -1;
        for (int i = 0; i < kMaxViewers && slot < 0; i++) {
            if (!g_viewer_used[i])
                slot = i;
        }
        if (slot < 0) {
            // Two handshakes raced for the last slot: this one gets no video.
            websocketpp::lib::error_code ec;
            g_server.close(hdl, websocketpp::close::status::try_again_later, "", ec);
            return;
        }
        g_viewers[slot] = hdl;
        g_stalled_since[slot] = 0;
        g_waiting[slot] = true;
        g_joined_at[slot] = g_consumed;
        g_viewer_used[slot] = true;
        g_connection_count++;
        write_count();

        char init[96];
        snprintf(init, sizeof init, "{\"action\":\"init\",\"width\":\"%d\",\"height\":\"%d\"}", g_width.load(),
                 g_height.load());
        websocketpp::lib::error_code ec;
        g_server.send(hdl, init, websocketpp::frame::opcode::text, ec);
        fprintf(stderr, "Send string: %s\n", init);

        // The reader starts now rather than at the next count; one that had
        // nobody to serve has the ring wiped first (see ring_reader).
        g_active_viewers = occupied_slots();
        frame_reader_wake(g_reader);
    }

    virtual void onData(Hdl, const std::string &) {}
    virtual void onData(Hdl, const uint8_t *, size_t) {}

    virtual void onDisconnect(Hdl hdl)
    {
        fprintf(stderr, "Client disconnected\n");
        int slot = -1;
        for (int i = 0; i < kMaxViewers && slot < 0; i++) {
            if (g_viewer_used[i] && same_connection(g_viewers[i], hdl))
                slot = i;
        }
        if (slot < 0)
            return;
        g_viewer_used[slot] = false;
        g_viewers[slot].reset();
        if (g_connection_count > 0)
            g_connection_count--;
        write_count();
        if (g_connection_count == 0) {
            unlink(kClientsFile);
            kill_by_name("transcoder");
        }
    }
};

void count_thread()
{
    for (;;) {
        sleep_ms(1000);
        int n = occupied_slots();
        g_active_viewers = n;
        if (n > 0)
            fprintf(stderr, "Clients count %d\n", n);
    }
}

// A key frame's SPS with header byte 0x27 carries the picture size the
// viewers are told.
void read_picture_size(const uint8_t *sps, uint32_t length)
{
    const uint32_t header = sps[2] == 1 ? 3 : 4;
    if (length <= header + 1 || sps[header] != 0x27)
        return;
    int width = 0;
    int height = 0;
    parse_sps(sps + header + 1, length - header - 1, &width, &height);
    if (width == 312)
        width = 320;
    if (height == 208)
        height = 200;
    if (width == 1912)
        width = 1920;
    if (height == 1088)
        height = 1080;
    if (width != 0 && height != 0 && (width != g_width || height != g_height)) {
        fprintf(stderr, "video resolution changed from %dx%d to %dx%d\n", g_width.load(), g_height.load(), width,
                height);
        g_width = width;
        g_height = height;
        asio::post(g_server.get_io_service(), [] { send_string("{\"action\":\"reload\"}"); });
    }
}

// Reader thread: the access units being cut from the slots, and whether
// what the ring holds was stored before the clear request the reader made
// when it started serving again.
AuFramer g_framer;
bool g_stale = false;

void hand_on(const AccessUnit &au)
{
    if (au.sps >= 0)
        read_picture_size(au.data + au.sps, au.length - uint32_t(au.sps));
    VideoUnit unit;
    unit.message = video_message(au.data, au.length);
    unit.number = ++g_consumed;
    unit.key = au.sps >= 0;
    unit.after_gap = au.after_gap;
    asio::post(g_server.get_io_service(), [unit] { send_video(unit); });
}

const AuSink g_hand_on = hand_on;

void consume_slot(const FrameSlot &slot)
{
    if (!g_stale)
        au_framer_push(g_framer, slot, g_hand_on);
}

void ring_reader()
{
    FrameReader &r = g_reader;
    r.id = kReaderId;
    r.poll_ms = 2;
    // No pause after a slot: the reader waits for the writer's wake-up
    // anyway, and a sleep per slot is one more wake-up per unit for nothing.
    r.pause_ms = 0;
    r.idle_ms = 300;
    const FrameRing ring = g_app_type == kPiCameraAppType ? FrameRing::main : FrameRing::transcoding;
    g_framer.whole_units = ring == FrameRing::main && app_type_stores_access_units(int(g_app_type));
    // While nobody watches, the ring is not read and its slots stay flagged.
    // Serving again, the reader asks for a wipe of its own ring only and
    // drops what the ring holds until the writer has wiped it. While it
    // serves it is never behind, so a joining viewer needs no wipe, which
    // would cost every reader of the ring its unread slots (among them the
    // transcoder, reading the main ring).
    // The viewers themselves, not the count thread's last count: a count
    // taken just before a connect must not send the reader back to rest.
    r.choose_ring = [ring, resting = true]() mutable {
        if (occupied_slots() == 0) {
            resting = true;
            return std::optional<FrameRing>();
        }
        if (resting) {
            resting = false;
            frame_request_clear(ring);
            au_framer_reset(g_framer);
            g_stale = true;
        }
        if (g_stale)
            g_stale = frame_clear_pending(ring);
        return std::optional<FrameRing>(ring);
    };
    r.consume = consume_slot;
    r.unit_ended = [](FrameRing) {
        if (!g_stale)
            au_framer_unit_end(g_framer, g_hand_on);
    };
    frame_reader_run(r);
}

void usage()
{
    puts("WebSocket video server for Orvanta VX");
    puts("Usage: ws-video-server [TYPE]");
    puts("TYPE        - application type: 9 sends the main ring's video, any other the transcoded video");
    puts("-h | --help - Show this help");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        usage();
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    g_app_type = argc > 1 ? strtol(argv[1], nullptr, 10) : 0;
    fprintf(stderr, "WebSockets Video Server\n");
    for (auto &used : g_viewer_used)
        used = false;
    if (attach_frame_buffers() != 0)
        return 1;

    g_server.clear_access_channels(websocketpp::log::alevel::all);
    g_server.clear_error_channels(websocketpp::log::elevel::all);
    g_server.set_error_channels(websocketpp::log::elevel::rerror | websocketpp::log::elevel::fatal);
    g_server.init_asio();
    g_server.set_reuse_addr(true);

    std::thread(count_thread).detach();
    std::thread(ring_reader).detach();

    static EchoHandler handler;
    g_handler = &handler;
    g_server.set_validate_handler([](Hdl h) { return g_handler->onValidate(h); });
    g_server.set_open_handler([](Hdl h) { g_handler->onConnect(h); });
    g_server.set_close_handler([](Hdl h) { g_handler->onDisconnect(h); });
    g_server.set_message_handler([](Hdl h, Server::message_ptr msg) {
        if (msg->get_opcode() == websocketpp::frame::opcode::text)
            g_handler->onData(h, msg->get_payload());
        else
            g_handler->onData(h, reinterpret_cast<const uint8_t *>(msg->get_payload().data()),
                              msg->get_payload().size());
    });

    websocketpp::lib::error_code ec;
    g_server.listen(asio::ip::tcp::v4(), kPort, ec);
    if (!ec)
        g_server.start_accept(ec);
    if (ec) {
        fprintf(stderr, "Cannot serve on port %u: %s\n", kPort, ec.message().c_str());
        return 1;
    }
    g_server.run();
    return 1;
}
