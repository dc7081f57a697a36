// A ring writer written from the layout alone, as an outside transcoder is:
// it stores units into the main or the transcoding ring step by step (per
// slot the payload, then length, frame number, chunk index and byte 7, then
// the ten flags, then the write index; after a unit's last slot the header's
// last frame number) and can pause after any of those steps. It does not
// wake the readers' futex.
//
//   ringstepper [--transcoding] [--run N] [--units N] [--unit-slots A[-B]]
//               [--slot-bytes N] [--interval-us N]
//               [--pause-after STEP[,STEP...]] [--pause-ms N] [--pause-every K]
//
// STEP is payload, fields, flags, write-index (each counted per slot) or
// last-frame (counted per unit); the pause comes after every K-th of them.
// A unit takes A to B slots (chosen from its frame number); every slot but
// the last holds --slot-bytes (default: the ring's payload limit), the last
// one between half of that and one byte less.
//
// Payloads check themselves (ring_records.h), so any piece of a copy can be
// placed and compared (tests/scenarios/lib/ringcheck.py).
//
// At start the writer zeroes its ring and leaves the clear request at 1, as
// a camera client's start-up does; before each unit it honours the clear
// request. Frame numbers start at 0 (u16, wrapping). SIGTERM or SIGINT stop
// it after the unit being stored; --units N stops after N units (0: never).
// Exit 0.
#include "frame_buffer.h"
#include "ring_records.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

enum Step { PAYLOAD, FIELDS, FLAGS, WRITE_INDEX, LAST_FRAME, STEPS };
const char *const step_names[STEPS] = {"payload", "fields", "flags", "write-index", "last-frame"};

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

struct Options {
    FrameRing ring = FrameRing::main;
    unsigned run = 1;
    long units = 0;
    unsigned slots_min = 1, slots_max = 1;
    uint32_t slot_bytes = 0;
    unsigned interval_us = 0;
    bool pause_after[STEPS] = {};
    unsigned pause_ms = 0;
    unsigned pause_every = 1;
};

bool parse_steps(const char *list, bool *after)
{
    std::string s(list);
    size_t at = 0;
    while (at <= s.size()) {
        size_t end = s.find(',', at);
        std::string name = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
        int k = 0;
        while (k < STEPS && name != step_names[k])
            k++;
        if (k == STEPS) {
            fprintf(stderr, "ringstepper: unknown step '%s'\n", name.c_str());
            return false;
        }
        after[k] = true;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return true;
}

struct Stepper {
    Options o;
    uint8_t *base = nullptr;
    size_t size = 0, stride = 0;
    unsigned long counts[STEPS] = {};

    void step_done(Step s)
    {
        if (o.pause_after[s] && ++counts[s] % o.pause_every == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
    }

    uint16_t load16(size_t at) { return __atomic_load_n(reinterpret_cast<uint16_t *>(base + at), __ATOMIC_ACQUIRE); }
    void store16(size_t at, uint16_t v) { __atomic_store_n(reinterpret_cast<uint16_t *>(base + at), v, __ATOMIC_RELEASE); }

    void store_slot(uint32_t length, uint16_t frame, uint8_t chunk, uint8_t slots)
    {
        unsigned w = load16(FRAME_HDR_WRITE_INDEX);
        if (w >= FRAME_SLOTS)
            w = 0;
        uint8_t *slot = base + FRAME_HEADER_SIZE + w * stride;
        ring_records_fill(slot + FRAME_SLOT_PAYLOAD, length, uint8_t(o.run), frame, chunk, slots);
        step_done(PAYLOAD);
        memcpy(slot + FRAME_SLOT_LENGTH, &length, 4);
        memcpy(slot + FRAME_SLOT_FRAME, &frame, 2);
        slot[FRAME_SLOT_CHUNK] = chunk;
        slot[FRAME_SLOT_ZERO] = 0;
        step_done(FIELDS);
        for (int k = 0; k < FRAME_READER_FLAGS; k++)
            __atomic_store_n(slot + FRAME_SLOT_FLAGS + k, uint8_t(1), __ATOMIC_RELEASE);
        step_done(FLAGS);
        store16(FRAME_HDR_WRITE_INDEX, uint16_t(w + 1 >= FRAME_SLOTS ? 0 : w + 1));
        step_done(WRITE_INDEX);
    }

    void store_unit(uint16_t frame)
    {
        if (load16(FRAME_HDR_CLEAR) != 0) {
            memset(base, 0, size);
            fprintf(stderr, "Clear frame shared memory\n");
        }
        unsigned span = o.slots_max - o.slots_min + 1;
        unsigned slots = o.slots_min + (frame * 7u + 3u) % span;
        uint32_t half = o.slot_bytes / 2;
        uint32_t last = o.slot_bytes - 1 - (frame * 977u) % (o.slot_bytes - half);
        for (unsigned c = 0; c < slots; c++)
            store_slot(c + 1 < slots ? o.slot_bytes : last, frame, uint8_t(c), uint8_t(slots));
        store16(FRAME_HDR_LAST_FRAME, frame);
        step_done(LAST_FRAME);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    Stepper st;
    Options &o = st.o;
    static const option opts[] = {
        {"transcoding", no_argument, nullptr, 't'},
        {"run", required_argument, nullptr, 'r'},
        {"units", required_argument, nullptr, 'u'},
        {"unit-slots", required_argument, nullptr, 's'},
        {"slot-bytes", required_argument, nullptr, 'b'},
        {"interval-us", required_argument, nullptr, 'i'},
        {"pause-after", required_argument, nullptr, 'a'},
        {"pause-ms", required_argument, nullptr, 'p'},
        {"pause-every", required_argument, nullptr, 'e'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
        case 't': o.ring = FrameRing::transcoding; break;
        case 'r': o.run = unsigned(atoi(optarg)); break;
        case 'u': o.units = atol(optarg); break;
        case 's': {
            char *end = nullptr;
            o.slots_min = o.slots_max = unsigned(strtoul(optarg, &end, 10));
            if (*end == '-')
                o.slots_max = unsigned(strtoul(end + 1, nullptr, 10));
            break;
        }
        case 'b': o.slot_bytes = uint32_t(atol(optarg)); break;
        case 'i': o.interval_us = unsigned(atol(optarg)); break;
        case 'a':
            if (!parse_steps(optarg, o.pause_after))
                return 1;
            break;
        case 'p': o.pause_ms = unsigned(atoi(optarg)); break;
        case 'e': o.pause_every = unsigned(atoi(optarg)); break;
        default: return 1;
        }
    }
    FrameSegment &seg = frame_segment(o.ring);
    if (o.slot_bytes == 0)
        o.slot_bytes = seg.payload_limit;
    if (o.run > 255 || o.slots_min < 1 || o.slots_max < o.slots_min || o.slots_max > FRAME_SLOTS ||
        o.slot_bytes < 32 || o.slot_bytes > seg.payload_limit || o.pause_every < 1) {
        fprintf(stderr, "ringstepper: bad option\n");
        return 1;
    }
    st.base = open_shared_frame_buffer(seg.name, seg.size);
    if (!st.base)
        return 1;
    st.size = seg.size;
    st.stride = seg.stride;
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);

    memset(st.base, 0, st.size);
    st.store16(FRAME_HDR_CLEAR, 1);
    fprintf(stderr, "ringstepper: run %u writes %s\n", o.run, seg.name);

    uint16_t frame = 0;
    long stored = 0;
    while (!stop_requested && (o.units == 0 || stored < o.units)) {
        st.store_unit(frame);
        frame++;
        stored++;
        if (o.interval_us)
            std::this_thread::sleep_for(std::chrono::microseconds(o.interval_us));
    }
    fprintf(stderr, "ringstepper: run %u stored %ld units\n", o.run, stored);
    return 0;
}
