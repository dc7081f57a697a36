// osmo-usb-client: the DJI Osmo Pro and Osmo RAW on the wired video adapter
// (application type 1). The camera is the USB host; the box is a gadget that
// reads the camera's UsbLinkFrames (video into the ring, DJI packets to the
// Osmo decoder) and writes bare DjiPackets back.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "client_link.h"
#include "client_options.h"
#include "file_util.h"
#include "frame_buffer.h"
#include "gadget.h"
#include "h264_preamble.h"
#include "mono_clock.h"
#include "osmo_cmd.h"
#include "osmo_rc.h"
#include "osmo_records.h"
#include "osmo_telemetry.h"
#include "osmo_usb_config.h"
#include "start_step.h"
#include "udp_endpoint.h"
#include "udp_injector.h"
#include "usb_stream.h"

namespace {

constexpr const char *TITLE = "DJI Osmo Pro/RAW Wired USB receiver\n";
// Five seconds with nothing received from the camera ends the process with 2; both the watchdog
// and the main loop check it.
constexpr int64_t CAMERA_TIMEOUT_MS = 5000;
constexpr int INJECTOR_PORT = 6000;

// Written every 500 ms by usb_watchdog_thread from the gadget's link state; read through
// is_telemetry_active by the RC control and the status sender.
std::atomic<int> telemetry_active{0};

// _exit skips atexit handlers and static destructors while detached threads are still running;
// stderr is flushed first so the last log lines reach it.
[[noreturn]] void end_process(int code)
{
    fflush(stderr);
    _exit(code);
}

// Only write and _exit: the signal may have interrupted anything, SIGSEGV
// included.
void exit_on_signal(int signo)
{
    // Builds "signal N handler\n" without printf. For signo 15 the loop stores '5' then '1', and
    // the reverse copy writes "15".
    char line[32] = "signal ";
    size_t n = strlen(line);
    char digits[12];
    size_t d = 0;
    unsigned v = (unsigned)signo;
    do {
        digits[d++] = char('0' + v % 10);
        v /= 10;
    } while (v && d < sizeof digits);
    while (d)
        line[n++] = digits[--d];
    static const char tail[] = " handler\n";
    memcpy(line + n, tail, sizeof tail - 1);
    n += sizeof tail - 1;
    ssize_t ignored = write(STDERR_FILENO, line, n);
    (void)ignored;
    _exit(1);
}

void install_signal_handlers()
{
    struct sigaction sa{};
    sa.sa_handler = exit_on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGABRT, SIGHUP, SIGQUIT, SIGSEGV})
        sigaction(s, &sa, nullptr);
    // A vanished reader is seen in the write's result.
    signal(SIGPIPE, SIG_IGN);
}

bool board_supported(const char *model)
{
    // Substring match on the model text, so longer model names that contain either name also pass.
    return strstr(model, "Raspberry Pi 3 Model A") || strstr(model, "Raspberry Pi 4 Model B");
}

int is_telemetry_active()
{
    return telemetry_active.load();
}

int camera_send(const uint8_t *bytes, size_t length)
{
    // One call is one gadget write; the result is narrowed to int.
    return (int)gadget_write(bytes, length);
}

void store_video(const void *piece, uint32_t length)
{
    osmo::store_video_piece(piece, length);
}

void scan_dji(const uint8_t *payload, uint32_t length)
{
    osmo::scan_dji_stream(nullptr, payload, length);
}

int parse_usb_stream(uint8_t *buffer, uint32_t *fill)
{
    // Installed as gadget_init's parser: it works through the gadget's receive buffer and updates
    // `fill` as frames are taken.
    return usb_stream_parse(UsbVideoForm::osmo, buffer, fill);
}

void control_link_on_data(const uint8_t *bytes, uint16_t length, const char *, uint16_t)
{
    osmo::dispatch_app_command(bytes, length);
}

void save_config()
{
    osmo::save_camera_config(osmo::USB_CAMERA_CONFIG);
}

int control_link_init(const char *host, int port)
{
    // Order matters: the RC control is set up first, then the daemon link, and only then the
    // status sender, which sends through that link.
    osmo::rc_control_init(is_telemetry_active);
    if (usb_daemon_link_open(host, port, control_link_on_data) != 0)
        return -1;
    osmo::status_sender_start({is_telemetry_active, send_to_daemon, udp_link_check_timeout});
    return 0;
}

// Telemetry counts as active while the USB link is up; ep0 is serviced only
// while it is down.
[[noreturn]] void usb_watchdog_thread()
{
    for (;;) {
        bool link = gadget_is_connected();
        telemetry_active.store(link ? 1 : 0);
        // The loop leaves only when the link is down and gadget_poll_ep0 returns 0; then the
        // gadget is shut down and the process ends with 1.
        if (!link && gadget_poll_ep0() == 0)
            break;
        // Checked on every pass, link up or down. For example, last receive at 10000 ms and now
        // 15600 gives 5600 > 5000, which ends the process with 2.
        if (monotonic_ms() - gadget_last_rx_ms() > CAMERA_TIMEOUT_MS) {
            fprintf(stderr, "Telemetry receiving timeout\n");
            end_process(2);
        }
        sleep_ms(500);
    }
    gadget_exit();
    fprintf(stderr, "USB receiver exit\n");
    end_process(1);
}

int mount_gadgetfs()
{
    fprintf(stderr, "Mounting gadgetfs\n");
    gadgetfs_mount();
    // parse_usb_stream becomes the gadget's parser, so the sinks set in main must already be in
    // place.
    if (gadget_init(GADGET_VENDOR_ID, GADGET_PRODUCT_ID_ACCESSORY_ADB, GadgetRevision::osmo, parse_usb_stream) == -1) {
        fprintf(stderr, "Gadget init failed\n");
        return 1;
    }
    // Started after gadget_init because its writes go to the gadget; a failed start is ignored.
    udp_injector_start(INJECTOR_PORT);
    std::thread(usb_watchdog_thread).detach();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    fprintf(stderr, "%s", TITLE);
    install_signal_handlers();

    char board[101];
    read_board_model(board);
    fprintf(stderr, "Board model: %s\n", board);
    if (!board_supported(board)) {
        fprintf(stderr, "Board not supported\n");
        // The result is written for other processes to read, whether supported or not.
        write_text_file("/run/orvanta/board_supported", "0");
        return 1;
    }
    fprintf(stderr, "Board supported\n");
    write_text_file("/run/orvanta/board_supported", "1");

    osmo::select_deliverable(osmo::Deliverable::usb);
    fprintf(stderr, "Loading camera config file... ");
    // A failed load is only logged; start-up continues.
    fprintf(stderr, osmo::load_camera_config(osmo::USB_CAMERA_CONFIG) == 0 ? "done\n" : "failed\n");
    osmo::set_focus_limits_saver(save_config);

    ClientOptions o{};
    snprintf(o.dst_host, sizeof o.dst_host, "127.0.0.1");
    o.dst_port = 5000;
    // dst_port defaults to 5000; the check below refuses it only if the options set it to 0.
    if (parse_usb_client_options(TITLE, &o, argc, argv) != 0)
        return 1;
    if (o.dst_port == 0) {
        fprintf(stderr, "Destination host or port not set\n");
        return 1;
    }
    sleep_ms(1000);

    osmo::camera_telemetry_reset();
    fprintf(stderr, "Init telemetry buffer\n");
    if (init_frame_buffers() != 0) {
        fprintf(stderr, "Failed to init telemetry buffer\n");
        end_process(2);
    }
    // The command sender and both stream sinks are wired before the daemon link and the gadget
    // start, since either can deliver data at once.
    osmo::command_link_init(camera_send);
    usb_stream_set_unit_sink(store_video);
    usb_stream_set_dji_sink(scan_dji);

    StartStep step = start_step(o.verbose, "Init connection to main application %s:%d", o.dst_host, o.dst_port);
    if (control_link_init(o.dst_host, o.dst_port) != 0) {
        start_step_failed(step);
        end_process(1);
    }
    if (o.verbose) {
        fprintf(stderr, "Done\n");
        fprintf(stderr, "Init connection to camera\n");
    }
    // The gadget is mounted last; from here the camera can send frames.
    if (mount_gadgetfs() != 0)
        end_process(1);

    // Logs the time since the last receive every second and ends with 2 once it passes
    // CAMERA_TIMEOUT_MS, whatever the link state.
    for (;;) {
        int64_t delta = monotonic_ms() - gadget_last_rx_ms();
        fprintf(stderr, "delta %d\n", (int)delta);
        if (delta > CAMERA_TIMEOUT_MS) {
            fprintf(stderr, "Camera connection timeout\n");
            end_process(2);
        }
        sleep_ms(1000);
    }
}
