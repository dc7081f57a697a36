// The stub H.264 file that feeds a pipeline until real video flows.
#pragma once
#include <cstddef>

constexpr const char *STUB_FILE_PATH = "/tmp/fakestub.h264";
constexpr size_t STUB_BLOCK_SIZE = 4096;

// Opens the stub file; returns its descriptor or -1.
int stub_open(const char *path = STUB_FILE_PATH);

// Reads the next block of at most STUB_BLOCK_SIZE bytes, going back to the
// start of the file at its end. Returns the byte count, or 0 when the file
// is empty or unreadable.
size_t stub_read_block(int fd, unsigned char *buf);
