// The system's own threads, beneath the parking of platform/thread.cpp.
#pragma once
#include "platform/thread.h"

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
using thread_result = unsigned long; // the DWORD a Windows thread routine returns
#else
using thread_result = void*;
#endif
// What the system's thread calls run.
using system_routine = thread_result (*)(void* arg);

// Starts a new thread running routine(arg), on a stack deep enough for any request and with no stop
// signal delivered to it: 0, or -1 when none could be started. It ends either by letting itself go
// (thread_system_let_go) or while another thread waits for it (thread_system_wait_end).
int thread_start_system(system_routine routine, void* arg);

// The calling thread, as thread_system_hold takes it.
std::uintptr_t thread_system_self();

// What thread_system_wait_end needs to wait for the thread `self`, which must still be running.
std::uintptr_t thread_system_hold(std::uintptr_t self);

// Waits at most wait_ms for the held thread to have ended: true once it has; either way the hold
// is let go.
bool thread_system_wait_end(std::uintptr_t held, int wait_ms);

// Lets the calling thread end without anybody waiting for it.
void thread_system_let_go();

// Gives back to the system the pages of the calling thread's stack below the caller's frame; for a
// thread about to end, whose stack the system may keep for the next thread.
void system_release_stack_below();

// Gives the memory that the C library's heaps hold free back to the system, as far as it can.
void system_release_free_memory();

// Room for the system's own lock or condition: on Windows a slim reader/writer lock and a condition
// variable, a pointer each, which wait inside the process (under Wine too, where the C++ library's
// locks of the mingw build wait on kernel objects through Wine's one server process); on Linux the
// C++ library's, 40 and 48 bytes.
constexpr std::size_t system_sync_room = 64;
struct system_lock {
    alignas(16) unsigned char room[system_sync_room];
};
struct system_condition {
    alignas(16) unsigned char room[system_sync_room];
};

// Makes a lock ready, open; system_lock_end ends it, once no thread holds it or waits for it.
void system_lock_init(system_lock* lock);
void system_lock_end(system_lock* lock);
// Takes the lock, waiting while another thread holds it; it is not taken twice by one thread.
void system_lock_take(system_lock* lock);
// Lets go of the lock the calling thread holds.
void system_lock_give(system_lock* lock);

// Makes a condition ready; system_condition_end ends it, once no thread waits on it.
void system_condition_init(system_condition* cond);
void system_condition_end(system_condition* cond);
// With `lock` held: lets it go, waits until woken or wait_ms have passed (-1: without a bound) and
// takes it again. False once the time ran out; true when woken, which may also happen for nothing.
bool system_condition_wait(system_condition* cond, system_lock* lock, int wait_ms);
// Wakes a thread that waits on the condition, if one does.
void system_condition_wake(system_condition* cond);
