// The status thread's plan of the DJI clients: TelemetryText once a second,
// the binary records five times a second and the recording word twice a
// second, while the client's camera link is up; the DaemonLink's lost-peer
// test once a second in any case.
#pragma once

#include "dji_records.h"

#include <stdint.h>

struct DjiStatusPlan {
    RecordForm form;
    bool sends_tracking;
    bool sends_rec_words;
    int (*link_up)();           // non-zero while the records are sent
    void (*check_timeouts)();   // the DaemonLink's lost-peer tests
};

// One pass, tick n (the thread runs one every 100 ms). Records go out with
// send_to_daemon, the recording word with display_notify_text.
void dji_status_tick(uint32_t n, const DjiStatusPlan &plan);
