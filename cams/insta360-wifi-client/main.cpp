// insta360-wifi-client: the Insta360 EVO over its TCP link on port 6666.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "child_pipes.h"
#include "client_options.h"
#include "daemon_link.h"
#include "file_util.h"
#include "insta_commands.h"
#include "insta_config.h"
#include "insta_link.h"

namespace {

int open_daemon_link(const char *host, int port)
{
    return daemon_link_init(host, port, dispatch_app_command, insta_tick);
}

} // namespace

int main(int argc, char **argv)
{
    // With SIGPIPE ignored, a send on a socket the peer has closed returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "\nInsta360 EVO Wi-Fi client\n");
    report_board();

    // Defaults for the interface, the camera address and port 6666, and the daemon side, before
    // the command line overrides them.
    ClientOptions options = {"wifi0", "192.168.42.1", 6666, "127.0.0.1", 5000, 0};
    if (read_client_options(ClientKind::insta360_wifi, &options, argc, argv) != 0 ||
        check_client_addresses(options) != 0)
        return 1;
    // After the command line: a usage request must not change the Wi-Fi region.
    const char *const regdomain[] = {"iw", "reg", "set", "US", nullptr};
    // The program's exit status is not checked, so a failed region change does not stop start-up.
    run_program(regdomain);

    fprintf(stderr, "Loading camera config file... ");
    // A file that cannot be opened only logs "failed". The stream format stays empty and start-up
    // goes on.
    fprintf(stderr, insta_config_load() == 0 ? "done\n" : "failed\n");

    if (open_daemon_link_logged(options, open_daemon_link) != 0)
        return 1;
    if (options.verbose)
        fprintf(stderr, "Init connection to camera %s:%d via iface %s\n", options.host, options.port, options.iface);
    // The result is not checked: this returns 0 or ends the process itself.
    insta_camera_connect(options.host, options.port, options.verbose);
    if (options.verbose)
        fprintf(stderr, "Done\n");
    // All work runs on the threads the two links started, so the main thread only has to stay
    // alive.
    for (;;)
        sleep(1);
}
