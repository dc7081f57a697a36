// The DJI clients' records to the daemon, built from CameraTelemetry:
// TelemetryText (0x07 and name=value items), StatusRecord (06 00),
// HistogramRecord (06 01) and TrackingRecord (06 02).
#pragma once

#include "camera_telemetry.h"
#include "dji_wifi_variant.h"

#include <stddef.h>
#include <stdint.h>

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
