// The one lock of the program, and the condition that waits under it: the system's own, which waits
// inside the process (on Windows a slim reader/writer lock and a condition variable, which wait there
// under Wine too, where the C++ library's locks of the mingw build wait on kernel objects through
// Wine's one server process; on Linux the C++ library's, over the C library's futex waits).
#pragma once
#include <cstddef>

// Room for the system's lock or condition: a pointer each on Windows; on Linux the C++ library's
// shared mutex (56 bytes), and for a condition its condition variable and the mutex it waits on
// (48 + 40 = 88 bytes), rounded up to the alignment of 16: 96 bytes.
constexpr std::size_t system_sync_room = 96;
struct system_lock {
    alignas(16) unsigned char room[system_sync_room];
};
struct system_condition {
    alignas(16) unsigned char room[system_sync_room];
};

// Makes a lock ready, open; system_lock_end ends it, once no thread holds it or waits for it.
void system_lock_init(system_lock* lock);
void system_lock_end(system_lock* lock);
// Takes the lock alone, waiting while another thread holds it; it is not taken twice by one thread.
void system_lock_take(system_lock* lock);
// Lets go of the lock the calling thread holds alone.
void system_lock_give(system_lock* lock);
// Takes the lock together with other sharers, waiting while a thread holds it alone.
void system_lock_take_shared(system_lock* lock);
// Lets go of the lock the calling thread shares.
void system_lock_give_shared(system_lock* lock);

// A lock of static storage: ready before main and never ended, so that it serves to the program's
// last moment, its exit functions included.
struct program_lock {
    system_lock lock;
    program_lock() { system_lock_init(&lock); }
};

// Holds `lock` alone for its own life.
struct system_lock_held {
    system_lock* lock;
    explicit system_lock_held(system_lock* l) : lock(l) { system_lock_take(lock); }
    ~system_lock_held() { system_lock_give(lock); }
    system_lock_held(const system_lock_held&) = delete;
    system_lock_held& operator=(const system_lock_held&) = delete;
};
// Shares `lock` for its own life.
struct system_lock_shared {
    system_lock* lock;
    explicit system_lock_shared(system_lock* l) : lock(l) { system_lock_take_shared(lock); }
    ~system_lock_shared() { system_lock_give_shared(lock); }
    system_lock_shared(const system_lock_shared&) = delete;
    system_lock_shared& operator=(const system_lock_shared&) = delete;
};

// Makes a condition ready; system_condition_end ends it, once no thread waits on it.
void system_condition_init(system_condition* cond);
void system_condition_end(system_condition* cond);
// With `lock` held alone: lets it go, waits until woken or wait_ms have passed (-1: without a bound)
// and takes it again. False once the time ran out; true when woken, which may also happen for nothing.
bool system_condition_wait(system_condition* cond, system_lock* lock, int wait_ms);
// Wakes a thread that waits on the condition, if one does.
void system_condition_wake(system_condition* cond);
