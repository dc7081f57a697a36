// The OBSBOT Tail's replies: parse_obsbot_status on one datagram, then the
// status record built from the state it left.
#include "obsbot_state.h"

#include <string.h>

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ObsbotCameraState state;
    // An exact-size copy, so that ASan sees a read past the datagram.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size ? size : 1]);
    memcpy(packet.get(), data, size);
    parse_obsbot_status(&state, packet.get(), size);
    uint8_t record[OBSBOT_STATUS_RECORD_SIZE];
    obsbot_status_record(state, record);
    return 0;
}
