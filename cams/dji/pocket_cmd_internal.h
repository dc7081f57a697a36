// Shared by the command-set sources: the per-camera differences, the packet
// buffer the handlers fill, and the text and number helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "dji_wifi_variant.h"
#include "pocket_cmd.h"
#include "pocket_cmd_templates.h"

struct TextCode {
    const char *text;
    uint8_t code;
};

struct WordList {
    const char *const *words;
    size_t count;
};

// What differs between the Osmo Pocket, the Pocket 2 and the Osmo Action.
struct PocketModelInfo {
    const char *image_mode_log;  // format with one %s
    WordList image_mode_steps;
    WordList wb_steps;
    const TextCode *colors;      // null-text terminated; other texts send 0
    bool extended_video_codes;   // 4000x3000, 2720x2040, 2720x1530; 100, 200, 240 fps
    bool has_playback;           // camera mode "playback"
    int16_t selfie_pan_min;      // pan window in which the gimbal faces the user
    int16_t selfie_pan_max;
    int abs_norm_roll_factor;
    bool abs_roll_negated;
    WordList video_modes;
};

const PocketModelInfo &pocket_model_info();

// A packet copied from its template, patched in place, then sent.
struct PacketBuf {
    uint8_t bytes[DJI_TEMPLATE_MAX];
    size_t len;

    explicit PacketBuf(const DjiPacketTemplate &tpl);
    void put_u8(size_t off, uint8_t v) { bytes[off] = v; }
    void put_u16(size_t off, uint16_t v);
    void put_f32(size_t off, float v);
    void put_bytes(size_t off, const uint8_t *v, size_t n);
    void send();
};

// Sends the template as it is stored.
void send_template(const DjiPacketTemplate &tpl);

// The gimbal speed or angle packet with pan, tilt and roll as given.
void send_gimbal_axes(const DjiPacketTemplate &tpl, int16_t pan, int16_t tilt, int16_t roll);

// pocket_cmd_set_gimbal_position with the given selfie pan window.
void gimbal_position_in_window(const char *position, int16_t pan_min, int16_t pan_max);

// The two video-mode packets (02/18, then 02/AF) with the codes.
void send_video_mode(uint8_t resolution, uint8_t framerate);

// The 34-byte tracking packet: five head bytes, then the box as floats.
void send_tracking_box(const uint8_t (&head)[5], float x, float y, float w, float h);

// The exposure-program packet of `mode` ("auto", "shutter", ...); other
// words send nothing.
void send_image_mode(const char *mode);

bool text_is(const char *text, const char *word);
// Index of `text` in `list`, or -1.
int word_index(const WordList &list, const char *text);
// strtol / strtod with C conventions (not a number reads 0), then limited.
long parse_long(const char *text, long lo, long hi);
double parse_double(const char *text);
int16_t clamp_i16(double v);
int16_t clamp_i16(long v);
float clamp_f32(double v);

// Finds `text` in a null-text terminated table; null when absent.
const TextCode *find_code(const TextCode *table, const char *text);
// Sends a one-byte command (payload byte 11) from a word table; other words
// send nothing.
void send_coded(const DjiPacketTemplate &tpl, const TextCode *table, const char *text);
// The neighbour of `current` in `list`: the next (after the last the first)
// or the previous (before the first the last); a text not in the list gives
// the second entry for next and the last for prev.
const char *step_word(const WordList &list, const char *current, bool next);
// The video mode and frame-rate packets (02/18, 02/AF) for a size and rate;
// `extended` admits the codes of the newer cameras.
void send_video_mode(int width, int height, int fps, bool extended);

// The shutter packet (02/28): 01, the value, the digits after the point.
void send_shutter(uint16_t value, uint8_t fraction);

// Shutter texts from eight seconds to 1/8000, the EV steps -3.0 .. +3.0, and
// every colour code (null-text terminated).
extern const WordList shutter_steps;
extern const WordList ev_steps;
extern const TextCode *const color_codes_full;

// The neighbour in `list` of a text field of a telemetry copy, the text cut
// to its field.
template <size_t N>
const char *step_field(const char (&field)[N], const WordList &list, bool next)
{
    char current[N];
    memcpy(current, field, N);
    current[N - 1] = '\0';
    return step_word(list, current, next);
}

template <size_t N>
constexpr WordList word_list(const char *const (&words)[N])
{
    return WordList{words, N};
}
