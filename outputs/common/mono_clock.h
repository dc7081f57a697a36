// Elapsed time inside one process, on the monotonic clock.
#pragma once
#include <cstdint>

// Milliseconds since an arbitrary start; never jumps with the wall clock.
int64_t mono_ms();

// Sleeps `ms` milliseconds.
void sleep_ms(unsigned ms);
