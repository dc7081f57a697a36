// Empty forms of the phone-app bridge: no app, nothing relayed.
#include "mimo_bridge.h"

int mimo_bridge_start(const char *, int, const char *)
{
    return 0;
}

void mimo_check_timeout() {}

int mimo_is_connected()
{
    return 0;
}

void forward_to_mimo(const uint8_t *, size_t) {}
