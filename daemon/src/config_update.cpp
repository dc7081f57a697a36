/*
 * Applies one configuration update from the app, a JSON object whose "param" names a group and
 * whose string members "value" to "value16" carry its arguments. config_update parses it, refuses
 * any member that holds a line break, and dispatches either to a table of plain groups or to a
 * group function with its own steps. Settings are stored through config_set_value, checked for
 * presence before any change, then saved with config_save; after that, helper processes are ended,
 * files under /run/orvanta are touched or removed, or /boot/config.txt is edited with sed between
 * /boot remounts, with the save busy flag held so no save runs in between. wired_network_apply
 * sets eth0 from the record and is also called from outside.
 */
#include "config_update.h"

#include "config.h"
#include "frame_buffer.h"
#include "gpio.h"
#include "hooks.h"
#include "proc_util.h"
#include "process_end.h"

#include "client_link.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

namespace {

// MEMBER_COUNT is the number of positional members, "value" to "value16"; COMMAND_MAX sizes the
// buffers of shell commands.
enum { MEMBER_COUNT = 16, COMMAND_MAX = 100 };

const char *const kReapClients = "cd ../cams ; ./reapclients ; cd ..";
const char *const kBootConfig = "/boot/config.txt";
// A plain "dhcpcd --rebind eth0" with no dhcpcd running waits for a lease
// (30 s without a cable) and then exits, leaving eth0 without a client. Sent
// to the background at once and without a time-out, it keeps trying and takes
// a cable plugged in later; a dhcpcd already running is only asked to rebind.
const char *const kDhcpRebind = "dhcpcd --background --timeout 0 --rebind eth0";

// The positional members of one update: at[1] is "value", at[2] "value2" and
// so on; null where a member is absent or not a string.
struct Members {
    const char *group;
    // Index 0 is never filled, so the index matches the member's number: at[1] is "value", at[16]
    // is "value16".
    const char *at[MEMBER_COUNT + 1];
};

void run(const char *command)
{
    // The exit status is ignored; a failing command is not reported to the app.
    int status = system(command);
    (void)status;
}

const char *member_name(int index)
{
    // Index 0 is empty and unused; callers pass 1 to MEMBER_COUNT.
    static const char *const names[MEMBER_COUNT + 1] = {
        "",        "value",   "value2",  "value3",  "value4",  "value5",  "value6",  "value7",  "value8",
        "value9",  "value10", "value11", "value12", "value13", "value14", "value15", "value16",
    };
    return names[index];
}

// Whether the update holds every member the group reads; logs the first one
// that is missing.
bool has(const Members &m, std::initializer_list<int> indexes)
{
    // Checks members in the given order and stops at the first absent one: has(m, {1, 2, 3})
    // without "value2" logs "lacks value2" and returns false.
    for (int index : indexes) {
        if (!m.at[index]) {
            fprintf(stderr, "config_update: %s update lacks %s, nothing changed\n", log_text(m.group).c_str(),
                    member_name(index));
            return false;
        }
    }
    return true;
}

// A null text never matches, so an absent member compares unequal to every word.
bool is(const char *text, const char *word) { return text && strcmp(text, word) == 0; }

bool is_decimal(const char *text)
{
    size_t len = strlen(text);
    // Digits only, 1 to 9 of them, so strtol cannot overflow and a sign is refused: "15" passes,
    // "-1" and "" fail.
    return len > 0 && len <= 9 && strspn(text, "0123456789") == len;
}

bool is_dotted_quad(const char *text)
{
    in_addr addr;
    // inet_pton with AF_INET accepts only the four-part dotted decimal form.
    return inet_pton(AF_INET, text, &addr) == 1;
}

bool is_country_code(const char *text)
{
    // Exactly two letters, each below 0x80, so a locale in which isalpha accepts other bytes still
    // gives only ASCII letters for the iw command.
    return strlen(text) == 2 && isalpha((unsigned char)text[0]) && isalpha((unsigned char)text[1]) &&
           (unsigned char)text[0] < 0x80 && (unsigned char)text[1] < 0x80;
}

bool is_network_id(const char *text)
{
    // Exactly 16 hexadecimal digits; this is all that reaches the zerotier-cli command line
    // besides the verb.
    return strlen(text) == 16 && strspn(text, "0123456789abcdefABCDEF") == 16;
}

ConfigRecord *cfg() { return config_get(); }

void set(const char *key, const char *value)
{
    // The log names the key only, never the value, which may be a pass phrase.
    if (config_set_value(cfg(), key, value) != 0)
        fprintf(stderr, "config_update: %s not changed\n", key);
}

// A copy of a text setting, taken whole.
std::string text_of(const char *field)
{
    // The std::string result is built before the guard is destroyed, so the copy is taken whole
    // while the text is held steady.
    ConfigTextGuard steady;
    return field;
}

// The edits of /boot/config.txt: uncomment a setting, set its value,
// comment it out. A setting that the file lacks stays absent.
void boot_uncomment(const char *name)
{
    char command[COMMAND_MAX * 2];
    // Runs sed on lines that start with "#name=" and replaces the whole line with "name=",
    // dropping the old value: "#sdtv_mode=2" becomes "sdtv_mode=". Longer commands are cut to the
    // buffer by snprintf.
    snprintf(command, sizeof command, "sed -i 's,^\\('#%s'=\\).*,'%s=',' %s", name, name, kBootConfig);
    run(command);
}

void boot_set(const char *name, const char *value)
{
    char command[COMMAND_MAX * 2];
    // Keeps "name=" and replaces the rest of the line: "sdtv_mode=" with value 18 becomes
    // "sdtv_mode=18". Only lines that begin with the name are touched.
    snprintf(command, sizeof command, "sed -i 's,^\\('%s'=\\).*,\\1'%s',' %s", name, value, kBootConfig);
    run(command);
}

void boot_set(const char *name, int value) { boot_set(name, std::to_string(value).c_str()); }

void boot_comment(const char *name)
{
    char command[COMMAND_MAX * 2];
    // Turns "name=..." into "#name=" with the value dropped: "hdmi_force_hotplug=1" becomes
    // "#hdmi_force_hotplug=".
    snprintf(command, sizeof command, "sed -i 's,^\\('%s'=\\).*,'#%s=',' %s", name, name, kBootConfig);
    run(command);
}

void kill_displays()
{
    kill_process("display");
    kill_process("osd");
    kill_tft_displays();
}

bool tv_output_holds(std::initializer_list<const char *> words)
{
    // True when any of the words appears anywhere in the tvservice status output, not only on its
    // first line.
    std::string output = command_output("tvservice -s", 9999);
    for (const char *word : words)
        if (output.find(word) != std::string::npos)
            return true;
    return false;
}

// ---- groups of plain settings ----------------------------------------------

struct Feed {
    // The member number that feeds the setting `key`.
    int member;
    const char *key;
};

struct SimpleGroup {
    // Matched against the update's "param"; several entries can share it and are told apart by
    // `setting`.
    const char *param;
    // When set, "value" must equal it and the group's feeds start at "value2"; when null, any
    // update of the param matches and feeds start at "value".
    const char *setting;            // the `value` that names it, or null
    std::vector<Feed> feeds;
    const char *word;               // display word stem: "<stem>_on"/"_off" before the save
    void (*before_save)();
    std::vector<const char *> kills; // after the save, in order
    void (*after_save)();
};

void reattach_rings() { attach_frame_buffers(); }
void stop_second_display() { run("killall -q display"); }
void remount_read_write()
{
    // Acts only when fs_rw is 1 after the update; storing 0 does not remount anything read-only
    // here.
    if (cfg()->fs_rw != 1)
        return;
    fprintf(stderr, "Mounting FS in read-write mode\n");
    run("mount -o rw,remount /");
    run("mount -o rw,remount /boot");
}

const std::vector<SimpleGroup> &simple_groups()
{
    // The first entry whose param matches and whose setting is null or equals "value" wins.
    static const std::vector<SimpleGroup> table = {
        {"streaming", "udp",
         {{2, "stream_udp_enabled"}, {3, "stream_udp_clients"}, {4, "stream_udp_blocksize"}},
         nullptr, nullptr, {}, nullptr},
        {"streaming", "rtmp",
         {{2, "stream_rtmp_enabled"}, {3, "stream_rtmp_url"}, {4, "stream_rtmp_key"},
          {5, "stream2_rtmp_enabled"}, {6, "stream2_rtmp_url"}, {7, "stream2_rtmp_key"}},
         nullptr, nullptr, {"flvcaster", "gst-rtmp"}, nullptr},
        {"streaming", "rtsp", {{2, "rtsp_server_enabled"}}, nullptr, nullptr, {"portwarden"}, nullptr},
        {"streaming", "srt", {{2, "stream_srt_enabled"}, {3, "stream_srt_url"}},
         nullptr, nullptr, {"tsforward", "srt-live-transmit", "gst-srt"}, nullptr},
        {"transcoding", nullptr,
         {{1, "transcoding_enabled"}, {2, "transcoding_bitrate"}, {3, "resize_enabled"},
          {4, "resize_width"}, {5, "resize_height"}},
         nullptr, reattach_rings, {"transcoder", "tsforward", "srt-live-transmit", "gst-srt", "portwarden"}, nullptr},
        {"audio", nullptr,
         {{1, "audio_enabled"}, {2, "audio_bitrate"}, {3, "audio_dst"}, {4, "audio_autogain"}, {5, "audio_volume"}},
         nullptr, nullptr, {"audiograb", "gst-rtmp", "portwarden"}, nullptr},
        {"display", "enabled", {{2, "display_enabled"}}, nullptr, nullptr, {"display", "osd"}, nullptr},
        {"display", "hflip", {{2, "display_hflip"}}, "hflip", nullptr, {}, nullptr},
        {"display", "vflip", {{2, "display_vflip"}}, "vflip", nullptr, {}, nullptr},
        {"display", "aspect_ratio", {{2, "display_keep_aspect"}}, "aspect", nullptr, {}, nullptr},
        {"display", "smooth", {{2, "display_smooth"}}, "smooth", nullptr, {}, nullptr},
        {"display", "dualhdmi", {{2, "enable_second_hdmi"}}, nullptr, nullptr, {}, stop_second_display},
        {"tft_display", "enabled", {{2, "tft_display_enabled"}}, nullptr, nullptr, {}, kill_tft_displays},
        {"tft_display", "model", {{2, "tft_display_model"}}, nullptr, nullptr, {}, kill_tft_displays},
        {"osd", "enabled", {{2, "osd_enabled"}}, nullptr, nullptr, {}, nullptr},
        {"osd", "borders", {{2, "osd_borders"}}, nullptr, nullptr, {}, nullptr},
        {"internal_camera", nullptr, {{1, "internal_camera_enabled"}, {2, "internal_camera_params"}},
         nullptr, nullptr, {"raspivid"}, nullptr},
        {"rc", nullptr, {{1, "rc_enabled"}, {2, "rc1_mode"}, {3, "rc2_mode"}}, nullptr, nullptr, {"rc"}, nullptr},
        {"gimbal", nullptr,
         {{1, "gimbal_movement_type"}, {2, "rc_pan_smooth"}, {3, "rc_tilt_smooth"}, {4, "rc_roll_smooth"},
          {5, "app_pan_smooth"}, {6, "app_tilt_smooth"}, {7, "app_roll_smooth"}},
         nullptr, nullptr, {}, nullptr},
        {"fs_rw", nullptr, {{1, "fs_rw"}}, nullptr, nullptr, {}, remount_read_write},
        {"make_preview", nullptr, {{1, "make_preview"}}, nullptr, nullptr, {}, nullptr},
    };
    return table;
}

void apply_simple(const SimpleGroup &g, const Members &m)
{
    // Every member is checked before anything is stored, so an update that lacks one changes no
    // setting.
    for (const Feed &f : g.feeds)
        if (!has(m, {f.member}))
            return;
    if (strcmp(g.param, "gimbal") == 0)
        fprintf(stderr, "New config for gimbal control\n");
    // The steps run in this order: store the feeds, notify the display, run before_save, save, end
    // the listed processes in order, then run after_save.
    for (const Feed &f : g.feeds)
        set(f.key, m.at[f.member]);
    if (g.word) {
        // The word follows the setting as stored, so that a number beyond
        // the field's range flips the display only if the file says so.
        std::string stored;
        config_json_value(cfg(), g.feeds[0].key, stored);
        // Read back as JSON text, so a number that strtol cannot parse is stored as 0, prints as
        // "0" and sends "hflip_off", for example.
        bool on = stored != "0";
        display_notify_text((std::string(g.word) + (on ? "_on" : "_off")).c_str());
    }
    if (g.before_save)
        g.before_save();
    config_save();
    for (const char *name : g.kills)
        kill_process(name);
    if (g.after_save)
        g.after_save();
}

// Runs the simple group that `param` (and `value`) name. False when `param`
// names none of them.
bool simple_group(const Members &m)
{
    // `known` tells a group that exists but lacks the named setting apart from an unknown group;
    // only an unknown group lets config_update try the groups with their own steps.
    bool known = false;
    for (const SimpleGroup &g : simple_groups()) {
        if (strcmp(g.param, m.group) != 0)
            continue;
        known = true;
        if (!g.setting || is(m.at[1], g.setting)) {
            apply_simple(g, m);
            return true;
        }
    }
    if (known)
        fprintf(stderr, "config_update: no such setting in group %s, nothing changed\n", m.group);
    return known;
}

// ---- groups with their own steps ------------------------------------------

void ethernet(const Members &m)
{
    // The three members are stored and saved before eth0 is set up, and the old addresses are
    // flushed.
    if (!has(m, {1, 2, 3}))
        return;
    set("eth_static_ip_enabled", m.at[1]);
    set("eth_static_ip", m.at[2]);
    set("eth_static_mask", m.at[3]);
    config_save();
    wired_network_apply(cfg(), true);
}

void wlan(const Members &m)
{
    // All sixteen members must be present, and they are stored in the table's order, not in member
    // order.
    if (!has(m, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}))
        return;
    static const Feed feeds[] = {
        {1, "camera_iface"}, {2, "camera_ssid"}, {3, "camera_psk"}, {4, "wifi_iface"},
        {5, "wifi_ssid"}, {6, "wifi_psk"}, {14, "wifi_static_ip_enabled"}, {15, "wifi_static_ip"},
        {16, "wifi_static_mask"}, {7, "ap_iface"}, {8, "ap_ssid"}, {9, "ap_psk"},
        {10, "ap_mode"}, {11, "ap_channel"}, {12, "ap_country"}, {13, "system_country"},
    };
    for (const Feed &f : feeds)
        set(f.key, m.at[f.member]);
    // The country is copied under the guard, so the iw command below uses a whole value after the
    // guard is released.
    std::string country;
    {
        // The pass phrases are named, never shown.
        ConfigTextGuard steady;
        const ConfigRecord *c = cfg();
        fprintf(stderr, "New Wlan settings:\n");
        fprintf(stderr, "\tCamera iface: %s\n", log_text(c->camera_iface).c_str());
        fprintf(stderr, "\tCamera SSID: %s\n", log_text(c->camera_ssid).c_str());
        fprintf(stderr, "\tCamera PSK: %s\n", "");
        fprintf(stderr, "\tNetwork iface: %s\n", log_text(c->wifi_iface).c_str());
        fprintf(stderr, "\tNetwork SSID: %s\n", log_text(c->wifi_ssid).c_str());
        fprintf(stderr, "\tNetwork PSK: %s\n", "");
        fprintf(stderr, "\tAccess Point iface: %s\n", log_text(c->ap_iface).c_str());
        fprintf(stderr, "\tAccess Point SSID: %s\n", log_text(c->ap_ssid).c_str());
        fprintf(stderr, "\tAccess Point PSK: %s\n", "");
        fprintf(stderr, "\tAccess Point Mode: %d\n", int(c->ap_mode));
        fprintf(stderr, "\tAccess Point Channel: %d\n", int(c->ap_channel));
        fprintf(stderr, "\tAccess Point Country: %s\n", log_text(c->ap_country).c_str());
        fprintf(stderr, "\tSystem Country: %s\n", log_text(c->system_country).c_str());
        country = c->system_country;
    }
    config_save();
    // Only two ASCII letters reach the iw command line; anything else only logs.
    if (is_country_code(country.c_str())) {
        char command[COMMAND_MAX];
        snprintf(command, sizeof command, "iw reg set %s", country.c_str());
        run(command);
    } else {
        fprintf(stderr, "config_update: system country is no two-letter code, iw not run\n");
    }
    // The three ready markers are removed after the save.
    run("rm -f /run/orvanta/ap.ready");
    run("rm -f /run/orvanta/wlan.ready");
    run("rm -f /run/orvanta/camera.ready");
}

void recording(const Members &m)
{
    if (!has(m, {1, 2, 3, 4, 5}))
        return;
    set("recording_enabled", m.at[1]);
    set("recording_place", m.at[2]);
    set("recording_gpio", m.at[3]);
    set("recording_btn_gpio", m.at[4]);
    set("shot_btn_gpio", m.at[5]);
    // Pins are read back after storing, so the u8 rule applies: "258" keeps the low 8 bits and
    // gives pin 2. Pin 0 means no pin and is skipped.
    for (uint8_t pin : {cfg()->recording_gpio, cfg()->recording_btn_gpio, cfg()->shot_btn_gpio}) {
        if (pin == 0)
            continue;
        if (pin >= 2 && pin <= 27)
            gpio_set_input_pullup(pin);
        else
            fprintf(stderr, "config_update: GPIO %u is no input pin (2 to 27), not set up\n", pin);
    }
    config_save();
    // The recorder flag file is removed before the recorder is signalled.
    run("rm -f /run/orvanta/recorder-enabled");
    signal_recorder();
    run(kReapClients);
}

void rec(const Members &m)
{
    // recording_enabled is stored without a save; the flag file follows it: touched when nonzero,
    // removed when zero.
    if (!has(m, {1}))
        return;
    set("recording_enabled", m.at[1]);
    signal_recorder();
    if (cfg()->recording_enabled == 0) {
        run("rm -f /run/orvanta/recorder-enabled");
    } else {
        run("touch /run/orvanta/recorder-enabled");
        run(kReapClients);
    }
}

bool is_test_or_save(const Members &m)
{
    // Only "test" and "testandsave" pass; "testandsave" also edits /boot/config.txt.
    if (is(m.at[1], "test") || is(m.at[1], "testandsave"))
        return true;
    fprintf(stderr, "config_update: %s update needs test or testandsave, nothing changed\n", m.group);
    return false;
}

void cvbs(const Members &m)
{
    if (!has(m, {1, 2, 3, 4}) || !is_test_or_save(m))
        return;
    const char *norm = m.at[2], *aspect = m.at[3], *scan = m.at[4];
    bool pal = is(norm, "PAL"), ntsc = is(norm, "NTSC");
    bool known_aspect = is(aspect, "4:3") || is(aspect, "14:9") || is(aspect, "16:9");
    // An empty scan word means interlaced, so an interlaced mode runs as tvservice -c "PAL 4:3 "
    // with a trailing blank.
    bool progressive = is(scan, "P"), interlaced = is(scan, "");
    if ((pal || ntsc) && known_aspect && (progressive || interlaced)) {
        char command[COMMAND_MAX];
        snprintf(command, sizeof command, "tvservice -c \"%s %s %s\"", norm, aspect, scan);
        run(command);
    } else {
        fprintf(stderr, "config_update: composite mode words unknown, tvservice not run\n");
    }
    if (!is(m.at[1], "testandsave"))
        return;
    config_busy_take(); // no configuration save between the /boot remounts
    run("mount -o rw,remount /boot > /dev/null 2>&1");
    // PAL progressive gives 18, PAL interlaced 2, NTSC progressive 16; NTSC interlaced and unknown
    // words keep 0. The aspect gives 1, 2 or 3 for 4:3, 14:9 and 16:9, else 0.
    int mode = 0;
    if (pal && progressive)
        mode = 18;
    else if (pal && interlaced)
        mode = 2;
    else if (ntsc && progressive)
        mode = 16;
    fprintf(stderr, "new_sdtv_mode=%d\n", mode);
    int ratio = is(aspect, "4:3") ? 1 : is(aspect, "14:9") ? 2 : is(aspect, "16:9") ? 3 : 0;
    fprintf(stderr, "new_sdtv_aspect=%d\n", ratio);
    boot_uncomment("sdtv_mode");
    boot_uncomment("sdtv_aspect");
    boot_set("sdtv_mode", mode);
    boot_set("sdtv_aspect", ratio);
    boot_uncomment("hdmi_ignore_hotplug");
    boot_set("hdmi_ignore_hotplug", "1");
    boot_comment("hdmi_force_hotplug");
    boot_set("enable_tvout", 1);
    run("sync");
    // sync first, then /boot is unmounted and mounted again, ending the read-write remount before
    // the busy flag is released.
    run("umount /boot  > /dev/null 2>&1 ; mount /boot > /dev/null 2>&1");
    config_busy_release();
    if (tv_output_holds({"HDMI"}))
        run("reboot");
    kill_displays();
}

void hdmi(const Members &m)
{
    if (!has(m, {1, 2, 3}) || !is_test_or_save(m))
        return;
    const char *group = m.at[2], *mode = m.at[3];
    // Empty group and empty mode run tvservice -p and, under testandsave, comment out hdmi_group
    // and hdmi_mode.
    bool both_empty = group[0] == '\0' && mode[0] == '\0';
    bool known_group = is(group, "CEA") || is(group, "DMT");
    if (both_empty) {
        run("tvservice -p");
    } else if (known_group && is_decimal(mode)) {
        char command[COMMAND_MAX];
        snprintf(command, sizeof command, "tvservice -e \"%s %s\"", group, mode);
        run(command);
    } else {
        fprintf(stderr, "config_update: HDMI group or mode unknown, tvservice not run\n");
    }
    if (is(m.at[1], "testandsave")) {
        config_busy_take(); // no configuration save between the /boot remounts
        run("mount -o rw,remount /boot > /dev/null 2>&1");
        boot_comment("hdmi_ignore_hotplug");
        boot_uncomment("hdmi_force_hotplug");
        boot_set("hdmi_force_hotplug", "1");
        boot_set("enable_tvout", 0);
        if (both_empty) {
            boot_comment("hdmi_group");
            boot_comment("hdmi_mode");
        } else {
            boot_uncomment("hdmi_group");
            boot_uncomment("hdmi_mode");
            if (is_decimal(mode))
                boot_set("hdmi_mode", mode);
            // An unknown group with a decimal mode runs no tvservice, but under testandsave still
            // saves hdmi_mode and hdmi_group=0.
            boot_set("hdmi_group", is(group, "DMT") ? 2 : is(group, "CEA") ? 1 : 0);
        }
        run("sync");
        run("umount /boot > /dev/null 2>&1 ; mount /boot > /dev/null 2>&1");
        config_busy_release();
        // A live output still naming PAL or NTSC leads to a reboot, so the saved HDMI settings
        // take effect.
        if (tv_output_holds({"PAL", "NTSC"}))
            run("reboot");
    }
    // Waits half a second after the tvservice change before ending the display processes.
    usleep(500000);
    kill_displays();
}

void app_type(const Members &m)
{
    if (!has(m, {1, 2}))
        return;
    const char *type = m.at[1];
    // A type of 1 to 9 digits with a value up to 15 is accepted; "16", "-1" and "" are refused
    // before any change.
    if (!is_decimal(type) || strtol(type, nullptr, 10) > 15) {
        fprintf(stderr, "config_update: application type must be 0 to 15, nothing changed\n");
        return;
    }
    set("app_type", type);
    set("device_name", "");
    set("device_name", m.at[2]);
    config_save();
    run(kReapClients);
    run("killall -q display osd");
    kill_tft_displays();
    char command[COMMAND_MAX];
    // The argument is the stored type read back, 0 to 15 after the check above.
    snprintf(command, sizeof command, "./portflip %d", int(cfg()->app_type));
    run(command);
    // The supervisor starts the daemon and the new camera client; a save
    // that another thread has begun is finished first.
    config_busy_take();
    end_process(1);
}

void automovement(const Members &m)
{
    // "value" selects the action; only "params" stores and saves, while the move actions and
    // "setstate" act at once without changing the record.
    const char *what = m.at[1];
    if (is(what, "params")) {
        if (!has(m, {2, 3, 4, 5}))
            return;
        set("automove_enabled", m.at[2]);
        set("automove_smooth", m.at[4]);
        set("automove_smooth_speed", m.at[5]);
        set("automove_list", m.at[3]);
        automove_set_list(text_of(cfg()->automove_list).c_str());
        config_save();
        automove_set_state(cfg()->automove_enabled);
    } else if (is(what, "move")) {
        if (has(m, {2}))
            automove_move(int(strtol(m.at[2], nullptr, 10)));
    } else if (is(what, "movenext")) {
        automove_move_next();
    } else if (is(what, "moveprev")) {
        automove_move_prev();
    } else if (is(what, "setstate")) {
        if (has(m, {2}))
            automove_set_state(int(strtol(m.at[2], nullptr, 10)));
    } else {
        fprintf(stderr, "config_update: no such setting in group %s, nothing changed\n", m.group);
    }
}

void zerotier(const Members &m)
{
    const char *what = m.at[1];
    if (is(what, "params")) {
        if (!has(m, {2, 3, 4}))
            return;
        set("zerotier_enabled", m.at[2]);
        set("zerotier_autojoin", m.at[3]);
        set("zerotier_netid", m.at[4]);
        // The ZeroTier daemon is ended before the save when the stored flag is 0.
        if (cfg()->zerotier_enabled == 0)
            run("killall -q zerotier-one");
        config_save();
    } else if (is(what, "join") || is(what, "leave")) {
        if (!has(m, {4}))
            return;
        if (!is_network_id(m.at[4])) {
            fprintf(stderr, "config_update: ZeroTier network ID must be 16 hexadecimal digits, nothing run\n");
            return;
        }
        char command[COMMAND_MAX];
        // The verb is one of the two fixed words and the ID has been checked, so only those reach
        // the command.
        snprintf(command, sizeof command, "zerotier-cli %s %s", what, m.at[4]);
        run(command);
    } else if (is(what, "clear")) {
        config_busy_take(); // no configuration save between the /boot remounts
        // The identity files are removed from /boot between remounts, and /boot is remounted
        // read-only, not unmounted.
        run("mount -o rw,remount /boot");
        run("rm -f /boot/identity.public /boot/identity.secret");
        run("mount -o ro,remount /boot");
        config_busy_release();
        run("killall -q zerotier-one");
    } else {
        fprintf(stderr, "config_update: no such setting in group %s, nothing changed\n", m.group);
    }
}

struct Group {
    const char *name;
    void (*apply)(const Members &);
};

// Group names here must not appear in simple_groups, since a name found there is never dispatched
// here.
const Group kGroups[] = {
    {"ethernet", ethernet}, {"wlan", wlan}, {"recording", recording}, {"rec", rec},
    {"cvbs", cvbs}, {"hdmi", hdmi}, {"app_type", app_type}, {"automovement", automovement},
    {"zerotier", zerotier},
};

bool is_group(const char *name)
{
    for (const SimpleGroup &g : simple_groups())
        if (strcmp(g.param, name) == 0)
            return true;
    for (const Group &g : kGroups)
        if (strcmp(g.name, name) == 0)
            return true;
    return false;
}

const char *string_member(const cJSON *json, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
    // A missing member or one that is not a string gives null. After a parse failure json is null,
    // and cJSON finds no member in it, so the update ends as "no group named".
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

} // namespace

bool config_update_loggable(const char *group)
{
    // wlan and streaming carry pass phrases and stream keys, and an unknown group is not logged
    // either, so their raw text stays out of the log.
    return group && is_group(group) && strcmp(group, "wlan") != 0 && strcmp(group, "streaming") != 0;
}

void config_update(const char *text, size_t length)
{
    cJSON *json = cJSON_ParseWithLength(text, length);
    Members m{};
    m.group = string_member(json, "param");
    // The raw text is logged before any check, cut to its length by log_text.
    if (config_update_loggable(m.group))
        fprintf(stderr, "config_update: %s\n", log_text(text, length).c_str());
    if (!m.group) {
        fprintf(stderr, "config_update: no group named, nothing changed\n");
        cJSON_Delete(json);
        return;
    }
    if (!is_group(m.group)) {
        // The group is logged at most 40 characters long.
        fprintf(stderr, "config_update: unknown group %.40s, nothing changed\n", log_text(m.group).c_str());
        cJSON_Delete(json);
        return;
    }
    // Every member is checked before any group runs, so one line break anywhere refuses the whole
    // update.
    for (int i = 1; i <= MEMBER_COUNT; i++) {
        m.at[i] = string_member(json, member_name(i));
        // A line break would add lines to the file or to a command.
        if (m.at[i] && strpbrk(m.at[i], "\r\n")) {
            fprintf(stderr, "config_update: %s in %s update holds a line break, nothing changed\n",
                    member_name(i), m.group);
            cJSON_Delete(json);
            return;
        }
    }
    if (!simple_group(m)) {
        for (const Group &g : kGroups) {
            if (strcmp(g.name, m.group) == 0) {
                g.apply(m);
                break;
            }
        }
    }
    // The member pointers point into json, so it is deleted only after the group has run, on this
    // and every earlier return.
    cJSON_Delete(json);
}

void wired_network_apply(const ConfigRecord *config, bool flush_static)
{
    // With static addressing off, the addresses and default route are dropped and dhcpcd is
    // started in the background or asked to rebind.
    if (config->eth_static_ip_enabled == 0) {
        run("ip addr flush dev eth0");
        run("ip route delete default");
        run(kDhcpRebind);
        return;
    }
    // Any DHCP lease is released before the static address is set; flush_static also clears the
    // addresses already on eth0.
    run("dhcpcd --release eth0");
    if (flush_static)
        run("ip addr flush dev eth0");
    // Both texts are copied whole under a guard and must parse as dotted quads before they reach
    // ifconfig.
    std::string address = text_of(config->eth_static_ip), mask = text_of(config->eth_static_mask);
    if (is_dotted_quad(address.c_str()) && is_dotted_quad(mask.c_str())) {
        char command[COMMAND_MAX];
        snprintf(command, sizeof command, "ifconfig eth0 %s netmask %s up", address.c_str(), mask.c_str());
        run(command);
    } else {
        fprintf(stderr, "Ethernet address or mask is no dotted quad, ifconfig not run\n");
    }
    // The default route through eth0 is added even when ifconfig was skipped.
    run("ip route add dev eth0 default");
}
