// Reads the displayed picture size from an H.264 sequence parameter set.
// The parser keeps its state in process-wide variables: parse from one thread.
#pragma once

#include <cstdint>

// Index of the next bit to read, from the most significant bit of byte 0.
extern unsigned int m_nCurrentBit;
// Input length in bytes; no bit at m_nCurrentBit >= m_nLength * 8 is ever read.
extern unsigned int m_nLength;

// Returns the next bit and advances; past the end of the input it returns 0,
// does not advance and marks the parse as truncated.
unsigned int ReadBit();

// Unsigned Exp-Golomb code ue(v), 32-bit wrap-around for absurd values.
unsigned int read_ue();

// `data` holds the SPS bytes after the NAL header byte (profile_idc first),
// emulation-prevention bytes left in. On success stores the cropped picture
// size and returns true; an input that ends before the size is complete
// returns false and leaves *width and *height untouched.
bool parse_sps(const uint8_t *data, unsigned int length, int *width, int *height);

// `data` as for parse_sps (emulation-prevention bytes left in). Stores the
// frame rate of the VUI timing info, time_scale / (2 * num_units_in_tick),
// and returns true; false when the SPS has no timing info or ends before it.
bool parse_sps_frame_rate(const uint8_t *data, unsigned int length, double *fps);
