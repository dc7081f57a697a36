// The Insta360 EVO's messages on TCP 6666: u32 little-endian lengths, each
// payload handled as the receive thread handles it (video into the ring,
// requests answered on the unconnected socket). A payload cut short by the
// end of the input is handled at the length it has.
#include "frame_buffer.h"
#include "insta_link.h"

#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    init_frame_buffers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<uint8_t> payload;
    for (size_t at = 0; at + 4 <= size;) {
        uint32_t length = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | uint32_t(data[at + 3]) << 24;
        at += 4;
        if (length < 4)
            break; // the client ends here
        size_t n = length - 4;
        if (n > size - at)
            n = size - at;
        at += n;
        if (length - 4 > INSTA_PAYLOAD_MAX)
            continue; // read past, nothing kept
        // An exact-size copy, so that ASan sees a read past the payload.
        payload.assign(data + at - n, data + at);
        payload.shrink_to_fit();
        insta_handle_payload(payload.empty() ? nullptr : payload.data(), uint32_t(n));
    }
    return 0;
}
