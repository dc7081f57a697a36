// The pipe reader's NAL cutter on a pipeline's byte stream: byte 0 sets the
// size of each read.
#include "pipe_video.h"

#include <string.h>

#include <vector>

// Copies the unit, so that ASan checks all of it lies inside the buffer.
static void take_unit(const void *unit, uint32_t length)
{
    static std::vector<uint8_t> copy;
    copy.resize(length);
    memcpy(copy.data(), unit, length);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static NalCutter cutter;
    nal_cutter_reset(cutter);
    cutter.sink = take_unit;
    nal_cutter_feed(cutter, data + 1, size - 1, size_t(data[0]) * 64 + 1);
    return 0;
}
