// The camera record that the decoder thread writes and the status, RC and
// command threads read: one lock per record. The decoder changes the record
// under it; every other thread reads a copy taken under it, and the few
// fields the handlers own (orientation lock, custom white balance, zoom) are
// changed under it too. Nothing that sends or may block runs while it is held.
#pragma once

#include "locked_record.h"

#include <stdint.h>

// The status sender shows a histogram for a while after its block came;
// then the record's stamp goes back to "none". Called under the lock.
template <class Record>
void expire_histogram(Record &t, uint32_t now_ms)
{
    constexpr uint32_t HISTOGRAM_SHOWN_MS = 3000;
    if (t.histogram_time && now_ms - t.histogram_time > HISTOGRAM_SHOWN_MS)
        t.histogram_time = 0;
}
