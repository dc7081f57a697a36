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
