// Empty forms of the command-set entry points, until the handlers land.
#include "dji_commands.h"

void dispatch_app_command(const uint8_t *, size_t) {}

int rc_control_init()
{
    return 0;
}

void pocket_cmd_start_tracking(float, float, float, float) {}
