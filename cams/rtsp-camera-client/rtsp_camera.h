// rtsp-camera-client: an RTSP camera (or an ONVIF camera reached through the
// outside `camprobe` helper on UDP 127.0.0.1:5010) as the box's video source.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

constexpr const char *RTSP_CONFIG_FILE = "/boot/rtsp.conf";
constexpr const char *ONVIF_HELPER_HOST = "127.0.0.1";
constexpr int ONVIF_HELPER_PORT = 5010;
// What the configuration answer shows instead of a password; an update that
// sends it back keeps the stored password.
constexpr const char *PASSWORD_MASK = "********";

struct RtspCameraConfig {
    char rtsp_url[255];
    char rtsp_username[255];
    char rtsp_password[255];
    int32_t onvif_enabled;
    char onvif_addr[255];
    char onvif_username[255];
    char onvif_password[255];
};

// The record itself, for start-up and tests before the threads run.
RtspCameraConfig &rtsp_config();
// A copy taken under the record's lock, for every thread.
RtspCameraConfig rtsp_config_copy();

// Zeroes the record and reads the file; -1 when it cannot be opened.
int rtsp_config_load(const char *path);
// The file's whole text.
std::string rtsp_config_text(const RtspCameraConfig &c);

// The pipeline's argv: every value quoted for gst-launch-1.0's grammar.
std::vector<std::string> rtsp_pipeline_argv(const std::string &url, const std::string &user,
                                            const std::string &password);
// The URL with the password of its user part masked, for log lines.
std::string rtsp_url_for_log(const std::string &url);
// A discovered URL is used only when it is an rtsp:// or rtsps:// URL of
// printable characters without blanks.
bool rtsp_url_acceptable(const std::string &url);

// One datagram from the ONVIF helper: forwarded to the daemon as a
// TelemetryText and, for onvif_rtsp_url, taken as the discovered URL.
void onvif_helper_answer(const uint8_t *bytes, uint16_t length);
std::string onvif_discovered_url();

// The daemon's commands (DaemonLink on_data).
void rtsp_on_command(const uint8_t *bytes, uint16_t length, const char *host, uint16_t port);
// One pass of the status thread, and the TelemetryText it sends.
void rtsp_status_tick(uint32_t n);
std::string rtsp_telemetry_text();
// The configuration answer ("cfg_..." TelemetryText).
std::string rtsp_config_answer(const RtspCameraConfig &c);

// Opens the helper link (datagrams from 127.0.0.1:5010 only). 0 or -1.
int onvif_helper_open();
// Sends a text to the helper; 0 when the link is not open.
int onvif_helper_send_string(const char *text, size_t length);
// Rewrites /run/orvanta/onvif_* for camprobe.
void onvif_write_state_files(const RtspCameraConfig &c);
// The pipe reader's pipeline for the next run; false while no URL is known.
struct PipeCommand;
bool rtsp_build_pipeline(PipeCommand *command);
