// The fuzz targets link outside.cpp, which replaces the calls that reach
// outside the process: no command runs, nothing is sent, no name is looked
// up, no signal is sent. A command's standard output is whatever the target
// last set here.
#pragma once

#include <stddef.h>
#include <stdint.h>

void fuzz_set_command_output(const uint8_t *bytes, size_t length);
