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
    if (ftruncate(fd, RC_SEGMENT_SIZE) != 0) {
        close(fd);
        return nullptr;
    }
    void *map = mmap(nullptr, RC_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<RcSegment *>(map);
}

void rc_outputs_read(const RcSegment *segment, RcOutputs *o)
{
    for (int f = 0; f < RC_FUNCTIONS; f++) {
        double v;
        __atomic_load(&segment->outputs[f], &v, __ATOMIC_RELAXED);
        o->out[f] = v;
        o->raw[f] = __atomic_load_n(&segment->raw_by_function[f], __ATOMIC_RELAXED);
    }
}

int rc_sign(double v)
{
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

bool rc_button(int *edge, double v)
{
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
    if (n == *edge)
        return 0;
    *edge = n;
    return n;
}

bool rc_level(int *edge, double v, int *n)
{
    *n = rc_sign(v);
    if (*n == *edge)
        return false;
    *edge = *n;
    return true;
}
