/*
 * Parses the camera clients' command lines with getopt_long and prints their usage text to
 * standard error. Every client shares one long-option table, and each entry point passes its own
 * short-option string, so parse_options can turn a long option the client lacks into '?'. A parse
 * error prints either the per-kind usage from usage_table or the USB usage under a title. The
 * remaining functions run after parsing: they test the destination port, validate both addresses,
 * and open the daemon link between start-up log lines.
 */
#include "client_options.h"

#include "start_step.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct UsageLines {
    ClientKind kind;
    const char *banner;
    const char *host; // null: the usage lists only -v and -?
    const char *port;
};

// Searched by kind in print_client_usage; a kind with no entry prints nothing at all.
const UsageLines usage_table[] = {
    {ClientKind::osmo_wifi, "DJI Osmo Wi-Fi client\n", "-h | --host=<osmo_host> default 192.168.1.2\n",
     "-p | --port=<osmo_port> default 5678\n"},
    {ClientKind::pocket2_wifi, "DJI Pocket 2 Wi-Fi receiver\n", "-h | --host=<pocket2_host> default 192.168.2.1\n",
     "-p | --port=<pocket2_port> default 9004\n"},
    {ClientKind::pocket_wifi, "DJI Pocket Osmo Wi-Fi receiver\n",
     "-h | --host=<pocketosmo_host> default 192.168.2.1\n", "-p | --port=<pocketosmo_port> default 9004\n"},
    {ClientKind::action_wifi, "DJI Pocket Osmo Wi-Fi receiver\n",
     "-h | --host=<pocketosmo_host> default 192.168.2.1\n", "-p | --port=<pocketosmo_port> default 9004\n"},
    {ClientKind::yi_wifi, "Xiaomi Yi data receiver\n", "-h | --host=<camera_host> default 192.168.42.1\n",
     "-p | --port=<camera_port> default 7878\n"},
    {ClientKind::obsbot_wifi, "OBSBOT Tail receiver\n", "-h | --host=<camera_host> default 192.168.0.1\n",
     "-p | --port=<camera_port> default 9999\n"},
    {ClientKind::insta360_wifi, "Insta360 EVO data receiver\n", "-h | --host=<camera_host> default 192.168.42.1\n",
     "-p | --port=<camera_port> default 6666\n"},
    {ClientKind::rtsp_camera, "RTSP camera receiver\n", nullptr, nullptr},
    {ClientKind::oculus, "Oculus receiver\n", nullptr, nullptr},
};

// The flag field is null, so getopt_long returns each entry's val, which is the same letter as the
// short option; the all-zero entry ends the table.
const option long_options[] = {
    {"iface", required_argument, nullptr, 'i'},
    {"port", required_argument, nullptr, 'p'},
    {"host", required_argument, nullptr, 'h'},
    {"dst-host", required_argument, nullptr, 'd'},
    {"dst-port", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, '?'},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

void print_client_usage(ClientKind kind)
{
    const UsageLines *found = nullptr;
    // The loop keeps the last match; with one entry per kind, that is the only match.
    for (const UsageLines &entry : usage_table)
        if (entry.kind == kind)
            found = &entry;
    if (found == nullptr)
        return;
    const UsageLines &u = *found;
    fputs(u.banner, stderr);
    fputs("Usage:\n", stderr);
    // Kinds without a host line do not list -i or the destination options, although
    // parse_client_options still accepts them.
    if (u.host != nullptr) {
        fputs("-i | --iface=<interface> default wifi0\n", stderr);
        fputs(u.host, stderr);
        fputs(u.port, stderr);
        fputs("-d | --dst-host=<destination_host>\n", stderr);
        fputs("-s | --dst-port=<destination_port>\n", stderr);
    }
    fputs("-v | --verbose\n", stderr);
    fputs("-? | --help - show this help\n", stderr);
}

void print_usb_client_usage(const char *title)
{
    fputs(title, stderr);
    fputs("Usage:\n", stderr);
    fputs("-d | --dst-host=<destination_host>\n", stderr);
    fputs("-s | --dst-port=<destination_port>\n", stderr);
    fputs("-v | --verbose\n", stderr);
    fputs("-? | --help - show this help\n", stderr);
}

namespace {

// getopt over `shortopts`; the usage of `kind` or `title` on an error.
int parse_options(const char *shortopts, ClientKind kind, const char *title, ClientOptions *o, int argc,
                  char **argv)
{
    int c;
    // getopt_long itself returns '?' for an unknown option or a missing argument, and -1 once the
    // options are exhausted.
    while ((c = getopt_long(argc, argv, shortopts, long_options, nullptr)) != -1) {
        if (!strchr(shortopts, c))  // a long option of a letter this client lacks
            c = '?';
        // Example: with "d:s:v?", --host=x yields 'h', which strchr does not find, so c becomes
        // '?' and the usage is printed.
        switch (c) {
        case 'i':
            snprintf(o->iface, sizeof(o->iface), "%s", optarg);
            break;
        case 'h':
            snprintf(o->host, sizeof(o->host), "%s", optarg);
            break;
        case 'p':
            // Without an end pointer, "abc" reads as 0 and "80x" as 80; check_client_addresses
            // catches out-of-range values later.
            o->port = (int32_t)strtol(optarg, nullptr, 10);
            break;
        case 'd':
            snprintf(o->dst_host, sizeof(o->dst_host), "%s", optarg);
            break;
        case 's':
            o->dst_port = (int32_t)strtol(optarg, nullptr, 10);
            break;
        case 'v':
            o->verbose = 1;
            break;
        default:
            if (title)
                print_usb_client_usage(title);
            else
                print_client_usage(kind);
            return 1;
        }
    }
    return 0;
}

} // namespace

int parse_client_options(ClientKind kind, ClientOptions *o, int argc, char **argv)
{
    return parse_options("i:h:p:d:s:v?", kind, nullptr, o, argc, argv);
}

int parse_usb_client_options(const char *title, ClientOptions *o, int argc, char **argv)
{
    return parse_options("d:s:v?", ClientKind::pocket_wifi, title, o, argc, argv);
}

int read_client_options(ClientKind kind, ClientOptions *o, int argc, char **argv)
{
    if (parse_client_options(kind, o, argc, argv) != 0)
        return 1;
    // dst_port stays 0 unless a default or -s set it; "-s abc" also parses to 0 and is refused
    // here.
    if (o->dst_port == 0) {
        fprintf(stderr, "Destination host or port not set\n");
        return 1;
    }
    return 0;
}

namespace {

// inet_pton with AF_INET accepts only dotted quads, so a host name fails; `what` names which of
// the two addresses is wrong.
int check_address(const char *what, const char *host, int port)
{
    in_addr address;
    if (inet_pton(AF_INET, host, &address) != 1) {
        fprintf(stderr, "%s host %s is not an IPv4 address\n", what, host);
        return 1;
    }
    if (port < 1 || port > 65535) {
        fprintf(stderr, "%s port %d is outside 1-65535\n", what, port);
        return 1;
    }
    return 0;
}

} // namespace

int check_client_addresses(const ClientOptions &o)
{
    // The camera pair is checked first, and || stops at the first failure, so at most one message
    // is printed.
    if (check_address("Camera", o.host, o.port) != 0 || check_address("Destination", o.dst_host, o.dst_port) != 0)
        return 1;
    return 0;
}

int open_daemon_link_logged(const ClientOptions &o, DaemonLinkOpen open)
{
    if (o.verbose)
        fprintf(stderr, "Using interface %s\n", o.iface);
    StartStep step = start_step(o.verbose, "Init connection to main application %s:%d", o.dst_host, o.dst_port);
    // open is called once; its return value passes through unchanged, so callers see the opener's
    // own codes.
    int rc = open(o.dst_host, o.dst_port);
    if (rc != 0)
        start_step_failed(step);
    else if (o.verbose)
        fputs("Done\n", stderr);
    return rc;
}
