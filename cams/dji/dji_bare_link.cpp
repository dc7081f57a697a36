/*
 * Sends finished DJI packets through one process-wide transport function: dji_send_bare checks the
 * length, then dji_sequence_send supplies a sequence number to seal_and_send, which seals the
 * packet and passes it on.
 */
#include "dji_bare_link.h"

#include "dji_packet.h"

#include <atomic>

namespace {

// Null until dji_bare_transport_set is called; sends before then return 0.
std::atomic<DjiTransport> transport{nullptr};

struct Packet {
    uint8_t *bytes;
    size_t len;
};

// Writes the sequence number and CRC-16 into the caller's buffer, then hands it to the transport.
int seal_and_send(uint16_t sequence, void *ctx)
{
    auto *p = static_cast<Packet *>(ctx);
    dji_packet_seal(p->bytes, p->len, sequence);
    return dji_bare_transport_send(p->bytes, p->len);
}

} // namespace

void dji_bare_transport_set(DjiTransport send)
{
    transport.store(send);
}

int dji_bare_transport_send(const uint8_t *bytes, size_t length)
{
    DjiTransport send = transport.load();
    return send ? send(bytes, length) : 0;
}

int dji_send_bare(uint8_t *packet, size_t len)
{
    // Rejects out-of-range lengths before any sequence number is used.
    if (len < DJI_MIN_PACKET || len > DJI_MAX_PACKET)
        return -1;
    Packet ctx{packet, len};
    return dji_sequence_send(seal_and_send, &ctx);
}
