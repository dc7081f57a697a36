/*
 * Shared start-up and reporting for the pipe-fed camera clients. pipecam_start brings up the
 * settings, options, DaemonLink and PTZ thread in order, and the client's tick then calls
 * pipecam_status_pass, which sends the status record and the client's TelemetryText through
 * send_to_daemon. The other helpers serve the recording switch, line-break checks, exit and the
 * settings file.
 */
#include "pipecam.h"

#include "client_link.h"
#include "file_util.h"
#include "pipe_video.h"
#include "ptz.h"
#include "start_step.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void sigpipe_handler(int)
{
    // Only write() is used because a signal handler may call just async-signal-safe functions; the
    // (void)! discards its result.
    static const char line[] = "sigpipe_handler\n";
    (void)!write(2, line, sizeof line - 1);
}

} // namespace

ClientOptions pipecam_start(const PipecamClient &client, int argc, char **argv)
{
    fputs(client.title, stderr);
    report_board();
    fputs("Loading camera config file... ", stderr);
    fputs(client.load_config() == 0 ? "done\n" : "failed\n", stderr);

    ClientOptions o{};
    snprintf(o.dst_host, sizeof o.dst_host, "127.0.0.1");
    o.dst_port = 5000;
    if (parse_client_options(client.kind, &o, argc, argv) != 0)
        exit(1);
    if (o.dst_port == 0) {
        fputs("Destination host or port not set\n", stderr);
        exit(1);
    }
    sleep(1);

    StartStep step = start_step(o.verbose, "Init connection to main application %s:%d", o.dst_host, o.dst_port);
    if (daemon_link_init(o.dst_host, o.dst_port, client.on_command, client.tick) != 0) {
        start_step_failed(step);
        exit(1);
    }
    if (o.verbose)
        fputs("Done\n", stderr);
    rc_ptz_start(client.send_move);

    struct sigaction sa{};
    sa.sa_handler = sigpipe_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Replacing the default SIGPIPE action, which ends the process, makes a write to a closed pipe
    // or socket fail with EPIPE instead; SA_RESTART resumes interrupted calls.
    sigaction(SIGPIPE, &sa, nullptr);
    return o;
}

void pipecam_send_status()
{
    // Bytes 3 to 54 stay zero; only byte 2 is set below.
    uint8_t record[PIPECAM_STATUS_RECORD] = {0x06, 0x00};
    record[2] = pipe_video_active() ? 1 : 0;
    send_to_daemon(record, sizeof record);
}

void pipecam_send_text(const std::string &text)
{
    send_to_daemon(text.data(), text.size());
}

void pipecam_status_pass(uint32_t n, std::string (*telemetry_text)())
{
    // With n = 0 both run; n = 10 sends only the status record and n = 20 both, so the text goes
    // out half as often.
    if (n % 10 == 0) {
        daemon_link_check_peer();
        pipecam_send_status();
    }
    if (n % 20 == 0)
        pipecam_send_text(telemetry_text());
}

bool pipecam_record_command(const CameraCommand &c)
{
    if (!c.cmd || strcmp(c.cmd, "record") != 0 || !c.param)
        return false;
    const char *value;
    if (strcmp(c.param, "start") == 0) {
        fputs("Record start\n", stderr);
        value = "1";
    } else if (strcmp(c.param, "stop") == 0) {
        fputs("Record stop\n", stderr);
        value = "0";
    } else {
        return false;
    }
    char text[100];
    int n = snprintf(text, sizeof text,
                     "{\"cmd\":\"updateconfig\",\"param\":\"rec\",\"value\":\"%s\",\"value2\":\"\",\"value3\":\"\"}",
                     value);
    send_to_daemon(text, size_t(n));
    return true;
}

bool pipecam_breaks_lines(const char *value)
{
    return value && strpbrk(value, "\r\n") != nullptr;
}

void pipecam_exit(int code)
{
    // _exit skips stdio flushing and atexit handlers, so the logs are flushed by hand first.
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

void pipecam_save_config(const char *path, const std::string &text, mode_t mode)
{
    fputs("Saving config\n", stderr);
    if (replace_boot_file(path, text, mode) == 0)
        fputs("Camera config saved\n", stderr);
    else
        fputs("Failed to save camera config\n", stderr);
}
