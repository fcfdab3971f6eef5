#include "platform/lock.h"

#include <chrono>
#include <condition_variable>
#include <new>
#include <shared_mutex>

namespace {
static_assert(sizeof(std::shared_mutex) <= system_sync_room && alignof(std::shared_mutex) <= 16,
              "a lock fits its room");
static_assert(sizeof(std::condition_variable_any) <= system_sync_room && alignof(std::condition_variable_any) <= 16,
              "a condition fits its room");

std::shared_mutex* mutex_of(system_lock* lock) { return std::launder(reinterpret_cast<std::shared_mutex*>(lock->room)); }
std::condition_variable_any* condition_of(system_condition* cond)
{
    return std::launder(reinterpret_cast<std::condition_variable_any*>(cond->room));
}
} // namespace

void system_lock_init(system_lock* lock) { new (lock->room) std::shared_mutex; }
void system_lock_end(system_lock* lock) { mutex_of(lock)->~shared_mutex(); }
void system_lock_take(system_lock* lock) { mutex_of(lock)->lock(); }
void system_lock_give(system_lock* lock) { mutex_of(lock)->unlock(); }
void system_lock_take_shared(system_lock* lock) { mutex_of(lock)->lock_shared(); }
void system_lock_give_shared(system_lock* lock) { mutex_of(lock)->unlock_shared(); }

void system_condition_init(system_condition* cond) { new (cond->room) std::condition_variable_any; }
void system_condition_end(system_condition* cond) { condition_of(cond)->~condition_variable_any(); }

bool system_condition_wait(system_condition* cond, system_lock* lock, int wait_ms)
{
    // The caller holds the lock already, and holds it again after the wait.
    std::unique_lock<std::shared_mutex> held(*mutex_of(lock), std::adopt_lock);
    bool woken = true;
    if (wait_ms < 0)
        condition_of(cond)->wait(held);
    else
        woken = condition_of(cond)->wait_for(held, std::chrono::milliseconds(wait_ms)) == std::cv_status::no_timeout;
    held.release();
    return woken;
}

void system_condition_wake(system_condition* cond) { condition_of(cond)->notify_one(); }
