// The fuzz targets link outside.cpp, which replaces the calls that reach
// outside the process: no command runs, nothing is sent, no name is looked
// up, no signal is sent. A command's standard output is whatever the target
// last set here.
#pragma once

#include <stddef.h>
#include <stdint.h>

void fuzz_set_command_output(const uint8_t *bytes, size_t length);

// Copies the bytes, so that ASan checks all of them lie inside their buffer
// (the sinks of units a parser hands on).
void fuzz_take_bytes(const void *bytes, uint32_t length);
