// What the DJI telemetry decoders share: little-endian readers of packet
// bytes, code-to-text tables and the shutter text rule.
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

// Shutter text of a 24-bit value: b1 = 0 seconds (b0, tenths in b2), b1 with
// the top bit set 1/n (n = b0 + (b1 - 0x80) * 256, decimals in b2); any other
// form leaves the text as it was.
void dji_shutter_text(char *out, size_t size, uint32_t v);

// Aperture text of f-number x 100: "%1.0f" when whole, else "%1.1f". The test
// is on the integer, so that no float rounding decides it.
void dji_aperture_text(char *out, size_t size, uint16_t hundredths);

// The EV text of a settings code ("0" for 16 and unknown codes) and its value.
const char *dji_ev_text(int code, float *value);
