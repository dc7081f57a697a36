// The RC channel settings (an app's rc set-channels, rc1_channels and
// rc2_channels in the configuration file) and the raw values the outside
// `rc` program writes into the segment. Byte 0: bit 0 the receiver, bit 1
// begins a calibration; then the settings text up to a NUL; after it, u16
// raw values for channels 1 to 32. One RC pass runs over the result and the
// channel report is built. The calibration steps that end in a save of the
// configuration file are left out: the file write made each input hundreds
// of times slower and timed out under load.
#include "rc.h"
#include "rc_segment.h"
#include "udp_endpoint.h"

#include <string.h>

#include <string>

namespace {
RcSegment *segment;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    rc_open();
    segment = rc_segment_open();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || !segment || !rc_setup())
        return 0;
    int receiver = data[0] & 1;
    bool begin_calibration = data[0] & 2;
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data + 1, 0, size - 1));
    size_t text_len = nul ? size_t(nul - data - 1) : size - 1;
    std::string settings(reinterpret_cast<const char *>(data + 1), text_len);
    rc_set_channels(receiver, settings.c_str());
    if (nul) {
        const uint8_t *raw = nul + 1;
        size_t left = size_t(data + size - raw);
        for (int i = 0; i < RC_CHANNELS && left >= 2; i++, raw += 2, left -= 2)
            __atomic_store_n(&segment->channels[i].raw, uint16_t(raw[0] | raw[1] << 8), __ATOMIC_RELAXED);
    }
    int32_t now = now_ms();
    for (int k = 0; k < RC_RECEIVERS; k++)
        __atomic_store_n(&segment->last_update[k], uint32_t(now), __ATOMIC_RELEASE);
    if (begin_calibration)
        rc_set_state(receiver, 2);
    rc_pass(now);
    rc_pass(now + 30);
    char report[1682];
    rc_get_channels(receiver, report, sizeof report);
    return 0;
}
