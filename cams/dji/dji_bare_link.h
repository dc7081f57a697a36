// The bare form of the DJI send step, for the links that carry DjiPackets
// as they are (the USB gadget, the Osmo's TCP link, the Yi's socket): one
// transport per process for finished packets, and the send step that numbers
// and seals a packet under the DJI send lock before handing it over.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dji_commands.h"

using DjiTransport = int (*)(const uint8_t *bytes, size_t length);

// Nothing goes out until a transport is set.
void dji_bare_transport_set(DjiTransport transport);

// Bytes to the transport unchanged (packets relayed from a phone app): what
// the transport returns, or 0 without one.
int dji_bare_transport_send(const uint8_t *bytes, size_t length);

// Sequence number, CRC-16 and the transport, under the DJI send lock, for a
// packet whose bytes 0-3 are right. -1 for a length a packet cannot have.
int dji_send_bare(uint8_t *packet, size_t len);

// Makes dji_send_bare over `transport` the process's command target, with the
// white-balance fields of the client's telemetry record and its lock. Once at
// start-up, before any thread sends.
template <class Telemetry>
void dji_bare_link_use_for_commands(DjiTransport transport, Telemetry *t, std::mutex &lock)
{
    dji_bare_transport_set(transport);
    dji_command_target_set({dji_send_bare, t->wb, sizeof t->wb, &t->wb_temp, &t->wb_custom_temp, &lock});
}
