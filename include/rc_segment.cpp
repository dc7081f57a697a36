/*
 * Maps a named POSIX shared-memory segment of RC outputs and turns its values into edge-triggered
 * events. rc_outputs_read copies each function's value, clamped to -1..1, and its raw word with
 * relaxed atomic loads. The rc_* helpers compare a value's sign with an edge state that the caller
 * keeps for each function and report only changes. rc_step_settings turns those edges into step
 * callbacks.
 */
#include "rc_segment.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

RcSegment *rc_segment_open()
{
    int fd = shm_open(RC_SEGMENT_NAME, O_RDWR, 0600);
    if (fd >= 0) {
        fprintf(stderr, "Shared raw RC mem opened\n");
    } else {
        fprintf(stderr, "Creating new shared raw RC\n");
        fd = shm_open(RC_SEGMENT_NAME, O_RDWR | O_CREAT, 0600);
        if (fd < 0)
            return nullptr;
    }
    // A new and an opened segment alike are sized before mapping, so the whole mapping is covered.
    if (ftruncate(fd, RC_SEGMENT_SIZE) != 0) {
        close(fd);
        return nullptr;
    }
    void *map = mmap(nullptr, RC_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<RcSegment *>(map);
}

void rc_outputs_read(const RcSegment *segment, RcOutputs *o)
{
    for (int f = 0; f < RC_FUNCTIONS; f++) {
        double v;
        __atomic_load(&segment->outputs[f], &v, __ATOMIC_RELAXED);
        // The daemon writes -1..1. Anything else in the segment (NaN, a stray
        // write) reads as the nearest value it could hold, NaN as neutral, so
        // that no slider turns it into an integer out of range.
        o->out[f] = v > 1.0 ? 1.0 : v < -1.0 ? -1.0 : v == v ? v : 0.0;
        o->raw[f] = __atomic_load_n(&segment->raw_by_function[f], __ATOMIC_RELAXED);
    }
}

int rc_sign(double v)
{
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

bool rc_button(int *edge, double v)
{
    // Fires once per press. For the values 0, 0.8, 0.9, 0, -0.5 it returns false, true, false,
    // false, true; going back to 0 arms it again.
    int n = rc_sign(v);
    if (n == 0) {
        *edge = 0;
        return false;
    }
    if (n == *edge)
        return false;
    *edge = n;
    return true;
}

int rc_three_position(int *edge, double v)
{
    int n = rc_sign(v);
    // Each change counts, a move to the middle too; that one returns 0 and only updates the edge.
    if (n == *edge)
        return 0;
    *edge = n;
    return n;
}

bool rc_level(int *edge, double v, int *n)
{
    *n = rc_sign(v);
    // Reports every change of sign, a return to 0 included, with the new sign in *n.
    if (*n == *edge)
        return false;
    *edge = *n;
    return true;
}

void rc_step_settings(const RcSettingSteps *settings, size_t count, int *edge, const RcOutputs &o)
{
    // Edges are indexed by function number, so settings that share a function also share its edge.
    for (size_t i = 0; i < count; i++) {
        const RcSettingSteps &s = settings[i];
        if (rc_button(&edge[s.next], o.out[s.next]))
            s.step_next();
        if (rc_button(&edge[s.prev], o.out[s.prev]))
            s.step_prev();
        int step = rc_three_position(&edge[s.sw], o.out[s.sw]);
        if (step > 0)
            s.step_next();
        else if (step < 0)
            s.step_prev();
    }
}

const char *rc_ev_slider_step(const RcOutputs &o, int function, int *index)
{
    static const char *const ev_steps[] = {"-3.0", "-2.7", "-2.3", "-2.0", "-1.7", "-1.3", "-1.0",
                                           "-0.7", "-0.3", "0",    "+0.3", "+0.7", "+1.0", "+1.3",
                                           "+1.7", "+2.0", "+2.3", "+2.7", "+3.0"};
    constexpr int steps = sizeof ev_steps / sizeof ev_steps[0];
    // A raw word of 0 gives no step and leaves *index as it was.
    if (o.raw[function] == 0)
        return nullptr;
    // Maps -1..1 onto the 19 steps: 0 gives int(9.5), which is 9 ("0"); -1 gives 0; 1 gives 19,
    // which is clamped to 18 ("+3.0").
    int i = int(9.5 + 9.5 * o.out[function]);
    i = i < 0 ? 0 : i >= steps ? steps - 1 : i;
    if (i == *index)
        return nullptr;
    *index = i;
    return ev_steps[i];
}
