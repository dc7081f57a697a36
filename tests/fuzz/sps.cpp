// parse_sps: an SPS from a camera's or a pipeline's stream.
#include "h264parse.h"

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int width = -1, height = -1;
    parse_sps(data, unsigned(size), &width, &height);
    return 0;
}
