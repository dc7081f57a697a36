// Elapsed time inside one process, on the monotonic clock.
#pragma once
#include <cstdint>

// Milliseconds since an arbitrary start; never jumps with the wall clock.
int64_t monotonic_ms();

// Sleeps `ms` milliseconds, resuming after signals.
void sleep_ms(unsigned ms);
