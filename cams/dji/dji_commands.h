// Entry points of the DJI Pocket family command set that the rest of the
// client calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>

// The DaemonLink command endpoint's data callback: one datagram from the daemon.
void dispatch_app_command(const uint8_t *data, size_t len);

// What the RC mapping thread does differently in the Wi-Fi and the USB
// Pocket clients: when the camera is ready for commands, the gimbal movers
// (the USB ones end a gimbal hold) and tracking.
struct PocketRcCalls {
    bool (*camera_ready)();
    void (*gimbal_speed)(double pan, double tilt, double roll);
    void (*gimbal_speed_int)(int pan, int tilt, int roll);
    void (*gimbal_abs_norm)(double pan, double tilt, double roll);
    void (*start_tracking)(float x, float y, float w, float h);
    void (*stop_tracking)();
};

// Starts the RC mapping thread with `calls` (kept, so static); called once by
// the DaemonLink set-up before its endpoints open. Returns 0.
int rc_control_start(const PocketRcCalls &calls);
// rc_control_start with the Wi-Fi clients' calls.
int rc_control_init();
// One cycle against the RC segment; the milliseconds to wait before the
// next. rc_control_reset forgets every edge, slider and stick state and
// takes the calls. For tests and the thread.
unsigned rc_control_pass();
void rc_control_reset(const PocketRcCalls &calls);

// Stops tracking and starts it on the box x, y, w, h (0..1); the telemetry
// decoder calls it to restore a box that the camera lost.
void pocket_cmd_start_tracking(float x, float y, float w, float h);

// Where the command handlers' packets go and which telemetry fields the
// shared white-balance handlers use: the process sets it once at start-up,
// before any thread sends (the Wi-Fi Pocket clients, the Osmo clients and the
// USB clients finish and carry their packets differently).
struct DjiCommandTarget {
    // Finishes one packet (sequence number, CRC-16) and sends it; bytes 0-3
    // are already right. Returns what the transport returns, or -1.
    int (*send)(uint8_t *packet, size_t len);
    char *wb;               // the camera's white-balance text
    size_t wb_size;
    float *wb_temp;         // the camera's white-balance temperature
    float *wb_custom_temp;  // the last custom temperature set
    std::mutex *record_lock;  // the telemetry record's lock, guarding the three
};
void dji_command_target_set(const DjiCommandTarget &target);
const DjiCommandTarget &dji_command_target();

// Sends a DjiPacket of `len` bytes (bytes 0-3 already right) to the camera:
// writes the sequence number and CRC-16, puts the Wi-Fi link header in front
// and sends. Returns the byte count sent, or -1.
int dji_send_packet(uint8_t *packet, size_t len);
