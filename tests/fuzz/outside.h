// The fuzz targets link outside.cpp, which replaces the calls that reach
// outside the process: no command runs, nothing is sent, no name is looked
// up, no signal is sent. A command's standard output is whatever the target
// last set here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

void fuzz_set_command_output(const uint8_t *bytes, size_t length);

// Copies the bytes, so that ASan checks all of them lie inside their buffer
// (the sinks of units a parser hands on).
void fuzz_take_bytes(const void *bytes, uint32_t length);

// A camera transport (DjiTransport) that takes the bytes and reports them
// all sent.
int fuzz_camera_send(const uint8_t *bytes, size_t length);

// A heap copy of exactly `length` bytes (at least one allocated), so that
// ASan sees a parser read past the end of a datagram.
std::unique_ptr<uint8_t[]> fuzz_exact_copy(const uint8_t *bytes, size_t length);
