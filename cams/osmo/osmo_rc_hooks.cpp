// Empty form of the Osmo RC thread's entry, until the RC thread lands.
#include "osmo_cmd.h"

namespace osmo {

int rc_control_init()
{
    return 0;
}

} // namespace osmo
