/*
 * Maps the shared pose segment for this process and stores the latest pan, tilt and roll in it.
 * camstate_open must run first; until it succeeds, camstate_write does nothing because the
 * file-scope pointer stays null.
 */
#include "camstate.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
uint8_t *segment;
}

uint8_t *camstate_open()
{
    // Opening without O_CREAT first only decides which message is printed; the second call creates
    // the object when it is absent.
    int fd = shm_open(CAMSTATE_NAME, O_RDWR, 0600);
    if (fd < 0) {
        fprintf(stderr, "Creating new shared cam state\n");
        fd = shm_open(CAMSTATE_NAME, O_RDWR | O_CREAT, 0600);
    } else {
        fprintf(stderr, "Shared cam state mem opened\n");
    }
    if (fd < 0) {
        fprintf(stderr, "Shared cam state: %s\n", strerror(errno));
        return nullptr;
    }
    void *p = MAP_FAILED;
    if (ftruncate(fd, CAMSTATE_SIZE) == 0)
        p = mmap(nullptr, CAMSTATE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        fprintf(stderr, "Shared cam state: %s\n", strerror(errno));
    // The mapping outlives its descriptor, so the descriptor is closed whether or not mmap worked.
    close(fd);
    segment = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    return segment;
}

void camstate_write(int16_t pan, int16_t tilt, int16_t roll)
{
    if (!segment)
        return;
    const int16_t pose[3] = {pan, tilt, roll};
    // The three values are copied in host byte order, six bytes from the segment's start.
    memcpy(segment, pose, sizeof pose);
}
