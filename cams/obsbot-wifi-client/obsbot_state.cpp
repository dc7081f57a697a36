/*
 * Decodes the camera's replies into ObsbotCameraState and packs part of that state into the status
 * record. parse_obsbot_status picks a decoder by the packet's length byte. The decoders read
 * little-endian fields at fixed offsets and derive text, percentages and scaled values, with
 * saturate keeping the scaled values inside their fields. obsbot_status_record then reads back the
 * angles, flags, zoom and roll correction those decoders stored.
 */
#include "obsbot_state.h"

#include <stdio.h>
#include <string.h>

#include <cmath>
#include <initializer_list>
#include <limits>

namespace {

uint16_t u16_at(const uint8_t *p, size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); }

uint32_t u32_at(const uint8_t *p, size_t at)
{
    // The top byte is widened to 32 bits before the shift, because shifted as an int a byte above
    // 0x7F would overflow.
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

float f32_at(const uint8_t *p, size_t at)
{
    uint32_t bits = u32_at(p, at);
    float f;
    // memcpy reinterprets the bits without breaking aliasing rules.
    memcpy(&f, &bits, sizeof f);
    return f;
}

// A camera value scaled into a record field: NaN gives 0, a value beyond the
// field's range its nearest end (converting it as it stands is undefined).
template <typename T> T saturate(double v)
{
    if (std::isnan(v))
        return 0;
    // As uint8_t, 274.5 gives 255 and -3 gives 0; as int16_t, 40000 gives 32767.
    if (v <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

template <size_t N> void name_of(char (&out)[N], uint8_t code, std::initializer_list<const char *> names)
{
    // A code past the end of the list gives an empty text.
    const char *name = code < names.size() ? names.begin()[code] : "";
    snprintf(out, N, "%s", name);
}

const char *const mode_names[] = {
    "Idle",          "Single shot",   "Delay shot",  "Burst shot", "Lapse shot",
    "Continue shot", "Panorama shot", "AEB Continue shot", "Normal record", "Recycle record",
    "Brinno",        "Record shot",   "Slow record", "Lapse record", "Playback",
};

// Maps the group and sub-mode bytes to an index into mode_names. Group 0 with sub-mode 2 gives 3,
// "Burst shot"; group 1 with sub-mode 1 gives 12, "Slow record"; an unknown group gives 0, "Idle".
// Every result is below 15, the table's size.
uint8_t mode_code(uint8_t g, uint8_t s)
{
    switch (g) {
    case 0:
        return s == 0 ? 1 : s == 1 ? 5 : 3;
    case 1:
        return s == 0 ? 8 : s == 1 ? 12 : s == 2 ? 9 : 13;
    case 2:
        return 14;
    case 3:
        return 6;
    default:
        return 0;
    }
}

void decode_storage_and_mode(ObsbotCameraState *st, const uint8_t *p)
{
    uint32_t used = u32_at(p, 70);
    uint32_t free_ = u32_at(p, 62);
    // The sum is done in 64 bits so two large counts cannot wrap, and an empty total gives 0 %
    // free instead of a division by zero. For example, 25 used and 75 free give 75 %.
    uint64_t total = static_cast<uint64_t>(used) + free_;
    st->storage_free = total == 0 ? 0.0f : (1.0f - static_cast<float>(used) / static_cast<float>(total)) * 100.0f;
    st->storage_total = static_cast<uint32_t>(static_cast<double>(total) * 0.065536);
    st->storage_used = static_cast<uint32_t>(static_cast<double>(used) * 0.065536);
    // The scaled sizes are shown divided by 1000, with one decimal.
    snprintf(st->storage_total_text, sizeof st->storage_total_text, "%1.1f", st->storage_total * 0.001);
    snprintf(st->storage_used_text, sizeof st->storage_used_text, "%1.1f", st->storage_used * 0.001);
    snprintf(st->storage_free_text, sizeof st->storage_free_text, "%1.0f", st->storage_free);

    uint32_t r = u32_at(p, 24);
    st->record_time = r / 1000;
    uint32_t hours = r / 3600000, minutes = (r / 60000) % 60, seconds = (r / 1000) % 60;
    // r counts milliseconds, so 3,723,000 gives "01:02:03"; the hours get a leading zero only
    // below 36,000,000 ms (ten hours).
    snprintf(st->record_time_text, sizeof st->record_time_text, "%s%u:%s%u:%s%u", r < 36000000 ? "0" : "", hours,
             minutes < 10 ? "0" : "", minutes, seconds < 10 ? "0" : "", seconds);

    uint8_t g = p[29];
    st->mode_code = mode_code(g, p[30]);
    // Group 1 counts as video, and every other group, playback included, counts as photo.
    st->mode = g == 1;
    snprintf(st->mode_name, sizeof st->mode_name, "%s", g == 1 ? "video" : "photo");
    snprintf(st->mode_description, sizeof st->mode_description, "%s", mode_names[st->mode_code]);
}

void put_i16(uint8_t *p, int16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

} // namespace

void parse_obsbot_status(ObsbotCameraState *st, const uint8_t *p, size_t length)
{
    st->detected = 1;
    // The detected flag is set even for packets rejected here; a packet shorter than its own
    // length byte is dropped before any field is read.
    if (length < 4 || length < p[2])
        return;
    // Lengths without a case leave the state untouched.
    switch (p[2]) {
    case 15:
        if (p[3] == 0x11)
            st->charging = p[13] != 0;
        break;
    case 24:
        if (p[3] == 0x11 && p[4] == 0x04) {
            st->battery_level = static_cast<int8_t>(p[13]);
            st->voltage = static_cast<int16_t>(u16_at(p, 14));
            st->current = static_cast<int16_t>(u16_at(p, 16));
        }
        break;
    case 44: {
        st->mirror = p[24];
        st->rotation = p[26];
        st->flag44 = p[14] == 1;
        uint16_t z = u16_at(p, 22);
        // 0.392... is 100/255 and 0.0156... is 4/255: z = 255 gives 100 % and a factor of 5.0, and
        // z = 300 gives 117 %.
        st->zoom_percent = saturate<uint8_t>(z * 0.39215686274509803);
        st->zoom_factor = static_cast<float>(1 + z * 0.01568627450980392);
        st->width = u16_at(p, 18);
        st->height = u16_at(p, 20);
        char size[24];
        snprintf(size, sizeof size, "%dx%d", st->width, st->height);
        // The text holds at most nine characters, exactly enough for "1920x1080".
        snprintf(st->resolution_text, sizeof st->resolution_text, "%.9s", size);
        uint16_t rate = u16_at(p, 16);
        // The field keeps only the low byte, while the text shows the full value.
        st->frame_rate = static_cast<uint8_t>(rate);
        snprintf(st->frame_rate_text, sizeof st->frame_rate_text, "%d", rate);
        break;
    }
    case 56: {
        // The offsets run backwards: angle[0] comes from byte 20 and angle[2] from byte 12.
        const size_t at[3] = {20, 16, 12};
        for (int i = 0; i < 3; i++) {
            st->angle[i] = f32_at(p, at[i]);
            // Stored as hundredths: 12.34 becomes 1234, and values beyond ±327.67 saturate.
            st->angle_x100[i] = saturate<int16_t>(st->angle[i] * 100.0f);
        }
        st->roll_correction = static_cast<int8_t>(p[45]);
        st->flag56 = p[48];
        break;
    }
    case 98:
        // For both axes, a zero byte means locked.
        st->pitch_lock = p[39] == 0;
        st->pan_lock = p[38] == 0;
        st->auto_zoom = p[34];
        st->smart_capture = p[15];
        st->gimbal_lock = p[14];
        st->default_orientation = p[33];
        name_of(st->default_orientation_text, p[33], {"landscape", "portrait"});
        st->tracking_speed = p[21];
        name_of(st->tracking_speed_text, p[21], {"lazy", "slow", "normal", "fast", "crazy"});
        st->target_type = p[35];
        name_of(st->target_type_text, p[35], {"human", "pet"});
        break;
    case 100:
        decode_storage_and_mode(st, p);
        break;
    default:
        break;
    }
}

void obsbot_status_record(const ObsbotCameraState &st, uint8_t out[OBSBOT_STATUS_RECORD_SIZE])
{
    // Every byte not written below stays zero, bytes 1 and 10 among them.
    memset(out, 0, OBSBOT_STATUS_RECORD_SIZE);
    out[0] = 0x06;
    out[2] = st.orientation_lock;
    for (int i = 0; i < 3; i++)
        put_i16(out + 3 + 2 * i, st.angle_x100[i]);
    out[9] = st.flag44;
    out[11] = st.flag56;
    // A zoom factor of 2.5 gives 25, and factors of 25.5 or more give 255.
    out[12] = saturate<uint8_t>(st.zoom_factor * 10.0f);
    out[13] = st.zoom_percent;
    // A negative correction keeps its two's-complement byte, so -1 becomes 0xFF.
    out[14] = static_cast<uint8_t>(st.roll_correction);
}
