// UDT peers of osmo-wifi-video for the scenarios.
//
//   udtosmo camera PORT FILE PIECE GAP_MS HOLD_S DELAY_MS [GO_FILE]
//     The Osmo's video side: a UDT server on 127.0.0.1:PORT that sends FILE
//     to its first client, DELAY_MS after it connected (and once GO_FILE
//     exists, when given), in PIECE-byte pieces, GAP_MS apart, then keeps the
//     connection open and silent for HOLD_S seconds and closes it. Logs
//     "client" when one connects and "sent N" at the end.
//   udtosmo phone PORT OUT SECONDS
//     DJI Go: connects to 127.0.0.1:PORT and writes what it receives to OUT
//     for SECONDS (or until the connection ends). Logs "connected".
//
// Exit 0, or 1 when a socket step fails.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <udt/udt.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <vector>

static sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static int fail(const char *what)
{
    fprintf(stderr, "%s: %s\n", what, UDT::getlasterror().getErrorMessage());
    return 1;
}

static int camera(int port, const char *file, int piece, int gap_ms, int hold_s, int delay_ms,
                  const char *go_file)
{
    FILE *f = fopen(file, "rb");
    if (!f)
        return 1;
    std::vector<char> data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);

    UDTSOCKET srv = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (UDT::bind(srv, (sockaddr *)&a, sizeof a) == UDT::ERROR)
        return fail("bind");
    if (UDT::listen(srv, 1) == UDT::ERROR)
        return fail("listen");
    fprintf(stderr, "listening\n");
    sockaddr_in peer;
    int len = sizeof peer;
    UDTSOCKET c = UDT::accept(srv, (sockaddr *)&peer, &len);
    if (c == UDT::INVALID_SOCK)
        return fail("accept");
    fprintf(stderr, "client\n");
    usleep((useconds_t)delay_ms * 1000);
    while (go_file && access(go_file, F_OK) != 0)
        usleep(20000);
    size_t sent = 0;
    while (sent < data.size()) {
        int k = (int)std::min<size_t>((size_t)piece, data.size() - sent);
        int w = UDT::send(c, data.data() + sent, k, 0);
        if (w == UDT::ERROR)
            return fail("send");
        sent += (size_t)w;
        if (gap_ms)
            usleep((useconds_t)gap_ms * 1000);
    }
    fprintf(stderr, "sent %zu\n", sent);
    sleep((unsigned)hold_s);
    UDT::close(c);
    return 0;
}

static int phone(int port, const char *out, int seconds)
{
    UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
    int timeout_ms = 200;
    UDT::setsockopt(s, 0, UDT_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    sockaddr_in a = loopback(port);
    if (UDT::connect(s, (sockaddr *)&a, sizeof a) == UDT::ERROR)
        return fail("connect");
    fprintf(stderr, "connected\n");
    FILE *f = fopen(out, "wb");
    if (!f)
        return 1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        int r = UDT::recv(s, buf, sizeof buf, 0);
        if (r > 0) {
            fwrite(buf, 1, (size_t)r, f);
            fflush(f);
        } else if (UDT::getlasterror().getErrorCode() != CUDTException::ETIMEOUT) {
            break;
        }
    }
    fclose(f);
    UDT::close(s);
    return 0;
}

int main(int argc, char **argv)
{
    UDT::startup();
    int rc = 1;
    if ((argc == 8 || argc == 9) && !strcmp(argv[1], "camera"))
        rc = camera(atoi(argv[2]), argv[3], atoi(argv[4]), atoi(argv[5]), atoi(argv[6]), atoi(argv[7]),
                    argc == 9 ? argv[8] : nullptr);
    else if (argc == 5 && !strcmp(argv[1], "phone"))
        rc = phone(atoi(argv[2]), argv[3], atoi(argv[4]));
    else
        fprintf(stderr, "usage: udtosmo camera PORT FILE PIECE GAP_MS HOLD_S DELAY_MS [GO_FILE] | "
                        "phone PORT OUT SECONDS\n");
    // UDT's threads still run and lock its global state: end without the
    // static destructors that would take that state from under them.
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
