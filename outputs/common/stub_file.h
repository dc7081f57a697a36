// The stub H.264 file that feeds a pipeline until real video flows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr const char *STUB_FILE_PATH = "/tmp/fakestub.h264";
constexpr size_t STUB_BLOCK_SIZE = 4096;
// Frame rate of a stub whose SPS carries no usable timing info.
constexpr double STUB_DEFAULT_FPS = 30;

// Opens the stub file; returns its descriptor or -1.
int stub_open(const char *path = STUB_FILE_PATH);

// Reads the next block of at most STUB_BLOCK_SIZE bytes, going back to the
// start of the file at its end. Returns the byte count, or 0 when the file
// is empty or unreadable.
size_t stub_read_block(int fd, unsigned char *buf);

// The stub clip in memory, cut into access units (a picture with the
// parameter sets and SEI before it), for a feeder that hands a pipeline one
// whole picture at a time at the clip's frame rate.
struct StubClip {
    std::vector<uint8_t> bytes;
    std::vector<size_t> unit_ends;  // unit i is bytes[unit_ends[i - 1] (0 for the first), unit_ends[i])
    int64_t frame_us = 0;           // from the first SPS's timing info, else 1 / STUB_DEFAULT_FPS
};

// Reads and cuts the whole stub file. A tail without a picture is left out.
// False when the file is missing or unreadable or holds no picture.
bool stub_load(StubClip *clip, const char *path = STUB_FILE_PATH);
