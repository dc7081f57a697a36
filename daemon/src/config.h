// The daemon's configuration record, its file /boot/orvanta.conf and the
// CR-free copy /run/orvanta/config.conf that the daemon loads at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

// One UDP restream receiver. `addr` (with `port` in network order) is valid
// once `resolved` is set: at once for a numeric address, by the resolver
// thread for a host name.
struct RestreamClient {
    char host[20];
    int32_t port;
    bool resolved;
    sockaddr_in addr;
};

enum { RESTREAM_MAX = 10 };

// The receivers, published as one whole by parse_restream_clients and read
// through restream_table_get (proc_util.h), never half written.
struct RestreamTable {
    RestreamClient clients[RESTREAM_MAX];
    int32_t count;
    uint32_t list_id; // new with every parsed list, kept while names resolve
};

// A number setting. The configuration update writes it while other threads
// read it, so each access is one relaxed atomic load or store; the record
// stays a plain, copyable block of bytes.
template <typename T>
struct ConfigNumber {
    T stored;
    operator T() const { return __atomic_load_n(&stored, __ATOMIC_RELAXED); }
    ConfigNumber &operator=(T value)
    {
        __atomic_store_n(&stored, value, __ATOMIC_RELAXED);
        return *this;
    }
};

struct ConfigRecord {
    ConfigNumber<uint8_t> app_type;
    char device_name[40];
    char system_country[5];
    ConfigNumber<uint8_t> eth_static_ip_enabled;
    char eth_static_ip[20];
    char eth_static_mask[20];
    char ap_iface[10];
    char ap_ssid[40];
    char ap_psk[40];
    ConfigNumber<int32_t> ap_mode;
    ConfigNumber<int32_t> ap_channel;
    char ap_country[5];
    char wifi_iface[10];
    char wifi_ssid[40];
    char wifi_psk[40];
    ConfigNumber<uint8_t> wifi_static_ip_enabled;
    char wifi_static_ip[20];
    char wifi_static_mask[20];
    char camera_iface[10];
    char camera_ssid[40];
    char camera_psk[40];
    ConfigNumber<int32_t> internal_camera_enabled;
    char internal_camera_params[100];
    ConfigNumber<int32_t> display_enabled;
    ConfigNumber<int32_t> display_hflip;
    ConfigNumber<int32_t> display_vflip;
    ConfigNumber<int32_t> display_keep_aspect;
    ConfigNumber<int32_t> display_smooth;
    ConfigNumber<int32_t> enable_second_hdmi;
    ConfigNumber<int32_t> osd_enabled;
    ConfigNumber<int32_t> osd_borders;
    ConfigNumber<int32_t> tft_display_enabled;
    ConfigNumber<int32_t> tft_display_model;
    ConfigNumber<int32_t> stream_udp_enabled;
    char stream_udp_clients[1000];
    ConfigNumber<int32_t> stream_udp_blocksize;
    ConfigNumber<int32_t> rtsp_server_enabled;
    ConfigNumber<int32_t> stream_rtmp_enabled;
    char stream_rtmp_url[1000];
    char stream_rtmp_key[1000];
    ConfigNumber<int32_t> stream2_rtmp_enabled;
    char stream2_rtmp_url[1000];
    char stream2_rtmp_key[1000];
    ConfigNumber<int32_t> stream_srt_enabled;
    char stream_srt_url[1000];
    ConfigNumber<int32_t> recording_enabled;
    ConfigNumber<uint8_t> recording_place;
    ConfigNumber<uint8_t> recording_gpio;
    ConfigNumber<uint8_t> recording_btn_gpio;
    ConfigNumber<uint8_t> shot_btn_gpio;
    ConfigNumber<int32_t> transcoding_enabled;
    ConfigNumber<int32_t> transcoding_bitrate;
    ConfigNumber<int32_t> resize_enabled;
    ConfigNumber<int32_t> resize_width;
    ConfigNumber<int32_t> resize_height;
    ConfigNumber<int32_t> audio_enabled;
    ConfigNumber<int32_t> audio_bitrate;
    ConfigNumber<int32_t> audio_dst;
    ConfigNumber<int32_t> audio_autogain;
    ConfigNumber<int32_t> audio_volume;
    ConfigNumber<uint8_t> rc_enabled;
    char rc1_mode[30];
    char rc2_mode[30];
    char rc1_channels[10000];
    char rc2_channels[10000];
    ConfigNumber<int32_t> gimbal_movement_type;
    ConfigNumber<int32_t> rc_pan_smooth;
    ConfigNumber<int32_t> rc_tilt_smooth;
    ConfigNumber<int32_t> rc_roll_smooth;
    ConfigNumber<int32_t> app_pan_smooth;
    ConfigNumber<int32_t> app_tilt_smooth;
    ConfigNumber<int32_t> app_roll_smooth;
    ConfigNumber<uint8_t> fs_rw;
    ConfigNumber<uint8_t> make_preview;
    ConfigNumber<int32_t> automove_enabled;
    ConfigNumber<int32_t> automove_smooth;
    ConfigNumber<int32_t> automove_smooth_speed;
    char automove_list[1200];
    ConfigNumber<int32_t> zerotier_enabled;
    ConfigNumber<int32_t> zerotier_autojoin;
    char zerotier_netid[40];
    ConfigNumber<int32_t> slow_cpu; // runtime: 1 on a board whose model names a "Zero"
};

// The one record of the process.
ConfigRecord *config_get();

// Zeroes the record and empties the restream table, then reads the
// configuration into the record: /run/orvanta/config.conf, or without it
// /boot/orvanta.conf itself. Under the supervisor (ORVANTA_SAVE_FD names
// its pipe) a copy that differs from the file is older than it, and the
// file is read; the daemon says on that pipe what it loaded, and at each
// save what it wrote. A file that someone has open for writing is not read.
// Returns 0 after the copy, 1 after the file without a copy, 2 after the
// file that the copy differs from, -1 when neither can be read.
int config_load();

// Parser callback for one name=value line; `user` is the ConfigRecord.
// Returns 1 for a key of the configuration outside any section, else 0.
int config_key_handler(void *user, const char *section, const char *name, const char *value);

// The copy's text of the file's `text`: without the CR before each line end.
std::string config_copy_text(const std::string &text);

// A short name of a copy's text ("<length>-<hash>"), as the daemon tells
// the supervisor what it runs on: "loaded <key>" (or "loaded none") at
// start, "saved <key>" after each save that wrote the file.
std::string config_text_key(const std::string &copy_text);

// Writes config_copy_text(text) as /run/orvanta/config.conf, the way
// config_copy_refresh does. 0, or -1 with errno set and the old copy kept.
int config_copy_write(const std::string &text);

// Copies the file at `source` to /run/orvanta/config.conf without the CR
// before each line end: whole (a temporary file renamed over the old copy)
// and readable by its owner only, since it holds pass phrases and stream
// keys. -1, the old copy kept, when the source cannot be read or the copy
// cannot be written.
int config_copy_refresh(const char *source);

// Writes /run/orvanta/config.conf, then /boot/orvanta.conf from the record
// (a temporary file flushed and renamed over it, between the /boot remount
// commands, which put /boot back on every path). A copy that cannot be
// written is removed and the file saved alone. It never replaces a file that
// the daemon did not load or write itself: it keeps that file and ends the
// process (exit code 1) instead. A file that someone has open for writing is
// not saved over either: the change stays in memory. A save that writes no
// file leaves the copy as the file is. Under a supervisor the save holds a
// lock on its pipe from the copy's write till /boot is mounted again. Saves
// from several threads run one after another.
void config_save();

// Stores `len` bytes of `value` into the text setting named `key`, cut to
// the field's width (quotes kept as given). A value holding CR, LF or NUL is
// refused with a log line naming the key only: result -1, field unchanged.
// An unknown or non-text key: -1. Used for every text that reaches the file.
int config_set_text(ConfigRecord *record, const char *key, const char *value, size_t len);

// Stores a value given as text into the setting named `key` with the rules of
// the file: numbers through strtol base 10 (no number gives 0, u8 settings
// keep the low 8 bits, fs_rw and make_preview become 0 or 1), texts as
// config_set_text. Result 0, or -1 for an unknown key or a refused text.
int config_set_value(ConfigRecord *record, const char *key, const char *value);

// Appends the setting named `key` as a JSON value: a number in decimal or
// an escaped text between quotes. The caller holds a ConfigTextGuard.
// Result 0, or -1 (nothing appended) for an unknown key.
int config_json_value(const ConfigRecord *record, const char *key, std::string &out);

// Holds the text settings steady while it lives: a reader that copies or
// prints text settings from another thread than the writer takes one, so it
// never meets a half-written text. Writers go through config_set_text (never
// call it while holding a guard). Integer settings need no guard.
class ConfigTextGuard {
public:
    ConfigTextGuard();
    ~ConfigTextGuard();
    ConfigTextGuard(const ConfigTextGuard &) = delete;
    ConfigTextGuard &operator=(const ConfigTextGuard &) = delete;
};

// The save busy flag. config_busy_take waits in 100-ms steps, printing
// "Config busy, waiting...", until it has set the flag itself (one atomic
// test-and-set); config_busy_release clears it.
void config_busy_take();
void config_busy_release();
