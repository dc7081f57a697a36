/*
 * Builds the JSON answer to an app's request for one configuration section. A static table lists
 * each section and its members in answer order; a member is either a setting, whose value
 * config_json_value writes from a copy of the record, or a live fact that a function reads from a
 * file, a file system or a command. The copy is taken once under a ConfigTextGuard, so the
 * commands behind the facts run without holding up writers. The "display" section also appends the
 * current tvservice mode and the CEA and DMT mode lists, and an atomic flag lets only one request
 * build it at a time.
 */
#include "config_answer.h"

#include "config.h"
#include "proc_util.h"
#include "status_packet.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// Byte limits handed to read_head and command_output; read_head also never reads more than its
// 1024-byte buffer.
enum { TVSERVICE_OUTPUT_MAX = 9999, ZEROTIER_OUTPUT_MAX = 1023, BOARD_MODEL_MAX = 999, IFACE_IP_MAX = 19 };

// Appends ,"name":value members to the answer.
struct Answer {
    // The answer string of config_answer, which already opens with the cmd member, so every member
    // written here starts with a comma.
    std::string &out;

    // Member names come from the literals in the tables below and are written unescaped; only
    // values go through append_json_escaped.
    void name(const char *member)
    {
        out += ",\"";
        out += member;
        out += "\":";
    }
    void number(const char *member, long long value)
    {
        name(member);
        out += std::to_string(value);
    }
    // The value is escaped between quotes, so quotes, backslashes or control bytes in a setting or
    // in command output cannot break the JSON.
    void text(const char *member, const char *value, size_t len)
    {
        name(member);
        out += '"';
        append_json_escaped(out, value, len);
        out += '"';
    }
    void text(const char *member, const std::string &value) { text(member, value.data(), value.size()); }
};

// Up to `max` bytes of a small file, cut at its first NUL; empty when it
// cannot be read.
std::string read_head(const char *path, size_t max)
{
    char buffer[1024];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    ssize_t n = read(fd, buffer, max < sizeof buffer ? max : sizeof buffer);
    close(fd);
    if (n <= 0)
        return "";
    // Cutting at the first NUL keeps a file that ends in NUL, such as the device-tree model, from
    // putting a NUL byte into the text.
    return std::string(buffer, strnlen(buffer, size_t(n)));
}

void board_model(Answer &a, const ConfigRecord &)
{
    a.text("board_model", read_head("/sys/firmware/devicetree/base/model", BOARD_MODEL_MAX));
}

void app_version(Answer &a, const ConfigRecord &)
{
    char version[40];
    // The three version macros are formatted as "major.minor.patch"; for example 2, 1 and 0 give
    // "2.1.0".
    snprintf(version, sizeof version, "%d.%d.%d", DAEMON_VERSION_MAJOR, DAEMON_VERSION_MINOR,
             DAEMON_VERSION_PATCH);
    a.text("app_version", version, strlen(version));
}

// The address that the network scripts leave for the interface a selector
// names (a line end in the file stays in the text).
std::string iface_address(const char *selector)
{
    char path[64];
    // The alias is resolved first, and the file /run/orvanta/<name>.ip is read up to IFACE_IP_MAX
    // bytes. A missing file gives an empty text.
    snprintf(path, sizeof path, "/run/orvanta/%s.ip", resolve_iface_alias(selector));
    return read_head(path, IFACE_IP_MAX);
}

void ap_ip(Answer &a, const ConfigRecord &c) { a.text("ap_ip", iface_address(c.ap_iface)); }
void wifi_ip(Answer &a, const ConfigRecord &c) { a.text("wifi_ip", iface_address(c.wifi_iface)); }
void camera_ip(Answer &a, const ConfigRecord &c) { a.text("camera_ip", iface_address(c.camera_iface)); }

// Free megabytes of the file system that holds `path`, 0 when unknown.
unsigned long long free_megabytes(const char *path)
{
    struct statvfs fs;
    if (statvfs(path, &fs) != 0)
        return 0;
    // Blocks free to unprivileged users times the fragment size, in decimal megabytes: 250000
    // blocks of 4096 bytes give 1024000000 bytes, which is 1024.
    return static_cast<unsigned long long>(fs.f_frsize) * fs.f_bavail / 1000000ull;
}

// free0 reports /mnt and free1 reports /media; a failing statvfs reports 0.
void free0(Answer &a, const ConfigRecord &) { a.number("free0", (long long)free_megabytes("/mnt")); }
void free1(Answer &a, const ConfigRecord &) { a.number("free1", (long long)free_megabytes("/media")); }

void zerotier_info(Answer &a, const ConfigRecord &)
{
    // Both ZeroTier facts pass command output through as escaped text, capped at
    // ZEROTIER_OUTPUT_MAX bytes.
    a.text("info", command_output("zerotier-cli info", ZEROTIER_OUTPUT_MAX));
}

void zerotier_networks(Answer &a, const ConfigRecord &)
{
    a.text("networks", command_output("zerotier-cli listnetworks", ZEROTIER_OUTPUT_MAX));
}

// A member is a setting (JSON name, configuration key) or a live fact.
struct Member {
    // For a setting, `name` is the JSON member and `key` the configuration key; for a fact both
    // are null and `fact` writes its own members.
    const char *name;
    const char *key;
    void (*fact)(Answer &, const ConfigRecord &);
};

struct Section {
    const char *name;
    std::vector<Member> members;
    bool secret; // holds pass phrases or stream keys: the answer is not logged
};

Member setting(const char *name, const char *key) { return {name, key, nullptr}; }
Member same(const char *key) { return {key, key, nullptr}; }
Member fact(void (*fn)(Answer &, const ConfigRecord &)) { return {nullptr, nullptr, fn}; }

const std::vector<Section> &sections()
{
    // Built once on first use. A section's member order is the order in the answer, and settings
    // are read by key, so a JSON name can differ from its key.
    static const std::vector<Section> table = {
        {"info", {fact(board_model), same("app_type"), fact(app_version), same("device_name")}, false},
        {"ethernet",
         {setting("enabled", "eth_static_ip_enabled"), setting("ip", "eth_static_ip"),
          setting("mask", "eth_static_mask")},
         false},
        {"wifi",
         {setting("sys_country", "system_country"), same("ap_iface"), same("ap_ssid"), same("ap_psk"),
          same("ap_mode"), same("ap_channel"), same("ap_country"), fact(ap_ip), same("wifi_iface"),
          same("wifi_ssid"), same("wifi_psk"), fact(wifi_ip), setting("wifi_s_enabled", "wifi_static_ip_enabled"),
          setting("wifi_s_addr", "wifi_static_ip"), setting("wifi_s_mask", "wifi_static_mask"),
          same("camera_iface"), same("camera_ssid"), same("camera_psk"), fact(camera_ip)},
         true},
        {"camera",
         {setting("enabled", "internal_camera_enabled"), setting("camera_params", "internal_camera_params")},
         false},
        {"display",
         {setting("enabled", "display_enabled"), setting("vflip", "display_vflip"),
          setting("hflip", "display_hflip"), setting("osd", "osd_enabled"), same("osd_borders"),
          setting("daspect", "display_keep_aspect"), setting("dsmooth", "display_smooth"),
          setting("dualhdmi", "enable_second_hdmi"), setting("tft_dsp", "tft_display_enabled"),
          setting("tft_model", "tft_display_model")},
         false},
        {"streaming",
         {setting("udp_enabled", "stream_udp_enabled"), setting("udp_clients", "stream_udp_clients"),
          setting("udp_blocksize", "stream_udp_blocksize"), setting("rtsp_enabled", "rtsp_server_enabled"),
          setting("rtmp_enabled", "stream_rtmp_enabled"), setting("rtmp_url", "stream_rtmp_url"),
          setting("rtmp_key", "stream_rtmp_key"), setting("rtmp2_enabled", "stream2_rtmp_enabled"),
          setting("rtmp2_url", "stream2_rtmp_url"), setting("rtmp2_key", "stream2_rtmp_key"),
          setting("srt_enabled", "stream_srt_enabled"), setting("srt_url", "stream_srt_url")},
         true},
        {"recording",
         {setting("enabled", "recording_enabled"), setting("place", "recording_place"), fact(free0), fact(free1),
          setting("gpio", "recording_gpio"), setting("gpio2", "recording_btn_gpio"),
          setting("gpio3", "shot_btn_gpio")},
         false},
        {"video",
         {same("transcoding_enabled"), same("transcoding_bitrate"), same("resize_enabled"), same("resize_width"),
          same("resize_height"), same("audio_enabled"), same("audio_bitrate"), same("audio_dst"),
          setting("autogain_enabled", "audio_autogain"), same("audio_volume")},
         false},
        {"rc", {setting("enabled", "rc_enabled"), same("rc1_mode"), same("rc2_mode")}, false},
        {"gimbal",
         {setting("move_type", "gimbal_movement_type"), setting("rc_pan", "rc_pan_smooth"),
          setting("rc_tilt", "rc_tilt_smooth"), setting("rc_roll", "rc_roll_smooth"),
          setting("app_pan", "app_pan_smooth"), setting("app_tilt", "app_tilt_smooth"),
          setting("app_roll", "app_roll_smooth")},
         false},
        {"automovement",
         {setting("enabled", "automove_enabled"), setting("smooth", "automove_smooth"),
          setting("smooth_speed", "automove_smooth_speed"), setting("list", "automove_list")},
         false},
        {"zerotier",
         {setting("enabled", "zerotier_enabled"), setting("autojoin", "zerotier_autojoin"),
          setting("netid", "zerotier_netid"), fact(zerotier_info), fact(zerotier_networks)},
         false},
        {"system", {same("fs_rw"), same("make_preview")}, false},
    };
    return table;
}

// Splits at every single blank, so runs of blanks give empty tokens and shift positions: "a  b"
// gives {"a", "", "b"}.
std::vector<std::string> split_blanks(const std::string &line)
{
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        size_t blank = line.find(' ', start);
        tokens.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            return tokens;
        start = blank + 1;
    }
}

// Removes every occurrence of `part`: without("(16)", "(") gives "16)", and a second call with ")"
// gives "16".
std::string without(std::string text, const char *part)
{
    size_t len = strlen(part);
    for (size_t at; (at = text.find(part)) != std::string::npos;)
        text.erase(at, len);
    return text;
}

bool is_decimal(const std::string &text)
{
    // Digits only, at most 9 of them, so the value stays below 2^31 and fits strtol's int-sized
    // use; "-4" and "" are refused.
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The current output of "tvservice -s": a line too short for a member gives
// an empty text or 0.
void current_mode(Answer &a)
{
    // Only the first line is parsed, split at single blanks; absent tokens read as empty, so a
    // short line gives empty texts and 0.
    std::string output = command_output("tvservice -s", TVSERVICE_OUTPUT_MAX);
    std::string line = output.substr(0, output.find_first_of("\r\n"));
    fprintf(stderr, "current_mode_string: %s\n", log_text(line.c_str()).c_str());
    std::vector<std::string> tokens = split_blanks(line);
    auto token = [&](size_t i) { return i < tokens.size() ? tokens[i] : std::string(); };
    auto rate = [&](size_t i) {
        // Trailing "Hz," is stripped before strtod: "60.00Hz," gives 60.00, printed as "60". A
        // non-finite or huge value leaves "0". rate is written as a bare number.
        double hz = strtod(without(token(i), "Hz,").c_str(), nullptr);
        char text[32] = "0";
        if (std::isfinite(hz) && std::fabs(hz) < 1e9)
            snprintf(text, sizeof text, "%1.0f", hz);
        a.name("rate");
        a.out += text;
    };
    // Whether "HDMI" appears anywhere in the output decides which token positions are read and
    // what the output member says.
    bool hdmi = output.find("HDMI") != std::string::npos;
    // Token 1 with "0x" removed is read as hexadecimal: "0x12000a" gives 1179658.
    a.number("state", (int32_t)strtoul(without(token(1), "0x").c_str(), nullptr, 16));
    if (hdmi) {
        a.text("family", token(3));
        a.text("code", without(without(token(4), "("), ")"));
        a.text("aspect", without(token(7), "],"));
        a.text("size", token(8));
        rate(10);
    } else {
        a.text("family", without(token(2), "["));
        a.text("aspect", without(token(3), "],"));
        a.text("size", token(4));
        rate(6);
    }
    a.text("output", hdmi ? "HDMI" : "CVBS");
    a.text("scan", output.find("progressive") != std::string::npos ? "p" : "i");
}

// The mode numbers that "tvservice -m <group>" lists, as a JSON array.
void mode_list(Answer &a, const char *member, const char *command)
{
    std::string output = command_output(command, TVSERVICE_OUTPUT_MAX);
    a.name(member);
    a.out += '[';
    bool first = true;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? output.size() : end + 1;
        if (line.find("mode ") == std::string::npos)
            continue;
        std::vector<std::string> tokens = split_blanks(line);
        for (size_t i = 0; i + 1 < tokens.size(); i++) {
            if (tokens[i] != "mode")
                continue;
            std::string number = without(tokens[i + 1], ":");
            if (is_decimal(number)) {
                if (!first)
                    a.out += ',';
                a.out += std::to_string(strtol(number.c_str(), nullptr, 10));
                first = false;
            }
            break;
        }
    }
    a.out += ']';
}

// Set while one request builds the display answer; a second request in that time gets the cmd
// member alone.
std::atomic_flag g_display_busy = ATOMIC_FLAG_INIT;

void display_facts(Answer &a)
{
    // current_mode, then the CEA list, then the DMT list: the members appear in this order after
    // the section's settings.
    current_mode(a);
    mode_list(a, "cea_modes", "tvservice -m CEA");
    mode_list(a, "dmt_modes", "tvservice -m DMT");
}

} // namespace

// An unknown section matches nothing and gives {"cmd":"config_answer"}; secret stays false, so
// that answer is logged.
void config_answer(const char *section, std::string &text)
{
    std::string answer = "{\"cmd\":\"config_answer\"";
    Answer a{answer};
    bool secret = false;
    for (const Section &s : sections()) {
        if (strcmp(s.name, section) != 0)
            continue;
        bool display = strcmp(s.name, "display") == 0;
        if (display && g_display_busy.test_and_set())
            break;
        secret = s.secret;
        // A copy taken under the guard: the commands of the live facts run
        // without holding up the writers of the settings.
        auto snapshot = std::make_unique<ConfigRecord>();
        {
            ConfigTextGuard steady;
            *snapshot = *config_get();
        }
        for (const Member &m : s.members) {
            if (m.fact) {
                m.fact(a, *snapshot);
            } else {
                a.name(m.name);
                config_json_value(snapshot.get(), m.key, answer);
            }
        }
        if (display) {
            display_facts(a);
            // Cleared only after the tvservice commands have run, so these commands never run for
            // two requests at once.
            g_display_busy.clear();
        }
        break;
    }
    answer += '}';
    // Answers of sections marked secret are not logged, since they hold pass phrases and stream
    // keys.
    if (!secret)
        fprintf(stderr, "config_content: %s\n", answer.c_str());
    text += answer;
}
