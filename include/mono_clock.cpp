/*
 * Gives monotonic milliseconds, sleeps that survive signals, and a counted wakeup: a waiter notes
 * the count first, and any signal after that ends its wait.
 */
#include "mono_clock.h"

#include <ctime>

int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(unsigned ms)
{
    if (ms == 0)
        return;
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left into ts, so each retry sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

uint64_t wakeup_count(Wakeup &w)
{
    std::lock_guard<std::mutex> guard(w.lock);
    return w.count;
}

void wakeup_signal(Wakeup &w)
{
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.count++;
    }
    w.changed.notify_all();
}

// condition_variable's timed wait runs on the steady clock.
bool wakeup_wait(Wakeup &w, uint64_t seen, int64_t ms)
{
    std::unique_lock<std::mutex> guard(w.lock);
    auto signalled = [&] { return w.count != seen; };
    if (ms < 0) {
        w.changed.wait(guard, signalled);
        return true;
    }
    return w.changed.wait_for(guard, std::chrono::milliseconds(ms), signalled);
}
