// Elapsed time inside one process, on the monotonic clock.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Milliseconds since an arbitrary start; never jumps with the wall clock.
int64_t monotonic_ms();

// Sleeps `ms` milliseconds, resuming after signals.
void sleep_ms(unsigned ms);

// A sleep that another thread can end early: a thread with nothing to do
// waits on it instead of waking on a timer to find nothing again.
//
//   uint64_t seen = wakeup_count(w);   // before looking for work
//   ... look, find nothing ...
//   wakeup_wait(w, seen, -1);          // returns at once if signalled since
//
// Signalling costs a lock and, only while somebody waits, a futex wake.
// A Wakeup that a detached thread waits on must outlive it: make it with
// `new` and never free it (destroying a condition variable that still has a
// waiter blocks the exit of the process).
struct Wakeup {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t count = 0;
};

uint64_t wakeup_count(Wakeup &w);
void wakeup_signal(Wakeup &w);
// Waits until the count differs from `seen` or `ms` milliseconds have passed
// (ms < 0: no limit). True when signalled.
bool wakeup_wait(Wakeup &w, uint64_t seen, int64_t ms);
