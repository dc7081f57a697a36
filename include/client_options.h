// The camera clients' command line: -i/--iface, -h/--host, -p/--port,
// -d/--dst-host, -s/--dst-port, -v/--verbose, -?/--help, and each client's
// usage text.
#pragma once

#include <stdint.h>

struct ClientOptions {
    char iface[10];    // at most 9 characters
    char host[20];     // camera address, at most 19 characters
    int32_t port;      // camera port
    char dst_host[20]; // daemon address, at most 19 characters
    int32_t dst_port;  // daemon port
    uint8_t verbose;
};

// Selects the banner, host and port lines of the usage text.
enum class ClientKind {
    osmo_wifi,
    pocket2_wifi,
    pocket_wifi,
    action_wifi,
    yi_wifi,
    obsbot_wifi,
    insta360_wifi,
    rtsp_camera,
    oculus,
};

// Parses argv into `options`, which holds the client's defaults on entry.
// Texts longer than their field are cut; numbers are read base 10 unchecked.
// Returns 0, or 1 after printing the usage on -?, an unknown option or a
// missing argument. getopt_long's state is global: a second parse in the same
// process needs optind reset to 0 first.
int parse_client_options(ClientKind kind, ClientOptions *options, int argc, char **argv);

// Writes the client's usage text to standard error.
void print_client_usage(ClientKind kind);

// parse_client_options, then the check every camera client makes of the
// daemon port ("Destination host or port not set"). 0, or 1: the exit code of
// a client that must end before starting anything.
int read_client_options(ClientKind kind, ClientOptions *options, int argc, char **argv);

// The addresses of a client that connects to its camera itself: camera and
// daemon hosts as IPv4 dotted quads, ports 1..65535. 0, or 1 after printing
// why a value cannot be used (such a client would otherwise end at its
// connect, silently unless verbose).
int check_client_addresses(const ClientOptions &options);

// Opens the client's DaemonLink with open(dst_host, dst_port) inside the
// verbose start-up lines "Using interface", "Init connection to main
// application", then "Failed" or "Done"; without verbose, a failure is said
// in one line (start_step.h). The result of open.
using DaemonLinkOpen = int (*)(const char *host, int port);
int open_daemon_link_logged(const ClientOptions &options, DaemonLinkOpen open);

// The DJI USB clients' command line: only -d, -s, -v and -? (getopt
// "d:s:v?"), and their usage text under `title`. Same results as
// parse_client_options.
int parse_usb_client_options(const char *title, ClientOptions *options, int argc, char **argv);
void print_usb_client_usage(const char *title);
