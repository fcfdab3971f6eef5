/*
 * Runs the lock and the condition on the Windows slim lock and condition variable, built in place
 * in the caller's room, so every call casts that room back to the system's type.
 */
#include "platform/lock.h"

#include <windows.h>

namespace {
static_assert(sizeof(SRWLOCK) <= system_sync_room && sizeof(CONDITION_VARIABLE) <= system_sync_room,
              "the lock and the condition fit their rooms");

SRWLOCK* srw_of(system_lock* lock) { return reinterpret_cast<SRWLOCK*>(lock->room); }
CONDITION_VARIABLE* condition_of(system_condition* cond) { return reinterpret_cast<CONDITION_VARIABLE*>(cond->room); }
} // namespace

void system_lock_init(system_lock* lock) { InitializeSRWLock(srw_of(lock)); }
// A slim lock holds no resource outside its own room, so there is nothing to release.
void system_lock_end(system_lock*) {}
void system_lock_take(system_lock* lock) { AcquireSRWLockExclusive(srw_of(lock)); }
void system_lock_give(system_lock* lock) { ReleaseSRWLockExclusive(srw_of(lock)); }
void system_lock_take_shared(system_lock* lock) { AcquireSRWLockShared(srw_of(lock)); }
void system_lock_give_shared(system_lock* lock) { ReleaseSRWLockShared(srw_of(lock)); }

void system_condition_init(system_condition* cond) { InitializeConditionVariable(condition_of(cond)); }
void system_condition_end(system_condition*) {}

bool system_condition_wait(system_condition* cond, system_lock* lock, int wait_ms)
{
    // Any negative bound becomes INFINITE; a plain cast would turn -2 into a wait of 4294967294
    // ms.
    DWORD ms = wait_ms < 0 ? INFINITE : static_cast<DWORD>(wait_ms);
    // The flags of 0 say the lock is held exclusively; a shared holder would need another flag.
    if (SleepConditionVariableSRW(condition_of(cond), srw_of(lock), ms, 0))
        return true;
    // Only a timeout gives false; any other failure counts as a wake.
    return GetLastError() != ERROR_TIMEOUT;
}

void system_condition_wake(system_condition* cond) { WakeConditionVariable(condition_of(cond)); }
