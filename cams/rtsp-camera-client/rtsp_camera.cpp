/*
 * Holds the RTSP camera client's settings and its traffic with the app and the ONVIF helper. The
 * record is loaded from an ini file at start-up, and after that threads work on copies taken under
 * config_lock. rtsp_on_command answers the app's commands from the DaemonLink, and a change to the
 * RTSP or ONVIF settings saves the file and ends the process. Helper answers arrive on a UDP
 * endpoint and go to the daemon as TelemetryText. An onvif_rtsp_url among them becomes the
 * discovered URL that rtsp_build_pipeline uses while ONVIF is enabled.
 */
#include "rtsp_camera.h"

#include "camera_command.h"
#include "child_pipes.h"
#include "client_link.h"
#include "file_util.h"
#include "ini_reader.h"
#include "locked_record.h"
#include "pipe_video.h"
#include "pipecam.h"
#include "ptz.h"
#include "udp_endpoint.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// State files: written by onvif_write_state_files, and all four removed when the ONVIF settings
// change.
constexpr const char *ONVIF_STATE_ENABLED = "/run/orvanta/onvif_enabled";
constexpr const char *ONVIF_STATE_ADDR = "/run/orvanta/onvif_addr";
constexpr const char *ONVIF_STATE_USER = "/run/orvanta/onvif_user";
constexpr const char *ONVIF_STATE_PASS = "/run/orvanta/onvif_pass";
constexpr size_t CONFIG_ANSWER_SIZE = 1300;

RtspCameraConfig config;
// An app's update rewrites the settings on the DaemonLink thread while the pipe
// reader builds the pipeline and the status thread reports them: every thread
// but start-up works on a copy taken under this lock.
std::mutex config_lock;

// Guards discovered_url, written from the helper's answers and read when the pipeline is built.
std::mutex discovered_lock;
std::string discovered_url;

UdpEndpoint helper;
uint8_t helper_buffer[10000];
// Main opens the helper link after the DaemonLink and PTZ threads started,
// and both send through it: its descriptor is read only once this is set.
std::atomic<bool> helper_ready{false};

int config_key(void *user, const char *section, const char *name, const char *value)
{
    // Only keys before any section header are taken; returning 1 keeps the parse going for every
    // key, known or not.
    if (section[0] != '\0')
        return 1;
    RtspCameraConfig &c = *static_cast<RtspCameraConfig *>(user);
    if (strcmp(name, "rtsp_url") == 0)
        pipecam_copy(c.rtsp_url, value);
    else if (strcmp(name, "rtsp_username") == 0)
        pipecam_copy(c.rtsp_username, value);
    else if (strcmp(name, "rtsp_password") == 0)
        pipecam_copy(c.rtsp_password, value);
    else if (strcmp(name, "onvif_enabled") == 0)
        c.onvif_enabled = int32_t(atoi(value));
    else if (strcmp(name, "onvif_addr") == 0)
        pipecam_copy(c.onvif_addr, value);
    else if (strcmp(name, "onvif_username") == 0)
        pipecam_copy(c.onvif_username, value);
    else if (strcmp(name, "onvif_password") == 0)
        pipecam_copy(c.onvif_password, value);
    return 1;
}

// A password from an app: the mask it was shown keeps the stored one.
void take_password(char (&field)[255], const char *value)
{
    if (value && strcmp(value, PASSWORD_MASK) == 0)
        return;
    pipecam_copy(field, value);
}

const char *or_empty(const char *s)
{
    return s ? s : "";
}

void update_rtsp(const CameraCommand &c)
{
    // The change runs under config_lock, and the lambda's returned copy of the new record feeds
    // the log and the file, so neither holds the lock.
    const RtspCameraConfig now = change_under(config_lock, config, [&](RtspCameraConfig &r) {
        pipecam_copy(r.rtsp_url, c.value);
        pipecam_copy(r.rtsp_username, c.value2);
        take_password(r.rtsp_password, c.value3);
        return r;
    });
    fprintf(stderr, "New RTSP camera: URL %s, user %s\n", rtsp_url_for_log(now.rtsp_url).c_str(), now.rtsp_username);
    pipecam_save_config(RTSP_CONFIG_FILE, rtsp_config_text(now), 0600);
    // The process ends with 1 whether or not the save worked.
    pipecam_exit(1);
}

void update_onvif(const CameraCommand &c)
{
    const RtspCameraConfig now = change_under(config_lock, config, [&](RtspCameraConfig &r) {
        pipecam_copy(r.onvif_addr, c.value);
        pipecam_copy(r.onvif_username, c.value2);
        take_password(r.onvif_password, c.value3);
        // An empty or missing value4 reads as 0, which disables ONVIF.
        r.onvif_enabled = int32_t(strtol(or_empty(c.value4), nullptr, 10));
        return r;
    });
    fprintf(stderr, "New ONVIF camera: address %s, user %s, %s\n", now.onvif_addr, now.onvif_username,
            now.onvif_enabled ? "ENABLED" : "DISABLED");
    pipecam_save_config(RTSP_CONFIG_FILE, rtsp_config_text(now), 0600);
    for (const char *f : {ONVIF_STATE_ENABLED, ONVIF_STATE_ADDR, ONVIF_STATE_USER, ONVIF_STATE_PASS})
        unlink(f);
    // Every state file is removed and camprobe stopped before the process ends with 1.
    kill_by_name("camprobe");
    pipecam_exit(1);
}

} // namespace

// The record itself, without the lock; other threads read it through rtsp_config_copy.
RtspCameraConfig &rtsp_config()
{
    return config;
}

RtspCameraConfig rtsp_config_copy()
{
    return copy_under(config_lock, config);
}

int rtsp_config_load(const char *path)
{
    // Zeroed first so keys missing from the file read as empty or 0; any non-negative ini_parse
    // result, even one naming a bad line, counts as loaded.
    memset(&config, 0, sizeof config);
    return ini_parse(path, config_key, &config) < 0 ? -1 : 0;
}

std::string rtsp_config_text(const RtspCameraConfig &c)
{
    // Passwords are written as stored, not masked, with CR LF after each line.
    std::string t = "# RTSP config file\r\n\r\n";
    t += std::string("rtsp_url=") + c.rtsp_url + "\r\n";
    t += std::string("rtsp_username=") + c.rtsp_username + "\r\n";
    t += std::string("rtsp_password=") + c.rtsp_password + "\r\n";
    t += "onvif_enabled=" + std::to_string(c.onvif_enabled) + "\r\n";
    t += std::string("onvif_addr=") + c.onvif_addr + "\r\n";
    t += std::string("onvif_username=") + c.onvif_username + "\r\n";
    t += std::string("onvif_password=") + c.onvif_password + "\r\n";
    return t;
}

std::vector<std::string> rtsp_pipeline_argv(const std::string &url, const std::string &user,
                                            const std::string &password)
{
    // The three settings go through gst_quoted; h264parse with config-interval=1 repeats SPS and
    // PPS every second, and fdsink writes byte-stream access units to its descriptor.
    return {"gst-launch-1.0",
            "-q",
            "-e",
            "rtspsrc",
            "location=" + gst_quoted(url),
            "user-id=" + gst_quoted(user),
            "user-pw=" + gst_quoted(password),
            "!",
            "rtph264depay",
            "!",
            "h264parse",
            "config-interval=1",
            "!",
            "video/x-h264,stream-format=byte-stream,alignment=au",
            "!",
            "fdsink",
            "sync=false"};
}

std::string rtsp_url_for_log(const std::string &url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    size_t host = scheme + 3;
    size_t end = url.find_first_of("/?#", host);
    size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < host)
        return url;
    size_t colon = url.find(':', host);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + PASSWORD_MASK + url.substr(at);
}

bool rtsp_url_acceptable(const std::string &url)
{
    if (url.rfind("rtsp://", 0) != 0 && url.rfind("rtsps://", 0) != 0)
        return false;
    for (char ch : url)
        if (ch <= ' ' || ch > '~')
            return false;
    return true;
}

void onvif_helper_answer(const uint8_t *bytes, uint16_t length)
{
    // The text ends at the first NUL or at length, and goes to the daemon whole before it is read
    // as key=value.
    size_t n = strnlen(reinterpret_cast<const char *>(bytes), length);
    std::string text(reinterpret_cast<const char *>(bytes), n);
    pipecam_send_text("\x07" + text + ",");

    size_t eq = text.find('=');
    std::string key = text.substr(0, eq).substr(0, PIPECAM_TEXT_MAX);
    std::string value;
    // Every '=' after the first is dropped from the value, and both parts are cut to
    // PIPECAM_TEXT_MAX.
    if (eq != std::string::npos)
        for (size_t i = eq + 1; i < text.size(); i++)
            if (text[i] != '=')
                value += text[i];
    value = value.substr(0, PIPECAM_TEXT_MAX);
    if (key != "onvif_rtsp_url")
        return;
    if (!rtsp_url_acceptable(value)) {
        fputs("ONVIF helper sent an unusable RTSP URL\n", stderr);
        return;
    }
    std::lock_guard<std::mutex> lock(discovered_lock);
    discovered_url = value;
}

std::string onvif_discovered_url()
{
    std::lock_guard<std::mutex> lock(discovered_lock);
    return discovered_url;
}

std::string rtsp_config_answer(const RtspCameraConfig &c)
{
    char text[CONFIG_ANSWER_SIZE];
    // Each stored password is shown as PASSWORD_MASK when set and empty otherwise; a mask sent
    // back by an app keeps the stored one.
    int n = snprintf(text, sizeof text,
                     "\x07"
                     "cfg_rtsp_url=%s,cfg_rtsp_username=%s,cfg_rtsp_password=%s,cfg_onvif_enabled=%d,"
                     "cfg_onvif_addr=%s,cfg_onvif_username=%s,cfg_onvif_password=%s,",
                     c.rtsp_url, c.rtsp_username, c.rtsp_password[0] ? PASSWORD_MASK : "", int(c.onvif_enabled),
                     c.onvif_addr, c.onvif_username, c.onvif_password[0] ? PASSWORD_MASK : "");
    // A snprintf error gives an empty answer; a longer text is cut to 1299 bytes, as snprintf left
    // it.
    if (n < 0)
        return "";
    return std::string(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
}

void rtsp_on_command(const uint8_t *bytes, uint16_t length, const char *, uint16_t)
{
    if (length >= 2 && bytes[0] == 5 && bytes[1] == 2) {
        // Bytes a short record leaves out count as 0, as they read from the
        // cleared receive buffer: an app's bare "05 02" stops the zoom.
        uint8_t value[2] = {0, 0};
        // Little-endian: 05 02 FF FF gives -1 and zooms out, 05 02 01 gives 1 and zooms in.
        memcpy(value, bytes + 2, length - 2u < sizeof value ? length - 2u : sizeof value);
        ptz_zoom_record(int16_t(value[0] | value[1] << 8));
        return;
    }
    const char *text;
    size_t text_len;
    CameraCommand c;
    if (!camera_command_text(bytes, length, &text, &text_len) || !camera_command_parse(text, text_len, &c))
        return;
    const char *cmd = or_empty(c.cmd);
    const char *param = or_empty(c.param);
    if (strcmp(cmd, "updatecameraconfig") == 0 && (strcmp(param, "rtsp") == 0 || strcmp(param, "onvif") == 0)) {
        // All four values are checked before any is stored, so a refused update changes nothing.
        for (const char *v : {c.value, c.value2, c.value3, c.value4})
            if (pipecam_breaks_lines(v)) {
                fputs("Camera config refused: a value holds a line break\n", stderr);
                return;
            }
        if (strcmp(param, "rtsp") == 0)
            update_rtsp(c);
        // update_rtsp ends the process, so only an "onvif" update reaches this call.
        update_onvif(c);
    } else if (strcmp(cmd, "getcameraconfig") == 0) {
        pipecam_send_text(rtsp_config_answer(rtsp_config_copy()));
    } else if (strcmp(cmd, "onvif_scan") == 0) {
        fputs("Scan ONVIF devices\n", stderr);
        onvif_helper_send_string(text, text_len);
    } else {
        // Anything else goes to the recording switch, which ignores what it does not know.
        pipecam_record_command(c);
    }
}

std::string rtsp_telemetry_text()
{
    const RtspCameraConfig now = rtsp_config_copy();
    // With ONVIF enabled the reported URL is "ONVIF: " followed by the helper address.
    if (now.onvif_enabled)
        return std::string("\x07rtsp_url=ONVIF: ") + now.onvif_addr + ",";
    return std::string("\x07rtsp_url=") + now.rtsp_url + ",";
}

void rtsp_status_tick(uint32_t n)
{
    pipecam_status_pass(n, rtsp_telemetry_text);
}

int onvif_helper_open()
{
    helper.buffer.store(helper_buffer);
    helper.buffer_size.store(sizeof helper_buffer);
    helper.clear_before_read.store(1);
    helper.on_data.store([](const uint8_t *bytes, uint16_t length, const char *, uint16_t) {
        onvif_helper_answer(bytes, length);
    });
    if (udp_endpoint_expect_peer(&helper, ONVIF_HELPER_HOST, ONVIF_HELPER_PORT) != 0)
        return -1;
    if (udp_endpoint_open(&helper, 0) != 0)
        return -1;
    // The release store pairs with the acquire load in onvif_helper_send_string, so other threads
    // see the opened endpoint before they send.
    helper_ready.store(true, std::memory_order_release);
    return 0;
}

int onvif_helper_send_string(const char *text, size_t length)
{
    // Before the link opens, sends return 0 and nothing leaves.
    if (!helper_ready.load(std::memory_order_acquire))
        return 0;
    return udp_send_to(&helper, text, length, ONVIF_HELPER_HOST, ONVIF_HELPER_PORT);
}

void onvif_write_state_files(const RtspCameraConfig &c)
{
    // All four are removed first, so disabled settings leave none; credentials are written with
    // mode 0600.
    for (const char *f : {ONVIF_STATE_ENABLED, ONVIF_STATE_ADDR, ONVIF_STATE_USER, ONVIF_STATE_PASS})
        unlink(f);
    if (!c.onvif_enabled)
        return;
    write_text_file(ONVIF_STATE_ENABLED, "");
    write_text_file(ONVIF_STATE_ADDR, c.onvif_addr);
    write_text_file(ONVIF_STATE_USER, c.onvif_username, 0600);
    write_text_file(ONVIF_STATE_PASS, c.onvif_password, 0600);
}

bool rtsp_build_pipeline(PipeCommand *command)
{
    const RtspCameraConfig now = rtsp_config_copy();
    std::string url, user, password;
    if (now.onvif_enabled) {
        url = onvif_discovered_url();
        // With no discovered URL yet, the helper is asked for one and this attempt ends with
        // "Empty RTSP URL".
        if (url.empty()) {
            static const char ask[] = "{\"cmd\":\"onvif_get_rtsp_url\"}";
            onvif_helper_send_string(ask, sizeof ask - 1);
        }
        user = now.onvif_username;
        password = now.onvif_password;
    } else {
        url = now.rtsp_url;
        user = now.rtsp_username;
        password = now.rtsp_password;
    }
    if (url.empty()) {
        fputs("Empty RTSP URL\n", stderr);
        return false;
    }
    if (!gst_quotable(url) || !gst_quotable(user) || !gst_quotable(password)) {
        fputs("RTSP URL, user or password ends with a backslash, not starting the pipeline\n", stderr);
        return false;
    }
    command->stages = {rtsp_pipeline_argv(url, user, password)};
    std::string shown;
    // The logged command uses the URL with any password in it masked and the mask in place of a
    // non-empty password; the real values reach only stages.
    for (const std::string &a : rtsp_pipeline_argv(rtsp_url_for_log(url), user, password.empty() ? "" : PASSWORD_MASK))
        shown += (shown.empty() ? "" : " ") + a;
    command->log_line = "Starting " + shown + "\n";
    return true;
}
