// The pipe reader's NAL cutter on a pipeline's byte stream: byte 0 sets the
// size of each read.
#include "outside.h"
#include "pipe_video.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static NalCutter cutter;
    nal_cutter_reset(cutter);
    cutter.sink = fuzz_take_bytes;
    nal_cutter_feed(cutter, data + 1, size - 1, size_t(data[0]) * 64 + 1);
    return 0;
}
