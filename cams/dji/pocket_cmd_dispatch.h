// The CameraCommand word table of the Pocket family dispatcher, open to the
// clients that add rows or serve some with handlers of their own (the USB
// clients).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "camera_command.h"

// One row: `cmd`, then `param` (null: any `param`, which the handler takes
// as its argument), the cameras that know it (the POCKET... bits below;
// 0 for a client's own rows), and what it runs. A row whose handler needs a
// member that is absent does nothing.
struct CommandRow {
    const char *cmd;
    const char *param;
    unsigned models;
    void (*run)(const CameraCommand &c);
};

enum : unsigned {
    ROW_POCKET = 1u << 0,
    ROW_POCKET2 = 1u << 1,
    ROW_ACTION = 1u << 2,
};

// Rows that dispatch_app_command runs besides the camera's own: a client row
// with the same `cmd` and `param` as a table row replaces it. Set once at
// start-up; none by default.
void pocket_dispatch_set_client_rows(const CommandRow *rows, size_t count);

// Runs every row of `rows` whose words match the command.
void run_command_rows(const CommandRow *rows, size_t count, const CameraCommand &c);

// A "set" command: "movement" with "abs" or "rel" sets movement_mode; true
// for every "set", which runs no row.
bool movement_setting(const CameraCommand &c);

// Helpers for rows: a member as i16 (clamped) or float (clamped).
int16_t command_arg_i16(const char *text);
float command_arg_f32(const char *text);
