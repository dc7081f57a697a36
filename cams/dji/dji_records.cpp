/*
 * Turns one CameraTelemetry copy into the four daemon records. RecordForm chooses which text items
 * and status bytes a record carries, and the DjiWifiModel overloads only map the model through
 * record_form. Each builder writes a caller's fixed-size array and returns how many bytes of it to
 * send.
 */
#include "dji_records.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// The product is computed in double, and !(v > 0) also catches NaN, because every comparison with
// NaN is false; 0.5 × 65535 = 32767.5 truncates to 32767, and 2.0 clamps to 65535.
uint16_t scaled_u16(float value, float scale)
{
    double v = (double)value * scale;
    if (!(v > 0))  // negative, zero or NaN
        return 0;
    if (v >= 65535.0)
        return 65535;
    return (uint16_t)v;
}

// Every model other than pocket2 and action gets the pocket form.
RecordForm record_form(DjiWifiModel model)
{
    switch (model) {
    case DjiWifiModel::pocket2:
        return RecordForm::pocket2;
    case DjiWifiModel::action:
        return RecordForm::action;
    default:
        return RecordForm::pocket;
    }
}

size_t build_telemetry_text(const CameraTelemetry &t, DjiWifiModel model, char (&out)[TELEMETRY_TEXT_SIZE])
{
    return build_telemetry_text(t, record_form(model), out);
}

size_t build_status_record(const CameraTelemetry &t, DjiWifiModel model, uint8_t (&out)[STATUS_RECORD_SIZE])
{
    return build_status_record(t, record_form(model), out);
}

size_t build_telemetry_text(const CameraTelemetry &t, RecordForm form, char (&out)[TELEMETRY_TEXT_SIZE])
{
    // The Phantom reports the Pocket 2's items, its battery temperature in
    // place of the charging flag.
    const bool long_list = form == RecordForm::pocket2 || form == RecordForm::phantom;
    // out is a reference to an array, so sizeof covers all 1300 bytes and the text always ends in
    // zeros.
    memset(out, 0, sizeof out);
    TextWriter w{out, sizeof out, 0};
    // The first byte marks the record type and counts in the returned length.
    w.add("%c", 0x07);
    w.add("camera_detected=%d,", t.camera_detected);
    w.add("camera_model=%s,", t.camera_model);
    w.add("camera_mode=%s,", t.camera_mode);
    w.add("sd=%s,", t.sd);
    w.add("shots_left=%d,", t.shots_left);
    w.add("rec_time_left=%s,", t.rec_time_left_text);
    w.add("rec_time=%s,", t.rec_time_text);
    w.add("voltage=%d,", t.voltage);
    w.add("battery_level=%d,", t.battery_level);
    if (form == RecordForm::phantom)
        w.add("battery_temp=%1.1f,", t.battery_temp * 0.1);
    else
        w.add("battery_charging=%d,", t.battery_charging);
    add_settings_items(w, t);
    if (long_list)
        w.add("sensor=%d,", t.sensor_code);
    w.add("video_std=%s,", t.video_std);
    w.add("antiflicker=%s,", t.antiflicker);
    if (long_list) {
        w.add("histogram=%d,", t.histogram_time ? 1 : 0);
        w.add("pl_state=%s,", t.playback_state);
        w.add("pl_id=%d,", t.playback_id);
        w.add("pl_dur=%s,", t.playback_duration_text);
        w.add("pl_time=%s,", t.playback_position_text);
    }
    return w.used;
}

size_t build_status_record(const CameraTelemetry &t, RecordForm form, uint8_t (&out)[STATUS_RECORD_SIZE])
{
    memset(out, 0, sizeof out);
    put_status_head(out, t, t.focus_mode_code);
    out[2] = t.orientation_lock;
    // The free-gimbal value is ORed into the same byte as the orientation lock.
    if (form == RecordForm::pocket2)
        out[2] |= t.gimbal_free;
    if (form == RecordForm::phantom) {
        // The Phantom carries the camera status bytes 13 and 42 in this order.
        out[10] = t.status_c;
        out[11] = t.status_b;
    }
    out[24] = t.focus_f2;
    // Bytes 25-27 stay zero from the memset in these 28-byte records.
    if (form == RecordForm::action || form == RecordForm::phantom)
        return 28;
    out[25] = t.exposure_e;
    // The limits go out in the order 2, 1, 4, 3; the cast keeps negative values as two's
    // complement.
    put_u16(out + 26, (uint16_t)t.gimbal_limit2);
    put_u16(out + 28, (uint16_t)t.gimbal_limit1);
    put_u16(out + 30, (uint16_t)t.gimbal_limit4);
    put_u16(out + 32, (uint16_t)t.gimbal_limit3);
    if (form == RecordForm::pocket2) {
        // The other forms leave bytes 34-37 zero.
        put_u16(out + 34, t.dzoom_current);
        put_u16(out + 36, t.dzoom_max);
    }
    // The flags are weighted 4, 2 and 1; with a = 1, b = 0 and c = 1 the byte is 5.
    out[38] = (uint8_t)(t.gimbal_flag_a * 4 + t.gimbal_flag_b * 2 + t.gimbal_flag_c);
    return STATUS_RECORD_SIZE;
}

size_t build_histogram_record(const CameraTelemetry &t, uint8_t (&out)[HISTOGRAM_RECORD_SIZE])
{
    out[0] = 0x06;
    out[1] = 0x01;
    memcpy(out + 2, t.histogram, sizeof t.histogram);
    return HISTOGRAM_RECORD_SIZE;
}

size_t build_tracking_record(const CameraTelemetry &t, uint8_t (&out)[TRACKING_RECORD_SIZE])
{
    out[0] = 0x06;
    out[1] = 0x02;
    out[2] = t.tracking_active;
    // Fractions are scaled to 0..65535; 0.25 gives 16383.
    put_u16(out + 3, scaled_u16(t.tracking_x, 65535.0f));
    put_u16(out + 5, scaled_u16(t.tracking_y, 65535.0f));
    put_u16(out + 7, scaled_u16(t.tracking_w, 65535.0f));
    put_u16(out + 9, scaled_u16(t.tracking_h, 65535.0f));
    return TRACKING_RECORD_SIZE;
}

const char *recording_word(const CameraTelemetry &t)
{
    // Any status byte from 0x80 to 0xBF has 2 in its top two bits.
    return (t.status_a >> 6) == 2 ? "rec_active" : "rec_inactive";
}
