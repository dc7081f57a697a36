// ws-video-server: the live H.264 stream to up to ten browsers over
// WebSocket on TCP 8080, one binary message per ring slot.
//
// The server loop runs on the main thread; the ring reader queues sends to
// it with asio::post, each carrying one prepared frame of the slot's payload
// that every viewer's connection sends as it is, and where the slot holds a
// key frame's SPS and the first place before which it holds only whole
// pictures. A viewer starts at a key frame, after its connect, and one that
// falls behind stops at whole pictures and starts again at a key frame.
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

#include "child_pipes.h"
#include "file_util.h"
#include "frame_buffer.h"
#include "h264parse.h"
#include "mono_clock.h"
#include "nal_scan.h"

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
// same header and payload bytes serve every viewer, and the slot is copied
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

// One consumed slot as the server thread gets it.
struct VideoPiece {
    Server::message_ptr whole;
    NalMarks marks;
    uint64_t number;  // g_consumed after this slot
    bool after_gap;   // slots were lost before it: no viewer may go on without a key frame
};

const std::string &payload_of(const VideoPiece &piece)
{
    return piece.whole->get_raw_payload();
}

// Server thread: a message made from a piece once, for every viewer that takes it.
template <typename Make> void send_to(Server::connection_ptr &con, Server::message_ptr &msg, Make make)
{
    if (!msg)
        msg = make();
    con->send(msg);
}

// Server thread.
void send_video(const VideoPiece &piece)
{
    const std::string &bytes = payload_of(piece);
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    Server::message_ptr from_sps;  // the start code, then the slot from its SPS on
    Server::message_ptr before_unit;  // the whole pictures before the unit mark
    auto make_from_sps = [&] {
        std::string m(reinterpret_cast<const char *>(kStartCode), sizeof kStartCode);
        m.append(bytes, size_t(piece.marks.sps), std::string::npos);
        return video_message(reinterpret_cast<const uint8_t *>(m.data()), uint32_t(m.size()));
    };
    auto make_before_unit = [&] { return video_message(data, nal_bytes_before(piece.marks.unit)); };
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
        if (piece.after_gap && !g_waiting[i]) {
            g_waiting[i] = true;
            fprintf(stderr, "Client %d lost video in the ring, skipping to the next key frame\n", i);
        }
        if (g_waiting[i]) {
            // Only a key frame stored after the viewer came, and a queue it can take.
            if (!behind && piece.marks.sps >= 0 && piece.number > g_joined_at[i]) {
                send_to(con, from_sps, make_from_sps);
                g_waiting[i] = false;
            }
            continue;
        }
        if (!behind || piece.marks.unit < 0) {
            con->send(piece.whole);
            continue;
        }
        // Behind: what it has got ends with whole pictures; it starts again at a key frame.
        if (nal_bytes_before(piece.marks.unit) > 0)
            send_to(con, before_unit, make_before_unit);
        g_waiting[i] = true;
        fprintf(stderr, "Client %d falls behind, skipping to the next key frame\n", i);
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

bool starts_with_sps27(const uint8_t *p, uint32_t len)
{
    return len >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && p[4] == 0x27;
}

// Reader thread: the scan of every slot handed on, and whether what the ring
// holds was stored before the clear request the reader made when it started
// serving again.
NalScan g_scan;
bool g_stale = false;
// Pieces that split pictures (NAL units of pictures of several slices,
// receives cut anywhere) go on up to their last picture boundary; the rest
// waits for the piece in which its picture ends. A gap then costs only the
// picture it cut, of which no viewer has got a part: what a viewer gets ends
// with whole pictures. While every piece begins a picture, pieces go on at
// once.
bool g_split = false;
std::string g_held;       // the stream since the last boundary handed on
bool g_gap_held = false;  // a gap since the last piece handed on
int64_t g_held_at_ms = 0; // when the last piece came
constexpr size_t kHeldLimit = 1 << 20;  // a stream that shows no boundary goes on as it is
// What is held when the stream stops for this long goes on: the last
// picture before a stop (or the end of the stream) has no boundary after it.
constexpr int64_t kHeldPauseMs = 1000;

// Serving again: a stream the reader knows nothing of.
void reader_restart()
{
    nal_scan_reset(g_scan);
    g_split = false;
    g_held.clear();
    g_gap_held = false;
}

void hand_on(Server::message_ptr msg, const NalMarks &marks)
{
    VideoPiece piece;
    piece.whole = std::move(msg);
    piece.marks = marks;
    piece.number = ++g_consumed;
    piece.after_gap = g_gap_held;
    g_gap_held = false;
    asio::post(g_server.get_io_service(), [piece] { send_video(piece); });
}

// Reader thread, at every step: the stream pauses (the ring holds nothing
// unread, not a reader that was held up).
void hand_on_paused(FrameRing ring)
{
    FrameLook look;
    if (g_held.empty() || monotonic_ms() - g_held_at_ms < kHeldPauseMs || frame_reader_look(g_reader, ring, &look))
        return;
    NalScan fresh;
    const auto *held = reinterpret_cast<const uint8_t *>(g_held.data());
    const NalMarks whole = nal_scan_piece(fresh, held, uint32_t(g_held.size()));
    hand_on(video_message(held, uint32_t(g_held.size())), whole);
    g_held.clear();
}

void consume_slot(const FrameSlot &slot)
{
    const uint8_t *payload = slot.payload;
    const uint32_t length = slot.length;
    const bool after_gap = slot.after_gap;
    if (g_stale)
        return;
    if (after_gap)
        nal_scan_reset(g_scan);
    if (starts_with_sps27(payload, length)) {
        int width = 0;
        int height = 0;
        parse_sps(payload + 5, length - 5, &width, &height);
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
    Server::message_ptr msg = video_message(payload, length);
    if (after_gap) {
        g_held.clear();  // a picture cut by the gap
        g_gap_held = true;
    }
    const std::string &copy = msg->get_raw_payload();
    const auto *bytes = reinterpret_cast<const uint8_t *>(copy.data());
    const NalMarks marks = nal_scan_piece(g_scan, bytes, uint32_t(copy.size()));
    // Begins a picture: its first bytes are the start code of a unit beginning.
    if (!(marks.unit == 3 || (marks.unit == 4 && bytes[0] == 0)))
        g_split = true;
    if (!g_split) {
        hand_on(std::move(msg), marks);
        return;
    }
    const size_t from = g_held.size();
    g_held += copy;
    g_held_at_ms = monotonic_ms();
    const auto *held = reinterpret_cast<const uint8_t *>(g_held.data());
    // The boundary at the start of what is held ends no picture.
    const int32_t last = nal_last_unit(held, uint32_t(g_held.size()), uint32_t(from >= 4 ? from - 4 : 0));
    size_t end = last > 4 ? nal_bytes_before(last) : 0;
    if (end == 0 && g_held.size() > kHeldLimit)
        end = g_held.size();
    if (end == 0)
        return;
    NalScan fresh;
    const NalMarks whole = nal_scan_piece(fresh, held, uint32_t(end));
    hand_on(video_message(held, uint32_t(end)), whole);
    g_held.erase(0, end);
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
            reader_restart();
            g_stale = true;
        }
        if (g_stale)
            g_stale = frame_clear_pending(ring);
        hand_on_paused(ring);
        return std::optional<FrameRing>(ring);
    };
    r.consume = consume_slot;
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
