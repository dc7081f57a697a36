// Reads a child's output line by line and reports lines that hold a marker.
#pragma once

constexpr int kWatchLineMax = 10000;

// Reads `fd` one byte at a time into a line buffer of kWatchLineMax bytes
// (a longer line is cut); at each newline calls on_match(ctx) when the line
// contains `marker`. Returns at the end of the output or on a read error.
void watch_lines(int fd, const char *marker, void (*on_match)(void *ctx), void *ctx);
