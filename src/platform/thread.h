// Threads: each routine runs at once on a thread of its own; a thread whose routine has returned
// parks, waiting a while to be handed the next routine, then ends. And sleeping.
#pragma once

using thread_routine = void (*)(void* arg);

// How long a thread whose routine has returned stays parked for the next one before it ends.
constexpr int thread_park_ms = 3000;

// Runs routine(arg) at once on a thread that nobody waits for: the thread parked last when one is
// parked, else a new one. 0, or -1 when no new thread could be started.
int thread_start(thread_routine routine, void* arg);

// Wakes every parked thread to end at once; threads whose routine returns later park as before.
void thread_end_parked();

// How many threads are parked now, waiting for a routine.
int thread_parked_count();

// How many threads run a routine now (from thread_start until the routine has returned and its
// thread has parked).
int thread_busy_count();

// Gives the memory that ended threads left free back to the system, once a call finds that no thread
// has ended since the call before; does nothing otherwise. Meant to be called about once a second.
void thread_release_ended();

// The number of cores the process may run on, at least 1.
int thread_core_count();

// Suspends the calling thread for about `ms` milliseconds.
void thread_sleep_ms(int ms);
