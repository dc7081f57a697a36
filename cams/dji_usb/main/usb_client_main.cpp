/*
 * Start-up and supervision for the USB clients. The code checks the board and writes the result to
 * a file, reads the options, then brings up the telemetry and frame buffers, the command link to
 * the gadget, the control link to the main application, the gadget with its service threads and
 * the TCP bridge server, and ends in supervise, which never returns. Exit code 1 marks link or
 * gadget failures; code 2 marks a camera that stopped sending or buffers that could not be set up.
 */
#include "usb_client_main.h"

#include "bridge_server.h"
#include "child_pipes.h"
#include "client_options.h"
#include "file_util.h"
#include "frame_buffer.h"
#include "gadget.h"
#include "mono_clock.h"
#include "start_step.h"
#include "usbcam_cmd.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr int64_t CAMERA_TIMEOUT_MS = 5000;

// _exit skips atexit handlers and static destructors while the detached threads still run, so
// stderr is flushed by hand first.
[[noreturn]] void end_process(int code)
{
    fflush(stderr);
    _exit(code);
}

int parse_stream(uint8_t *buffer, uint32_t *fill)
{
    return usb_stream_parse(usb_client_variant().video, buffer, fill);
}

// Commands and the bridge client's blocks of up to 512 bytes; cut into the
// 64-byte packets of a camera that enumerated at full speed.
int write_to_gadget(const uint8_t *bytes, size_t length)
{
    return (int)gadget_write_all(bytes, length);
}

// Drives the control endpoint while the link is down and pings the camera
// once a second while no bridge client uses it.
[[noreturn]] void usb_service_thread()
{
    const UsbClientVariant &v = usb_client_variant();
    // At 100 ms per pass, m % 10 == 0 pings about once a second, and never while the bridge server
    // has seen client data.
    for (uint16_t m = 0;; m++) {
        bool link = gadget_is_connected();
        usb_link_set_up(link);
        // While the link is down this thread drives ep0 itself; a return of 0 ends the loop, tears
        // the gadget down and exits with 1.
        if (!link && gadget_poll_ep0() == 0)
            break;
        if (v.ping && m % 10 == 0 && gadget_is_connected() && !tcp_server_data_seen())
            send_usb_ping();
        sleep_ms(100);
    }
    fprintf(stderr, "USB receiver exit\n");
    gadget_exit();
    end_process(1);
}

[[noreturn]] void gimbal_hold_thread()
{
    for (;;)
        sleep_ms(gimbal_hold_pass(gadget_is_connected()));
}

int gadget_start()
{
    gadgetfs_mount();
    if (gadget_init(GADGET_VENDOR_ID, GADGET_PRODUCT_ID_ACCESSORY, GadgetRevision::accessory, parse_stream) == -1) {
        fprintf(stderr, "Gadget init failed\n");
        return 1;
    }
    std::thread(usb_service_thread).detach();
    if (usb_client_variant().hold_thread)
        std::thread(gimbal_hold_thread).detach();
    return 0;
}

// Starts the bridge program from the working directory unless one runs.
void keep_bridge_program(const char *name)
{
    // Reaps every exited child without blocking, so earlier bridge instances do not linger as
    // zombies; a new one starts only when pidof_first returns 0.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (pidof_first(name) != 0)
        return;
    char path[64];
    snprintf(path, sizeof path, "./%s", name);
    const char *argv[] = {path, nullptr};
    spawn_detached(argv);
}

[[noreturn]] void supervise(const UsbClientVariant &v)
{
    for (uint32_t n = 0;; n++) {
        // e.g. 1500 ms without received data logs "delta 1500"; beyond 5000 ms the process ends
        // with 2.
        int64_t delta = monotonic_ms() - gadget_last_rx_ms();
        if (delta > 1000) {
            fprintf(stderr, "delta %d\n", (int)delta);
            if (delta > CAMERA_TIMEOUT_MS) {
                fprintf(stderr, "Camera connection timeout\n");
                end_process(2);
            }
        }
        // Every fifth pass, about every 5 s, and only with the gadget connected.
        if (n % 5 == 0 && gadget_is_connected())
            keep_bridge_program(v.bridge_program);
        sleep_ms(1000);
    }
}

} // namespace

bool usb_board_supported(const char *model)
{
    // These are substring matches, so any model text containing one of the three names passes.
    return strstr(model, "Raspberry Pi 4 Model B") || strstr(model, "Raspberry Pi 3 Model A") ||
           strstr(model, "Raspberry Pi Zero W");
}

int usb_client_main(UsbModel model, int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    usb_client_select(model);
    const UsbClientVariant &v = usb_client_variant();
    fprintf(stderr, "%s", v.banner);
    char board[101];
    read_board_model(board);
    fprintf(stderr, "Board model: %s\n", board);
    if (!usb_board_supported(board)) {
        fprintf(stderr, "Board not supported\n");
        write_text_file("/run/orvanta/board_supported", "0");
        return 1;
    }
    fprintf(stderr, "Board supported\n");
    write_text_file("/run/orvanta/board_supported", "1");

    ClientOptions o{};
    snprintf(o.dst_host, sizeof o.dst_host, "127.0.0.1");
    o.dst_port = 5000;
    if (parse_usb_client_options(v.usage_title, &o, argc, argv) != 0)
        return 1;
    if (o.dst_port == 0) {
        fprintf(stderr, "Destination host or port not set\n");
        return 1;
    }
    sleep_ms(1000);

    camera_telemetry_reset();
    fprintf(stderr, "Init telemetry buffer\n");
    if (init_frame_buffers() != 0) {
        fprintf(stderr, "Failed to init telemetry buffer\n");
        end_process(2);
    }
    StartStep step = start_step(o.verbose, "Init connection to main application %s:%d", o.dst_host, o.dst_port);
    // Before the DaemonLink and the RC thread, which send commands.
    usb_command_link_init(write_to_gadget);
    if (control_link_init(o.dst_host, o.dst_port) != 0) {
        start_step_failed(step);
        end_process(1);
    }
    if (o.verbose)
        fprintf(stderr, "Done\n");

    // A gadget failure ends the process only for variants with gadget_failure_fatal; otherwise
    // start-up continues without the service threads.
    if (gadget_start() != 0 && v.gadget_failure_fatal)
        end_process(1);
    tcp_server_set_on_data(relay_to_camera);
    if (tcp_server_init(BRIDGE_SERVER_PORT) != 0) {
        fprintf(stderr, "Failed to start TCP server\n");
        end_process(1);
    }
    supervise(v);
}
