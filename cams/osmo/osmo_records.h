// The Osmo clients' records to the daemon, built from the Osmo
// CameraTelemetry: TelemetryText (0x07 and name=value items), StatusRecord
// (06 00, 37 bytes) and HistogramRecord (06 01), and the status sender that
// sends them while telemetry is active.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "osmo_telemetry.h"

namespace osmo {

constexpr size_t TELEMETRY_TEXT_SIZE = 1300;
constexpr size_t STATUS_RECORD_SIZE = 37;
constexpr size_t HISTOGRAM_RECORD_SIZE = 66;

// Each writes the record into `out` and returns its length.
size_t build_telemetry_text(const CameraTelemetry &t, char (&out)[TELEMETRY_TEXT_SIZE]);
size_t build_status_record(const CameraTelemetry &t, uint8_t (&out)[STATUS_RECORD_SIZE]);
size_t build_histogram_record(const CameraTelemetry &t, uint8_t (&out)[HISTOGRAM_RECORD_SIZE]);

// What the status sender needs from its deliverable.
struct StatusLink {
    int (*is_telemetry_active)();
    int (*send)(const void *bytes, size_t length);  // one record to the daemon
    void (*check_timeout)();                        // the DaemonLink's lost-peer test
};

// Builds the TelemetryText of `record` (the process's record when null) and
// sends it through the status link.
void format_telemetry_text(const CameraTelemetry *record);

// One pass of the status sender, tick n (one every 100 ms): TelemetryText on
// every tenth, StatusRecord and a fresh HistogramRecord on every second tick,
// nothing while telemetry is not active; a histogram older than 3 s expires.
void status_tick(uint32_t n);

// Sets the link status_tick uses.
void status_link_set(const StatusLink &link);

// Keeps `link` and starts the detached status_sender_thread.
void status_sender_start(const StatusLink &link);

} // namespace osmo
