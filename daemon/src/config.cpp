#include "config.h"

#include "file_util.h"
#include "ini_reader.h"
#include "proc_util.h"
#include "process_end.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kConfigCopy = "/run/orvanta/config.conf";
const char *const kConfigFile = "/boot/orvanta.conf";
const char *const kConfigTemp = "/boot/orvanta.conf.tmp";
const char *const kWordFdVariable = "ORVANTA_SAVE_FD";

ConfigRecord g_config;
std::atomic_flag g_config_busy = ATOMIC_FLAG_INIT;
std::shared_mutex g_text_lock; // writers of text settings against their readers
bool g_file_known = false;     // a copy or the file was loaded at start, or a save wrote the file; under the busy flag
std::string g_known_copy;      // the copy's text of it; under the busy flag
bool g_copy_failing = false;   // the last save could not write the copy; under the busy flag
// The supervisor's pipe, from ORVANTA_SAVE_FD: the daemon says there what it
// runs on, and holds a lock on it through each save. -1 when run by hand.
int g_word_fd = -1;

enum KeyKind {
    KEY_U8,     // low 8 bits of the number
    KEY_FLAG,   // u8, 1 for any non-zero number
    KEY_I32,
    KEY_TEXT,   // text as written
    KEY_UNQUOTED, // text, every double quote removed on load
    KEY_MASK,   // text, an empty value becomes 255.255.255.0
    KEY_UDP_LIST, // text, then parsed into the restream table
};

struct KeyDef {
    const char *name;
    KeyKind kind;
    size_t offset;
    size_t size;
    bool quoted;         // written between double quotes
    const char *comment; // lines written before the key line
};

#define KEY(field, kind, quoted, comment) \
    { #field, kind, offsetof(ConfigRecord, field), sizeof(ConfigRecord::field), quoted, comment }

#define IFACE_CHOICES "# disabled if empty, int - Internal Wi-Fi, ext - External USB Wi-Fi \r\n"
#define ON_OFF "# 1 - enabled\r\n# 0 - disabled\r\n"

// Every key, in the order the file holds them. The application type's
// comment is written by build_config_text.
const KeyDef kKeys[] = {
    KEY(app_type, KEY_U8, false, ""),
    KEY(device_name, KEY_UNQUOTED, true, "# User-friendly device name\r\n"),
    KEY(fs_rw, KEY_FLAG, false, "# Mount file system in read-write mode at start\r\n"),
    KEY(make_preview, KEY_FLAG, false, "# Make preview images\r\n"),
    KEY(eth_static_ip_enabled, KEY_U8, false, "# Static IP for Ethernet enable/disable\r\n" ON_OFF),
    KEY(eth_static_ip, KEY_TEXT, false, "# Static IP address for Ethernet (example: 192.168.1.100)\r\n"),
    KEY(eth_static_mask, KEY_MASK, false, "# Static IP mask for Ethernet (example: 255.255.255.0)\r\n"),
    KEY(system_country, KEY_UNQUOTED, false, "# Wi-Fi system country code\r\n"),
    KEY(ap_iface, KEY_UNQUOTED, false, "# Wi-Fi access point interface\r\n" IFACE_CHOICES),
    KEY(ap_ssid, KEY_UNQUOTED, true, "# Wi-Fi access point SSID\r\n"),
    KEY(ap_psk, KEY_UNQUOTED, true, "# Wi-Fi access point password\r\n"),
    KEY(ap_mode, KEY_I32, false, "# Wi-Fi access point mode\r\n# 2 - 2.4GHz, 5 - 5GHz\r\n"),
    KEY(ap_channel, KEY_I32, false, "# Wi-Fi access point channel\r\n"),
    KEY(ap_country, KEY_UNQUOTED, false, "# Wi-Fi access point country\r\n"),
    KEY(wifi_iface, KEY_UNQUOTED, false, "# Wi-Fi network interface\r\n" IFACE_CHOICES),
    KEY(wifi_ssid, KEY_UNQUOTED, true, "# Wi-Fi network SSID\r\n"),
    KEY(wifi_psk, KEY_UNQUOTED, true, "# Wi-Fi network password\r\n"),
    KEY(wifi_static_ip_enabled, KEY_U8, false, "# Static IP for Wi-Fi network enable/disable\r\n" ON_OFF),
    KEY(wifi_static_ip, KEY_TEXT, false, "# Static IP address for Wi-Fi network (example: 192.168.1.100)\r\n"),
    KEY(wifi_static_mask, KEY_MASK, false, "# Static IP mask for Wi-Fi network (example: 255.255.255.0)\r\n"),
    KEY(camera_iface, KEY_UNQUOTED, false, "# Wi-Fi camera interface\r\n" IFACE_CHOICES),
    KEY(camera_ssid, KEY_UNQUOTED, true, "# Wi-Fi camera SSID\r\n"),
    KEY(camera_psk, KEY_UNQUOTED, true, "# Wi-Fi camera password\r\n"),
    KEY(internal_camera_enabled, KEY_I32, false, "# Internal camera enable/disable\r\n"),
    KEY(internal_camera_params, KEY_UNQUOTED, true, "# Internal camera params\r\n"),
    KEY(display_enabled, KEY_I32, false, "# Display enabled/disabled\r\n"),
    KEY(enable_second_hdmi, KEY_I32, false, "# Second HDMI enabled/disabled (RPI4 only)\r\n"),
    KEY(display_hflip, KEY_I32, false, "# Display horizontal flip\r\n"),
    KEY(display_vflip, KEY_I32, false, "# Display vertical flip\r\n"),
    KEY(display_keep_aspect, KEY_I32, false, "# Display keep aspect ratio\r\n"),
    KEY(display_smooth, KEY_I32, false, "# Display try to show smooth\r\n"),
    KEY(osd_enabled, KEY_I32, false, "# OSD enabled/disabled\r\n"),
    KEY(osd_borders, KEY_I32, false, "# OSD borders\r\n"),
    KEY(tft_display_enabled, KEY_I32, false, "# TFT display enabled/disabled\r\n"),
    KEY(tft_display_model, KEY_I32, false,
        "# TFT display model\r\n# 0 - don't use\r\n# 1 - Waveshare 2 inch\r\n"
        "# 2 - Waveshare 3.5 inch A\r\n# 3 - Waveshare 3.5 inch B\r\n"),
    KEY(stream_udp_enabled, KEY_I32, false, "# UDP restreaming enabled/disabled\r\n"),
    KEY(stream_udp_clients, KEY_UDP_LIST, false, "# UDP restreaming clients list\r\n"),
    KEY(stream_udp_blocksize, KEY_I32, false, "# UDP restreaming block size\r\n"),
    KEY(rtsp_server_enabled, KEY_I32, false, "# RTSP server enabled/disabled\r\n"),
    KEY(stream_rtmp_enabled, KEY_I32, false, "# RTMP stream 1 enabled/disabled\r\n"),
    KEY(stream_rtmp_url, KEY_UNQUOTED, true, "# RTMP stream 1 URL\r\n"),
    KEY(stream_rtmp_key, KEY_UNQUOTED, true, "# RTMP stream 1 key\r\n"),
    KEY(stream2_rtmp_enabled, KEY_I32, false, "# RTMP stream 2 enabled/disabled\r\n"),
    KEY(stream2_rtmp_url, KEY_UNQUOTED, true, "# RTMP stream 2 URL\r\n"),
    KEY(stream2_rtmp_key, KEY_UNQUOTED, true, "# RTMP stream 2 key\r\n"),
    KEY(stream_srt_enabled, KEY_I32, false, "# SRT restreaming enabled/disabled\r\n"),
    KEY(stream_srt_url, KEY_TEXT, false, "# SRT url\r\n"),
    KEY(recording_enabled, KEY_I32, false, "# Onboard recording enabled/disabled\r\n"),
    KEY(recording_place, KEY_U8, false,
        "# Onboard recording storage place\r\n# 0 - auto\r\n# 1 - internal (microSD)\r\n"
        "# 2 - external (USB flash drive)\r\n"),
    KEY(recording_gpio, KEY_U8, false, ""),
    KEY(recording_btn_gpio, KEY_U8, false, ""),
    KEY(shot_btn_gpio, KEY_U8, false, "# GPIO number for make a shot\r\n"),
    KEY(transcoding_enabled, KEY_I32, false, "# Transcoding enabled/disabled\r\n"),
    KEY(transcoding_bitrate, KEY_I32, false, "# Transcoding bitrate\r\n"),
    KEY(resize_enabled, KEY_I32, false, "# Resize enabled/disabled\r\n"),
    KEY(resize_width, KEY_I32, false, "# Resize width\r\n"),
    KEY(resize_height, KEY_I32, false, "# Resize height\r\n"),
    KEY(audio_enabled, KEY_I32, false, "# Audio enabled/disabled\r\n"),
    KEY(audio_bitrate, KEY_I32, false, "# Audio bitrate\r\n"),
    KEY(audio_dst, KEY_I32, false,
        "# Audio destination\r\n# 0 - Disabled\r\n# 1 - HDMI\r\n# 2 - TV-out\r\n"),
    KEY(audio_autogain, KEY_I32, false, "# Audio auto gain\r\n# 0 - disabled\r\n# 1 - enabled\r\n"),
    KEY(audio_volume, KEY_I32, false, "# Audio capture volume\r\n"),
    KEY(rc_enabled, KEY_U8, false, "# RC enabled\r\n"),
    KEY(rc1_mode, KEY_TEXT, false, "# RC1 mode\r\n"),
    KEY(rc2_mode, KEY_TEXT, false, "# RC2 mode\r\n"),
    KEY(rc1_channels, KEY_TEXT, false, "# RC1 channels\r\n"),
    KEY(rc2_channels, KEY_TEXT, false, "# RC2 channels\r\n"),
    KEY(gimbal_movement_type, KEY_I32, false,
        "# Gimbal movement type\r\n# 0 - relative movement (set gimbal speed)\r\n"
        "# 1 - absolute movement (set gimbal position)\r\n"),
    KEY(rc_pan_smooth, KEY_I32, false,
        "\r\n### Gimbal smooth control ###\r\n\r\n# RC smooth pan value\r\n"),
    KEY(rc_tilt_smooth, KEY_I32, false, "# RC smooth tilt value\r\n"),
    KEY(rc_roll_smooth, KEY_I32, false, "# RC smooth roll value\r\n"),
    KEY(app_pan_smooth, KEY_I32, false, "# App smooth pan value\r\n"),
    KEY(app_tilt_smooth, KEY_I32, false, "# App smooth tilt value\r\n"),
    KEY(app_roll_smooth, KEY_I32, false, "# App smooth roll value\r\n"),
    KEY(automove_enabled, KEY_I32, false,
        "\r\n### Auto Movement control ###\r\n\r\n# Auto Movement enabled\r\n"),
    KEY(automove_smooth, KEY_I32, false, "# Auto Movement Smooth Mode enabled\r\n"),
    KEY(automove_smooth_speed, KEY_I32, false, "# Auto Movement Smooth Mode speed\r\n"),
    KEY(automove_list, KEY_UNQUOTED, true, "# Auto Movement list\r\n"),
    KEY(zerotier_enabled, KEY_I32, false, "\r\n### ZeroTier ###\r\n\r\n# Enable Zerotier network\r\n"),
    KEY(zerotier_autojoin, KEY_I32, false, "# Auto join on start-up enabled\r\n"),
    KEY(zerotier_netid, KEY_TEXT, false, "# Network ID\r\n"),
};

const char *const kAppTypeNames[16] = {
    "DJI Osmo/Osmo+/Osmo Pro/Osmo RAW wireless ",
    "DJI Osmo Pro/RAW with Wired video adapter ",
    "DJI Zenmuse ",
    "DJI Osmo Pocket USB ",
    "DJI Osmo Pocket Wireless ",
    "DJI Osmo Action Wireless ",
    "GoPro Wireless ",
    "Xiaomi Yi Wireless ",
    "Phantom4, Mavic, etc ",
    "Dyplex / Raspberry Pi ",
    "Insta360 EVO Wireless connection ",
    "Oculus Go/Quest ",
    "OBSBOT Tail ",
    "RTSP/ONVIF camera ",
    "DJI Pocket 2 USB ",
    "DJI Pocket 2 Wireless ",
};

const KeyDef *find_key(const char *name)
{
    for (const KeyDef &def : kKeys)
        if (strcmp(def.name, name) == 0)
            return &def;
    return nullptr;
}

bool is_text(KeyKind kind)
{
    return kind == KEY_TEXT || kind == KEY_UNQUOTED || kind == KEY_MASK || kind == KEY_UDP_LIST;
}

char *text_field(ConfigRecord *record, const KeyDef &def)
{
    return reinterpret_cast<char *>(record) + def.offset;
}

// Stores a text value with the field's rules. A value that would add lines
// to the file is refused; the log names the key, never the value.
bool store_text(ConfigRecord *record, const KeyDef &def, const char *value, size_t len,
                bool from_file)
{
    if (memchr(value, '\r', len) || memchr(value, '\n', len) || memchr(value, '\0', len)) {
        fprintf(stderr, "Setting %s refused: value holds a line break or NUL\n", def.name);
        return false;
    }
    // Quotes go before the cut, so that a value of the field's full width
    // written between quotes reads back whole.
    std::string unquoted;
    if (from_file && def.kind == KEY_UNQUOTED) {
        unquoted.assign(value, len);
        unquoted.erase(std::remove(unquoted.begin(), unquoted.end(), '"'), unquoted.end());
        value = unquoted.data();
        len = unquoted.size();
    }
    char *field = text_field(record, def);
    size_t n = utf8_cut(value, len, def.size - 1);
    memcpy(field, value, n);
    field[n] = '\0';
    if (def.kind == KEY_MASK && field[0] == '\0')
        snprintf(field, def.size, "%s", "255.255.255.0");
    if (def.kind == KEY_UDP_LIST)
        parse_restream_clients(field);
    return true;
}

// The field of a number key, as the record declares it.
template <typename T>
ConfigNumber<T> &number_field(ConfigRecord *record, const KeyDef &def)
{
    return *reinterpret_cast<ConfigNumber<T> *>(reinterpret_cast<char *>(record) + def.offset);
}

template <typename T>
const ConfigNumber<T> &number_field(const ConfigRecord *record, const KeyDef &def)
{
    return *reinterpret_cast<const ConfigNumber<T> *>(reinterpret_cast<const char *>(record) + def.offset);
}

// Under the text lock, so that a copy of the whole record taken under the
// shared side never sees a store half done.
void store_number(ConfigRecord *record, const KeyDef &def, const char *value)
{
    long number = strtol(value, nullptr, 10);
    std::unique_lock<std::shared_mutex> lock(g_text_lock);
    if (def.kind == KEY_I32)
        number_field<int32_t>(record, def) = static_cast<int32_t>(number);
    else if (def.kind == KEY_FLAG)
        number_field<uint8_t>(record, def) = number != 0 ? 1 : 0;
    else
        number_field<uint8_t>(record, def) = static_cast<uint8_t>(number & 0xff);
}

// A number setting in decimal.
void append_number(const KeyDef &def, const ConfigRecord *record, std::string &out)
{
    if (def.kind == KEY_I32)
        out += std::to_string(int32_t(number_field<int32_t>(record, def)));
    else
        out += std::to_string(unsigned(number_field<uint8_t>(record, def)));
}

std::string build_config_text(const ConfigRecord *record)
{
    std::string text = "# Orvanta VX config file\r\n\r\n";
    text += "# Application type\r\n";
    char line[128];
    for (int type = 0; type < 16; type++) {
        snprintf(line, sizeof line, "# %d - %s\r\n", type, kAppTypeNames[type]);
        text += line;
    }
    const char *base = reinterpret_cast<const char *>(record);
    for (const KeyDef &def : kKeys) {
        text += def.comment;
        text += def.name;
        text += '=';
        const char *field = base + def.offset;
        if (is_text(def.kind)) {
            std::string value(field, strnlen(field, def.size));
            if (value.find_first_of("\r\n") != std::string::npos) {
                fprintf(stderr, "Setting %s not saved: value holds a line break\n", def.name);
                value.clear();
            }
            if (def.quoted)
                text += '"';
            text += value;
            if (def.quoted)
                text += '"';
        } else {
            append_number(def, record, text);
        }
        text += "\r\n\r\n";
    }
    return text;
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

enum FileState { FILE_OURS, FILE_ABSENT, FILE_OTHER, FILE_WRITING, FILE_UNREADABLE };

// Whether /boot/orvanta.conf is the file this daemon loaded or wrote last.
// A file that someone has open for writing is none of them: what it holds
// may be half of what its writer means. Under the busy flag.
FileState config_file_state()
{
    if (file_open_for_writing(kConfigFile))
        return FILE_WRITING;
    std::string text;
    if (read_whole_file(kConfigFile, &text))
        return g_file_known && config_copy_text(text) == g_known_copy ? FILE_OURS : FILE_OTHER;
    return errno == ENOENT ? FILE_ABSENT : FILE_UNREADABLE;
}

enum SaveResult { SAVE_WRITTEN, SAVE_FAILED, SAVE_USER_FILE, SAVE_FILE_WRITING };

// Writes the text to a temporary file beside the configuration file, flushes
// it and renames it over the old one, so a power cut leaves one whole file.
// The file it would replace is looked at right before the rename, since the
// remount may show one that was not there before: a file the daemon did not
// load or write is kept, and where there was none the rename refuses to
// replace one that appears meanwhile.
SaveResult replace_config_file(int fd, const std::string &text)
{
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    FileState state = ok ? config_file_state() : FILE_UNREADABLE;
    int renamed = -1;
    if (state == FILE_ABSENT) {
        renamed = renameat2(AT_FDCWD, kConfigTemp, AT_FDCWD, kConfigFile, RENAME_NOREPLACE);
        if (renamed != 0 && errno == EINVAL) // a file system without that rename
            renamed = rename(kConfigTemp, kConfigFile);
        else if (renamed != 0 && errno == EEXIST)
            state = FILE_OTHER;
    } else if (state == FILE_OURS) {
        renamed = rename(kConfigTemp, kConfigFile);
    }
    if (state == FILE_OTHER || state == FILE_WRITING) {
        unlink(kConfigTemp);
        return state == FILE_OTHER ? SAVE_USER_FILE : SAVE_FILE_WRITING;
    }
    if (renamed == 0) {
        int dir = open("/boot", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        return SAVE_WRITTEN;
    }
    fprintf(stderr, "Config save failed: %s\n", strerror(errno));
    unlink(kConfigTemp);
    return SAVE_FAILED;
}

// After a save that wrote no file, the copy holds again what the file holds
// (what the daemon knows of it when the file cannot be read or is being
// written).
void restore_copy()
{
    if (!file_open_for_writing(kConfigFile) && config_copy_refresh(kConfigFile) == 0)
        return;
    if (!g_file_known || replace_file(kConfigCopy, g_known_copy, 0600) != 0)
        unlink(kConfigCopy);
}

// The copy comes first: when the supervisor sees the new file, the copy
// already equals it. A copy that cannot be written (/run/orvanta full or
// read-only) is said once and removed, so that no start loads an old one:
// the file is saved all the same, and the next start loads the file.
void write_copy_first(const std::string &text)
{
    if (config_copy_write(text) == 0) {
        g_copy_failing = false;
        return;
    }
    if (!g_copy_failing)
        fprintf(stderr, "Config copy not written: cannot write %s: %s; saving %s alone\n", kConfigCopy,
                strerror(errno), kConfigFile);
    g_copy_failing = true;
    unlink(kConfigCopy);
}

// A file the daemon did not load or write holds the user's settings (a
// /boot mounted late, a file copied in, an edit by hand): it is kept, and
// the daemon ends so that the supervisor starts it again with its copy.
[[noreturn]] void keep_user_file()
{
    if (g_file_known)
        fprintf(stderr, "Config not saved: %s changed since it was loaded, ending to load it\n", kConfigFile);
    else
        fprintf(stderr, "Config not saved: %s appeared after the start, ending to load it\n", kConfigFile);
    end_process(1);
}

// A file in the middle of a write is neither saved over nor built on: the
// change stays in memory, the apps are answered with it, and once the writer
// has closed the file the supervisor starts the daemon again on its edit.
void keep_change_in_memory()
{
    fprintf(stderr, "Config not saved: %s is being written; the change is kept in memory, and the file's "
                    "settings are loaded once its writer closes it\n",
            kConfigFile);
}

void open_word_channel()
{
    const char *value = getenv(kWordFdVariable);
    if (!value)
        return;
    if (g_word_fd >= 0)
        close(g_word_fd);
    g_word_fd = -1;
    char *end = nullptr;
    long fd = strtol(value, &end, 10);
    struct stat st;
    if (end != value && *end == '\0' && fd > STDERR_FILENO && fd < 65536 && fstat(int(fd), &st) == 0 &&
        S_ISFIFO(st.st_mode)) {
        g_word_fd = int(fd);
        fcntl(g_word_fd, F_SETFD, FD_CLOEXEC);
    }
    unsetenv(kWordFdVariable); // not for the programs the daemon runs
}

// One line to the supervisor; a supervisor that is gone is no reason to stop.
void say_to_supervisor(const std::string &line)
{
    if (g_word_fd >= 0 && !write_whole(g_word_fd, line.data(), line.size())) {
        close(g_word_fd);
        g_word_fd = -1;
    }
}

// Held from the copy's write till /boot is back on its own mount: while the
// supervisor cannot take it, a save is under way and the daemon is not
// stopped.
void save_lock(bool take)
{
    if (g_word_fd < 0)
        return;
    while (flock(g_word_fd, take ? LOCK_EX : LOCK_UN) != 0 && errno == EINTR) {
    }
}

void run(const char *command)
{
    int rc = system(command);
    (void)rc;
}

} // namespace

ConfigRecord *config_get()
{
    return &g_config;
}

int config_key_handler(void *user, const char *section, const char *name, const char *value)
{
    if (section[0] != '\0')
        return 0;
    const KeyDef *def = find_key(name);
    if (!def)
        return 0;
    ConfigRecord *record = static_cast<ConfigRecord *>(user);
    if (is_text(def->kind)) {
        std::unique_lock<std::shared_mutex> lock(g_text_lock);
        return store_text(record, *def, value, strlen(value), true) ? 1 : 0;
    }
    store_number(record, *def, value);
    return 1;
}

int config_load()
{
    open_word_channel();
    memset(&g_config, 0, sizeof g_config);
    restream_table_clear();
    std::string copy, file;
    bool have_copy = read_whole_file(kConfigCopy, &copy);
    // A file being written is not read: its last whole state is the copy.
    bool held = file_open_for_writing(kConfigFile);
    bool have_file = !held && read_whole_file(kConfigFile, &file);
    int loaded = 0;
    // Under the supervisor, which copies the last whole file before each
    // start, a copy that differs from the file is older than it: an edit
    // that came after, a /run/orvanta where the copy could be neither
    // rewritten nor removed.
    bool stale = have_copy && g_word_fd >= 0 && copy != config_copy_text(file);
    if (have_file && (!have_copy || stale)) {
        loaded = have_copy ? 2 : 1;
        g_known_copy = config_copy_text(file);
    } else if (have_copy) {
        if (held)
            fprintf(stderr, "\n%s is being written: loading %s, the file is loaded once its writer closes it\n",
                    kConfigFile, kConfigCopy);
        g_known_copy = copy;
    } else {
        if (held)
            fprintf(stderr, "\n%s is being written and there is no %s: starting without them, the file is loaded "
                            "once its writer closes it\n",
                    kConfigFile, kConfigCopy);
        g_file_known = false;
        g_known_copy.clear();
        say_to_supervisor("loaded none\n");
        return -1;
    }
    g_file_known = true;
    if (!g_known_copy.empty()) {
        FILE *in = fmemopen(const_cast<char *>(g_known_copy.data()), g_known_copy.size(), "r");
        if (in) {
            ini_parse_file(in, config_key_handler, &g_config);
            fclose(in);
        }
    }
    say_to_supervisor("loaded " + config_text_key(g_known_copy) + "\n");
    return loaded;
}

std::string config_text_key(const std::string &copy_text)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : copy_text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char key[48];
    snprintf(key, sizeof key, "%zu-%016llx", copy_text.size(), static_cast<unsigned long long>(hash));
    return key;
}

std::string config_copy_text(const std::string &text)
{
    std::string copy;
    copy.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++)
        if (text[i] != '\r' || (i + 1 < text.size() && text[i + 1] != '\n'))
            copy += text[i];
    return copy;
}

int config_copy_write(const std::string &text)
{
    return replace_file(kConfigCopy, config_copy_text(text), 0600);
}

int config_copy_refresh(const char *source)
{
    std::string text;
    if (!read_whole_file(source, &text))
        return -1;
    return config_copy_write(text);
}

int config_set_text(ConfigRecord *record, const char *key, const char *value, size_t len)
{
    const KeyDef *def = find_key(key);
    if (!def || !is_text(def->kind))
        return -1;
    std::unique_lock<std::shared_mutex> lock(g_text_lock);
    return store_text(record, *def, value, len, false) ? 0 : -1;
}

int config_set_value(ConfigRecord *record, const char *key, const char *value)
{
    const KeyDef *def = find_key(key);
    if (!def)
        return -1;
    if (is_text(def->kind))
        return config_set_text(record, key, value, strlen(value));
    store_number(record, *def, value);
    return 0;
}

int config_json_value(const ConfigRecord *record, const char *key, std::string &out)
{
    const KeyDef *def = find_key(key);
    if (!def)
        return -1;
    const char *field = reinterpret_cast<const char *>(record) + def->offset;
    if (is_text(def->kind)) {
        out += '"';
        append_json_escaped(out, field, strnlen(field, def->size));
        out += '"';
    } else {
        append_number(*def, record, out);
    }
    return 0;
}

ConfigTextGuard::ConfigTextGuard()
{
    g_text_lock.lock_shared();
}

ConfigTextGuard::~ConfigTextGuard()
{
    g_text_lock.unlock_shared();
}

void config_busy_take()
{
    while (g_config_busy.test_and_set(std::memory_order_acquire)) {
        fprintf(stderr, "Config busy, waiting...\n");
        usleep(100000);
    }
}

void config_busy_release()
{
    g_config_busy.clear(std::memory_order_release);
}

void config_save()
{
    config_busy_take();
    FileState before = config_file_state();
    if (before == FILE_OTHER)
        keep_user_file();
    if (before == FILE_WRITING) {
        keep_change_in_memory();
        config_busy_release();
        return;
    }
    if (before == FILE_UNREADABLE) {
        fprintf(stderr, "Config save failed: cannot read %s: %s\n", kConfigFile, strerror(errno));
        config_busy_release();
        return;
    }
    fprintf(stderr, "Saving config\n");
    std::string text;
    {
        ConfigTextGuard steady;
        text = build_config_text(&g_config);
    }

    save_lock(true);
    write_copy_first(text);
    run("mount -o rw,remount /boot");
    SaveResult saved = SAVE_FAILED;
    // The file holds pass phrases and keys: root's alone, also where a cut-off
    // save left a temporary file of another mode.
    int fd = open(kConfigTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600); // refused on FAT, whose modes are the mount's
        saved = replace_config_file(fd, text);
    }
    else
        fprintf(stderr, "Config save failed: cannot open %s: %s\n", kConfigTemp, strerror(errno));
    if (saved != SAVE_WRITTEN)
        restore_copy();
    // /boot goes back to its own mount on every path, the daemon's end included.
    run("umount /boot");
    run("mount /boot");
    if (saved == SAVE_WRITTEN) {
        g_file_known = true;
        g_known_copy = config_copy_text(text);
        say_to_supervisor("saved " + config_text_key(g_known_copy) + "\n");
    }
    save_lock(false);
    if (saved == SAVE_USER_FILE)
        keep_user_file();
    if (saved == SAVE_FILE_WRITING)
        keep_change_in_memory();
    config_busy_release();
}
