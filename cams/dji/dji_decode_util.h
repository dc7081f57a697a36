// What the DJI telemetry decoders share: little-endian readers of packet
// bytes, code-to-text tables, the shutter text rule and the packets that the
// Pocket family and the Osmo lay out alike (settings, status, focus,
// histogram), decoded into a telemetry record of either layout.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct CodeText {
    int code;
    const char *text;
};

// Resolution codes; the first DJI_BASIC_RESOLUTIONS are the ones every
// camera knows, the rest come with the Pocket 2 and the Action.
extern const CodeText dji_resolutions[8];
constexpr size_t DJI_BASIC_RESOLUTIONS = 5;
// Frame-rate codes; the first DJI_BASIC_FRAMERATES up to 120 fps, then 240
// and 200 (the USB Pocket 2 knows these two), then 100.
extern const CodeText dji_framerates[10];
constexpr size_t DJI_BASIC_FRAMERATES = 7;
extern const CodeText dji_iso_sets[7];
// EV codes 7..25 without 16 (which, like every unknown code, reads "0").
extern const CodeText dji_evs[18];
// Colour codes; the last one (52, "d-clike") only where the camera has it.
extern const CodeText dji_colors[11];
constexpr size_t DJI_COLORS_WITHOUT_CLIKE = 10;
extern const CodeText dji_white_balances[5];
extern const CodeText dji_image_modes[3];
extern const CodeText dji_shot_modes[3];

// The text of `code` among the first `n` entries of `table`, else `other`.
template <size_t N>
const char *code_text(const CodeText (&table)[N], int code, const char *other, size_t n = N)
{
    for (size_t i = 0; i < n && i < N; i++)
        if (table[i].code == code)
            return table[i].text;
    return other;
}

template <size_t N>
void set_text(char (&field)[N], const char *text)
{
    snprintf(field, N, "%s", text);
}

inline uint16_t u16_at(const uint8_t *p, size_t off)
{
    return (uint16_t)(p[off] | (p[off + 1] << 8));
}

inline int16_t i16_at(const uint8_t *p, size_t off)
{
    return (int16_t)u16_at(p, off);
}

inline uint32_t u24_at(const uint8_t *p, size_t off)
{
    return (uint32_t)(p[off] | (p[off + 1] << 8) | (p[off + 2] << 16));
}

inline uint32_t u32_at(const uint8_t *p, size_t off)
{
    return u24_at(p, off) | ((uint32_t)p[off + 3] << 24);
}

inline float f32_at(const uint8_t *p, size_t off)
{
    float f;
    memcpy(&f, p + off, sizeof f);
    return f;
}

// The clock of the records' time stamps (histogram, tracking): monotonic
// milliseconds as a u32, never 0 (0 means "none"). Compare as
// (uint32_t)(telemetry_clock_ms() - stamp).
uint32_t telemetry_clock_ms();

// hh:mm:ss with as many hour digits as needed; `out` holds at least 16 bytes.
void format_duration(uint32_t seconds, char *out, size_t size);

// A card's free space: "%1.1fG" of value * scale, empty when there is none.
template <size_t N>
void space_text(char (&out)[N], uint32_t value, double scale)
{
    if (value)
        snprintf(out, N, "%1.1fG", value * scale);
    else
        out[0] = 0;
}

// Shutter text of a 24-bit value: b1 = 0 seconds (b0, tenths in b2), b1 with
// the top bit set 1/n (n = b0 + (b1 - 0x80) * 256, decimals in b2); any other
// form leaves the text as it was.
void dji_shutter_text(char *out, size_t size, uint32_t v);

// Aperture text of f-number x 100: "%1.0f" when whole, else "%1.1f". The test
// is on the integer, so that no float rounding decides it.
void dji_aperture_text(char *out, size_t size, uint16_t hundredths);

// The EV text of a settings code ("0" for 16 and unknown codes) and its value.
const char *dji_ev_text(int code, float *value);

// The decoders' entry check: start byte, length byte equal to `len` (low
// eight bits), at least 10 bytes, then the CRC-16 ("CRC16 wrong") and the
// CRC-8 ("CRC8 wrong"), each logged when it fails; `crcs` false where the
// stream scanner has checked them already.
bool dji_telemetry_packet_ok(const uint8_t *packet, size_t len, bool crcs = true);

// Part of a code table: the first `count` entries are the ones a camera knows.
struct CodeTable {
    const CodeText *entries;
    size_t count;
};

template <size_t N>
constexpr CodeTable code_table(const CodeText (&table)[N], size_t n = N)
{
    return {table, n < N ? n : N};
}

inline const char *code_text(CodeTable table, int code, const char *other)
{
    for (size_t i = 0; i < table.count; i++)
        if (table.entries[i].code == code)
            return table.entries[i].text;
    return other;
}

// What a camera's settings packet means where the cameras differ.
struct DjiSettingsTables {
    CodeTable resolutions;
    CodeTable framerates;
    CodeTable colors;
    bool exposure;  // byte 69 is the exposure flag (not on the Phantom)
};

// The settings packet fields that every DJI camera sends at the same places
// (bytes 13-69), into a telemetry record of either layout.
template <class Telemetry>
void decode_common_settings(Telemetry *t, const uint8_t *p, const DjiSettingsTables &tables)
{
    t->resolution_code = p[24];
    set_text(t->resolution, code_text(tables.resolutions, p[24], ""));
    t->framerate_code = p[25];
    set_text(t->framerate, code_text(tables.framerates, p[25], ""));
    t->wb_code = p[34];
    set_text(t->wb, code_text(dji_white_balances, p[34], "custom"));
    t->wb_temp_code = p[35];
    t->wb_temp = p[35] * 100.0f;
    t->shot_mode_code = p[23];
    set_text(t->shot_mode, code_text(dji_shot_modes, p[23], ""));
    t->aperture_value = u16_at(p, 49);
    dji_aperture_text(t->aperture, sizeof t->aperture, t->aperture_value);
    t->iso = u16_at(p, 54);
    t->iso_set_code = p[16];
    set_text(t->iso_set, code_text(dji_iso_sets, p[16], "auto"));
    t->ae = p[67] ? 1 : 0;
    if (tables.exposure)
        t->exposure_e = p[69];
    set_text(t->ev, dji_ev_text(p[17], &t->ev_value));
    t->color_code = p[42];
    set_text(t->color_mode, code_text(tables.colors, p[42], "none"));
    t->image_mode_code = p[31];
    set_text(t->image_mode, code_text(dji_image_modes, p[31], "auto"));
    t->ratio_code = p[21];
    set_text(t->ratio, p[21] == 1 ? "16:9" : "4:3");
    t->video_std_code = p[66] & 1;
    set_text(t->video_std, t->video_std_code ? "NTSC" : "PAL");
    t->antiflicker_code = p[43];
    set_text(t->antiflicker, p[43] == 1 ? "50 Hz" : p[43] == 2 ? "60 Hz" : "auto");
    t->shutter_set_value = u24_at(p, 13);
    dji_shutter_text(t->shutter_set, sizeof t->shutter_set, t->shutter_set_value);
    t->shutter_value = u24_at(p, 51);
    dji_shutter_text(t->shutter, sizeof t->shutter, t->shutter_value);
}

// The status packet's fields at the same places on every camera but the
// model byte (44), whose meaning differs.
template <class Telemetry>
void decode_common_status(Telemetry *t, const uint8_t *p)
{
    t->status_a = p[11];
    t->status_b = p[42];
    t->status_c = p[13];
    t->camera_detected = 1;
    t->camera_mode_code = p[15];
    t->sd_space = u32_at(p, 20);
    space_text(t->sd, t->sd_space, 0.001);
    t->shots_left = (decltype(t->shots_left))u32_at(p, 24);
    t->rec_time_left = u32_at(p, 28);
    format_duration(t->rec_time_left, t->rec_time_left_text, sizeof t->rec_time_left_text);
    t->rec_time = u16_at(p, 40);
    format_duration(t->rec_time, t->rec_time_text, sizeof t->rec_time_text);
}

// The focus packet's range, position and AF point; the mode byte (11) and
// byte 42 differ from camera to camera.
template <class Telemetry>
void decode_common_focus(Telemetry *t, const uint8_t *p)
{
    t->focus_data = 1;
    t->focus_range = u16_at(p, 12);
    t->focus_position = u16_at(p, 14);
    // A range of 0 would make the percentage NaN.
    t->focus_percent = t->focus_range ? (float)t->focus_position / t->focus_range * 100.0f : 0.0f;
    t->af_point_x = f32_at(p, 24);
    t->af_point_y = f32_at(p, 28);
    t->focus_f1 = p[32];
}

template <class Telemetry>
void decode_histogram(Telemetry *t, const uint8_t *p)
{
    memcpy(t->histogram, p + 11, sizeof t->histogram);
    t->histogram_time = telemetry_clock_ms();
}
