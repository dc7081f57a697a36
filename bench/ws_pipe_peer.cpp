// The plain WebSocket server that ws-video-server is measured against: the
// same library and server loop, fed by a pipe instead of the ring. Standard
// input carries units as a 4-byte little-endian length and the bytes; each
// unit goes out as one binary message to every connected viewer.
//
//   ws_pipe_peer PORT < units
#include <unistd.h>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/frame.hpp>
#include <websocketpp/server.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;

Server g_server;
std::set<Hdl, std::owner_less<Hdl>> g_viewers;  // server thread only

bool read_full(void *buf, size_t len)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read(0, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void pipe_reader()
{
    namespace frame = websocketpp::frame;
    for (;;) {
        uint32_t len = 0;
        if (!read_full(&len, sizeof len) || len > (64u << 20))
            break;
        auto msg = std::make_shared<websocketpp::config::asio::message_type>(nullptr, frame::opcode::binary, len);
        std::string &payload = msg->get_raw_payload();
        payload.resize(len);
        if (!read_full(payload.data(), len))
            break;
        msg->set_header(frame::prepare_header(frame::basic_header(frame::opcode::binary, len, true, false),
                                              frame::extended_header(len)));
        msg->set_prepared(true);
        asio::post(g_server.get_io_service(), [msg] {
            for (const Hdl &h : g_viewers) {
                websocketpp::lib::error_code ec;
                g_server.send(h, msg, ec);
            }
        });
    }
    _exit(0);
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const uint16_t port = static_cast<uint16_t>(argc > 1 ? atoi(argv[1]) : 8081);
    g_server.clear_access_channels(websocketpp::log::alevel::all);
    g_server.clear_error_channels(websocketpp::log::elevel::all);
    g_server.init_asio();
    g_server.set_reuse_addr(true);
    g_server.set_open_handler([](Hdl h) { g_viewers.insert(h); });
    g_server.set_close_handler([](Hdl h) { g_viewers.erase(h); });
    websocketpp::lib::error_code ec;
    g_server.listen(asio::ip::tcp::v4(), port, ec);
    if (!ec)
        g_server.start_accept(ec);
    if (ec) {
        fprintf(stderr, "ws_pipe_peer: cannot serve on port %u: %s\n", port, ec.message().c_str());
        return 1;
    }
    std::thread(pipe_reader).detach();
    g_server.run();
    return 1;
}
