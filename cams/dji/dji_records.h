// The DJI clients' records to the daemon, built from CameraTelemetry:
// TelemetryText (0x07 and name=value items), StatusRecord (06 00),
// HistogramRecord (06 01) and TrackingRecord (06 02).
#pragma once

#include "camera_telemetry.h"
#include "dji_wifi_variant.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

constexpr size_t TELEMETRY_TEXT_SIZE = 1300;
constexpr size_t STATUS_RECORD_SIZE = 39;
constexpr size_t HISTOGRAM_RECORD_SIZE = 66;
constexpr size_t TRACKING_RECORD_SIZE = 11;

// Which client's items the TelemetryText and StatusRecord carry: the Wi-Fi
// models' (the USB Pocket clients send their Wi-Fi twins' records), and the
// Phantom's.
enum class RecordForm { pocket, pocket2, action, phantom };
RecordForm record_form(DjiWifiModel model);

// Each writes the record into `out` and returns its length.
size_t build_telemetry_text(const CameraTelemetry &t, RecordForm form, char (&out)[TELEMETRY_TEXT_SIZE]);
size_t build_status_record(const CameraTelemetry &t, RecordForm form, uint8_t (&out)[STATUS_RECORD_SIZE]);
size_t build_telemetry_text(const CameraTelemetry &t, DjiWifiModel model, char (&out)[TELEMETRY_TEXT_SIZE]);
size_t build_status_record(const CameraTelemetry &t, DjiWifiModel model, uint8_t (&out)[STATUS_RECORD_SIZE]);
size_t build_histogram_record(const CameraTelemetry &t, uint8_t (&out)[HISTOGRAM_RECORD_SIZE]);
size_t build_tracking_record(const CameraTelemetry &t, uint8_t (&out)[TRACKING_RECORD_SIZE]);

// "rec_active" while status byte A has 2 in bits 6-7, else "rec_inactive".
const char *recording_word(const CameraTelemetry &t);

// A camera float times `scale` as a u16: clamped to 0..65535, NaN gives 0.
uint16_t scaled_u16(float value, float scale);

// Appends printf-formatted items to a text buffer; what does not fit is cut
// and the text stays terminated.
struct TextWriter {
    char *buf;
    size_t size;
    size_t used;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (used + 1 >= size)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + used, size - used, fmt, ap);
        va_end(ap);
        if (n > 0)
            used = used + (size_t)n < size ? used + (size_t)n : size - 1;
    }
};

inline void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)(v >> 8);
}

// The TelemetryText items from shot_mode to ratio, alike in every DJI
// client's text, from a telemetry record of either layout.
template <class Telemetry>
void add_settings_items(TextWriter &w, const Telemetry &t)
{
    w.add("shot_mode=%s,", t.shot_mode);
    w.add("resolution=%s,", t.resolution);
    w.add("framerate=%s,", t.framerate);
    w.add("format=%s@%s,", t.resolution, t.framerate);
    w.add("ae=%d,", t.ae);
    w.add("aperture=%s,", t.aperture);
    w.add("shutter=%s,", t.shutter);
    w.add("shutter_set=%s,", t.shutter_set);
    w.add("iso=%d,", t.iso);
    w.add("iso_set=%s,", t.iso_set);
    w.add("ev=%s,", t.ev);
    w.add("image_mode=%s,", t.image_mode);
    w.add("color_mode=%s,", t.color_mode);
    w.add("wb=%s,", t.wb);
    w.add("wb_temp=%1.0f,", t.wb_temp);
    w.add("ratio=%s,", t.ratio);
}

// StatusRecord bytes 0-1 and 3-23, alike in every DJI client's record: the
// 06 00 type, gimbal pan, tilt and roll, the three camera status bytes, the
// focus flag, range, position, AF point (x 1000) and focus byte F1. Byte 2,
// byte 14 and what follows byte 23 differ.
template <class Telemetry>
void put_status_head(uint8_t *out, const Telemetry &t, uint8_t focus_mode)
{
    out[0] = 0x06;
    out[1] = 0x00;
    put_u16(out + 3, (uint16_t)t.gimbal_pan);
    put_u16(out + 5, (uint16_t)t.gimbal_tilt);
    put_u16(out + 7, (uint16_t)t.gimbal_roll);
    out[9] = t.status_a;
    out[10] = t.status_b;
    out[11] = t.status_c;
    out[12] = t.focus_data;
    out[13] = focus_mode;
    put_u16(out + 15, t.focus_range);
    put_u16(out + 17, t.focus_position);
    put_u16(out + 19, scaled_u16(t.af_point_x, 1000.0f));
    put_u16(out + 21, scaled_u16(t.af_point_y, 1000.0f));
    out[23] = t.focus_f1;
}
