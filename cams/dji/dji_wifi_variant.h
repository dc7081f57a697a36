// The three DJI Wi-Fi clients are one program with a small table: what
// differs between the Osmo Pocket, the Pocket 2 and the Osmo Action.
#pragma once

#include "client_options.h"

#include <stddef.h>
#include <stdint.h>

enum class DjiWifiModel { pocket, pocket2, action };

struct DjiWifiVariant {
    DjiWifiModel model;
    const char *program;      // name the program is installed under
    const char *title;        // first log line
    ClientKind kind;          // selects the usage text

    // Camera link.
    uint8_t link_word[2];          // header bytes 2-3
    const uint8_t *handshake;      // 48 bytes
    const uint8_t *ping;           // ping datagram with zero echo, sequence and CRC
    size_t ping_size;
    const uint8_t *video_ack;      // 34 bytes, zero echo fields
    const uint8_t *ack_echo_at;    // offsets of the u16 echo copies in the ack, 0-terminated
    int32_t peer_timeout_ms;       // silence after the camera was heard
    bool telemetry_timeout;        // end with 2 when the camera never answers
    bool send_needs_address;       // camera_link_send tests host and port first

    // Video.
    bool reassemble;               // join pieces into access units
    bool strict_unit_start;        // also bytes 26-28 = FF 00 4C, 16-bit length
    bool accept_five_byte_start;   // units may begin 00 00 00 00 01
    int acks_per_unit;             // after a complete unit (0 = after every datagram)

    // DaemonLink records.
    bool daemon_link_first;        // DaemonLink up before the record and ring
    size_t status_record_size;     // 39 or 28
    bool sends_tracking;
    bool sends_rec_words;
};

const DjiWifiVariant &dji_wifi_variant_for(DjiWifiModel model);

// The variant of this process; the pocket one until selected.
const DjiWifiVariant &dji_wifi_variant();
void dji_wifi_select(DjiWifiModel model);
