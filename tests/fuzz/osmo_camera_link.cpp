// osmo-wifi-client's camera link: the TCP byte stream in reads of up to
// 1000 bytes (byte 0 sets the size) through the reassembly buffer and the
// DJI scanner into the Osmo decoder (Wi-Fi deliverable).
#include "camera_link.h"
#include "osmo_telemetry.h"
#include "outside.h"

#include <algorithm>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    osmo::select_deliverable(osmo::Deliverable::wifi);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // A read that cannot fit empties the reassembly buffer and takes nothing:
    // each input starts from an empty buffer.
    static const uint8_t flush[1024] = {};
    camera_take_bytes(flush, sizeof flush);
    osmo::camera_telemetry_reset();
    size_t read_size = size_t(data[0]) * 4 % 1000 + 1;
    for (size_t at = 1; at < size;) {
        size_t n = std::min(read_size, size - at);
        camera_take_bytes(fuzz_exact_copy(data + at, n).get(), n);
        at += n;
    }
    return 0;
}
