// The common part of the pipe-fed camera clients (rtsp-camera-client,
// oculus-client): start-up up to the DaemonLink, the 06 00 status record,
// the app's recording switch and the settings file.
#pragma once

#include "camera_command.h"
#include "client_options.h"
#include "daemon_link.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

constexpr size_t PIPECAM_STATUS_RECORD = 55;
// Longest text setting; longer values are cut.
constexpr size_t PIPECAM_TEXT_MAX = 254;

// The client's part of start-up.
struct PipecamClient {
    ClientKind kind;
    const char *title;           // logged first
    int (*load_config)();        // 0, or -1 when the file cannot be opened
    UdpOnData on_command;
    DaemonLinkTick tick;
    void (*send_move)(const char *json); // PTZ moves; null: not sent anywhere
};

// Title, board report, settings file, command line (help and a daemon port
// of 0 end the process with 1), one second's pause, DaemonLink (failure ends
// the process with 1), PTZ thread and the SIGPIPE handler, in that order.
// Returns the options.
ClientOptions pipecam_start(const PipecamClient &client, int argc, char **argv);

// Sends 06 00, the stream-active flag and 52 zero bytes to the daemon.
void pipecam_send_status();

// Sends a text (a TelemetryText when it starts with 0x07) to the daemon.
void pipecam_send_text(const std::string &text);

// One pass of the status thread (every 100 ms): every 10th the DaemonLink's
// lost-peer test and the status record, every 20th the client's TelemetryText.
void pipecam_status_pass(uint32_t n, std::string (*telemetry_text)());

// "record" "start"/"stop": logs it and asks the daemon to switch recording.
// False when the command is not one of them.
bool pipecam_record_command(const CameraCommand &c);

// Copies a setting, cut to PIPECAM_TEXT_MAX (or the field).
template <size_t N> void pipecam_copy(char (&field)[N], const char *value)
{
    static_assert(N > 1);
    size_t max = N - 1 < PIPECAM_TEXT_MAX ? N - 1 : PIPECAM_TEXT_MAX;
    snprintf(field, N, "%.*s", int(max), value ? value : "");
}

// True when a value would add lines to the settings file.
bool pipecam_breaks_lines(const char *value);

// Ends the process from any thread: flushes the logs and _exits.
[[noreturn]] void pipecam_exit(int code);

// "Saving config\n", the file replaced between the /boot remount steps, then
// "Camera config saved\n" or "Failed to save camera config\n".
void pipecam_save_config(const char *path, const std::string &text, mode_t mode);
