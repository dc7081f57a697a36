// Test helper: whether another thread could take `lock` right now. A hook or
// a send that runs while its caller holds the lock sees false.
#pragma once

#include <mutex>
#include <thread>

inline bool lock_free_elsewhere(std::mutex &lock)
{
    bool free = false;
    std::thread([&] {
        if (lock.try_lock()) {
            free = true;
            lock.unlock();
        }
    }).join();
    return free;
}
