#include "mono_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A signal given after the waiter took its count, but before it waits, must
// not be lost: the thread that looked for work and found none would sleep on.
TEST(Wakeup, SignalBetweenLookAndWaitEndsTheWaitAtOnce)
{
    Wakeup w;
    uint64_t seen = wakeup_count(w);
    wakeup_signal(w);
    int64_t start = monotonic_ms();
    EXPECT_TRUE(wakeup_wait(w, seen, 60000));
    EXPECT_TRUE(wakeup_wait(w, seen, -1));
    EXPECT_LT(monotonic_ms() - start, 30000);
}

TEST(Wakeup, WaitWithoutSignalLastsItsTime)
{
    Wakeup w;
    uint64_t seen = wakeup_count(w);
    int64_t start = monotonic_ms();
    EXPECT_FALSE(wakeup_wait(w, seen, 50));
    EXPECT_GE(monotonic_ms() - start, 50);
}

TEST(Wakeup, SignalFromAnotherThreadWakesAnUnlimitedWait)
{
    Wakeup w;
    std::atomic<bool> woken{false};
    uint64_t seen = wakeup_count(w);
    std::thread waiter([&] {
        wakeup_wait(w, seen, -1);
        woken = true;
    });
    sleep_ms(20);
    EXPECT_FALSE(woken);
    wakeup_signal(w);
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_NE(wakeup_count(w), seen);
}

} // namespace
