// The CameraCommand word table of the Pocket family dispatcher, open to the
// clients that add rows or serve some with handlers of their own (the USB
// clients).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "camera_command.h"

// The cameras of a table row (camera_command.h); a client's own rows run
// for every camera (EVERY_CAMERA).
enum : unsigned {
    ROW_POCKET = 1u << 0,
    ROW_POCKET2 = 1u << 1,
    ROW_ACTION = 1u << 2,
};

// Rows that dispatch_app_command runs besides the camera's own: a client row
// with the same `cmd` and `param` as a table row replaces it. Set once at
// start-up; none by default.
void pocket_dispatch_set_client_rows(const CommandRow *rows, size_t count);

// Helpers for rows: a member as i16 (clamped) or float (clamped).
int16_t command_arg_i16(const char *text);
float command_arg_f32(const char *text);
