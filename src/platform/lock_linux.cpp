#include "platform/lock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace {
static_assert(sizeof(std::shared_mutex) <= system_sync_room && alignof(std::shared_mutex) <= 16,
              "a lock fits its room");
// The condition waits on a mutex of its own, taken before the caller's lock is let go, so that a wake
// given under that lock is never lost; its waits and wakes touch nothing but the condition.
struct condition_parts {
    std::mutex mutex;
    std::condition_variable variable;
};
static_assert(sizeof(condition_parts) <= system_sync_room && alignof(condition_parts) <= 16,
              "a condition fits its room");

std::shared_mutex* mutex_of(system_lock* lock) { return std::launder(reinterpret_cast<std::shared_mutex*>(lock->room)); }
condition_parts* condition_of(system_condition* cond)
{
    return std::launder(reinterpret_cast<condition_parts*>(cond->room));
}
} // namespace

void system_lock_init(system_lock* lock) { new (lock->room) std::shared_mutex; }
void system_lock_end(system_lock* lock) { mutex_of(lock)->~shared_mutex(); }
void system_lock_take(system_lock* lock) { mutex_of(lock)->lock(); }
void system_lock_give(system_lock* lock) { mutex_of(lock)->unlock(); }
void system_lock_take_shared(system_lock* lock) { mutex_of(lock)->lock_shared(); }
void system_lock_give_shared(system_lock* lock) { mutex_of(lock)->unlock_shared(); }

void system_condition_init(system_condition* cond) { new (cond->room) condition_parts; }
void system_condition_end(system_condition* cond) { condition_of(cond)->~condition_parts(); }

bool system_condition_wait(system_condition* cond, system_lock* lock, int wait_ms)
{
    // The caller holds the lock already, and holds it again after the wait.
    condition_parts* parts = condition_of(cond);
    std::unique_lock<std::mutex> own(parts->mutex);
    mutex_of(lock)->unlock();
    bool woken = true;
    if (wait_ms < 0)
        parts->variable.wait(own);
    else
        woken = parts->variable.wait_for(own, std::chrono::milliseconds(wait_ms)) == std::cv_status::no_timeout;
    own.unlock();
    mutex_of(lock)->lock();
    return woken;
}

void system_condition_wake(system_condition* cond)
{
    condition_parts* parts = condition_of(cond);
    std::lock_guard<std::mutex> own(parts->mutex);
    parts->variable.notify_one();
}
