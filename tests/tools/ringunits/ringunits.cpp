// Stores self-checking units of several slots into the main ring through the
// box's own writer, as the camera clients do:
//
//   ringunits [--run N] [--units N] [--unit-bytes N] [--period-us N]
//             [--append N [--append-us N]]
//
// With --append N each unit goes in through frame_unit_begin, N-byte
// frame_unit_append calls (--append-us apart, as pieces of a unit arriving
// over Wi-Fi) and frame_unit_publish, as the DJI Wi-Fi clients store;
// without it through frame_queue_put_chunks. A unit takes --unit-bytes
// (default 700000) less up to an eighth of that, varied by frame number; a
// unit begins every --period-us (0: at once).
// Slot c of unit f holds ringstepper's records (ring_records.h) for
// (run, f, c, slots of the unit, the slot's length), so
// tests/scenarios/lib/ringcheck.py places any copy.
//
// Starts with init_frame_buffers (frame numbers from 0). SIGTERM or SIGINT
// stop it after the unit being stored; --units N after N units (0: never).
// Exit 0.
#include "frame_buffer.h"
#include "ring_records.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

static volatile sig_atomic_t stop_requested = 0;

static void on_stop(int) { stop_requested = 1; }

// The unit's bytes: its slots' records one after the other.
static uint32_t make_unit(std::vector<uint8_t> &unit, uint32_t len, uint8_t run, uint16_t frame)
{
    const uint32_t limit = FRAME_PAYLOAD_MAIN;
    const auto slots = uint8_t((len + limit - 1) / limit);
    unit.resize(len);
    for (uint32_t at = 0, chunk = 0; at < len; at += limit, chunk++) {
        const uint32_t n = len - at < limit ? len - at : limit;
        ring_records_fill(unit.data() + at, n, run, frame, uint8_t(chunk), slots);
    }
    return len;
}

int main(int argc, char **argv)
{
    unsigned run = 1, period_us = 0, append_us = 0;
    long units = 0;
    uint32_t unit_bytes = 700000, append = 0;
    static const option opts[] = {
        {"run", required_argument, nullptr, 'r'},
        {"units", required_argument, nullptr, 'u'},
        {"unit-bytes", required_argument, nullptr, 'b'},
        {"period-us", required_argument, nullptr, 'i'},
        {"append", required_argument, nullptr, 'a'},
        {"append-us", required_argument, nullptr, 'p'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
        case 'r': run = unsigned(atoi(optarg)); break;
        case 'u': units = atol(optarg); break;
        case 'b': unit_bytes = uint32_t(atol(optarg)); break;
        case 'i': period_us = unsigned(atol(optarg)); break;
        case 'a': append = uint32_t(atol(optarg)); break;
        case 'p': append_us = unsigned(atol(optarg)); break;
        default: return 1;
        }
    }
    if (run > 255 || unit_bytes < 64 || unit_bytes > 255u * FRAME_PAYLOAD_MAIN) {
        fprintf(stderr, "ringunits: bad option\n");
        return 1;
    }
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    if (init_frame_buffers() != 0)
        return 1;
    fprintf(stderr, "ringunits: run %u writes %s\n", run, FRAME_BUFFER_NAME);

    std::vector<uint8_t> unit;
    const auto period = std::chrono::microseconds(period_us);
    auto next = std::chrono::steady_clock::now();
    uint16_t frame = 0;
    long stored = 0;
    while (!stop_requested && (units == 0 || stored < units)) {
        const uint32_t len = make_unit(unit, unit_bytes - (frame * 977u) % (unit_bytes / 8), uint8_t(run), frame);
        if (append == 0) {
            frame_queue_put_chunks(unit.data(), len);
        } else {
            frame_unit_begin(len);
            for (uint32_t at = 0; at < len; at += append) {
                if (at > 0 && append_us)
                    std::this_thread::sleep_for(std::chrono::microseconds(append_us));
                frame_unit_append(unit.data() + at, len - at < append ? len - at : append);
            }
            frame_unit_publish();
        }
        frame++;
        stored++;
        next += period;
        std::this_thread::sleep_until(next);
    }
    fprintf(stderr, "ringunits: run %u stored %ld units\n", run, stored);
    return 0;
}
