#include "dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "app_server.h"
#include "config.h"
#include "config_answer.h"
#include "config_update.h"
#include "file_transfer.h"
#include "hooks.h"
#include "proc_util.h"
#include "process_end.h"
#include "source_servers.h"

enum { RC_CHANNELS_MAX = 1682, IFACE_TEXT = 10, JSON_QUEUE_MAX = 64 };

namespace {

struct Peer {
    std::string host;
    int port;
};

// A JSON command that may start processes, waiting for the command thread.
// `scan` is the selector of a Wi-Fi scan (empty for other commands); apps that
// ask for the same scan while it waits or runs join `also`.
struct JsonJob {
    std::string text;
    Peer from;
    std::string scan;
    std::vector<Peer> also;
};

std::mutex g_jobs_mutex;
std::condition_variable g_jobs_ready;
std::deque<JsonJob> g_jobs;
std::string g_running_scan;         // selector of the scan the command thread runs
std::vector<Peer> g_running_also;   // who else waits for its answer
bool g_worker_started = false;

} // namespace

// Answers are rare and come from two threads (the app server's and the data
// source's receive threads), so each one gets a packet of its own.
static void send_answer(const char *text, size_t length, const char *host, int port)
{
    auto packet = std::make_unique<AppPacket>();
    if (length > APP_PAYLOAD_MAX)
        length = APP_PAYLOAD_MAX;
    memcpy(packet->payload, text, length);
    packet->header.length = uint16_t(length);
    send_app_packet(APP_KIND_CONTROL, packet.get(), host, port);
}

// A member of a JSON object as text; absent or not a string gives null.
static const char *member(const cJSON *object, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

static bool is(const char *text, const char *word) { return text && strcmp(text, word) == 0; }

static void control_record(const uint8_t *payload, int length)
{
    if (length < 2)
        return;
    if (payload[1] != 0) {
        send_to_camera_client(payload, length);
        return;
    }
    // Bytes an app leaves out count as 0 (a short "05 00" stops the gimbal).
    int16_t v[3] = {0, 0, 0};
    memcpy(v, payload + 2, size_t(length) - 2 < sizeof v ? size_t(length) - 2 : sizeof v);
    set_app_gimbal_speeds(v[0] / 32767.0, v[1] / 32767.0, v[2] / 32767.0);
}

static void screenshot_reply(const char *host, int port)
{
    FILE *f = fopen(SCREENSHOT_FILE, "rb");
    if (!f)
        return;
    auto packet = std::make_unique<AppPacket>();
    uint8_t *p = packet->payload;
    size_t n = fread(p + 3, 1, SCREENSHOT_MAX, f);
    fclose(f);
    if (n == 0 || n >= SCREENSHOT_MAX)
        return;
    p[0] = 10;
    p[1] = uint8_t(n & 0xff);
    p[2] = uint8_t(n >> 8);
    packet->header.length = uint16_t(n + 3);
    send_app_packet(APP_KIND_CONTROL, packet.get(), host, port);
}

void app_command_dispatch(const uint8_t *payload, int length, const char *host, int port)
{
    if (length < 1)
        return;
    switch (payload[0]) {
    case 0x05:
        control_record(payload, length);
        break;
    case 0x09:
        screenshot_reply(host, port);
        break;
    case '!':
        send_to_camera_client(payload, length);
        break;
    case '{':
        post_json_command(reinterpret_cast<const char *>(payload), size_t(length), host, port);
        break;
    default:
        break;
    }
}

static void config_request(const cJSON *json, const char *host, int port)
{
    const char *section = member(json, "param");
    if (!section)
        return;
    fprintf(stderr, "UDP server: Config request for %s\n", log_text(section).c_str());
    // Sent whole: a cut answer would not parse (escaped texts make it longer
    // than the settings, but never longer than a payload).
    std::string text;
    config_answer(section, text);
    send_answer(text.data(), text.size(), host, port);
}

static void wlan_command(const cJSON *json, const char *host, int port)
{
    const char *selector = member(json, "value");
    if (!is(member(json, "param"), "scan") || !selector)
        return;
    const ConfigRecord *cfg = config_get();
    char word[IFACE_TEXT] = "";
    if (is(selector, "cam")) {
        ConfigTextGuard steady;
        snprintf(word, sizeof word, "%s", cfg->camera_iface);
    } else if (is(selector, "lan")) {
        ConfigTextGuard steady;
        snprintf(word, sizeof word, "%s", cfg->wifi_iface);
    } else {
        snprintf(word, sizeof word, "%s", selector);
    }
    char iface[IFACE_TEXT];
    snprintf(iface, sizeof iface, "%s", resolve_iface_alias(word));
    if (iface[0] == '\0') {
        fprintf(stderr, "Interface %s not found\n", log_text(selector).c_str());
        return;
    }
    fprintf(stderr, "Wlan scan request for interface %s\n", iface);
    std::string names;
    wlan_scan(iface, names);
    fprintf(stderr, "scan results: %s\n", names.c_str());
    std::string answer = std::string("{\"cmd\":\"wlanscan\",\"param\":\"") + selector + "\",\"value\":\"" + names + "\"}";
    send_answer(answer.data(), answer.size(), host, port);
    std::vector<Peer> also;
    {
        std::lock_guard<std::mutex> lock(g_jobs_mutex);
        if (g_running_scan == selector)
            also.swap(g_running_also);
    }
    for (const Peer &peer : also)
        send_answer(answer.data(), answer.size(), peer.host.c_str(), peer.port);
}

static void file_command(const cJSON *json, const char *host, int port)
{
    const char *path = member(json, "value");
    const char *offset = member(json, "value2");
    if (!is(member(json, "param"), "get") || !path || !offset)
        return;
    file_request(host, port, path, strtoll(offset, nullptr, 10));
}

static void rc_command(const cJSON *json, const char *host, int port)
{
    const char *param = member(json, "param");
    const char *value = member(json, "value");
    if (is(param, "get-channels")) {
        rc_open();
        for (int index = 0; index < 2; index++) {
            char channels[RC_CHANNELS_MAX] = "";
            rc_get_channels(index, channels, sizeof channels);
            if (channels[0] == '\0')
                snprintf(channels, sizeof channels, "[]"); // the answer stays valid JSON
            char text[RC_CHANNELS_MAX + 64];
            int n = snprintf(text, sizeof text, "{\"cmd\":\"rc%d\",\"state\":%d,\"ch\":%s}", index + 1,
                             rc_get_state(index), channels);
            if (n > 0)
                send_answer(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1, host, port);
        }
        return;
    }
    if (!value)
        return;
    int index = int(strtol(value, nullptr, 10));
    if (is(param, "calibrate-minmax"))
        rc_set_state(index, 2);
    else if (is(param, "finish-minmax"))
        rc_set_state(index, 3);
    else if (is(param, "set-center"))
        rc_set_state(index, 4);
    else if (is(param, "set-config")) {
        const char *channels = member(json, "value2");
        if (!channels)
            return;
        fprintf(stderr, "Set RC%lld config: %s\n", index + 1LL, log_text(channels).c_str());
        if (index == 0 || index == 1) {
            rc_set_channels(index, channels);
            rc_save_channels();
        }
    }
}

// Updates that carry pass phrases, stream keys or SRT URLs are not logged. A text that
// is no command (no parse, no string cmd) but names an update may hold one
// in a group that cannot be told, so it is not logged either.
static bool carries_secret(const cJSON *json, const char *text, size_t length)
{
    const char *cmd = member(json, "cmd");
    if (!cmd)
        return memmem(text, length, "updateconfig", strlen("updateconfig")) != nullptr;
    if (!is(cmd, "updateconfig"))
        return false;
    return !config_update_loggable(member(json, "param"));
}

void execute_json_command(const char *text, size_t length, const char *host, int port)
{
    cJSON *json = cJSON_ParseWithLength(text, length);
    if (!carries_secret(json, text, length))
        fprintf(stderr, "parse_packet json %s\n", log_text(text, length).c_str());
    const char *cmd = member(json, "cmd");
    if (!cmd) {
        cJSON_Delete(json);
        return;
    }
    if (is(cmd, "config_request")) {
        config_request(json, host, port);
    } else if (is(cmd, "updateconfig")) {
        config_update(text, length);
    } else if (is(cmd, "restart")) {
        // Never cut a configuration save short: wait for it, then end.
        config_busy_take();
        end_process(2);
    } else if (is(cmd, "reboot")) {
        system("sync");
        system("reboot");
    } else if (is(cmd, "wlan")) {
        wlan_command(json, host, port);
    } else if (is(cmd, "file")) {
        file_command(json, host, port);
    } else if (is(cmd, "rc")) {
        rc_command(json, host, port);
    }
    cJSON_Delete(json);
}

// Commands that start processes (or must follow one in order) run here, one
// at a time, so that a slow scan never holds a receive thread.
static void json_command_thread()
{
    for (;;) {
        JsonJob job;
        {
            std::unique_lock<std::mutex> lock(g_jobs_mutex);
            g_jobs_ready.wait(lock, [] { return !g_jobs.empty(); });
            job = std::move(g_jobs.front());
            g_jobs.pop_front();
            g_running_scan = job.scan;
            g_running_also = std::move(job.also);
        }
        execute_json_command(job.text.data(), job.text.size(), job.from.host.c_str(), job.from.port);
        std::lock_guard<std::mutex> lock(g_jobs_mutex);
        g_running_scan.clear();
        g_running_also.clear();
    }
}

static bool starts_processes(const char *cmd)
{
    return is(cmd, "wlan") || is(cmd, "reboot") || is(cmd, "config_request") || is(cmd, "updateconfig") ||
           is(cmd, "restart");
}

void post_json_command(const char *text, size_t length, const char *host, int port)
{
    cJSON *json = cJSON_ParseWithLength(text, length);
    const char *cmd = member(json, "cmd");
    if (!starts_processes(cmd)) {
        cJSON_Delete(json);
        execute_json_command(text, length, host, port);
        return;
    }
    std::string name = cmd;
    const char *selector = member(json, "value");
    std::string scan = is(cmd, "wlan") && is(member(json, "param"), "scan") && selector ? selector : "";
    cJSON_Delete(json);

    std::lock_guard<std::mutex> lock(g_jobs_mutex);
    if (!scan.empty()) {
        if (scan == g_running_scan) {
            g_running_also.push_back({host, port});
            return;
        }
        for (JsonJob &queued : g_jobs) {
            if (queued.scan == scan) {
                queued.also.push_back({host, port});
                return;
            }
        }
    }
    if (g_jobs.size() >= JSON_QUEUE_MAX) {
        fprintf(stderr, "JSON command queue full, %s dropped\n", log_text(name.c_str()).c_str());
        return;
    }
    if (!g_worker_started) {
        std::thread(json_command_thread).detach();
        g_worker_started = true;
    }
    g_jobs.push_back({std::string(text, length), {host, port}, scan, {}});
    g_jobs_ready.notify_one();
}
