// Empty form of the RC mapping thread's entry, until the RC mapping lands.
#include "dji_commands.h"

int rc_control_init()
{
    return 0;
}
