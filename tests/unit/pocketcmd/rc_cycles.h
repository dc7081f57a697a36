// Test helpers for the RC mapping threads run one cycle at a time: function
// outputs written into the RC segment before a cycle.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "rc_segment.h"

// One output before a cycle; raw 0 means no receiver channel feeds it.
struct RcOut {
    int f;
    double v;
    uint16_t raw = 1500;
};

inline void rc_apply(RcSegment *segment, const std::vector<RcOut> &outs)
{
    for (const RcOut &o : outs) {
        segment->outputs[o.f] = o.v;
        segment->raw_by_function[o.f] = o.raw;
    }
}

// The lines the thread's first opening of the segment logs.
inline bool rc_segment_log(const std::string &line)
{
    return line.rfind("Shared raw RC mem opened", 0) == 0 || line.rfind("Creating new shared raw RC", 0) == 0;
}
